// The page pool that large buffers come from, and the PodVectors that use it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "columnar_network_support.hpp"
#include "core/io/reader.hpp"
#include "core/io/writer.hpp"
#include "core/model/buffer.hpp"
#include "core/model/page_pool.hpp"
#include "core/platform/platform.hpp"

namespace quorvale {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Builds with AddressSanitizer take pooled buffers from malloc and hold nothing.
bool pool_holds_pages() {
    pages::release_held();
    void* probe = pages::allocate(pages::kPooledMin);
    pages::free(probe);
    const bool holds = pages::held_bytes() != 0;
    pages::release_held();
    return holds;
}

TEST(PagePool, FreedPagesServeTheNextBufferOfAboutTheirSize) {
    if (!pool_holds_pages()) GTEST_SKIP() << "this build takes pooled buffers from malloc";
    auto* first = static_cast<std::uint8_t*>(pages::allocate(3 * kMiB));
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, 3 * kMiB);
    pages::free(first);
    EXPECT_GE(pages::held_bytes(), 3 * kMiB);

    // Within twice its size the held buffer is reused, whatever its old contents.
    void* again = pages::allocate(2 * kMiB);
    EXPECT_EQ(again, first);
    EXPECT_EQ(pages::held_bytes(), 0u);
    pages::free(again);

    // A buffer more than twice the size of any held one gets pages of its own.
    pages::free(pages::allocate(3 * kMiB));
    const std::size_t held = pages::held_bytes();
    auto* larger = static_cast<std::uint8_t*>(pages::allocate(7 * kMiB));
    ASSERT_NE(larger, nullptr);
    EXPECT_EQ(pages::held_bytes(), held);
    larger[7 * kMiB - 1] = 1;  // every byte asked for is there
    pages::free(larger);
    pages::release_held();
    EXPECT_EQ(pages::held_bytes(), 0u);
}

TEST(PagePool, HoldsNoMoreThanItsCap) {
    if (!pool_holds_pages()) GTEST_SKIP() << "this build takes pooled buffers from malloc";
    const std::size_t cap = 24 * kMiB;
    const std::size_t before = pages::set_held_limit(cap);
    const std::size_t size = cap / 3;
    std::vector<void*> buffers;
    for (int i = 0; i < 5; ++i) buffers.push_back(pages::allocate(size));
    for (void* buffer : buffers) {
        ASSERT_NE(buffer, nullptr);
        pages::free(buffer);
        EXPECT_LE(pages::held_bytes(), cap);
    }
    EXPECT_GE(pages::held_bytes(), 2 * size);
    // A buffer larger than the cap is never held.
    void* huge = pages::allocate(cap + kMiB);
    ASSERT_NE(huge, nullptr);
    pages::free(huge);
    EXPECT_LE(pages::held_bytes(), cap);
    // A lower cap gives back what it leaves over at once.
    pages::set_held_limit(size);
    EXPECT_LE(pages::held_bytes(), size);
    pages::set_held_limit(before);
    pages::release_held();
}

// The columns of a read of ten million links, about 1.2 GB, are held for the next read on a
// machine of 10 GB or more; a small machine still holds 256 MiB.
TEST(PagePool, HoldsAnEighthOfTheMachinesMemory) {
    if (!pool_holds_pages()) GTEST_SKIP() << "this build takes pooled buffers from malloc";
    const std::uint64_t memory = platform::physical_memory();
    ASSERT_GT(memory, 0u);
    const std::size_t limit = pages::held_limit();
    EXPECT_GE(limit, 256 * kMiB);
    EXPECT_LE(limit, std::size_t{4096} * kMiB);
    if (memory >= (std::uint64_t{10} << 30)) {
        // Pages mapped and never touched: a large buffer costs no memory here.
        void* columns = pages::allocate(1200 * kMiB);
        ASSERT_NE(columns, nullptr);
        pages::free(columns);
        EXPECT_GE(pages::held_bytes(), 1200 * kMiB);
        pages::release_held();
    }
}

TEST(PagePool, ShrinkKeepsTheBytesBeforeTheCut) {
    auto* data = static_cast<std::uint8_t*>(pages::allocate(4 * kMiB));
    ASSERT_NE(data, nullptr);
    for (std::size_t i = 0; i < 4 * kMiB; ++i) data[i] = static_cast<std::uint8_t>(i * 7);
    const std::size_t keep = kMiB + 123;
    pages::shrink(data, keep);
    for (std::size_t i = 0; i < keep; ++i) ASSERT_EQ(data[i], static_cast<std::uint8_t>(i * 7));
    pages::free(data);
    // Pointers that are not the pool's are left alone.
    pages::free(nullptr);
    pages::release_held();
}

TEST(PagePool, PodVectorsTakeLargeBuffersFromThePoolAndKeepTheirValues) {
    PodVector<double> column(kMiB);  // 8 MiB
    for (std::size_t i = 0; i < column.size(); ++i) column[i] = static_cast<double>(i);
    column.reserve(3 * kMiB);  // grows by a copy into a larger buffer
    column.push_back(-1.0);
    PodVector<double> moved(std::move(column));
    ASSERT_EQ(moved.size(), kMiB + 1);
    EXPECT_EQ(moved[12345], 12345.0);
    EXPECT_EQ(moved[kMiB], -1.0);
    const PodVector<double> copied(moved);
    EXPECT_EQ(copied[kMiB - 1], static_cast<double>(kMiB - 1));

    const ReleasedBuffer large = moved.release();
    EXPECT_EQ(large.free_fn, &pages::free);
    EXPECT_EQ(static_cast<double*>(large.data)[7], 7.0);
    large.free_fn(large.data);

    // Small vectors, and vectors that grow from small, use malloc.
    PodVector<double> small;
    for (int i = 0; i < 100000; ++i) small.push_back(i);
    const ReleasedBuffer grown = small.release();
    EXPECT_EQ(grown.free_fn, &std::free);
    grown.free_fn(grown.data);
    pages::release_held();
}

TEST(PagePool, AReadTakesItsColumnsTextOffsetsIncludedFromThePool) {
    auto bytes = write_network_to_bytes(column_test::many_links(100'000), 1);
    ASSERT_TRUE(bytes) << bytes.error().message();
    for (unsigned threads : {1u, 2u}) {
        ReadOptions options;
        options.threads = threads;
        auto network = read_network(ByteSource::borrowed(*bytes), options);
        ASSERT_TRUE(network) << network.error().message();
        std::vector<Column>& columns = network->link_table.table.columns();
        ASSERT_EQ(columns.size(), 3u);
        const ReleasedBuffer length = columns[0].numeric()->release();
        EXPECT_EQ(length.free_fn, &pages::free) << threads;
        length.free_fn(length.data);
        // 100,001 offsets: sized as a column, not grown by malloc from the first one.
        const ReleasedTexts names = columns[2].strings()->release();
        EXPECT_EQ(names.offsets.free_fn, &pages::free) << threads;
        names.offsets.free_fn(names.offsets.data);
        names.bytes.free_fn(names.bytes.data);
    }
    pages::release_held();
}

}  // namespace
}  // namespace quorvale
