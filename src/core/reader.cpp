/*
 * Decodes a network from a byte source in one forward pass over its records: NET, ID, PAR, SPD,
 * CAP, NVR and LVR as the head, then NOD, LNK and END. The steps share one RecordReader and its
 * position, so they must run in file order. The head steers the rest: its schemas describe the NOD
 * and LNK rows, and its header gives the row counts to expect. The first failure ends the read and
 * is returned as the error, without a partial result.
 */
#include "reader.hpp"

#include <utility>

#include "data_records.hpp"
#include "header_records.hpp"
#include "schema_records.hpp"
#include "spdcap.hpp"

namespace quorvale {

// The payload comes back whole, with the tag still in it; a caller that wants the rows alone has
// to cut the tag off, as read_rows does.
Result<Payload> read_tagged(RecordReader& reader, FixedName record_name, const Tag& tag) {
    auto payload = reader.read_record(record_name);
    if (!payload) return payload;
    if (auto s = expect_tag(payload->bytes(), tag, record_name, reader.offset()); !s) {
        return fail(std::move(s.error()));
    }
    return payload;
}

// The mask has one flag per schema field, at the field's index, so the order of the names is lost
// and a repeated name changes nothing. With three fields, naming those at index 2 and then 0 gives
// true, false, true. No names give a mask that is all false.
Result<std::vector<bool>> build_mask(const std::vector<std::string>& names, const Schema& schema) {
    std::vector<bool> mask(schema.size(), false);
    for (const std::string& name : names) {
        const FieldDefinition* field = schema.find(name);
        if (field == nullptr) return fail(CoreError::field_not_found(name));
        mask[field->index] = true;
    }
    return mask;
}

namespace {

// Table errors carry no position of their own; the reader gives them the end of the record.
Result<LookupTable> read_table(RecordReader& reader, FixedName record_name, const Tag& tag,
                               bool speeds) {
    auto payload = read_tagged(reader, record_name, tag);
    if (!payload) return fail(std::move(payload.error()));
    auto table = decode_spdcap(payload->bytes(), speeds);
    if (!table) return fail(std::move(table.error()).at(reader.offset()));
    return table;
}

// Unlike read_rows, this passes the payload on with its tag.
Result<Schema> read_schema(RecordReader& reader, FixedName record_name, const Tag& tag,
                           std::size_t structural_count) {
    auto payload = read_tagged(reader, record_name, tag);
    if (!payload) return fail(std::move(payload.error()));
    return read_schema_record(payload->bytes(), record_name, structural_count);
}

// A null `mask` means that no selection was made, which is a different case from a mask that is
// all false.
Result<DecodedRecord> read_rows(RecordReader& reader, FixedName record_name, const Tag& tag,
                                std::span<const std::string_view> structural_names,
                                const Schema& schema, std::uint64_t expected_rows,
                                const std::vector<bool>* mask) {
    auto payload = read_tagged(reader, record_name, tag);
    if (!payload) return fail(std::move(payload.error()));
    // Cutting off four bytes is defined only if the payload has that many, so the tag check in
    // read_tagged must come first.
    return read_data_record(payload->bytes().subspan(4), record_name, structural_names, schema,
                            expected_rows, mask, reader.offset());
}

}  // namespace

Result<NetworkInfo> read_network_head(RecordReader& reader) {
    auto net = reader.read_record("NET");
    if (!net) return fail(std::move(net.error()));
    auto banner = parse_banner_record(net->bytes());
    if (!banner) return fail(std::move(banner.error()));

    auto id = reader.read_record("ID");
    if (!id) return fail(std::move(id.error()));
    auto run_id = parse_id_record(id->bytes());
    if (!run_id) return fail(std::move(run_id.error()));

    auto par = reader.read_record("PAR");
    if (!par) return fail(std::move(par.error()));
    // The header is built from three records: the banner and the run id are moved in here and must
    // not be used afterwards.
    auto header = parse_par_record(par->bytes(), std::move(*banner), std::move(*run_id));
    if (!header) return fail(std::move(header.error()));

    NetworkInfo info;
    info.header = std::move(*header);

    auto speeds = read_table(reader, "SPD", kSpdTag, true);
    if (!speeds) return fail(std::move(speeds.error()));
    info.speed_table = *speeds;

    auto capacities = read_table(reader, "CAP", kCapTag, false);
    if (!capacities) return fail(std::move(capacities.error()));
    info.capacity_table = *capacities;

    // The count comes from the same array that read_network later passes to read_rows for the NOD
    // record, so schema and rows agree on the structural columns.
    auto node_schema = read_schema(reader, "NVR", kNvrTag, std::size(kNodeStructural));
    if (!node_schema) return fail(std::move(node_schema.error()));
    info.node_schema = std::move(*node_schema);

    auto link_schema = read_schema(reader, "LVR", kLvrTag, std::size(kLinkStructural));
    if (!link_schema) return fail(std::move(link_schema.error()));
    info.link_schema = std::move(*link_schema);
    return info;
}

// Stops after the head, so a fault in the rows or a missing END record is not reported here.
Result<NetworkInfo> read_network_info(ByteSource source) {
    auto reader = RecordReader::open(std::move(source));
    if (!reader) return fail(std::move(reader.error()));
    return read_network_head(*reader);
}

Result<Network> read_network(ByteSource source, const FieldSelection* selection) {
    auto reader = RecordReader::open(std::move(source));
    if (!reader) return fail(std::move(reader.error()));
    auto info = read_network_head(*reader);
    if (!info) return fail(std::move(info.error()));

    // Unknown names are reported before any row is read, node names first.
    std::vector<bool> node_mask;
    std::vector<bool> link_mask;
    // A selection with an empty name list still yields a mask, all false; a null selection leaves
    // both masks unused.
    if (selection != nullptr) {
        auto nodes = build_mask(selection->node_names, info->node_schema);
        if (!nodes) return fail(std::move(nodes.error()));
        node_mask = std::move(*nodes);
        auto links = build_mask(selection->link_names, info->link_schema);
        if (!links) return fail(std::move(links.error()));
        link_mask = std::move(*links);
    }

    Network network;
    // The header moves out of `info` here, so the row counts below are taken from
    // `network.header`; the schemas stay in `info` until the rows are decoded.
    network.header = std::move(info->header);
    network.speed_table = info->speed_table;
    network.capacity_table = info->capacity_table;

    {
        auto nodes = read_rows(*reader, "NOD", kNodTag, kNodeStructural, info->node_schema,
                               network.header.node_recs, selection ? &node_mask : nullptr);
        if (!nodes) return fail(std::move(nodes.error()));
        network.node_table.ids = std::move(nodes->structural[0]);
        // Counted after the move, from the ids in their new place. The table is given the count
        // because it may have no columns to tell it from.
        const std::uint64_t rows = network.node_table.ids.size();
        network.node_table.table =
            Table::from_parts(std::move(nodes->schema), std::move(nodes->columns), rows);
    }
    {
        auto links = read_rows(*reader, "LNK", kLnkTag, kLinkStructural, info->link_schema,
                               network.header.links, selection ? &link_mask : nullptr);
        if (!links) return fail(std::move(links.error()));
        network.link_table.a = std::move(links->structural[0]);
        network.link_table.b = std::move(links->structural[1]);
        const std::uint64_t rows = network.link_table.a.size();
        network.link_table.table =
            Table::from_parts(std::move(links->schema), std::move(links->columns), rows);
    }

    // The END record closes the file; anything after its tag, or after it, is not examined.
    auto end = read_tagged(*reader, "END", kEndTag);
    // Without a valid END record the whole read fails, although both tables are already decoded.
    if (!end) return fail(std::move(end.error()));
    return network;
}

}  // namespace quorvale
