/*
 * Holds the network writer to exact bytes, then reads its output back to see which values survive.
 * Parts become a network in network_of, bytes in to_bytes and a network again in read_back; on
 * failure each of these records a test failure and returns an empty value, so the test carries on.
 * File output must equal the in-memory output, and a failed write must leave the disk as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "address_limit.hpp"
#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "head_test_support.hpp"
#include "hex_bytes.hpp"
#include "network_test_support.hpp"
#include "scratch_files.hpp"

namespace quorvale {
namespace {

using head_test::bytes_of;
using head_test::concat;
using head_test::TempFile;
using net_test::describe;
using net_test::make_network;
using net_test::NetworkParts;
using testing_bytes::hex;
using testing_bytes::to_hex;

// Records 1, 2, 4 and 5 of every network written with the default header and zero tables.
const Bytes kNet =
    concat({hex("20 00 00 00"), bytes_of("NET PGM=QUORVALE VER=0.2.1"), hex("0A 00")});
// The first four bytes hold the record's length, low byte first, and count themselves: 4 + 11
// characters + 1 closing zero = 16, or 0x10. The records below follow the same rule.
const Bytes kId = concat({hex("10 00 00 00"), bytes_of("ID=QUORVALE"), hex("00")});
const Bytes kSpd = hex("13 00 00 00 53 50 44 00 0B 00 20 80 C0 7B 83 00 7B 83 00");
const Bytes kCap = hex("13 00 00 00 43 41 50 00 0B 00 20 80 C0 7B 83 00 7B 83 00");
const Bytes kNvr = hex("0C 00 00 00 4E 56 52 20 31 00 4E 00");
const Bytes kLvr = hex("0E 00 00 00 4C 56 52 20 32 00 41 00 42 00");
const Bytes kEnd = hex("08 00 00 00 45 4E 44 00");

// The length is fixed at 0x2B = 43, which is 4 + 38 + 1, so the text must have exactly 38
// characters. That holds while all four counts are single digits; a count of 10 would need another
// prefix.
Bytes par_record(std::string_view text) {
    return concat({hex("2B 00 00 00"), bytes_of(text), hex("00")});
}

// EXPECT is used because ASSERT can only appear in functions returning void. The error is read
// only when the check fails, as streamed operands are not evaluated otherwise.
Network network_of(NetworkParts parts) {
    auto network = make_network(std::move(parts));
    EXPECT_TRUE(network) << network.error().message();
    return network ? std::move(*network) : Network{};
}

Bytes to_bytes(const Network& network) {
    auto bytes = write_network_to_bytes(network);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? std::move(*bytes) : Bytes{};
}

Network read_back(const Bytes& bytes) {
    auto network = read_network(ByteSource::buffer(bytes));
    EXPECT_TRUE(network) << network.error().message();
    return network ? std::move(*network) : Network{};
}

TEST(Writer, WritesTheRecordsInOrderWithCountsFromTheRows) {
    struct Case {
        const char* label;
        IdColumn ids, a, b;
        Bytes expected;
    };
    // Nodes is the highest number seen among node ids and link endpoints, while NodeRecs counts
    // node rows: ids 1 to 3 with a link from 3 to 7 give Nodes=7 and NodeRecs=3. An empty table
    // still gets its record, 8 bytes long; three node rows of 2 bytes each make it 14, or 0x0E.
    const Case cases[] = {
        {"the smallest network",
         {},
         {},
         {},
         concat({kNet, kId, par_record("PAR Zones=0 Nodes=0 Links=0 NodeRecs=0"), kSpd, kCap, kNvr,
                 kLvr, hex("08 00 00 00 4E 4F 44 00"), hex("08 00 00 00 4C 4E 4B 00"), kEnd})},
        {"three nodes, two links",
         {1, 2, 3},
         {1, 2},
         {2, 3},
         concat({kNet, kId, par_record("PAR Zones=0 Nodes=3 Links=2 NodeRecs=3"), kSpd, kCap, kNvr,
                 kLvr, hex("0E 00 00 00 4E 4F 44 00 01 01 01 02 01 03"),
                 hex("0E 00 00 00 4C 4E 4B 00 02 01 02 02 02 03"), kEnd})},
        {"a link endpoint above every node number",
         {1, 2, 3},
         {3},
         {7},
         concat({kNet, kId, par_record("PAR Zones=0 Nodes=7 Links=1 NodeRecs=3"), kSpd, kCap, kNvr,
                 kLvr, hex("0E 00 00 00 4E 4F 44 00 01 01 01 02 01 03"),
                 hex("0B 00 00 00 4C 4E 4B 00 02 03 07"), kEnd})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        NetworkParts parts;
        parts.ids = c.ids;
        parts.a = c.a;
        parts.b = c.b;
        // Comparing hex text rather than raw bytes keeps a mismatch readable in the test output.
        EXPECT_EQ(to_hex(to_bytes(network_of(std::move(parts)))), to_hex(c.expected));
    }
    // Cross-checks the hand-built records: 32 + 16 + 43 + 19 + 19 + 12 + 14 + 8 + 8 + 8 = 179.
    EXPECT_EQ(cases[0].expected.size(), 179u);
}

TEST(Writer, FileAndByteTargetsGetTheSameBytesEveryTime) {
    const Network network = network_of(net_test::rich_parts());
    const Bytes bytes = to_bytes(network);
    // A second write of the same network must not depend on anything the first one left behind.
    EXPECT_EQ(to_bytes(network), bytes);

    // An existing, longer file is replaced, not overwritten in place.
    TempFile file(Bytes(bytes.size() + 100, 0xEE));
    ASSERT_TRUE(write_network_to_file(network, file.path()));
    EXPECT_EQ(file.read(), bytes);
}

TEST(Writer, TheByteTargetIsSizedPerTable) {
    // 100000 nodes without fields and 10000 link fields without links: sizing the output by
    // all rows times all fields would reserve 3 GB for a file of 0.5 MB.
    EXPECT_WITHIN_ADDRESS_SPACE(std::size_t{256} << 20, [] {
        // Taken per table, rows times fields is 100000 * 0 for nodes and 0 * 10000 for links, so
        // neither needs room for field values. Multiplying the totals would give 10^9 cells, far
        // beyond the 256 MiB allowed here.
        NetworkParts parts;
        for (std::int32_t id = 1; id <= 100000; ++id) parts.ids.push_back(id);
        for (int i = 0; i < 10000; ++i) {
            parts.link_fields.push_back(net_test::numeric_field("f" + std::to_string(i)));
            // The column is empty because there are no link rows to fill.
            parts.link_columns.emplace_back(NumericValues{});
        }
        const Network network = network_of(std::move(parts));
        const Bytes bytes = to_bytes(network);
        TempFile file;
        if (!write_network_to_file(network, file.path())) return std::string("file write failed");
        // An empty string means success. The check for emptiness keeps a failed to_bytes, which
        // returns no bytes, from passing as a match.
        return file.read() == bytes && !bytes.empty() ? std::string() : "the targets differ";
    });
}

TEST(Writer, MissingDirectoryIsIoAndCreatesNothing) {
    TempFile scratch;
    // Deriving the name from the scratch file gives a directory that is not expected to exist.
    const std::string directory = scratch.path() + ".missing";
    auto written = write_network_to_file(network_of({}), directory + "/network.bin");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::io);
    // The failure concerns the path, not a position in the data, so no offset is given.
    EXPECT_EQ(written.error().offset(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(scratch::path_from_utf8(directory)));
}

TEST(Writer, ReadsBackWithOnlyTheChangesTheEncodingsMake) {
    const Bytes first = to_bytes(network_of(net_test::rich_parts()));
    // The expected text below shows nodes 10 beside node_recs 4: the highest id is 10, but there
    // are only four rows.
    const Network read = read_back(first);
    // Counts come from the rows; a run identifier loses its "ID="; trailing blanks, negative
    // zero, values within 1e-9 of a tenth and off-grid table entries do not survive.
    EXPECT_EQ(describe(read),
              "banner [NET custom] run [run7] zones 5 nodes 10 links 3 node_recs 4 left\n"
              "speed = [0]50 [890]12.5\n"
              "capacity = [1]65535 [3]1800\n"
              "N = 1 2 3 10\n"
              "node rows 4\n"
              "node #0 speed numeric = 50 0.5 -1.25 nan\n"
              "node #1 name string(20) = [ab] [] [trailing] [Z\xC3\xBCrich]\n"
              "node #2 code numeric = 0 0 7 0\n"
              "A = 1 2 3\n"
              "B = 2 3 10\n"
              "link rows 3\n"
              "link #0 lanes numeric = 2 0 5\n"
              "link #1 label string(63) = [x] [" +
                  std::string(63, 'y') +
                  "] []\n"
                  "link #2 weight numeric = 123456789.125 0 0\n");

    // Written again, the head is unchanged and the rows keep their values (5 + 1e-11, read as 5,
    // now takes the short integer form); from then on the bytes are stable.
    const Bytes second = to_bytes(read);
    // Index 7 is the eighth record, NOD, after NET, ID, PAR, SPD, CAP, NVR and LVR. Everything
    // before its start is the head.
    const std::size_t head = net_test::record_starts(first).at(7);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + head),
              Bytes(first.begin(), first.begin() + head));
    EXPECT_EQ(describe(read_back(second)), describe(read));
    // Values are compared first and bytes second, because an equal value may be encoded
    // differently on the first rewrite but not on later ones.
    EXPECT_EQ(to_bytes(read_back(second)), second);
}

TEST(Writer, ARefusedNetworkLeavesTheTargetAsItWas) {
    // An assembled network whose node row cannot be framed: 128 texts of 255 bytes.
    NetworkParts wide;
    wide.ids = {1};
    // Each text takes 257 bytes in the row, 255 characters and 2 more, and the id takes 1: 128 *
    // 257 + 1 = 32897. With 127 texts the row would be 32640 bytes and would fit.
    for (int i = 0; i < 128; ++i) {
        wide.node_fields.push_back(net_test::string_field("t" + std::to_string(i), 255));
        wide.node_columns.emplace_back(StringValues{std::string(255, 'a')});
    }
    // A link text longer than any max_size allows, which only a table built around the checks
    // can hold; its NOD record would be written before the LNK record fails.
    NetworkParts parts;
    parts.ids = {1, 2};
    parts.a = {1, 2};
    parts.b = {2, 1};
    // A valid network is built first, and only its link table is swapped afterwards, which
    // bypasses the checks in make_network.
    Network overlong = network_of(std::move(parts));
    std::vector<Column> columns;
    // Row 0 is acceptable, so the failure comes only at row 1, after other output has already been
    // encoded.
    columns.emplace_back(StringValues{"ok", std::string(256, 'z')});
    // The row count of 2 has to agree with the two values in the column and with the two links in
    // a and b.
    overlong.link_table.table =
        Table::from_parts(Schema({{"label", 0, FieldType::string, 255}}), std::move(columns), 2);

    struct Case {
        const char* label;
        Network network;
        const char* message;
    };
    const Case cases[] = {
        {"wide row", network_of(std::move(wide)),
         "value out of range: NOD row 0 is 32897 bytes long, which exceeds the maximum of "
         "32767 bytes"},
        {"long text", std::move(overlong),
         "value out of range: string length 256 exceeds maximum of 255 bytes"},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh file, so the old contents found after the failure cannot stem
        // from an earlier case.
        TempFile file(bytes_of("old contents"));
        auto written = write_network_to_file(c.network, file.path());
        ASSERT_FALSE(written) << c.label;
        EXPECT_EQ(written.error().message(), c.message) << c.label;
        EXPECT_EQ(file.read(), bytes_of("old contents")) << c.label;

        // Nor is a file created where there was none.
        const std::string missing = file.path() + ".new";
        EXPECT_FALSE(write_network_to_file(c.network, missing)) << c.label;
        EXPECT_FALSE(std::filesystem::exists(scratch::path_from_utf8(missing))) << c.label;

        // The in-memory target has to refuse the same network with the same message as the file
        // target.
        auto bytes = write_network_to_bytes(c.network);
        ASSERT_FALSE(bytes) << c.label;
        EXPECT_EQ(bytes.error().message(), c.message) << c.label;
    }
}

}  // namespace
}  // namespace quorvale
