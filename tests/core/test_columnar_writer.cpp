#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "column_view_support.hpp"
#include "core/columnar_writer.hpp"
#include "core/data_records.hpp"
#include "core/writer.hpp"
#include "head_test_support.hpp"
#include "network_test_support.hpp"

namespace quorvale {
namespace {

using namespace column_test;
using head_test::TempFile;
using net_test::make_network;
using net_test::rich_parts;

std::vector<std::string> texts_of(const StringValues& column) {
    return {column.begin(), column.end()};
}

std::vector<double> numbers_of(const NumericValues& column) {
    return {column.begin(), column.end()};
}

// Views over the columns of a table, each in `layout` and chunked as `sizes` says.
struct TableViews {
    std::vector<ColumnView> views;
    ColumnarTable table;
};

TableViews views_of(Store& store, std::span<const IdColumn* const> ids, const Table& source,
                    TextLayout layout, std::vector<std::uint64_t> sizes) {
    TableViews out;
    out.views.reserve(ids.size() + source.columns().size());
    for (const IdColumn* column : ids) {
        out.views.push_back(int32s(store, {column->begin(), column->end()}, sizes));
    }
    for (const Column& column : source.columns()) {
        if (const NumericValues* numbers = column.numeric()) {
            out.views.push_back(doubles(store, numbers_of(*numbers), sizes));
        } else {
            out.views.push_back(texts(store, layout, texts_of(*column.strings()), sizes));
        }
    }
    out.table.rows = source.row_count();
    for (std::size_t i = 0; i < ids.size(); ++i) out.table.structural.push_back(&out.views[i]);
    for (std::size_t f = 0; f < source.columns().size(); ++f) {
        const Column& column = source.columns()[f];
        std::uint64_t longest = 0;
        if (const StringValues* texts = column.strings()) {
            for (std::string_view text : *texts)
                longest = std::max<std::uint64_t>(longest, text.size());
        }
        out.table.fields.push_back({&out.views[ids.size() + f], column.type(), longest});
    }
    return out;
}

Bytes joined(const EncodedRows& rows) {
    Bytes out;
    for (const auto& piece : rows.pieces) out.insert(out.end(), piece.begin(), piece.end());
    EXPECT_EQ(out.size(), rows.size);
    return out;
}

Bytes record_body(const Tag& tag, std::span<const IdColumn* const> ids, const Table& table) {
    auto payload = write_data_record(tag, ids, table);
    EXPECT_TRUE(payload) << payload.error().message();
    return payload ? Bytes(payload->begin() + 4, payload->end()) : Bytes{};
}

TEST(ColumnarWriter, RowsAreTheRecordWritersInEveryLayoutChunkingAndThreadCount) {
    auto network = make_network(rich_parts());
    ASSERT_TRUE(network) << network.error().message();
    const IdColumn* node_ids[] = {&network->node_table.ids};
    const IdColumn* link_ids[] = {&network->link_table.a, &network->link_table.b};
    const Bytes nodes = record_body(kNodTag, node_ids, network->node_table.table);
    const Bytes links = record_body(kLnkTag, link_ids, network->link_table.table);
    for (TextLayout layout : {TextLayout::offsets32, TextLayout::offsets64, TextLayout::views}) {
        for (const std::vector<std::uint64_t>& sizes :
             {std::vector<std::uint64_t>{}, {1, 1, 1}, {2, 0, 1}, {3}}) {
            for (unsigned threads : {1u, 3u}) {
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
    static constexpr std::size_t kRows = 70'000;
    Store store;
    std::vector<ColumnView> views;
    ColumnarTable table;
    IdColumn ids;
    Table expected;

    explicit ManyRows(std::vector<std::size_t> long_rows = {}) {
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
            ids64.push_back(static_cast<std::int64_t>(1 + rng() % 2147483647));
            const double special[] = {0.0, -0.0, std::nan(""), 1e-11, 0.5, 5e-324};
            reals.push_back(r % 3 == 0 ? special[rng() % 6]
                                       : std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
            small.push_back(static_cast<std::int8_t>(rng() % 256));
            large.push_back(r % 5 == 0 ? 0 : rng() % (std::uint64_t{1} << 53));
            singles.push_back(r % 4 == 0 ? 0.0f : static_cast<float>(rng() % 100000) / 7.0f);
            names.push_back(r % 6 == 0 ? std::string() : "name " + std::to_string(rng() % 1000));
            kind_indices.push_back(static_cast<std::uint8_t>(rng() % 3));
            if (r % 1000 == 7) wide[r] = std::string(200, 'w');
        }
        for (std::size_t r : long_rows) wide[r] = std::string(255, 'L');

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
        for (std::size_t f = 0; f < 6; ++f) {
            table.fields.push_back(
                {&views[1 + f], types[f], types[f] == FieldType::string ? 70u : 0u});
        }
        // The wide column, 128 times over: rows of 200-byte texts need the two-byte prefix,
        // and one of 255-byte texts is too long.
        for (int i = 0; i < 128; ++i) table.fields.push_back({&views[7], FieldType::string, 255});

        // The same values in core columns.
        ids.assign(std::vector<std::int32_t>(ids64.begin(), ids64.end()).data(), kRows);
        std::vector<FieldDefinition> fields;
        std::vector<Column> columns;
        auto add_numbers = [&](const ColumnView& view) {
            NumericValues values;
            for (std::uint64_t r = 0; r < kRows; ++r) {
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
        EXPECT_GT(encoded->pieces.size(), 1u);
        EXPECT_EQ(joined(*encoded), expected) << threads;
    }
}

TEST(ColumnarWriter, TheFirstTooLongRowIsReportedAsTheRecordWriterReportsIt) {
    // The later one may well be met first by another thread.
    ManyRows rows({60'007, 20'007});
    const IdColumn* ids[] = {&rows.ids};
    auto expected = write_data_record(kLnkTag, ids, rows.expected);
    ASSERT_FALSE(expected);
    for (unsigned threads : {1u, 4u}) {
        auto encoded = encode_rows(kLnkTag, rows.table, threads);
        ASSERT_FALSE(encoded);
        EXPECT_EQ(encoded.error().message(), expected.error().message());
        EXPECT_EQ(encoded.error().message(),
                  "value out of range: LNK row 20007 is 32927 bytes long, which exceeds the "
                  "maximum of 32767 bytes");
    }
}

// The whole network, columnar, against the network writer.
struct ColumnarNetwork {
    Store store;
    TableViews nodes;
    TableViews links;
};

Result<EncodedNetwork> encode_whole(const Network& network, ColumnarNetwork& views,
                                    unsigned threads) {
    const IdColumn* node_ids[] = {&network.node_table.ids};
    const IdColumn* link_ids[] = {&network.link_table.a, &network.link_table.b};
    views.nodes = views_of(views.store, node_ids, network.node_table.table, TextLayout::views, {2});
    views.links =
        views_of(views.store, link_ids, network.link_table.table, TextLayout::offsets32, {1});
    const std::uint32_t highest =
        highest_node_number(network.node_table.ids, network.link_table.a, network.link_table.b);
    return encode_columnar_network(network.header, network.speed_table, network.capacity_table,
                                   network.node_table.table.schema(), views.nodes.table,
                                   network.link_table.table.schema(), views.links.table, highest,
                                   threads);
}

TEST(ColumnarWriter, WholeNetworksAreTheNetworkWritersBytesInFilesAndBuffers) {
    for (auto parts : {rich_parts(), net_test::NetworkParts{}}) {
        auto network = make_network(std::move(parts));
        ASSERT_TRUE(network) << network.error().message();
        auto expected = write_network_to_bytes(*network);
        ASSERT_TRUE(expected);
        for (unsigned threads : {1u, 2u}) {
            ColumnarNetwork views;
            auto encoded = encode_whole(*network, views, threads);
            ASSERT_TRUE(encoded) << encoded.error().message();
            ASSERT_EQ(encoded->size(), expected->size());
            TempFile file;
            ASSERT_TRUE(encoded->write_to_file(file.path()));
            EXPECT_EQ(file.read(), *expected);
            Bytes bytes(encoded->size());
            encoded->drain_to(bytes, threads);
            EXPECT_EQ(bytes, *expected);
        }
    }
}

TEST(ColumnarWriter, AFileThatCannotBeCreatedFailsAsTheNetworkWritersDoes) {
    auto network = make_network(rich_parts());
    ASSERT_TRUE(network);
    ColumnarNetwork views;
    auto encoded = encode_whole(*network, views, 1);
    ASSERT_TRUE(encoded);
    const std::string path = "/nonexistent-directory/n.qvn";
    const Status written = encoded->write_to_file(path);
    const Status expected = write_network_to_file(*network, path);
    ASSERT_FALSE(written);
    ASSERT_FALSE(expected);
    EXPECT_EQ(written.error().message(), expected.error().message());
    EXPECT_EQ(written.error().kind(), ErrorKind::io);
}

}  // namespace
}  // namespace quorvale
