// Reading a network: the seven head records alone, or the whole file with the rows of its data
// records decoded on one thread or several, straight into the columns of the result, and with a
// file's records streamed through a few bounded buffers instead of held whole.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/io/cores.hpp"
#include "core/model/error.hpp"
#include "core/model/network.hpp"

namespace quorvale {

struct NetworkInfo {
    NetworkHeader header;
    LookupTable speed_table{};
    LookupTable capacity_table{};
    Schema node_schema;
    Schema link_schema;
};

struct ReadOptions {
    // The attribute fields to decode, by name, for each table; none (std::nullopt) decodes every
    // field.  Each name selects the first field that bears it; a name that none bears is
    // field_not_found, node names checked before link names and before any row is read.  The
    // fields come in file order, whatever the order of the names.
    std::optional<std::vector<std::string>> node_fields;
    std::optional<std::vector<std::string>> link_fields;
    // The threads that decode rows, the calling one included: kAllCores is every core the
    // process may run on; any count is held to kMaxThreads and to the blocks a record can give,
    // so a small record starts no thread.  1 decodes everything on the calling thread and starts
    // no other.
    unsigned threads = kAllCores;
    // New bytes read from a file per step; three buffers of about this size are the working set.
    std::size_t chunk_bytes = std::size_t{1} << 20;
    // The rows one task decodes: at most this many, spanning at most block_bytes of the record
    // (taken as 1 GiB where it is more).
    std::size_t block_rows = 8192;
    std::size_t block_bytes = std::size_t{256} << 10;
    // Stream a payload through the buffers even where the source holds it in memory, so that
    // tests reach the file path without a file.
    bool stream_in_memory = false;
    // Decode two rows side by side where they allow it; off, every row is decoded alone, the
    // plain way that tests compare the quick one with.
    bool row_pairs = true;
    // Text columns come as TextViews, made by the threads that decode the rows, instead of
    // StringColumns: the layout polars keeps texts in, which only the Arrow export takes.
    bool text_views = false;
};

// A binary record: read it, then check its tag, reporting a wrong one at the end of the record.
[[nodiscard]] Result<Payload> read_tagged(RecordReader& reader, FixedName record_name,
                                          const Tag& tag);

// One flag per attribute field; each name sets the flag of the first field that bears it, and a
// name that none bears is field_not_found.
[[nodiscard]] Result<std::vector<bool>> build_mask(const std::vector<std::string>& names,
                                                   const Schema& schema);

// The decoded NOD and LNK records as the network's tables.
void place_node_rows(NodeTable& table, DecodedRecord&& rows);
void place_link_rows(LinkTable& table, DecodedRecord&& rows);

// Leaves the reader right after the LVR record.
[[nodiscard]] Result<NetworkInfo> read_network_head(RecordReader& reader);
[[nodiscard]] Result<NetworkInfo> read_network_info(ByteSource source);

// The whole network, or the first error in file order.  Rows are found by one walk over their
// length prefixes and decoded in blocks on up to options.threads threads; whatever the threads,
// blocks and chunks, every input gives the same network or the same error.  A file is read in
// bounded steps, never into one buffer of a record's size; a borrowed or owned buffer is decoded
// in place.
[[nodiscard]] Result<Network> read_network(ByteSource source, const ReadOptions& options = {});

}  // namespace quorvale
