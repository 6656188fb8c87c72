// Writing a network: the ten records in their one order, to a file or a byte buffer.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/model/error.hpp"
#include "core/format/header_records.hpp"
#include "interrupt.hpp"
#include "core/model/network.hpp"

namespace quorvale {

// The payloads of the seven records before the rows, NET, ID, PAR, SPD, CAP, NVR and LVR, in
// file order.  PAR takes the highest node number and the row counts given, not the header's.
std::array<Bytes, 7> build_head_payloads(const NetworkHeader& header, std::uint32_t highest_node,
                                         std::uint32_t link_rows, std::uint32_t node_rows,
                                         const LookupTable& speed_table,
                                         const LookupTable& capacity_table,
                                         const Schema& node_schema, const Schema& link_schema);

// `interrupt` is asked whenever opening, writing or closing the file is interrupted by a signal.
[[nodiscard]] Status write_network_to_file(const Network& network, const std::string& path,
                                           InterruptCheck interrupt = {});
[[nodiscard]] Result<Bytes> write_network_to_bytes(const Network& network);

}  // namespace quorvale
