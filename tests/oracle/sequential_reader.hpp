// The plain sequential reader that the differential tests and the fuzz targets hold the reader
// to: every record read whole, every row decoded in turn and appended to growing columns.  Test
// code, not part of the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/io/reader.hpp"
#include "core/model/error.hpp"
#include "core/model/network.hpp"
#include "core/model/schema.hpp"

namespace quorvale::oracle {

// The fields to decode: the names of each table, or every field of both when none is given.
struct FieldSelection {
    std::vector<std::string> node_names;
    std::vector<std::string> link_names;
};

// `body` is the payload after its tag.  `mask` null decodes every field; otherwise it flags the
// fields to decode, and fields past its end are not selected.  `end_offset` is reported for a
// row that overruns the record.
[[nodiscard]] Result<DecodedRecord> read_data_record(
    std::span<const std::uint8_t> body, FixedName record_name,
    std::span<const std::string_view> structural_names, const Schema& schema,
    std::uint64_t expected_rows, const std::vector<bool>* mask, std::uint64_t end_offset);

// The whole network, or the first error in file order; `selection` null reads every field.
[[nodiscard]] Result<Network> read_network(ByteSource source,
                                           const FieldSelection* selection = nullptr);

}  // namespace quorvale::oracle
