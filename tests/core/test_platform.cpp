// The platform layer's files, the same on every system.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/platform.hpp"
#include "scratch_files.hpp"

namespace quorvale {
namespace {

using platform::File;
using Pieces = std::vector<std::span<const std::uint8_t>>;

// A view without ownership: the text must outlive the span. The string literals passed in this
// file do.
std::span<const std::uint8_t> span_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Bytes bytes_of(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Writes all the pieces, in as many calls as it takes, from `offset` when given.
bool write_all(File& file, Pieces pieces, std::optional<std::uint64_t> offset = std::nullopt) {
    // Index of the first piece not yet fully written. Empty pieces are stepped over first, so a
    // write is never asked for nothing and a count of 0 can be treated as failure.
    std::size_t next = 0;
    for (;;) {
        while (next < pieces.size() && pieces[next].empty()) ++next;
        if (next == pieces.size()) return true;
        const std::span<const std::span<const std::uint8_t>> rest(pieces.data() + next,
                                                                  pieces.size() - next);
        auto put = offset ? file.write_some_at(*offset, rest, InterruptCheck())
                          : file.write_some(rest, InterruptCheck());
        // Without the test for 0, a file that accepts no bytes would keep this loop running for
        // ever.
        if (!put || *put == 0) return false;
        if (offset) *offset += *put;
        // A short write may end inside a piece. If 4 bytes of "ab", "", "cdefg" are taken, "ab" is
        // used up, the empty piece is passed with a take of 0, and "efg" remains for the next
        // call.
        for (std::size_t left = *put; left != 0;) {
            const std::size_t take = std::min(left, pieces[next].size());
            pieces[next] = pieces[next].subspan(take);
            left -= take;
            if (pieces[next].empty()) ++next;
        }
    }
}

// An error ends the text just as the end of the file does, so a failed read shows up as a short
// string in the caller's comparison.
std::string read_rest(File& file) {
    std::string out;
    std::uint8_t chunk[3];  // small, so that reads take several calls
    for (;;) {
        auto got = file.read_some(chunk, InterruptCheck());
        if (!got || *got == 0) return out;
        out.append(reinterpret_cast<const char*>(chunk), *got);
    }
}

TEST(PlatformFile, WritesReadsSkipsAndTellsItsSize) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "file";
    {
        auto file = File::create(path, InterruptCheck());
        ASSERT_TRUE(file) << platform::describe(file.error());
        ASSERT_TRUE(write_all(*file, {span_of("ab"), {}, span_of("cdefg"), span_of("h")}));
        // Overwrites "cd" inside the eight bytes already there, so the size stays 8.
        ASSERT_TRUE(write_all(*file, {span_of("XY")}, 2));
        EXPECT_EQ(file->size(), 8u);
        EXPECT_EQ(file->kind(), platform::FileKind::regular);
        EXPECT_TRUE(file->close(InterruptCheck()));
        EXPECT_FALSE(file->is_open());
        // Closing a closed file succeeds.
        EXPECT_TRUE(file->close(InterruptCheck()));
    }
    EXPECT_EQ(scratch::read_file(scratch::path_from_utf8(path)), bytes_of("abXYefgh"));

    auto file = File::open_for_reading(path, InterruptCheck());
    ASSERT_TRUE(file) << platform::describe(file.error());
    ASSERT_TRUE(file->skip(3));
    EXPECT_EQ(read_rest(*file), "Yefgh");
    // An empty buffer is a valid request that reads 0 bytes.
    EXPECT_EQ(file->read_some({}, InterruptCheck()), 0u);

    // Creating an existing file empties it.
    auto again = File::create(path, InterruptCheck());
    ASSERT_TRUE(again);
    // The reader opened above is still open on this path, so creating must work beside it.
    EXPECT_EQ(again->size(), 0u);
}

// What the parallel writer does: threads write their own parts of one file at once.
TEST(PlatformFile, ThreadsWriteTheirOwnPartsAtOnce) {
    const scratch::ScratchDir dir;
    const std::string path = dir / "parts";
    auto file = File::create(path, InterruptCheck());
    ASSERT_TRUE(file);
    constexpr std::size_t kParts = 8;
    constexpr std::size_t kPartSize = 100000;
    std::vector<Bytes> parts;
    // Each part repeats its own letter, 'a' to 'h', so a part written at the wrong offset changes
    // the result.
    for (std::size_t i = 0; i < kParts; ++i) parts.emplace_back(kPartSize, std::uint8_t('a' + i));
    std::vector<std::thread> threads;
    // Holds char because vector<bool> packs its flags into shared words, and threads setting
    // neighbouring flags would race.
    std::vector<char> written(kParts, 0);
    // Starts the last part first, at offset 700000, so writes beyond the current end of the file
    // are likely.
    for (std::size_t i = kParts; i-- > 0;) {
        // The index is copied because the loop goes on changing it. What is captured by reference
        // outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            // Each part in two pieces, the second from the middle.
            const std::span<const std::uint8_t> part = parts[i];
            written[i] = write_all(*file, {part.first(kPartSize / 2), part.subspan(kPartSize / 2)},
                                   i * kPartSize);
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(written, std::vector<char>(kParts, 1));
    ASSERT_TRUE(file->close(InterruptCheck()));
    Bytes expected;
    for (const Bytes& part : parts) expected.insert(expected.end(), part.begin(), part.end());
    EXPECT_EQ(scratch::read_file(scratch::path_from_utf8(path)), expected);
}

TEST(PlatformFile, FailuresCarryTheSystemsError) {
    const scratch::ScratchDir dir;
    auto missing = File::open_for_reading(dir / "missing", InterruptCheck());
    ASSERT_FALSE(missing);
    EXPECT_FALSE(platform::describe(missing.error()).empty());
    auto in_missing_dir = File::create(dir / "missing/file", InterruptCheck());
    ASSERT_FALSE(in_missing_dir);
    auto directory = File::open_for_reading(scratch::utf8_of(dir.path()), InterruptCheck());
    ASSERT_FALSE(directory);
    // A directory is refused when it is opened, with an error that callers can compare against,
    // not at the first read.
    EXPECT_EQ(directory.error(), platform::directory_error());
}

TEST(PlatformFile, AvailableCoresAreAtLeastOne) {
    EXPECT_GE(platform::available_cores(), 1u);
}

}  // namespace
}  // namespace quorvale
