// Writing a network whose columns are views (column_view.hpp) rather than core columns: the
// rows are encoded on several threads, a range of rows at a time, each range into a buffer of
// its own; the pieces go to the file in order with few system calls, never joined into one
// payload first.  The bytes are the same as the network writer's for the same network.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/model/buffer.hpp"
#include "core/model/column_view.hpp"
#include "core/model/error.hpp"
#include "core/format/framing.hpp"
#include "core/format/header_records.hpp"
#include "interrupt.hpp"
#include "core/model/schema.hpp"
#include "core/format/spdcap.hpp"

namespace quorvale {

// One table's columns for the row encoder.  The caller has scanned them all and found
// nothing: no nulls; identifiers of an integer type, within 1..2147483647; numeric fields of a
// number type, integers within 2^53 in magnitude; string fields of sound texts of valid UTF-8
// and at most 255 bytes.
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

// Encodes rows [0, table.rows) with at most `threads` threads.  value_out_of_range for the
// first row (in row order) whose body is longer than 32767 bytes, as write_data_record.
[[nodiscard]] Result<EncodedRows> encode_rows(const Tag& tag, const ColumnarTable& table,
                                              unsigned threads);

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

// Encodes the whole network as the network writer would write it, on at most `threads`
// threads.  Every check that can refuse the network runs here, in the network writer's order:
// the NOD rows, the LNK rows, then whether each of the two records can be framed.
[[nodiscard]] Result<EncodedNetwork> encode_columnar_network(const ColumnarNetwork& network,
                                                             unsigned threads);

// Writes the network to the file at `path` (created or truncated): the same bytes, and the same
// errors, as encode_columnar_network followed by EncodedNetwork::write_to_file.  Where the
// bounds of the rows alone show that no row can be too long and no record too long to frame,
// nothing left can refuse the network: then the file is opened at once, on the calling thread,
// while the other threads start encoding, and the rows of a regular file go to it block by block
// as they are ready, each at its place, the record frames last, once their lengths are known.
// Otherwise every row is encoded and checked before the file is opened.  `interrupt` is asked
// whenever opening, writing or closing the file is interrupted by a signal.
[[nodiscard]] Status write_columnar_network(const ColumnarNetwork& network, const std::string& path,
                                            unsigned threads, InterruptCheck interrupt = {});

}  // namespace quorvale
