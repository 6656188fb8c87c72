/*
 * Reads a network from a byte source by taking its records in one fixed order, since one
 * RecordReader moves forward through them and each step starts where the last one stopped. The
 * head records come first and yield the header, lookup tables and schemas; the schemas and the row
 * counts in the header then steer the decoding of the NOD and LNK rows, which read_data_rows does.
 * The decoded columns are moved into the network's tables. The first step that fails ends the read
 * and its error is returned, so no partly filled network gets out.
 */
#include "reader.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/format/header_records.hpp"
#include "core/format/schema_records.hpp"
#include "core/format/spdcap.hpp"
#include "cores.hpp"
#include "record_decoder.hpp"

namespace quorvale {

Result<Payload> read_tagged(RecordReader& reader, FixedName record_name, const Tag& tag) {
    QV_ASSIGN_OR_RETURN(Payload payload, reader.read_record(record_name));
    QV_TRY(expect_tag(payload.bytes(), tag, record_name, reader.offset()));
    return payload;
}

// For a schema of A, B, C, the names {C, A} give {true, false, true}: the order of the names is
// lost, and a repeated name just sets its flag again.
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
[[nodiscard]] Result<LookupTable> read_table(RecordReader& reader, FixedName record_name,
                                             const Tag& tag, bool speeds) {
    QV_ASSIGN_OR_RETURN(const Payload payload, read_tagged(reader, record_name, tag));
    auto table = decode_spdcap(payload.bytes(), speeds);
    if (!table) return fail(std::move(table.error()).at(reader.offset()));
    return table;
}

[[nodiscard]] Result<Schema> read_schema(RecordReader& reader, FixedName record_name,
                                         const Tag& tag, std::size_t structural_count) {
    QV_ASSIGN_OR_RETURN(const Payload payload, read_tagged(reader, record_name, tag));
    return read_schema_record(payload.bytes(), record_name, structural_count);
}

}  // namespace

// The row count is taken from the ids after they have moved into the table, not from the attribute
// columns, because a selection may leave no such column to count.
void place_node_rows(NodeTable& table, DecodedRecord&& rows) {
    table.ids = std::move(rows.structural[0]);
    const std::uint64_t count = table.ids.size();
    table.table = Table::from_parts(std::move(rows.schema), std::move(rows.columns), count);
}

// The indices follow the order of kLinkStructural, which read_network passes to the row decoder;
// reordering that array would swap the two ends without an error.
void place_link_rows(LinkTable& table, DecodedRecord&& rows) {
    table.a = std::move(rows.structural[0]);
    table.b = std::move(rows.structural[1]);
    const std::uint64_t count = table.a.size();
    table.table = Table::from_parts(std::move(rows.schema), std::move(rows.columns), count);
}

Result<NetworkInfo> read_network_head(RecordReader& reader) {
    QV_ASSIGN_OR_RETURN(const Payload net, reader.read_record("NET"));
    QV_ASSIGN_OR_RETURN(std::string banner, parse_banner_record(net.bytes()));

    QV_ASSIGN_OR_RETURN(const Payload id, reader.read_record("ID"));
    QV_ASSIGN_OR_RETURN(std::string run_id, parse_id_record(id.bytes()));

    QV_ASSIGN_OR_RETURN(const Payload par, reader.read_record("PAR"));
    NetworkInfo info;
    // The banner and run id wait in locals until here, as the header is built from the first three
    // records together.
    QV_ASSIGN_OR_RETURN(info.header,
                        parse_par_record(par.bytes(), std::move(banner), std::move(run_id)));
    QV_ASSIGN_OR_RETURN(info.speed_table, read_table(reader, "SPD", kSpdTag, true));
    QV_ASSIGN_OR_RETURN(info.capacity_table, read_table(reader, "CAP", kCapTag, false));
    // The structural count comes from the same array that read_network gives to read_data_rows, so
    // schema and row decoding agree on it.
    QV_ASSIGN_OR_RETURN(info.node_schema,
                        read_schema(reader, "NVR", kNvrTag, std::size(kNodeStructural)));
    QV_ASSIGN_OR_RETURN(info.link_schema,
                        read_schema(reader, "LVR", kLvrTag, std::size(kLinkStructural)));
    return info;
}

// Stops after the head, so an error in the rows or a missing END record goes unnoticed here.
Result<NetworkInfo> read_network_info(ByteSource source) {
    QV_ASSIGN_OR_RETURN(RecordReader reader, RecordReader::open(std::move(source)));
    return read_network_head(reader);
}

Result<Network> read_network(ByteSource source, const ReadOptions& options) {
    QV_ASSIGN_OR_RETURN(RecordReader reader, RecordReader::open(std::move(source)));
    QV_ASSIGN_OR_RETURN(NetworkInfo info, read_network_head(reader));

    // Unknown names are reported before any row is read, node names first.
    std::optional<std::vector<bool>> node_mask;
    std::optional<std::vector<bool>> link_mask;
    // No selection leaves the mask unset and reaches the row decoder as null, which means every
    // field; an empty list instead makes a mask with no flag set.
    if (options.node_fields) {
        QV_ASSIGN_OR_RETURN(node_mask, build_mask(*options.node_fields, info.node_schema));
    }
    if (options.link_fields) {
        QV_ASSIGN_OR_RETURN(link_mask, build_mask(*options.link_fields, info.link_schema));
    }

    Network network;
    // From here on the row counts must be read from network.header, as info.header has been moved
    // from; the schemas stay in info for the two row reads below.
    network.header = std::move(info.header);
    network.speed_table = info.speed_table;
    network.capacity_table = info.capacity_table;
    {
        QV_ASSIGN_OR_RETURN(
            DecodedRecord nodes,
            read_data_rows(reader, "NOD", kNodTag, kNodeStructural, info.node_schema,
                           network.header.node_recs, node_mask ? &*node_mask : nullptr, options));
        place_node_rows(network.node_table, std::move(nodes));
    }
    {
        QV_ASSIGN_OR_RETURN(
            DecodedRecord links,
            read_data_rows(reader, "LNK", kLnkTag, kLinkStructural, info.link_schema,
                           network.header.links, link_mask ? &*link_mask : nullptr, options));
        place_link_rows(network.link_table, std::move(links));
    }

    // The END record closes the file; anything after its tag, or after it, is not examined.
    QV_TRY(read_tagged(reader, "END", kEndTag));
    return network;
}

}  // namespace quorvale
