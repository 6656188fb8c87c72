// One table read in batches: the rows and errors of a whole read, batch by batch, with the
// rows, values and bytes it went through counted.  Agreement with the oracle on random and
// damaged networks is checked with the other ways of reading, in the differential tests.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/reader.hpp"
#include "core/io/table_stream.hpp"
#include "core/io/writer.hpp"
#include "network_test_support.hpp"
#include "scratch_files.hpp"

namespace quorvale {
namespace {

// `links` links numbered from 1 in their `length`, two texts and a speed, over 10 nodes.
Bytes numbered_network(std::size_t links) {
    net_test::NetworkParts p;
    p.node_fields = {net_test::numeric_field("x")};
    NumericValues x;
    for (std::int32_t i = 1; i <= 10; ++i) {
        p.ids.push_back(i);
        x.push_back(i * 0.5);
    }
    p.node_columns.emplace_back(std::move(x));
    p.link_fields = {net_test::numeric_field("length"), net_test::string_field("name", 20),
                     net_test::numeric_field("speed"), net_test::string_field("kind", 8)};
    NumericValues length;
    StringValues name;
    NumericValues speed;
    StringValues kind;
    for (std::size_t i = 0; i < links; ++i) {
        p.a.push_back(static_cast<std::int32_t>(1 + i % 10));
        p.b.push_back(static_cast<std::int32_t>(1 + (i + 3) % 10));
        length.push_back(static_cast<double>(i + 1));
        name.push_back("road " + std::to_string(i));
        speed.push_back(30.0 + static_cast<double>(i % 5));
        kind.push_back(i % 2 == 0 ? "minor" : "");
    }
    p.link_columns.emplace_back(std::move(length));
    p.link_columns.emplace_back(std::move(name));
    p.link_columns.emplace_back(std::move(speed));
    p.link_columns.emplace_back(std::move(kind));
    auto network = net_test::make_network(std::move(p));
    EXPECT_TRUE(network) << network.error().message();
    auto bytes = write_network_to_bytes(*network);
    EXPECT_TRUE(bytes) << bytes.error().message();
    return bytes ? *bytes : Bytes{};
}

std::unique_ptr<TableStream> open_links(ByteSource source, std::size_t batch_rows,
                                        std::optional<std::vector<std::string>> fields = {},
                                        unsigned threads = 2) {
    TableStreamOptions options;
    options.batch_rows = batch_rows;
    options.fields = std::move(fields);
    options.read.threads = threads;
    options.read.chunk_bytes = 4096;
    options.read.block_rows = 64;
    auto stream = TableStream::open(std::move(source), TableKind::links, options);
    EXPECT_TRUE(stream) << stream.error().message();
    return stream ? std::move(*stream) : nullptr;
}

TEST(TableStream, HandsOverTheRowsOfAWholeReadInBatchesFromBuffersAndFiles) {
    const Bytes file = numbered_network(1000);
    auto whole = read_network(ByteSource::borrowed(file));
    ASSERT_TRUE(whole);
    scratch::ScratchDir dir;
    scratch::write_file(scratch::path_from_utf8(dir / "links.net"), file);
    for (bool from_file : {false, true}) {
        for (unsigned threads : {1u, 3u}) {
            SCOPED_TRACE(std::string(from_file ? "file" : "buffer") + ", threads " +
                         std::to_string(threads));
            auto stream = open_links(
                from_file ? ByteSource::file(dir / "links.net") : ByteSource::borrowed(file), 300,
                std::nullopt, threads);
            ASSERT_NE(stream, nullptr);
            std::vector<std::size_t> sizes;
            std::size_t row = 0;
            while (true) {
                auto batch = stream->next_batch();
                ASSERT_TRUE(batch) << batch.error().message();
                if (!*batch) break;
                const DecodedRecord& rows = **batch;
                sizes.push_back(rows.structural[0].size());
                ASSERT_EQ(rows.columns.size(), 4u);
                for (std::size_t i = 0; i < rows.structural[0].size(); ++i, ++row) {
                    EXPECT_EQ(rows.structural[0][i], whole->link_table.a[row]);
                    EXPECT_EQ(rows.structural[1][i], whole->link_table.b[row]);
                    EXPECT_EQ((*rows.columns[0].numeric())[i], static_cast<double>(row + 1));
                    EXPECT_EQ((*rows.columns[1].strings())[i], "road " + std::to_string(row));
                }
            }
            EXPECT_EQ(sizes, (std::vector<std::size_t>{300, 300, 300, 100}));
            const StreamCounters counters = stream->counters();
            EXPECT_EQ(counters.rows, 1000u);
            EXPECT_EQ(counters.values, 1000u * 6);
            // After the end, the stream stays ended.
            auto after = stream->next_batch();
            ASSERT_TRUE(after);
            EXPECT_FALSE(*after);
        }
    }
}

// A selection decodes only its fields, and a stream left after its first batch has walked and
// read only the start of the record, from a buffer or from a file.
TEST(TableStream, ProjectionAndEarlyStopDecodeLess) {
    const Bytes file = numbered_network(20000);
    scratch::ScratchDir dir;
    scratch::write_file(scratch::path_from_utf8(dir / "links.net"), file);

    auto every = open_links(ByteSource::borrowed(file), 20000);
    auto speed = open_links(ByteSource::borrowed(file), 20000, std::vector<std::string>{"speed"});
    ASSERT_TRUE(every && speed);
    ASSERT_TRUE(every->next_batch());
    auto batch = speed->next_batch();
    ASSERT_TRUE(batch && *batch);
    ASSERT_EQ((*batch)->columns.size(), 1u);
    EXPECT_EQ((*batch)->schema[0].name, "speed");
    EXPECT_EQ(every->counters().values, 20000u * 6);
    EXPECT_EQ(speed->counters().values, 20000u * 3);

    for (bool from_file : {false, true}) {
        SCOPED_TRACE(from_file ? "file" : "buffer");
        auto head = open_links(
            from_file ? ByteSource::file(dir / "links.net") : ByteSource::borrowed(file), 10);
        ASSERT_TRUE(head);
        auto first = head->next_batch();
        ASSERT_TRUE(first && *first);
        EXPECT_EQ((*first)->structural[0].size(), 10u);
        const StreamCounters counters = head->counters();
        EXPECT_EQ(counters.rows, 10u);
        EXPECT_EQ(counters.values, 10u * 6);
        EXPECT_LT(counters.bytes, 400u);
        // One chunk of the record read at most, of a record of over 300 kB.
        EXPECT_LE(counters.bytes_read, 4096u + 2 * 32771u);
        EXPECT_GT(file.size(), 300000u);
    }
}

TEST(TableStream, NodeRowsAreNotWalkedForTheLinks) {
    const Bytes file = numbered_network(50);
    auto nodes_only = read_network(ByteSource::borrowed(file));
    ASSERT_TRUE(nodes_only);
    // The first node row's field tag made invalid: a whole read fails there, the links do not
    // look at it.
    Bytes damaged = file;
    const std::size_t nod = net_test::record_starts(file).at(7);
    damaged[nod + 4 + 4 + 1 + 4] = 0x89;
    ASSERT_FALSE(read_network(ByteSource::borrowed(damaged)));
    auto links = open_links(ByteSource::borrowed(damaged), 1000);
    ASSERT_TRUE(links);
    auto batch = links->next_batch();
    ASSERT_TRUE(batch && *batch) << (batch ? "" : batch.error().message());
    EXPECT_EQ((*batch)->structural[0].size(), 50u);
}

// A row error mid-record comes when its batch is asked for, after the batches before it, with
// the message and offset of a whole read; a head error or an unknown name comes at open.
TEST(TableStream, ErrorsComeWhereAWholeReadFindsThem) {
    const Bytes file = numbered_network(1000);
    const std::size_t lnk = net_test::record_starts(file).at(8);
    Bytes damaged = file;
    // A link row well inside the record: walk to row 700 by the length prefixes.
    std::size_t at = lnk + 8;
    for (int row = 0; row < 700; ++row) {
        const std::size_t length =
            file[at] < 0x80 ? file[at] + 1 : (((file[at] & 0x7Fu) << 8) | file[at + 1]) + 2;
        at += length;
    }
    damaged[at + 1] = 0x89;  // the row's first value tag
    auto whole = read_network(ByteSource::borrowed(damaged));
    ASSERT_FALSE(whole);

    auto stream = open_links(ByteSource::borrowed(damaged), 256);
    ASSERT_TRUE(stream);
    std::size_t rows = 0;
    for (;;) {
        auto batch = stream->next_batch();
        if (!batch) {
            EXPECT_EQ(batch.error().message(), whole.error().message());
            EXPECT_EQ(batch.error().kind(), whole.error().kind());
            EXPECT_EQ(batch.error().offset(), whole.error().offset());
            break;
        }
        ASSERT_TRUE(*batch) << "ended without the error";
        rows += (*batch)->structural[0].size();
    }
    EXPECT_EQ(rows, 512u);
    auto after = stream->next_batch();
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);

    TableStreamOptions options;
    options.fields = std::vector<std::string>{"absent"};
    auto unknown = TableStream::open(ByteSource::borrowed(file), TableKind::links, options);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), ErrorKind::field_not_found);
    Bytes bad_head = file;
    bad_head[4] ^= 0xFF;
    auto head = TableStream::open(ByteSource::borrowed(bad_head), TableKind::nodes, {});
    ASSERT_FALSE(head);
    EXPECT_EQ(head.error().message(),
              read_network(ByteSource::borrowed(bad_head)).error().message());
}

}  // namespace
}  // namespace quorvale
