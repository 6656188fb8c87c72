// The rows of one data record decoded on one thread or several, straight into the columns of the
// result, with a file's payload streamed through a few bounded buffers instead of held whole.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "reader.hpp"

namespace quorvale {

// Reads the data record `record_name` from `reader` and decodes its rows.  `mask` null decodes
// every field; otherwise it flags the fields to decode.  Rows are found by one walk over their
// length prefixes and decoded in blocks on up to options.threads threads; the error reported is
// the one met first in file order, a payload that ends early before any error in its rows.
[[nodiscard]] Result<DecodedRecord> read_data_rows(
    RecordReader& reader, FixedName record_name, const Tag& tag,
    std::span<const std::string_view> structural_names, const Schema& schema,
    std::uint64_t expected_rows, const std::vector<bool>* mask, const ReadOptions& options);

}  // namespace quorvale
