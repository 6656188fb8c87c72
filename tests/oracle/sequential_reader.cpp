#include "sequential_reader.hpp"

#include <algorithm>
#include <utility>

#include "core/format/row_codec.hpp"

namespace quorvale::oracle {

namespace {

// Appends each decoded row to growing columns.
class AppendSink {
  public:
    AppendSink(std::vector<IdColumn>& structural, std::vector<Column>& columns)
        : structural_(structural) {
        numbers_.reserve(columns.size());
        texts_.reserve(columns.size());
        for (Column& column : columns) {
            numbers_.push_back(column.numeric());
            texts_.push_back(column.strings());
        }
    }
    void id(std::size_t i, std::int32_t value) { structural_[i].push_back(value); }
    void number(std::uint32_t column, double value) { numbers_[column]->push_back(value); }
    // Two rows side by side give each column its first row's value before its second's, so
    // appending keeps the rows in order.
    void id_at(std::size_t i, std::size_t /*ahead*/, std::int32_t value) { id(i, value); }
    struct NumberPairs {
        AppendSink* sink;
        void put(std::uint32_t column, double first, double second) const {
            sink->number(column, first);
            sink->number(column, second);
        }
    };
    NumberPairs number_pairs() { return {this}; }
    StringValues& texts(std::uint32_t column) { return *texts_[column]; }
    void empty_text(std::uint32_t column) { texts_[column]->push_back_empty(); }
    // Drops whatever was appended after the first `rows` rows.
    void truncate(std::size_t rows) {
        for (IdColumn& ids : structural_) ids.resize(std::min(ids.size(), rows));
        for (NumericValues* numbers : numbers_) {
            if (numbers != nullptr) numbers->resize(std::min(numbers->size(), rows));
        }
        for (StringValues* texts : texts_) {
            if (texts != nullptr) texts->truncate(rows);
        }
    }

  private:
    std::vector<IdColumn>& structural_;
    std::vector<NumericValues*> numbers_;
    std::vector<StringValues*> texts_;
};

[[nodiscard]] Result<DecodedRecord> read_rows(RecordReader& reader, FixedName record_name,
                                              const Tag& tag,
                                              std::span<const std::string_view> structural_names,
                                              const Schema& schema, std::uint64_t expected_rows,
                                              const std::vector<bool>* mask) {
    QV_ASSIGN_OR_RETURN(const Payload payload, read_tagged(reader, record_name, tag));
    return read_data_record(payload.bytes().subspan(4), record_name, structural_names, schema,
                            expected_rows, mask, reader.offset());
}

}  // namespace

Result<DecodedRecord> read_data_record(std::span<const std::uint8_t> body, FixedName record_name,
                                       std::span<const std::string_view> structural_names,
                                       const Schema& schema, std::uint64_t expected_rows,
                                       const std::vector<bool>* mask, std::uint64_t end_offset) {
    const std::size_t size = body.size();
    rows::RowPlan plan = rows::make_row_plan(structural_names, schema, mask);
    std::size_t string_fields = 0;
    for (const FieldDefinition& field : plan.decoded_fields) {
        if (field.field_type == FieldType::string) ++string_fields;
    }

    // The expected count comes from the file: trust it only as far as the body could hold it.
    // Rows may overlap, so one bound is one row per byte; and all columns together reserve at
    // most 8 bytes per body byte, room enough for every row that writes out all its values
    // (each value takes a byte at least).  Rows that leave their values to the defaults make the
    // columns grow as they decode.
    const std::size_t bytes_per_row = 4 * structural_names.size() + 8 * plan.decoded_fields.size();
    const auto reserve_rows = static_cast<std::size_t>(std::min<std::uint64_t>(
        {expected_rows, size, std::uint64_t{8} * size / std::max<std::size_t>(bytes_per_row, 1)}));

    std::vector<IdColumn> structural(structural_names.size());
    for (IdColumn& ids : structural) ids.reserve(reserve_rows);

    // The texts are cut from the body, so all string columns together start with room for at
    // most the body (replacement characters for invalid bytes may still grow a column).
    const std::size_t text_share = size / std::max<std::size_t>(string_fields, 1);

    std::vector<Column> columns;
    columns.reserve(plan.decoded_fields.size());
    for (const FieldDefinition& field : plan.decoded_fields) {
        if (field.field_type == FieldType::numeric) {
            NumericValues values;
            values.reserve(reserve_rows);
            columns.emplace_back(std::move(values));
        } else {
            const std::uint64_t longest = std::uint64_t{reserve_rows} * field.max_size;
            StringValues values;
            values.reserve(reserve_rows,
                           static_cast<std::size_t>(std::min<std::uint64_t>(longest, text_share)));
            columns.emplace_back(std::move(values));
        }
    }

    // Built after the columns so that the pointers into them stay valid.
    AppendSink sink(structural, columns);
    // Rows past the expected count are decoded all the same, so that an error inside one is
    // reported as it stands, but kept nowhere: a corrupt record cannot make the read keep more
    // than the expected rows.
    rows::DiscardSink spare;
    std::uint64_t found_rows = 0;
    std::size_t p = 0;
    while (p < size) {
        rows::RowFrame row{};
        if (const rows::FrameFault fault = rows::frame_row(body, p, row);
            fault != rows::FrameFault::none) {
            return fail(rows::frame_error(fault, end_offset));
        }
        rows::RowFrame next{};
        if (found_rows + 1 < expected_rows && row.end < size &&
            rows::frame_row(body, row.end, next) == rows::FrameFault::none) {
            if (rows::decode_row_pair(body, row, next, plan, sink)) [[likely]] {
                p = next.end;
                found_rows += 2;
                continue;
            }
            // Something out of the ordinary: the two rows again, one by one, exactly.
            sink.truncate(static_cast<std::size_t>(found_rows));
        }
        if (found_rows < expected_rows) {
            QV_TRY(rows::decode_row(body, row, plan, sink));
        } else {
            QV_TRY(rows::decode_row(body, row, plan, spare));
        }
        // The next row starts at the declared row end, whether the row's values ended before
        // it, at it or after it.
        p = row.end;
        ++found_rows;
    }

    if (found_rows != expected_rows) {
        return fail(CoreError::row_count_mismatch(record_name, expected_rows, found_rows));
    }
    return DecodedRecord{std::move(structural), Schema(std::move(plan.decoded_fields)),
                         std::move(columns)};
}

Result<Network> read_network(ByteSource source, const FieldSelection* selection) {
    QV_ASSIGN_OR_RETURN(RecordReader reader, RecordReader::open(std::move(source)));
    QV_ASSIGN_OR_RETURN(NetworkInfo info, read_network_head(reader));

    // Unknown names are reported before any row is read, node names first.
    std::vector<bool> node_mask;
    std::vector<bool> link_mask;
    if (selection != nullptr) {
        QV_ASSIGN_OR_RETURN(node_mask, build_mask(selection->node_names, info.node_schema));
        QV_ASSIGN_OR_RETURN(link_mask, build_mask(selection->link_names, info.link_schema));
    }

    Network network;
    network.header = std::move(info.header);
    network.speed_table = info.speed_table;
    network.capacity_table = info.capacity_table;

    {
        QV_ASSIGN_OR_RETURN(DecodedRecord nodes,
                            read_rows(reader, "NOD", kNodTag, kNodeStructural, info.node_schema,
                                      network.header.node_recs, selection ? &node_mask : nullptr));
        place_node_rows(network.node_table, std::move(nodes));
    }
    {
        QV_ASSIGN_OR_RETURN(DecodedRecord links,
                            read_rows(reader, "LNK", kLnkTag, kLinkStructural, info.link_schema,
                                      network.header.links, selection ? &link_mask : nullptr));
        place_link_rows(network.link_table, std::move(links));
    }

    // The END record closes the file; anything after its tag, or after it, is not examined.
    QV_TRY(read_tagged(reader, "END", kEndTag));
    return network;
}

}  // namespace quorvale::oracle
