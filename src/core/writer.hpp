// Writing a network: the ten records in their one order, to a file or a byte buffer.
#pragma once

#include <string>

#include "error.hpp"
#include "header_records.hpp"
#include "interrupt.hpp"
#include "network.hpp"

namespace quorvale {

// `interrupt` is asked whenever opening, writing or closing the file is interrupted by a signal.
Status write_network_to_file(const Network& network, const std::string& path,
                             InterruptCheck interrupt = {});
Result<Bytes> write_network_to_bytes(const Network& network);

}  // namespace quorvale
