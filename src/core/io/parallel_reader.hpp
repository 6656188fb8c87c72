// Reading a whole network with the rows of its data records decoded on several threads, straight
// into the columns of the result, and with a file's records streamed through a few bounded
// buffers instead of held whole.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cores.hpp"
#include "core/model/error.hpp"
#include "core/format/framing.hpp"
#include "core/model/network.hpp"

namespace quorvale {

struct ParallelReadOptions {
    // The threads that decode rows, the calling one included, at most kMaxThreads.  1 decodes
    // everything on the calling thread and starts no other.
    unsigned threads = 1;
    // New bytes read from a file per step; three buffers of about this size are the working set.
    std::size_t chunk_bytes = std::size_t{1} << 20;
    // The rows one task decodes: at most this many, spanning at most block_bytes of the record.
    std::size_t block_rows = 8192;
    std::size_t block_bytes = std::size_t{256} << 10;
    // Stream a payload through the buffers even where the source holds it in memory, so that
    // tests reach the file path without a file.
    bool stream_in_memory = false;
    // Decode two rows side by side where they allow it; off, every row is decoded alone, the
    // plain way that tests compare the quick one with.
    bool row_pairs = true;
};

// Reads like read_network and gives, for every input, the same network or the same error: rows
// are found by one walk over their length prefixes, decoded in blocks on up to options.threads
// threads, and the error reported is the one met first in file order.  `node_names` and
// `link_names` select fields as read_network's selection does; null selects every field of that
// table.  A file is read in bounded steps, never into one buffer of a record's size; a borrowed
// or owned buffer is decoded in place.
[[nodiscard]] Result<Network> read_network_parallel(ByteSource source,
                                                    const std::vector<std::string>* node_names,
                                                    const std::vector<std::string>* link_names,
                                                    const ParallelReadOptions& options);

}  // namespace quorvale
