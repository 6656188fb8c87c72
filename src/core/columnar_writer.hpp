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

#include "buffer.hpp"
#include "column_view.hpp"
#include "error.hpp"
#include "framing.hpp"
#include "header_records.hpp"
#include "interrupt.hpp"
#include "schema.hpp"
#include "spdcap.hpp"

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
Result<EncodedRows> encode_rows(const Tag& tag, const ColumnarTable& table, unsigned threads);

// A whole network, encoded and checked, ready to be written: nothing about it can fail any
// more but the output itself.
class EncodedNetwork {
  public:
    std::uint64_t size() const;
    // Creates or truncates the file and writes the network to it.  `interrupt` is asked
    // whenever opening, writing or closing the file is interrupted by a signal.
    Status write_to_file(const std::string& path, InterruptCheck interrupt = {}) const;
    // Copies the network to `out`, which holds exactly size() bytes, on at most `threads`
    // threads, releasing each piece once it is copied.
    void drain_to(std::span<std::uint8_t> out, unsigned threads);

  private:
    friend Result<EncodedNetwork> encode_columnar_network(const NetworkHeader&, const LookupTable&,
                                                          const LookupTable&, const Schema&,
                                                          const ColumnarTable&, const Schema&,
                                                          const ColumnarTable&, std::uint32_t,
                                                          unsigned);

    struct Record {
        std::array<std::uint8_t, 8> frame{};  // the record length, then the tag
        EncodedRows rows;
    };
    std::vector<std::span<const std::uint8_t>> pieces() const;

    Bytes head_;  // NET, ID, PAR, SPD, CAP, NVR and LVR, framed
    Record nodes_;
    Record links_;
    Bytes end_;  // END, framed
};

// Encodes the whole network as the network writer would write it: the header made by
// make_header (its banner, run identifier, zones and driving side), the highest node number
// for PAR, both lookup tables, both schemas and their columns.  Every check that can refuse
// the network runs here, in the network writer's order: the NOD rows, the LNK rows, then
// whether each of the two records can be framed.
Result<EncodedNetwork> encode_columnar_network(
    const NetworkHeader& header, const LookupTable& speed_table, const LookupTable& capacity_table,
    const Schema& node_schema, const ColumnarTable& nodes, const Schema& link_schema,
    const ColumnarTable& links, std::uint32_t highest_node, unsigned threads);

}  // namespace quorvale
