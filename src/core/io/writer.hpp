// Writing a network: the ten records in their one order, to a file or a byte buffer.  The
// columns are views (column_view.hpp), over a caller's buffers or over a core network's own
// columns; the rows are encoded on up to `threads` threads, a range of rows at a time, each range
// into a buffer of its own, and the pieces go to the file in order with few system calls, never
// joined into one payload first.  With one thread everything runs on the calling thread and no
// thread is started.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/format/framing.hpp"
#include "core/format/header_records.hpp"
#include "core/format/spdcap.hpp"
#include "core/model/buffer.hpp"
#include "core/model/column_view.hpp"
#include "core/model/error.hpp"
#include "core/model/network.hpp"
#include "core/model/schema.hpp"
#include "cores.hpp"
#include "interrupt.hpp"
#include "value_rules.hpp"

namespace quorvale {

// One table's columns for the row encoder.  Each has met the rules of value_rules.hpp (the
// caller's columns by scan_column; a core network's by construction): no nulls, identifiers of
// an integer type within the 32-bit signed range, integers of numeric fields within 2^53 in
// magnitude, sound texts of at most 255 bytes.
struct FieldColumn {
    const ColumnView* view = nullptr;
    FieldType type = FieldType::numeric;
    std::uint64_t longest = 0;  // string fields: the longest text in bytes
};

struct ColumnarTable {
    std::vector<const ColumnView*> structural;  // N; or A and B
    std::vector<FieldColumn> fields;            // in schema order
    std::uint64_t rows = 0;
};

// The NOD or LNK payload after its tag, in pieces that follow each other.
struct EncodedRows {
    std::vector<PodVector<std::uint8_t>> pieces;
    std::uint64_t size = 0;
};

// Encodes rows [0, table.rows) with at most `threads` threads (kAllCores: every core the process
// may use).  value_out_of_range for the first row (in row order) whose body is longer than
// 32767 bytes.
[[nodiscard]] Result<EncodedRows> encode_rows(const Tag& tag, const ColumnarTable& table,
                                              unsigned threads = kAllCores);

// Views over a core table's own columns, without a copy: one chunk per column, texts through
// their 64-bit offsets.
class CoreTableViews {
  public:
    // `ids` and the table's columns must outlive the views.  The checks of a network assembled
    // by the core, made again since a faulty caller could otherwise have the encoder read past
    // a column: as many columns as fields, each of its field's type, all of one length.
    [[nodiscard]] static Result<CoreTableViews> make(const Tag& tag,
                                                     std::span<const IdColumn* const> ids,
                                                     const Table& table);
    CoreTableViews(CoreTableViews&&) noexcept = default;
    CoreTableViews& operator=(CoreTableViews&&) noexcept = default;

    const ColumnarTable& table() const { return *table_; }
    // The first text longer than 255 bytes in row order (fields in order within a row), which
    // only a table built around the core's checks can hold: its row and length.
    std::optional<std::pair<std::uint64_t, std::uint64_t>> overlong() const { return overlong_; }

  private:
    CoreTableViews() = default;

    // Behind a pointer so that the table's pointers to the views survive a move.
    std::unique_ptr<std::vector<ColumnView>> views_;
    std::unique_ptr<ColumnarTable> table_;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> overlong_;
};

// A whole network as the writers take it: the header made by make_header (its banner, run
// identifier, zones and driving side), both lookup tables, both schemas with their columns, and
// the highest node number for PAR.
struct ColumnarNetwork {
    const NetworkHeader& header;
    const LookupTable& speed_table;
    const LookupTable& capacity_table;
    const Schema& node_schema;
    const ColumnarTable& nodes;
    const Schema& link_schema;
    const ColumnarTable& links;
    std::uint32_t highest_node = 0;
};

// A whole network, encoded and checked, ready to be written: nothing about it can fail any
// more but the output itself.
class EncodedNetwork {
  public:
    // The records before the rows and the end record, framed; the rows of both tables.
    EncodedNetwork(Bytes head, EncodedRows nodes, EncodedRows links, Bytes end);

    std::uint64_t size() const;
    // The whole file, in order: the head, each data record's frame and tag then its pieces,
    // the end record.
    std::vector<std::span<const std::uint8_t>> pieces() const;
    // Creates or truncates the file and writes the network to it.  `interrupt` is asked
    // whenever opening, writing or closing the file is interrupted by a signal.
    [[nodiscard]] Status write_to_file(const std::string& path,
                                       InterruptCheck interrupt = {}) const;
    // Copies the network to `out`, which holds exactly size() bytes, on at most `threads`
    // threads, releasing each piece once it is copied.
    void drain_to(std::span<std::uint8_t> out, unsigned threads);

  private:
    struct Record {
        std::array<std::uint8_t, 8> frame{};  // the record length, then the tag
        EncodedRows rows;
    };

    Bytes head_;  // NET, ID, PAR, SPD, CAP, NVR and LVR, framed
    Record nodes_;
    Record links_;
    Bytes end_;  // END, framed
};

// The rows of a core table through its views: the checks of CoreTableViews::make, then the
// rows, refused for the first row too long or text longer than 255 bytes, whichever comes
// first in row order (fields in order within a row).
[[nodiscard]] Result<EncodedRows> encode_core_rows(const Tag& tag,
                                                   std::span<const IdColumn* const> ids,
                                                   const Table& table,
                                                   unsigned threads = kAllCores);

// Encodes the whole network on at most `threads` threads.  Every check that can refuse the
// network runs here, in this order: the NOD rows, the LNK rows, then whether each of the two
// records can be framed.
[[nodiscard]] Result<EncodedNetwork> encode_columnar_network(const ColumnarNetwork& network,
                                                             unsigned threads = kAllCores);

// Writes the network to the file at `path` (created or truncated): the same bytes, and the same
// errors, as encode_columnar_network followed by EncodedNetwork::write_to_file.  Where the
// bounds of the rows alone show that no row can be too long and no record too long to frame,
// nothing left can refuse the network: then the file is opened at once, on the calling thread,
// while the other threads start encoding, and the rows of a regular file go to it block by block
// as they are ready, each at its place, the record frames last, once their lengths are known.
// Otherwise every row is encoded and checked before the file is opened.  `interrupt` is asked
// whenever opening, writing or closing the file is interrupted by a signal.
[[nodiscard]] Status write_columnar_network(const ColumnarNetwork& network, const std::string& path,
                                            unsigned threads = kAllCores,
                                            InterruptCheck interrupt = {});

// The payloads of the seven records before the rows, NET, ID, PAR, SPD, CAP, NVR and LVR, in
// file order.  PAR takes the highest node number and the row counts given, not the header's.
std::array<Bytes, 7> build_head_payloads(const NetworkHeader& header, std::uint32_t highest_node,
                                         std::uint32_t link_rows, std::uint32_t node_rows,
                                         const LookupTable& speed_table,
                                         const LookupTable& capacity_table,
                                         const Schema& node_schema, const Schema& link_schema);

// A core network, through views over its own columns.  Before any row is encoded, each table's
// row count must fit PAR; then come the NOD rows (a row too long, or a text longer than 255
// bytes, whichever is met first in row order), the LNK rows, and the framing of both records.
// Whatever can refuse the network does so before a target is touched, so an existing file stays
// as it was.
[[nodiscard]] Result<EncodedNetwork> encode_network(const Network& network,
                                                    unsigned threads = kAllCores);
[[nodiscard]] Status write_network_to_file(const Network& network, const std::string& path,
                                           unsigned threads = kAllCores,
                                           InterruptCheck interrupt = {});
[[nodiscard]] Result<Bytes> write_network_to_bytes(const Network& network,
                                                   unsigned threads = kAllCores);

}  // namespace quorvale
