// The text records NET, ID and PAR, and the END record: the header of a network.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/model/buffer.hpp"
#include "core/model/error.hpp"

namespace quorvale {

inline constexpr std::string_view kDefaultBanner = "NET PGM=QUORVALE VER=0.2.1";
inline constexpr std::string_view kDefaultRunId = "QUORVALE";

struct NetworkHeader {
    std::string banner;
    std::string run_id;
    std::uint32_t zones = 0;
    std::uint32_t nodes = 0;      // highest node number
    std::uint32_t links = 0;      // link row count
    std::uint32_t node_recs = 0;  // node row count
    bool left_drive = false;
};

// Header values known before the rows are: what the write entry points check first.
struct PreparedHeader {
    std::string banner;
    std::string run_id;
    std::uint32_t zones = 0;
    bool left_drive = false;
};

[[nodiscard]] Result<std::string> parse_banner_record(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<std::string> parse_id_record(std::span<const std::uint8_t> payload);
[[nodiscard]] Result<NetworkHeader> parse_par_record(std::span<const std::uint8_t> payload,
                                                     std::string banner, std::string run_id);

[[nodiscard]] Result<NetworkHeader> make_header(std::string banner, std::string run_id,
                                                std::uint32_t zones, std::uint32_t nodes,
                                                std::uint32_t links, std::uint32_t node_recs,
                                                bool left_drive);
[[nodiscard]] Result<PreparedHeader> prepare_header(std::optional<std::string> banner,
                                                    std::optional<std::string> run_id,
                                                    std::uint32_t zones, bool left_drive);

// The banner rule: trailing white space, then trailing NULs, go; the rest must start "NET".
[[nodiscard]] Result<std::string> apply_banner_rule(std::string banner);
// The run identifier rule: trailing NULs go, then a leading "ID=".
std::string apply_run_id_rule(std::string run_id);

// The PAR record holds the row counts as unsigned 32-bit numbers: a larger count of the rows of
// `table` ("node" or "link") would be written cut short, so it is value_out_of_range.
[[nodiscard]] Result<std::uint32_t> par_row_count(std::string_view table, std::uint64_t rows);

// Write side.  The PAR counts are the ones computed from the rows, not the header's own.
Bytes build_banner_payload(const NetworkHeader& header);
Bytes build_id_payload(const NetworkHeader& header);
Bytes build_par_payload(const NetworkHeader& header, std::uint32_t max_node,
                        std::uint32_t link_rows, std::uint32_t node_rows);
Bytes build_end_payload();

}  // namespace quorvale
