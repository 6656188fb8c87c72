/*
 * Compares the bytes and errors of the columnar writer with those of the sequential writer in the
 * oracle namespace. Both get the same values, as chunked column views on one side and core tables
 * on the other, and must agree at several thread counts. Rows are encoded into pieces that form a
 * record body only when joined in order. Whole networks go into memory, into an encoded form
 * written out afterwards, and straight into a file. Where rows are refused, the first bad row
 * decides the message, whichever thread meets it first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "column_view_support.hpp"
#include "columnar_network_support.hpp"
#include "core/format/data_records.hpp"
#include "core/io/writer.hpp"
#include "head_test_support.hpp"
#include "network_test_support.hpp"
#include "tests/oracle/sequential_writer.hpp"

namespace quorvale {
namespace {

using namespace column_test;
using head_test::TempFile;
using net_test::rich_parts;

// Puts the pieces together in order, as a file would hold them, and checks that the size announced
// is their sum.
Bytes joined(const EncodedRows& rows) {
    Bytes out;
    for (const auto& piece : rows.pieces) out.insert(out.end(), piece.begin(), piece.end());
    EXPECT_EQ(out.size(), rows.size);
    return out;
}

// Gives the oracle's bytes for the same rows, without the first four of the payload, which
// encode_rows does not produce. A refusal fails the test here and yields an empty body.
Bytes record_body(const Tag& tag, std::span<const IdColumn* const> ids, const Table& table) {
    auto payload = oracle::write_data_record(tag, ids, table);
    EXPECT_TRUE(payload) << payload.error().message();
    return payload ? Bytes(payload->begin() + 4, payload->end()) : Bytes{};
}

TEST(ColumnarWriter, RowsAreTheRecordWritersInEveryLayoutChunkingAndThreadCount) {
    auto network = make_network(rich_parts());
    ASSERT_TRUE(network) << network.error().message();
    const IdColumn* node_ids[] = {&network->node_table.ids};
    const IdColumn* link_ids[] = {&network->link_table.a, &network->link_table.b};
    // The expected bodies are made once: neither layout, chunk sizes nor thread count may change a
    // byte.
    const Bytes nodes = record_body(kNodTag, node_ids, network->node_table.table);
    const Bytes links = record_body(kLnkTag, link_ids, network->link_table.table);
    for (TextLayout layout : {TextLayout::offsets32, TextLayout::offsets64, TextLayout::views}) {
        for (const std::vector<std::uint64_t>& sizes :
             {std::vector<std::uint64_t>{}, {1, 1, 1}, {2, 0, 1}, {3}}) {
            for (unsigned threads : {1u, 3u}) {
                // Holds the arrays the views of this round point into, so it is declared ahead of
                // them and goes last.
                Store store;
                auto node_views =
                    views_of(store, node_ids, network->node_table.table, layout, sizes);
                auto encoded = encode_rows(kNodTag, node_views.table, threads);
                ASSERT_TRUE(encoded) << encoded.error().message();
                EXPECT_EQ(joined(*encoded), nodes);
                auto link_views =
                    views_of(store, link_ids, network->link_table.table, layout, sizes);
                encoded = encode_rows(kLnkTag, link_views.table, threads);
                ASSERT_TRUE(encoded) << encoded.error().message();
                EXPECT_EQ(joined(*encoded), links);
            }
        }
    }
}

// Many rows of every kind of value, in columns chunked each its own way, so that blocks and
// chunks begin and end at different rows.
struct ManyRows {
    // More than 65535, so the int8 column, cut there, still has a second chunk.
    static constexpr std::size_t kRows = 70'000;
    Store store;
    std::vector<ColumnView> views;
    // Points into views, so a copy of this object would still refer to the original's columns.
    ColumnarTable table;
    IdColumn ids;
    Table expected;

    explicit ManyRows(std::vector<std::size_t> long_rows = {}) {
        // The seed is fixed and long_rows draws no numbers, so two objects differ only in their
        // long rows.
        std::mt19937_64 rng(11);
        std::vector<std::int64_t> ids64;
        std::vector<double> reals;
        std::vector<std::int8_t> small;
        std::vector<std::uint64_t> large;
        std::vector<float> singles;
        std::vector<std::string> names;
        std::vector<std::uint8_t> kind_indices;
        const std::vector<std::string> kinds = {"", "urban", std::string(70, 'k')};
        std::vector<std::string> wide(kRows);
        for (std::size_t r = 0; r < kRows; ++r) {
            // 1 to 2147483647, so the ids also fit the int32 core column below.
            ids64.push_back(static_cast<std::int64_t>(1 + rng() % 2147483647));
            // Values where an encoder that takes shortcuts may go wrong: zeros of both signs, NaN,
            // and magnitudes down to the smallest subnormal.
            const double special[] = {0.0, -0.0, std::nan(""), 1e-11, 0.5, 5e-324};
            reals.push_back(r % 3 == 0 ? special[rng() % 6]
                                       : std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
            small.push_back(static_cast<std::int8_t>(rng() % 256));
            // Values below 2^53 convert to double exactly.
            large.push_back(r % 5 == 0 ? 0 : rng() % (std::uint64_t{1} << 53));
            singles.push_back(r % 4 == 0 ? 0.0f : static_cast<float>(rng() % 100000) / 7.0f);
            names.push_back(r % 6 == 0 ? std::string() : "name " + std::to_string(rng() % 1000));
            kind_indices.push_back(static_cast<std::uint8_t>(rng() % 3));
            // Rows 7, 1007, 2007 and so on: 128 * 200 = 25600 bytes of text, within the 32767 a
            // row may have.
            if (r % 1000 == 7) wide[r] = std::string(200, 'w');
        }
        // 128 * 255 = 32640 bytes of text leave 127 for the rest of the row, which is not enough.
        for (std::size_t r : long_rows) wide[r] = std::string(255, 'L');

        // The table points at the elements of views, so nothing may make the vector reallocate
        // after those pointers are taken.
        views.reserve(8);
        views.push_back(numbers(store, NumberType::int64, ids64, {1000, 33333}));
        views.push_back(numbers(store, NumberType::float64, reals, {4096, 4096, 1}));
        views.push_back(numbers(store, NumberType::int8, small, {65535}));
        views.push_back(numbers(store, NumberType::uint64, large, {17, 40000}));
        views.push_back(numbers(store, NumberType::float32, singles));
        views.push_back(texts(store, TextLayout::offsets32, names, {12345}));
        views.push_back(dictionary<std::uint8_t>(store, NumberType::uint8, TextLayout::views, kinds,
                                                 kind_indices));
        // Enough wide texts to take a row past the longest body when one more holds 255 bytes.
        views.push_back(texts(store, TextLayout::offsets64, wide, {30000}));
        std::vector<ColumnView*> wide_copies;
        table.rows = kRows;
        table.structural = {&views[0]};
        const FieldType types[] = {FieldType::numeric, FieldType::numeric, FieldType::numeric,
                                   FieldType::numeric, FieldType::string,  FieldType::string};
        // views[0] holds the ids, so field f is views[1 + f]; 70 is the length of the longest
        // kind.
        for (std::size_t f = 0; f < 6; ++f) {
            table.fields.push_back(
                {&views[1 + f], types[f], types[f] == FieldType::string ? 70u : 0u});
        }
        // The wide column, 128 times over: rows of 200-byte texts need the two-byte prefix,
        // and one of 255-byte texts is too long.
        for (int i = 0; i < 128; ++i) table.fields.push_back({&views[7], FieldType::string, 255});

        // The same values in core columns.
        ids.assign(std::vector<std::int32_t>(ids64.begin(), ids64.end()).data(), kRows);
        // Filled in the order of table.fields, as both sides must write a row's fields in the same
        // sequence.
        std::vector<FieldDefinition> fields;
        std::vector<Column> columns;
        auto add_numbers = [&](const ColumnView& view) {
            NumericValues values;
            for (std::uint64_t r = 0; r < kRows; ++r) {
                // Finds the last chunk starting at or before row r. Row 65536 of the int8 column
                // is in chunk 1, which starts at 65535, so the element read is the chunk's offset
                // + 1.
                std::size_t c = 0;
                while (c + 1 < view.chunks().size() && view.starts()[c + 1] <= r) ++c;
                const ColumnChunk& chunk = view.chunks()[c];
                values.push_back(
                    number_at(chunk.type, chunk.values, chunk.offset + r - view.starts()[c]));
            }
            fields.push_back(
                {"n" + std::to_string(fields.size()), fields.size(), FieldType::numeric, 0});
            columns.emplace_back(std::move(values));
        };
        auto add_texts = [&](const std::vector<std::string>& values, std::uint16_t size) {
            fields.push_back(
                {"s" + std::to_string(fields.size()), fields.size(), FieldType::string, size});
            columns.emplace_back(StringValues(values));
        };
        for (std::size_t f = 1; f <= 4; ++f) add_numbers(views[f]);
        add_texts(names, 70);
        std::vector<std::string> kind_texts;
        // The oracle gets the dictionary's texts spelled out row by row.
        for (std::uint8_t i : kind_indices) kind_texts.push_back(kinds[i]);
        add_texts(kind_texts, 70);
        for (int i = 0; i < 128; ++i) add_texts(wide, 255);
        expected = Table::from_parts(Schema(std::move(fields)), std::move(columns), kRows);
    }
};

TEST(ColumnarWriter, ManyRowsOfEveryTypeOnSeveralThreads) {
    ManyRows rows;
    const IdColumn* ids[] = {&rows.ids};
    const Bytes expected = record_body(kNodTag, ids, rows.expected);
    for (unsigned threads : {1u, 2u, 5u}) {
        auto encoded = encode_rows(kNodTag, rows.table, threads);
        ASSERT_TRUE(encoded) << encoded.error().message();
        // Even one thread yields several pieces, so every run also tests that they come in row
        // order.
        EXPECT_GT(encoded->pieces.size(), 1u);
        EXPECT_EQ(joined(*encoded), expected) << threads;
    }
}

TEST(ColumnarWriter, TheFirstTooLongRowIsReportedAsTheRecordWriterReportsIt) {
    // The later one may well be met first by another thread.
    ManyRows rows({60'007, 20'007});
    const IdColumn* ids[] = {&rows.ids};
    auto expected = oracle::write_data_record(kLnkTag, ids, rows.expected);
    ASSERT_FALSE(expected);
    for (unsigned threads : {1u, 4u}) {
        auto encoded = encode_rows(kLnkTag, rows.table, threads);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().message(), expected.error().message());
        // The literal pins row 20007 ahead of 60007, which agreement of the two writers alone
        // would not show.
        EXPECT_EQ(encoded.error().message(),
                  "value out of range: LNK row 20007 is 32927 bytes long, which exceeds the "
                  "maximum of 32767 bytes");
    }
}

TEST(ColumnarWriter, WholeNetworksAreTheNetworkWritersBytesInFilesAndBuffers) {
    std::vector<Network> networks;
    for (auto parts : {rich_parts(), net_test::NetworkParts{}}) {
        auto network = make_network(std::move(parts));
        ASSERT_TRUE(network) << network.error().message();
        networks.push_back(std::move(*network));
    }
    networks.push_back(many_links(150'000));
    for (const Network& network : networks) {
        auto expected = oracle::write_network_to_bytes(network);
        ASSERT_TRUE(expected);
        const Columnar columnar(network);
        for (unsigned threads : {1u, 2u, 5u}) {
            // Through the entries that take the core network's own columns.
            auto bytes_of_network = write_network_to_bytes(network, threads);
            ASSERT_TRUE(bytes_of_network) << bytes_of_network.error().message();
            EXPECT_EQ(*bytes_of_network, *expected) << threads;
            {
                TempFile network_file;
                ASSERT_TRUE(write_network_to_file(network, network_file.path(), threads));
                EXPECT_EQ(network_file.read(), *expected) << threads;
            }

            auto encoded = encode_columnar_network(columnar.network(), threads);
            ASSERT_TRUE(encoded) << encoded.error().message();
            // The size has to be exact before anything is written, since the buffer for drain_to
            // is made from it.
            ASSERT_EQ(encoded->size(), expected->size());
            TempFile file;
            ASSERT_TRUE(encoded->write_to_file(file.path()));
            EXPECT_EQ(file.read(), *expected);
            Bytes bytes(encoded->size());
            // Runs after write_to_file, so it also shows that writing to a file leaves the encoded
            // rows whole.
            encoded->drain_to(bytes, threads);
            EXPECT_EQ(bytes, *expected);
            // Written as the rows are encoded, over an existing file longer than the network.
            file.write(Bytes(expected->size() + 5000, 0xEE));
            ASSERT_TRUE(write_columnar_network(columnar.network(), file.path(), threads));
            // Equality also means that the 5000 surplus bytes of the old file are gone.
            EXPECT_EQ(file.read(), *expected) << threads;
        }
    }
}

TEST(ColumnarWriter, RowsThatMayBeTooLongAreAllCheckedBeforeTheFileIsTouched) {
    // 128 texts of up to 255 bytes may make a row too long, so every row is encoded first.
    ManyRows fine;
    // The same rows as fine, except that row 20007 holds texts of 255 bytes.
    ManyRows refused({20'007});
    Bytes expected_body;
    {
        const IdColumn* ids[] = {&fine.ids};
        expected_body = record_body(kNodTag, ids, fine.expected);
    }
    const Schema empty_schema;
    const ColumnarTable no_links;
    const NetworkHeader header =
        *make_header(std::string(kDefaultBanner), std::string(kDefaultRunId), 0, 0, 0, 0, false);
    const LookupTable zeros{};
    // Pairs the encoder's table with the schema of the matching core table, so both describe the
    // same fields.
    auto network_of = [&](const ManyRows& rows) {
        return ColumnarNetwork{header,     zeros,        zeros,    rows.expected.schema(),
                               rows.table, empty_schema, no_links, 2147483647};
    };
    // Known contents that show whether a refused write changed the file.
    TempFile file(Bytes{'o', 'l', 'd'});
    for (unsigned threads : {1u, 2u}) {
        const Status refused_status =
            write_columnar_network(network_of(refused), file.path(), threads);
        ASSERT_FALSE(refused_status);
        EXPECT_EQ(refused_status.error().message(),
                  "value out of range: NOD row 20007 is 32927 bytes long, which exceeds the "
                  "maximum of 32767 bytes");
        // Row 20007 lies behind 20007 good rows, so a writer that streamed at once could already
        // have replaced these bytes.
        EXPECT_EQ(file.read(), (Bytes{'o', 'l', 'd'}));
        ASSERT_TRUE(write_columnar_network(network_of(fine), file.path(), threads));
        auto encoded = encode_columnar_network(network_of(fine), threads);
        ASSERT_TRUE(encoded);
        Bytes bytes(encoded->size());
        encoded->drain_to(bytes, threads);
        // Writing while encoding and encoding first must give the same file.
        EXPECT_EQ(file.read(), bytes);
        // Put back for the next thread count, since the accepted write replaced it.
        file.write(Bytes{'o', 'l', 'd'});
    }
}

// A network whose node table holds `fields` string fields of `rows` rows, text lengths as
// `length(row, field)` says: a table only a caller going around the core's checks can build.
template <class Length>
Network with_node_texts(std::size_t rows, std::size_t fields, Length length) {
    net_test::NetworkParts parts;
    for (std::size_t r = 0; r < rows; ++r) parts.ids.push_back(static_cast<std::int32_t>(r + 1));
    auto network = make_network(std::move(parts));
    EXPECT_TRUE(network);
    std::vector<FieldDefinition> definitions;
    std::vector<Column> columns;
    for (std::size_t f = 0; f < fields; ++f) {
        definitions.push_back({"t" + std::to_string(f), f, FieldType::string, 255});
        StringValues texts;
        for (std::size_t r = 0; r < rows; ++r) texts.push_back(std::string(length(r, f), 'a'));
        columns.emplace_back(std::move(texts));
    }
    // Replaces the table only after make_network has accepted the parts, so texts longer than the
    // declared 255 bytes reach the writers.
    network->node_table.table =
        Table::from_parts(Schema(std::move(definitions)), std::move(columns), rows);
    return std::move(*network);
}

TEST(ColumnarWriter, ARowTooLongAndATextTooLongAreReportedInTheOraclesOrder) {
    // 128 texts of 255 bytes make a row too long; one text of 256 bytes or more is refused.
    auto wide_row_and_long_text = [](std::size_t wide_row, std::size_t long_row) {
        // Fields 0 to 127 make the wide row and field 128 holds the long text, so the two can fall
        // in different rows or in the same one.
        return with_node_texts(6, 129, [=](std::size_t r, std::size_t f) -> std::size_t {
            if (f == 128) return r == long_row ? 300 : 1;
            return r == wide_row ? 255 : 0;
        });
    };
    // Rows are judged in order, and within a row a refused text comes before the row's length:
    // with both in row 4, the text of 300 bytes is reported.
    const struct {
        const char* label;
        Network network;
        const char* message;
    } cases[] = {
        {"the wide row first", wide_row_and_long_text(2, 5),
         "value out of range: NOD row 2 is 32899 bytes long, which exceeds the maximum of 32767 "
         "bytes"},
        {"the long text first", wide_row_and_long_text(3, 1),
         "value out of range: string length 300 exceeds maximum of 255 bytes"},
        {"both in one row", wide_row_and_long_text(4, 4),
         "value out of range: string length 300 exceeds maximum of 255 bytes"},
        {"the earlier row, not the earlier field",
         with_node_texts(5, 2,
                         [](std::size_t r, std::size_t f) -> std::size_t {
                             // Going field by field would meet the 400 bytes of field 0 in row 3
                             // first; row by row, the 256 of field 1 in row 2 come first.
                             return (f == 0 && r == 3) ? 400 : (f == 1 && r == 2) ? 256 : 5;
                         }),
         "value out of range: string length 256 exceeds maximum of 255 bytes"},
        {"the earlier field within a row",
         with_node_texts(3, 3,
                         [](std::size_t r, std::size_t f) -> std::size_t {
                             // In row 1 field 1 has 256 bytes and field 2 has 257, while field 0
                             // is empty; the 256 are reported.
                             return r == 1 && f > 0 ? 255 + f : 0;
                         }),
         "value out of range: string length 256 exceeds maximum of 255 bytes"},
    };
    for (const auto& c : cases) {
        auto expected = oracle::write_network_to_bytes(c.network);
        ASSERT_FALSE(expected) << c.label;
        // Holds the oracle to the fixed message first, so that a change in its own order of checks
        // shows here too.
        EXPECT_EQ(expected.error().message(), c.message) << c.label;
        for (unsigned threads : {1u, 3u}) {
            auto written = write_network_to_bytes(c.network, threads);
            ASSERT_FALSE(written) << c.label;
            EXPECT_EQ(written.error().message(), c.message) << c.label << ", " << threads;
        }
    }
}

TEST(ColumnarWriter, AFileThatCannotBeCreatedFailsAsTheNetworkWritersDoes) {
    auto network = make_network(rich_parts());
    ASSERT_TRUE(network);
    const Columnar columnar(*network);
    // Encoding succeeds, so the errors below come from creating the file and not from the rows.
    auto encoded = encode_columnar_network(columnar.network(), 1);
    ASSERT_TRUE(encoded);
    const std::string path = "/nonexistent-directory/n.qvn";
    const Status expected = oracle::write_network_to_file(*network, path);
    ASSERT_FALSE(expected);
    const Status written = encoded->write_to_file(path);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), expected.error().message());
    // Writing straight to the path must give the same error, with one thread and with two.
    for (unsigned threads : {1u, 2u}) {
        const Status streamed = write_columnar_network(columnar.network(), path, threads);
        ASSERT_FALSE(streamed);
        EXPECT_EQ(streamed.error().message(), expected.error().message());
        EXPECT_EQ(streamed.error().kind(), ErrorKind::io);
    }
}

}  // namespace
}  // namespace quorvale
