// Valid networks, damaged in many fixed-seed random ways, through every reader.  The rules every
// outcome must follow live in fuzz/reader_checks.hpp, shared with the fuzz target.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "fuzz/reader_checks.hpp"
#include "head_test_support.hpp"
#include "hex_bytes.hpp"
#include "network_test_support.hpp"

namespace quorvale {
namespace {

using net_test::NetworkParts;
using reader_checks::check_input;

// Two-byte row prefixes and 0xFF text tags, which the other networks do not have.
NetworkParts wide_parts() {
    NetworkParts p;
    // The second id is the largest signed 32-bit value.
    p.ids = {4, 2147483647};
    p.node_fields = {net_test::string_field("note", 200), net_test::numeric_field("v")};
    // The second text is one character in three bytes, so a cut or a changed byte inside it breaks
    // the UTF-8.
    p.node_columns.emplace_back(StringValues{std::string(150, 'n'), "\xE2\x82\xAC"});
    p.node_columns.emplace_back(NumericValues{-134217728, 3.14159});
    p.a = {4};
    p.b = {4};
    return p;
}

// A network that cannot be built or written is reported as a failure and left out, so the tests
// still run on the others.
std::vector<Bytes> valid_networks() {
    std::vector<Bytes> out;
    for (NetworkParts parts :
         {NetworkParts{}, net_test::rich_parts(), net_test::empty_tables_parts(), wide_parts()}) {
        auto network = net_test::make_network(std::move(parts));
        EXPECT_TRUE(network) << network.error().message();
        if (!network) continue;
        auto bytes = write_network_to_bytes(*network);
        EXPECT_TRUE(bytes) << bytes.error().message();
        if (bytes) out.push_back(std::move(*bytes));
    }
    return out;
}

// All draws come from one seeded generator in a fixed order, and mt19937 yields the same numbers
// with every standard library. Reducing them with % keeps that, where a standard distribution
// could differ between libraries. An added, dropped or reordered draw changes the mutants after
// it.
class Mutator {
  public:
    explicit Mutator(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. For n of 0 it returns 0 without a draw, since the remainder would divide
    // by zero; callers must not use that 0 as an index into an empty buffer.
    std::uint32_t below(std::size_t n) {
        return n == 0 ? 0 : static_cast<std::uint32_t>(rng_() % n);
    }
    std::uint8_t byte() { return static_cast<std::uint8_t>(rng_()); }

    // Half the damage goes to the data records, which make up little of these small files.
    void aim_at_rows(std::size_t from) { rows_from_ = from; }
    // The other half is spread over the whole input, data records included. With n of 200 and rows
    // starting at 180, half the draws fall in 180 to 199 and a tenth of the rest do too, 55
    // percent in all. The start belongs to the undamaged network, so once earlier steps have
    // shortened the input to that point or below, positions are drawn from the whole.
    std::size_t where(std::size_t n) {
        if (rows_from_ < n && below(2) == 0) return rows_from_ + below(n - rows_from_);
        return below(n);
    }

    // Applies one of seven kinds of damage in place. A kind that finds too few bytes, or no
    // record, does nothing, so a step can leave the input as it was.
    void mutate(Bytes& b) {
        static constexpr std::uint8_t kInteresting[] = {0x00, 0x01, 0x20, 0x3D, 0x7F, 0x80, 0x81,
                                                        0x88, 0x89, 0x90, 0xA4, 0xC0, 0xFE, 0xFF};
        static constexpr std::uint32_t kLengths[] = {
            0, 3, 4, 5, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFFFFFFB};
        switch (below(7)) {
            case 0:
                if (!b.empty()) b[where(b.size())] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:
                if (!b.empty()) b[where(b.size())] = kInteresting[below(std::size(kInteresting))];
                break;
            case 2: {
                const std::size_t at = where(b.size() + 1);
                Bytes extra(1 + below(8));
                for (auto& x : extra) x = byte();
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), extra.begin(), extra.end());
                break;
            }
            case 3: {
                if (b.empty()) break;
                const std::size_t at = where(b.size());
                // where() stays below the size, so at least one byte is left to remove, and the
                // cap keeps the range inside the buffer: 10 from position 195 of 200 becomes 5.
                const std::size_t n = std::min<std::size_t>(1 + below(16), b.size() - at);
                b.erase(b.begin() + static_cast<std::ptrdiff_t>(at),
                        b.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 4: {  // a piece of the file again elsewhere
                if (b.empty()) break;
                const std::size_t from = below(b.size());
                const std::size_t n = std::min<std::size_t>(1 + below(40), b.size() - from);
                // The copy is needed: insert() must not be given iterators into the vector it is
                // growing.
                const Bytes piece(b.begin() + static_cast<std::ptrdiff_t>(from),
                                  b.begin() + static_cast<std::ptrdiff_t>(from + n));
                const std::size_t to = below(b.size() + 1);
                b.insert(b.begin() + static_cast<std::ptrdiff_t>(to), piece.begin(), piece.end());
                break;
            }
            case 5: {  // a record length made huge, tiny or just too long
                const std::vector<std::size_t> starts = net_test::record_starts(b);
                if (starts.empty()) break;
                const std::size_t at = starts[below(starts.size())];
                std::uint32_t length = kLengths[below(std::size(kLengths))];
                // A length counts its own four bytes, so this one ends the record a single byte
                // past the input: at 155 in 179 bytes, 24 are left and the length becomes 25.
                if (below(3) == 0) length = static_cast<std::uint32_t>(b.size() - at + 1);
                // The length goes in low byte first, 25 as 19 00 00 00 in hex. All four bytes must
                // lie inside the buffer, which rests on the positions record_starts gives.
                for (int i = 0; i < 4; ++i)
                    b[at + i] = static_cast<std::uint8_t>(length >> (8 * i));
                break;
            }
            case 6: {  // a 16-bit field (run header, sub-record length, row prefix) at a limit
                if (b.size() < 2) break;
                // Drawing from one less than the size leaves room for the second byte.
                const std::size_t at = where(b.size() - 1);
                static constexpr std::uint16_t kWords[] = {0xFFFF, 0x7FFF, 0x8000, 0x837B, 0x0400};
                const std::uint16_t w = kWords[below(std::size(kWords))];
                b[at] = static_cast<std::uint8_t>(w);
                b[at + 1] = static_cast<std::uint8_t>(w >> 8);
                break;
            }
        }
    }

  private:
    std::mt19937 rng_;
    std::size_t rows_from_ = 0;
};

// The outcome of a whole read, as text, for comparing two sources.
std::string outcome(const Result<Network>& network) {
    return network ? net_test::describe(*network) : "error: " + network.error().message();
}

TEST(HostileInput, ValidNetworksPassTheChecksUnderEverySelection) {
    for (const Bytes& valid : valid_networks()) {
        // The control byte chooses what is read, and all 256 values are tried. An empty string
        // from check_input means that no rule was broken.
        for (int control = 0; control < 256; ++control) {
            const std::string broken = check_input(valid, static_cast<std::uint8_t>(control));
            ASSERT_EQ(broken, "") << "control " << control;
        }
    }
}

TEST(HostileInput, EveryTruncationEndsInAValueOrADocumentedError) {
    for (const Bytes& valid : valid_networks()) {
        for (std::size_t length = 0; length < valid.size(); ++length) {
            const Bytes cut(valid.begin(), valid.begin() + static_cast<std::ptrdiff_t>(length));
            // 37 is odd, so any 256 lengths in a row give 256 different control bytes; length 7
            // gives 259, which the cast cuts to 3.
            const std::string broken = check_input(cut, static_cast<std::uint8_t>(length * 37));
            ASSERT_EQ(broken, "") << "length " << length << " of " << valid.size();
        }
    }
}

TEST(HostileInput, RandomMutationsEndInAValueOrADocumentedError) {
    Mutator mutator(0x5EEDu);
    int index = 0;
    for (const Bytes& valid : valid_networks()) {
        // Seven records, NET to LVR, form the head, so index 7 is the first data record. at()
        // throws if a network has fewer records, instead of aiming somewhere unintended.
        mutator.aim_at_rows(net_test::record_starts(valid).at(7));
        for (int round = 0; round < 3000; ++round, ++index) {
            Bytes input = valid;
            const std::uint32_t steps = 1 + mutator.below(3);
            for (std::uint32_t s = 0; s < steps; ++s) mutator.mutate(input);
            const std::string broken = check_input(input, mutator.byte());
            ASSERT_EQ(broken, "") << "mutant " << index << ": " << testing_bytes::to_hex(input);
            // Now and then the same bytes from a file: the same result, the same error.
            if (index % 16 == 0) {
                head_test::TempFile file(input);
                EXPECT_EQ(outcome(read_network(ByteSource::file(file.path()))),
                          outcome(read_network(ByteSource::buffer(input))))
                    << "mutant " << index;
            }
        }
    }
}

// Large networks, for the seed corpus only: many short rows in both tables (about 1 MB), and rows
// close to the longest a row may be (about 0.5 MB).
std::vector<Bytes> large_networks() {
    // Sized in advance: the references many and wide would dangle if the vector grew.
    std::vector<NetworkParts> all(2);
    NetworkParts& many = all[0];
    const int nodes = 20000;
    const int links = 50000;
    many.node_fields = {net_test::numeric_field("x"), net_test::numeric_field("y"),
                        net_test::string_field("name", 12)};
    NumericValues x, y;
    StringValues names;
    for (int i = 0; i < nodes; ++i) {
        many.ids.push_back(i + 1);
        // Nodes fill rows of 200: i of 201 lands at x 125.5 and y -90.25.
        x.push_back((i % 200) * 125.5);
        y.push_back((i / 200) * -90.25);
        names.push_back(i % 7 == 0 ? std::string() : "n" + std::to_string(i * 7919 % 100000));
    }
    many.node_columns.emplace_back(std::move(x));
    many.node_columns.emplace_back(std::move(y));
    many.node_columns.emplace_back(std::move(names));
    many.link_fields = {net_test::numeric_field("length"), net_test::string_field("class", 4),
                        net_test::numeric_field("lanes")};
    NumericValues length, lanes;
    StringValues classes;
    for (int i = 0; i < links; ++i) {
        many.a.push_back(i % nodes + 1);
        // Both ends stay within 1 to 20000, so each link names an existing node. The pattern
        // repeats after 20000 links: i of 0 and of 20000 both join 1 and 8, which gives repeated
        // pairs.
        many.b.push_back((i * 31 + 7) % nodes + 1);
        length.push_back(0.001 * (i % 5000));
        classes.push_back(i % 3 == 0 ? "A" : i % 3 == 1 ? "B12" : "");
        lanes.push_back(i % 4);
    }
    many.link_columns.emplace_back(std::move(length));
    many.link_columns.emplace_back(std::move(classes));
    many.link_columns.emplace_back(std::move(lanes));

    NetworkParts& wide = all[1];
    const int fields = 120;  // 120 texts of up to 255 bytes: rows of up to 30,840 bytes
    for (int f = 0; f < fields; ++f) {
        wide.node_fields.push_back(net_test::string_field("t" + std::to_string(f), 255));
        StringValues texts;
        for (int row = 0; row < 16; ++row) {
            // Lengths run from 216 to 255, never above the declared maximum: row 1 of field 0 has
            // 255 - 13 = 242 characters.
            texts.push_back(
                std::string(255 - (row * 13 + f) % 40, static_cast<char>('a' + f % 26)));
        }
        wide.node_columns.emplace_back(std::move(texts));
    }
    for (int row = 0; row < 16; ++row) wide.ids.push_back(row + 1);

    std::vector<Bytes> out;
    for (NetworkParts& parts : all) {
        auto network = net_test::make_network(std::move(parts));
        EXPECT_TRUE(network) << network.error().message();
        if (!network) continue;
        auto bytes = write_network_to_bytes(*network);
        EXPECT_TRUE(bytes) << bytes.error().message();
        if (bytes) out.push_back(std::move(*bytes));
    }
    return out;
}

// With QUORVALE_FUZZ_SEEDS naming a directory, the valid networks, small and large, are left
// there as a seed corpus for the fuzz target.
TEST(HostileInput, WritesFuzzSeedsOnRequest) {
    const char* directory = std::getenv("QUORVALE_FUZZ_SEEDS");
    if (directory == nullptr) GTEST_SKIP() << "QUORVALE_FUZZ_SEEDS is not set";
    // Built only after the skip above, so an ordinary run does not pay for the large networks.
    const std::pair<const char*, std::vector<Bytes>> groups[] = {{"valid_", valid_networks()},
                                                                 {"large_", large_networks()}};
    for (const auto& [prefix, seeds] : groups) {
        int n = 0;
        for (const Bytes& valid : seeds) {
            const std::string path =
                std::string(directory) + "/" + prefix + std::to_string(n++) + ".net";
            // Each seed is read back and written from the result, so a network its own reader
            // refuses stops the test before its file is written.
            auto network = read_network(ByteSource::buffer(valid));
            ASSERT_TRUE(network) << network.error().message();
            ASSERT_TRUE(write_network_to_file(*network, path));
        }
    }
}

}  // namespace
}  // namespace quorvale
