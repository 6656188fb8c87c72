// The plain sequential writer: every payload built in memory, one record after the other, each
// row encoded from core columns on the calling thread.  Test code: the differential tests, the
// fuzz targets and the benches hold the library's writer to the bytes and errors it gives.
#pragma once

#include <span>
#include <string>

#include "core/format/framing.hpp"
#include "core/io/interrupt.hpp"
#include "core/model/error.hpp"
#include "core/model/network.hpp"

namespace quorvale::oracle {

// The complete NOD or LNK payload, tag included.  A row body over 32767 bytes and a text over
// 255 bytes are refused, whichever comes first in row order (fields in order within a row).
[[nodiscard]] Result<Bytes> write_data_record(const Tag& tag,
                                              std::span<const IdColumn* const> structural,
                                              const Table& table);

// `interrupt` is asked whenever opening, writing or closing the file is interrupted by a signal.
[[nodiscard]] Status write_network_to_file(const Network& network, const std::string& path,
                                           InterruptCheck interrupt = {});
[[nodiscard]] Result<Bytes> write_network_to_bytes(const Network& network);

}  // namespace quorvale::oracle
