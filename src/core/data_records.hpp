// The NOD and LNK records: every row of a table, each a length-prefixed run of tagged values.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "framing.hpp"
#include "network.hpp"
#include "schema.hpp"

namespace quorvale {

struct DecodedRecord {
    std::vector<IdColumn> structural;  // in the order of the structural names
    Schema schema;                     // the decoded fields, renumbered from 0
    std::vector<Column> columns;
};

// `body` is the payload after its tag.  `mask` null decodes every field; otherwise it flags the
// fields to decode, and fields past its end are not selected.  `end_offset` is reported for a
// row that overruns the record.
Result<DecodedRecord> read_data_record(std::span<const std::uint8_t> body, FixedName record_name,
                                       std::span<const std::string_view> structural_names,
                                       const Schema& schema, std::uint64_t expected_rows,
                                       const std::vector<bool>* mask, std::uint64_t end_offset);

// The complete payload, tag included.  A row body over 32767 bytes is refused.
Result<Bytes> write_data_record(const Tag& tag, std::span<const IdColumn* const> structural,
                                const Table& table);

}  // namespace quorvale
