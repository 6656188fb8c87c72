// The NVR and LVR records: the column names of the node and link tables.
#pragma once

#include <span>
#include <string_view>

#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "framing.hpp"

namespace quorvale {

// The tag has been checked already.  invalid_schema without offset on failure.
[[nodiscard]] Result<Schema> read_schema_record(std::span<const std::uint8_t> payload,
                                                FixedName record_name,
                                                std::size_t structural_count);

Bytes write_schema_record(const Tag& tag, std::span<const std::string_view> structural_names,
                          const Schema& schema);

}  // namespace quorvale
