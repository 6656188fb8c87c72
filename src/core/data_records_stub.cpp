// Temporary stand-ins so this branch links until the row codec and table assembly land.
#include <algorithm>

#include "data_records.hpp"
#include "network.hpp"

namespace quorvale {

// Fails on every call without looking at its arguments. data_records.cpp defines the same two
// record functions, so a program can link only one of the two files.
Result<DecodedRecord> read_data_record(std::span<const std::uint8_t>, FixedName,
                                       std::span<const std::string_view>, const Schema&,
                                       std::uint64_t, const std::vector<bool>*, std::uint64_t) {
    return fail(CoreError::value_out_of_range("data records are not available in this build"));
}

Result<Bytes> write_data_record(const Tag&, std::span<const IdColumn* const>, const Table&) {
    return fail(CoreError::value_out_of_range("data records are not available in this build"));
}

// Nothing is compared here: the caller must pass columns that match the schema and hold row_count
// values each.
Table Table::from_parts(Schema schema, std::vector<Column> columns, std::uint64_t row_count) {
    Table table;
    table.schema_ = std::move(schema);
    table.columns_ = std::move(columns);
    table.row_count_ = row_count;
    return table;
}

// One running maximum spans all three columns, and empty ones add nothing: {3, 7}, {9} and {} give
// 9. With no values at all the result is 0.
std::uint32_t highest_node_number(std::span<const std::int32_t> ids,
                                  std::span<const std::int32_t> a,
                                  std::span<const std::int32_t> b) {
    bool any = false;
    std::int32_t highest = 0;
    for (auto column : {ids, a, b}) {
        for (std::int32_t v : column) {
            // The first value replaces the initial 0 outright, so {-5, -2} yields -2 here, not 0.
            highest = any ? std::max(highest, v) : v;
            any = true;
        }
    }
    return static_cast<std::uint32_t>(highest);
}

}  // namespace quorvale
