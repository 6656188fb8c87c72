// The reader gives what the sequential oracle gives, value for value and error for error,
// whatever the threads, blocks and chunks, from buffers, files and pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address_limit.hpp"
#include "core/io/cores.hpp"
#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "fuzz/differential_checks.hpp"
#include "head_test_support.hpp"
#include "hex_bytes.hpp"
#include "network_test_support.hpp"
#include "pipe_support.hpp"
#include "tests/oracle/sequential_reader.hpp"

namespace quorvale {
namespace {

using differential_checks::check_input;
using differential_checks::outcome;
using head_test::bytes_of;
using head_test::concat;
using head_test::framed;
using head_test::length_prefix;
using testing_bytes::hex;
using testing_bytes::operator+;
using namespace std::string_view_literals;
using namespace head_test::smallest;

// A network of `links` random links and a third as many nodes, with numbers of every encoding,
// texts long enough for two-byte row prefixes, and trailing fields left at their defaults.
Bytes random_network(std::size_t links, std::uint32_t seed) {
    std::mt19937 rng(seed);
    auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    auto number = [&]() -> double {
        switch (below(6)) {
            case 0:
                return 0;
            case 1:
                return below(3000);
            case 2:
                return below(100000) / 100.0;
            case 3:
                return -static_cast<double>(below(1u << 30));
            case 4:
                return std::ldexp(static_cast<double>(rng()), -40);
            default:
                return 1.0 / (1 + below(7));
        }
    };
    // Mostly ASCII, now and then a two- or three-byte character, and padding to be trimmed.
    auto text = [&](std::size_t longest) {
        const std::size_t length =
            below(4) == 0 ? 0 : below(static_cast<std::uint32_t>(longest) + 1);
        std::string out;
        while (out.size() + 3 <= length) {
            const std::uint32_t pick = below(40);
            out += pick == 0   ? "\xC3\xA9"
                   : pick == 1 ? "\xE2\x82\xAC"
                               : std::string(1, 'a' + pick % 26);
        }
        if (below(8) == 0 && !out.empty()) out.back() = below(2) == 0 ? ' ' : '\0';
        return out;
    };
    const std::size_t nodes = links / 3 + 1;
    net_test::NetworkParts p;
    for (std::size_t i = 0; i < nodes; ++i) p.ids.push_back(static_cast<std::int32_t>(i + 1));
    p.node_fields = {net_test::numeric_field("x"), net_test::string_field("name", 200)};
    NumericValues x;
    StringValues names;
    for (std::size_t i = 0; i < nodes; ++i) {
        x.push_back(number());
        names.push_back(text(below(8) == 0 ? 200 : 12));
    }
    p.node_columns.emplace_back(std::move(x));
    p.node_columns.emplace_back(std::move(names));
    p.link_fields = {net_test::numeric_field("length"), net_test::string_field("kind", 30),
                     net_test::numeric_field("speed"), net_test::numeric_field("lanes")};
    NumericValues length;
    StringValues kind;
    NumericValues speed;
    NumericValues lanes;
    for (std::size_t i = 0; i < links; ++i) {
        p.a.push_back(static_cast<std::int32_t>(1 + below(static_cast<std::uint32_t>(nodes))));
        p.b.push_back(static_cast<std::int32_t>(1 + below(static_cast<std::uint32_t>(nodes))));
        length.push_back(number());
        kind.push_back(text(30));
        speed.push_back(number());
        lanes.push_back(below(3) == 0 ? 0 : below(4));
    }
    p.link_columns.emplace_back(std::move(length));
    p.link_columns.emplace_back(std::move(kind));
    p.link_columns.emplace_back(std::move(speed));
    p.link_columns.emplace_back(std::move(lanes));
    auto network = net_test::make_network(std::move(p));
    EXPECT_TRUE(network) << network.error().message();
    auto bytes = write_network_to_bytes(*network);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : Bytes{};
}

// Nodes with a numeric and a string field; the rows given as they stand in the record.
Bytes with_rows(std::string_view node_recs, const Bytes& nod_body, std::string_view links,
                const Bytes& lnk_body) {
    const std::string par = "PAR Zones=0 Nodes=9 Links=" + std::string(links) +
                            " NodeRecs=" + std::string(node_recs) + '\0';
    return concat({kNet, kId, framed(par), kSpd, kCap, framed("NVR 3\0N\0v\0t=4\0"sv),
                   framed("LVR 3\0A\0B\0w\0"sv), framed(bytes_of("NOD\0"sv) + nod_body),
                   framed(bytes_of("LNK\0"sv) + lnk_body), kEnd});
}

TEST(ReaderDifferential, AgreesOnValidNetworksUnderEverySelection) {
    std::vector<Bytes> inputs = {random_network(0, 1), random_network(5, 2), random_network(300, 3),
                                 random_network(2000, 4)};
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        for (int control : {0x00, 0x01, 0x09, 0x0B, 0x37, 0x49, 0x88, 0xFF}) {
            const std::string broken = check_input(inputs[i], static_cast<std::uint8_t>(control));
            ASSERT_EQ(broken, "") << "network " << i << ", control " << control;
        }
    }
}

// Rows that overlap and values that run past their row, framed so that these cross block and
// chunk boundaries; and errors of both kinds in various orders, so that the one first in file
// order is the one reported.
TEST(ReaderDifferential, AgreesOnRowsThatOverlapAndOnTheFirstError) {
    const Bytes good_nodes = hex("01 01  00  02 03  03 04 05 C1 41");
    struct Case {
        const char* what;
        Bytes input;
    };
    const Case cases[] = {
        // A 0-length row takes its identifier from the next row's bytes.
        {"zero-length rows", with_rows("4", good_nodes, "2", hex("00 03 01 02 05  03 03 04 06"))},
        // A text that starts inside its row is read whole past the row end.
        {"value past the row end", with_rows("2", hex("03 01 05 C4  61 62 63 64"), "0", {})},
        {"two-byte prefixes", with_rows("2", hex("80 05 01 07 C2 61 62  80 02 02 08"), "0", {})},
        {"bad tag then past body", with_rows("3", hex("02 01 89  02 02 05  09 03"), "0", {})},
        {"past body is first", with_rows("3", hex("02 01 05  09 02 89"), "0", {})},
        {"cut two-byte prefix", with_rows("2", hex("02 01 05  02 02 05  81"), "0", {})},
        {"bad id late", with_rows("4", hex("01 01  01 02  01 03  01 00"), "0", {})},
        {"type mismatch late", with_rows("3", hex("01 01  01 02  03 03 05 06"), "0", {})},
        {"text too long", with_rows("2", hex("01 01  07 02 05 C5 61 62 63 64 65"), "0", {})},
        {"more rows than declared", with_rows("1", hex("01 01  01 02  01 03"), "0", {})},
        {"an error in a row past the count",
         with_rows("1", hex("01 01  01 02  02 03 89"), "0", {})},
        {"fewer rows than declared", with_rows("5", hex("01 01  01 02"), "0", {})},
        {"a count far beyond the body", with_rows("4000000000", hex("01 01"), "0", {})},
        {"links fail after good nodes", with_rows("4", good_nodes, "1", hex("02 01 C1"))},
        {"wrong tag", concat({head(), framed("LNK\0"sv), kLnk, kEnd})},
        {"short tag", concat({head(), framed("NO"sv), kLnk, kEnd})},
        {"payload cut short", concat({head(), length_prefix(40), bytes_of("NOD\0"sv), hex("01")})},
        {"no END", concat({head(), kNod, kLnk})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (int control : {0x00, 0x09, 0x3F}) {
            EXPECT_EQ(check_input(c.input, static_cast<std::uint8_t>(control)), "");
        }
    }
}

// Short texts among rows far from the end of the body, where they are read a word at a time, two
// rows at once: padded ones, one that is not ASCII, and one longer than its field's 4 bytes, of
// 5, 16 or 17 bytes, in the first or the second row of a pair.
TEST(ReaderDifferential, AgreesOnShortTextsAgainstTheirFieldSize) {
    const std::string texts[] = {"", "a", "ab  ", "abcd\0\0\0\0\0", "\xC3\xA9", "abcd"};
    for (const std::size_t overlong : {5, 16, 17}) {
        for (const std::uint8_t at : {11, 12}) {
            Bytes body;
            for (std::uint8_t id = 1; id <= 60; ++id) {
                const std::string text = id == at ? std::string(overlong, 'x') : texts[id % 6];
                for (const int b : {3 + static_cast<int>(text.size()), int{id}, 0x05,
                                    0xC0 + static_cast<int>(text.size())}) {
                    body.push_back(static_cast<std::uint8_t>(b));
                }
                body.insert(body.end(), text.begin(), text.end());
            }
            SCOPED_TRACE("a text of " + std::to_string(overlong) + " bytes in row " +
                         std::to_string(at));
            EXPECT_EQ(check_input(with_rows("60", body, "0", {}), 0x00), "");
        }
    }
}

// Links of 20 numeric fields, more than one run of them, whose rows end anywhere: after any
// field, or within a number whose last byte is the next row's length prefix (a value that starts
// before its row's end is read whole).
Bytes long_numeric_runs(std::size_t links, std::uint32_t seed) {
    constexpr std::size_t kFields = 20;
    std::mt19937 rng(seed);
    auto below = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    Bytes body;
    for (std::size_t i = 0; i < links; ++i) {
        Bytes row = hex("01 02");  // A = 1, B = 2
        const std::size_t count = below(4) == 0 ? below(kFields + 1) : kFields;
        for (std::size_t f = 0; f < count; ++f) {
            switch (below(4)) {
                case 0:  // a whole number in the tag
                    row.push_back(static_cast<std::uint8_t>(below(0x48)));
                    break;
                case 1:  // a whole number in two more bytes
                    row.push_back(0x51);
                    row.push_back(static_cast<std::uint8_t>(below(256)));
                    row.push_back(static_cast<std::uint8_t>(below(256)));
                    break;
                case 2:  // hundredths in two bytes
                    row.push_back(0x95);
                    row.push_back(static_cast<std::uint8_t>(below(256)));
                    row.push_back(static_cast<std::uint8_t>(below(256)));
                    break;
                default:  // the high bytes of a binary64
                    row.push_back(0x82);
                    row.push_back(0x40);
                    row.push_back(static_cast<std::uint8_t>(below(256)));
                    break;
            }
        }
        // A one-byte number whose byte lies past the row: the next row's prefix.
        const bool cut = count < kFields && i + 1 < links && below(3) == 0;
        if (cut) row.push_back(0x48);
        body.push_back(static_cast<std::uint8_t>(row.size()));
        body = body + row;
    }
    std::string lvr = "LVR " + std::to_string(kFields + 2) + std::string("\0A\0B\0", 5);
    for (std::size_t f = 0; f < kFields; ++f) lvr += "f" + std::to_string(f) + '\0';
    const std::string par = "PAR Zones=0 Nodes=2 Links=" + std::to_string(links) + " NodeRecs=2";
    return concat({kNet, kId, framed(par + '\0'), kSpd, kCap, framed("NVR 1\0N\0"sv), framed(lvr),
                   framed(bytes_of("NOD\0"sv) + hex("01 01  01 02")),
                   framed(bytes_of("LNK\0"sv) + body), kEnd});
}

TEST(ReaderDifferential, AgreesOnLongNumericRunsThatEndAnywhere) {
    for (std::uint32_t seed : {1u, 2u}) {
        const Bytes input = long_numeric_runs(600, seed);
        for (int control : {0x00, 0x09, 0x37, 0xFF}) {
            ASSERT_EQ(check_input(input, static_cast<std::uint8_t>(control)), "")
                << "seed " << seed << ", control " << control;
        }
    }
}

TEST(ReaderDifferential, AgreesOnDamagedNetworks) {
    const Bytes valid = random_network(120, 9);
    const std::size_t rows_start = net_test::record_starts(valid).at(7);
    std::mt19937 rng(0xC0FFEE);
    for (int round = 0; round < 1500; ++round) {
        Bytes input = valid;
        const int steps = 1 + static_cast<int>(rng() % 3);
        for (int s = 0; s < steps; ++s) {
            // Mostly the row data, where the reader differs from the oracle.
            const std::size_t from = rng() % 4 == 0 ? 0 : rows_start;
            const std::size_t at = from + rng() % (input.size() - from);
            switch (rng() % 4) {
                case 0:
                    input[at] = static_cast<std::uint8_t>(rng());
                    break;
                case 1:
                    input[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
                    break;
                case 2:
                    input.erase(input.begin() + static_cast<std::ptrdiff_t>(at));
                    break;
                default:
                    input.insert(input.begin() + static_cast<std::ptrdiff_t>(at),
                                 static_cast<std::uint8_t>(rng()));
                    break;
            }
        }
        const std::string broken = check_input(input, static_cast<std::uint8_t>(rng()));
        ASSERT_EQ(broken, "") << "round " << round;
    }
}

TEST(ReaderDifferential, EveryTruncationAgrees) {
    const Bytes valid = random_network(40, 11);
    for (std::size_t length = 0; length < valid.size(); length += 3) {
        const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
        ASSERT_EQ(check_input(cut, static_cast<std::uint8_t>(length)), "") << "length " << length;
    }
}

// A file is streamed through bounded buffers: the same network, and for a file shorter than a
// record says, the error the oracle gives before reading any of that record.
TEST(ReaderDifferential, ReadsFilesInBoundedSteps) {
    const Bytes valid = random_network(3000, 5);
    const Bytes cut(valid.begin(), valid.end() - 1000);
    for (const Bytes* input : {&valid, &cut}) {
        head_test::TempFile file(*input);
        const std::string expected = outcome(oracle::read_network(ByteSource::buffer(*input)));
        for (ReadOptions options : differential_checks::option_sets()) {
            options.stream_in_memory = false;
            // 40,000 bytes: a step past the longest row, in which the walk reads only the
            // prefixes of the rows it holds whole and then tests every end near the step's end.
            for (std::size_t chunk :
                 {std::size_t{1}, std::size_t{100}, std::size_t{40'000}, options.chunk_bytes}) {
                options.chunk_bytes = chunk;
                EXPECT_EQ(outcome(read_network(ByteSource::file(file.path()), options)), expected)
                    << "chunk " << chunk << ", threads " << options.threads;
            }
        }
    }
    const Result<Network> missing = read_network(ByteSource::file("/nonexistent/network.bin"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::io);
    EXPECT_FALSE(missing.error().offset());
}

// A pipe tells no size: a record cut short is found only at its end, and reported there even
// when a row before it is bad, as the oracle reports it.
TEST(ReaderDifferential, ReadsPipes) {
    const Bytes valid = random_network(3000, 6);
    Bytes damaged = valid;
    const std::size_t nod = net_test::record_starts(valid).at(7);
    damaged[nod + 9] = 0x89;
    damaged.resize(valid.size() - 500);
    const Bytes& bad_row_then_cut = damaged;
    // The reader stops at the first error and closes the pipe before the writer is done.
    for (const Bytes* input : {&valid, &bad_row_then_cut}) {
        pipe_test::TestPipe pipe;
        ASSERT_FALSE(pipe.path().empty());
        pipe.feed(*input);
        ReadOptions options;
        options.threads = 2;
        options.chunk_bytes = 4096;
        options.block_rows = 64;
        const std::string got = outcome(read_network(ByteSource::file(pipe.path()), options));
        pipe.wait();
        EXPECT_EQ(got, outcome(oracle::read_network(ByteSource::buffer(*input))));
    }
}

// A network whose node table has `fields` fields, numeric and string in turn, and whose NOD
// record holds `nod_body` against the count `node_recs`.
Bytes wide_network(std::size_t fields, const Bytes& nod_body, std::uint64_t node_recs) {
    std::string nvr = "NVR " + std::to_string(fields + 1) + std::string("\0N\0", 3);
    for (std::size_t i = 0; i < fields; ++i) {
        nvr += (i % 2 == 0 ? "x" : "s") + std::to_string(i) + (i % 2 == 0 ? "" : "=1");
        nvr += '\0';
    }
    const std::string par =
        "PAR Zones=0 Nodes=1 Links=0 NodeRecs=" + std::to_string(node_recs) + '\0';
    return concat({kNet, kId, framed(par), kSpd, kCap, framed(nvr), kLvr,
                   framed(bytes_of("NOD\0"sv) + nod_body), kLnk, kEnd});
}

// What the reader keeps follows the rows it finds, never the count a file declares.
TEST(ReaderMemory, ColumnsFollowTheRowsFoundNotTheDeclaredCount) {
    struct Case {
        const char* what;
        Bytes input;
        const char* message;
    };
    Bytes short_rows;
    for (int i = 0; i < 32768; ++i) short_rows.insert(short_rows.end(), {0x01, 0x01});
    const Case cases[] = {
        // Keeping 32768 rows of 2000 fields would take 500 MiB.
        {"rows past the count", wide_network(2000, short_rows, 0),
         "NOD row count mismatch: expected 0, got 32768"},
        // Room for the declared rows of 10000 fields would take 4.9 GiB; the body's zero bytes
        // fail at the first identifier.
        {"a count the body cannot hold", wide_network(10000, Bytes(65536, 0x00), 65536),
         "invalid structural ID in \"N\": value 0 must be greater than 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const unsigned threads : {1u, 2u}) {
            EXPECT_WITHIN_ADDRESS_SPACE(std::size_t{160} << 20, [&] {
                ReadOptions options;
                options.threads = threads;
                auto read = read_network(ByteSource::borrowed(c.input), options);
                const std::string got = read ? "a network" : read.error().message();
                return got == c.message ? std::string() : got;
            });
        }
    }
}

// Rows that leave every value to its default fill the columns far beyond the bytes they take,
// so the columns grow while blocks are decoded; a bad row late in the record stops that growth.
TEST(ReaderDifferential, AgreesWhileTheColumnsGrow) {
    Bytes dense;
    for (int i = 0; i < 6000; ++i) dense.insert(dense.end(), {0x01, 0x05});
    Bytes bad_late = dense;
    bad_late[2 * 4500 + 1] = 0x00;  // node number 0
    for (const Bytes* rows : {&dense, &bad_late}) {
        for (const std::uint64_t count : {6000u, 5999u}) {
            const Bytes input = wide_network(40, *rows, count);
            for (int control : {0x00, 0x07}) {
                EXPECT_EQ(check_input(input, static_cast<std::uint8_t>(control)), "")
                    << (rows == &dense ? "dense" : "bad late") << ", count " << count;
            }
        }
    }
}

TEST(ReaderThreads, EveryCoreByDefaultAndNeverPastTheCap) {
    EXPECT_GE(available_cores(), 1u);
    EXPECT_EQ(thread_count(kAllCores), std::min(available_cores(), kMaxThreads));
    EXPECT_EQ(thread_count(1), 1u);
    EXPECT_EQ(thread_count(3), 3u);
    EXPECT_EQ(thread_count(kMaxThreads + 1), kMaxThreads);
}

}  // namespace
}  // namespace quorvale
