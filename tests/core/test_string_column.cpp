/*
 * Checks a column of texts that keeps its bytes in one buffer and its row boundaries in another.
 * The tests build columns from lists and row by row, look at the two buffers directly, and hand
 * them over and back. Equality is tested last, since it must compare boundaries as well as bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/string_column.hpp"

using namespace quorvale;

namespace {

std::vector<std::string> texts_of(const StringColumn& column) {
    std::vector<std::string> out;
    for (const std::string_view text : column) out.emplace_back(text);
    return out;
}

TEST(StringColumn, HoldsEachTextAsGiven) {
    const std::string long_text(255, 'x');
    // The lengths come from the boundaries, not from a terminator, so empty rows, embedded zero
    // bytes and a text that is one zero byte must all survive.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {""},
        {"", "", ""},
        {"a"},
        {"", "ab", "", "c"},
        {long_text, "", long_text, "Z\xC3\xBCrich"},
        {std::string("a\0b", 3), std::string(1, '\0')},
    };
    for (const auto& texts : cases) {
        const StringColumn column(texts);
        ASSERT_EQ(column.size(), texts.size());
        EXPECT_EQ(column.empty(), texts.empty());
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            EXPECT_EQ(column[i], texts[i]) << i;
            bytes += texts[i].size();
        }
        EXPECT_EQ(column.text_bytes(), bytes);
        EXPECT_EQ(texts_of(column), texts);
    }
}

TEST(StringColumn, BuiltRowByRow) {
    StringColumn blank;
    EXPECT_NE(blank.append(0), nullptr);  // a place to copy no bytes to
    EXPECT_EQ(blank, StringColumn{""});

    StringColumn column;
    // The reservation is far below the 1003 rows and 100005 bytes that follow, so the buffers must
    // grow without losing the first rows.
    column.reserve(2, 4);
    column.push_back("abc");
    column.push_back_empty();
    // append makes a row of the given size and returns where its bytes go; the caller fills them
    // in before adding another row.
    std::memcpy(column.append(2), "de", 2);
    for (int i = 0; i < 1000; ++i) column.push_back(std::string(100, 'q'));
    ASSERT_EQ(column.size(), 1003u);
    EXPECT_EQ(column[0], "abc");
    EXPECT_EQ(column[1], "");
    EXPECT_EQ(column[2], "de");
    EXPECT_EQ(column[1002], std::string(100, 'q'));
    // 3 + 0 + 2 bytes, then 1000 rows of 100.
    EXPECT_EQ(column.text_bytes(), 100005u);
}

// The offsets start at 0 and end at the byte count: with the bytes, an Arrow large_string array.
TEST(StringColumn, OffsetsAndBytesAreALargeStringArray) {
    const StringColumn none;
    EXPECT_TRUE(none.offsets().empty());
    const StringColumn column{"ab", "", "cde"};
    const std::vector<std::uint64_t> offsets(column.offsets().begin(), column.offsets().end());
    // Row i lies between offsets i and i + 1, so the empty second row shows as a repeated 2.
    EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, 2, 2, 5}));
    EXPECT_EQ(std::string_view(column.bytes(), column.text_bytes()), "abcde");
}

TEST(StringColumn, GivesItsBuffersAwayAndIsMadeFromThem) {
    for (const StringColumn& original :
         {StringColumn{}, StringColumn{""}, StringColumn{"x", "yz"}}) {
        // Works on a copy, because release leaves the column empty and the original is needed for
        // comparison.
        StringColumn column = original;
        const ReleasedTexts released = column.release();
        EXPECT_TRUE(column.empty());
        ASSERT_NE(released.bytes.data, nullptr);
        ASSERT_NE(released.offsets.data, nullptr);
        ASSERT_EQ(released.offsets.count, original.size() + 1);  // the leading 0 even with no rows
        const auto* offsets = static_cast<const std::uint64_t*>(released.offsets.data);
        EXPECT_EQ(offsets[0], 0u);
        // The last offset closes the last row, so it must equal the byte count.
        EXPECT_EQ(offsets[original.size()], released.bytes.count);

        PodVector<char> bytes;
        bytes.assign(static_cast<const char*>(released.bytes.data), released.bytes.count);
        PodVector<std::uint64_t> ends;
        ends.assign(offsets, released.offsets.count);
        EXPECT_EQ(StringColumn::from_parts(std::move(bytes), std::move(ends)), original);
        // After release the caller owns both buffers and frees each with the function that came
        // with it; the rebuilt column used copies.
        released.bytes.free_fn(released.bytes.data);
        released.offsets.free_fn(released.offsets.data);
    }
}

TEST(StringColumn, Equality) {
    struct Case {
        StringColumn x;
        StringColumn y;
        bool equal;
    };
    // A column with no rows differs from one with a single empty row, although neither holds a
    // byte.
    const Case cases[] = {
        {{}, {}, true},
        {{}, {""}, false},
        {{""}, {""}, true},
        {{"", ""}, {""}, false},
        {{"ab", "c"}, {"ab", "c"}, true},
        {{"ab", "c"}, {"a", "bc"}, false},  // same bytes, other boundaries
        {{"ab", "c"}, {"ab", "d"}, false},
        {{"ab", ""}, {"", "ab"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.x == c.y, c.equal) << ::testing::PrintToString(texts_of(c.x));
        EXPECT_EQ(c.y == c.x, c.equal);
    }
    const StringColumn original{"one", "", "three"};
    StringColumn copy = original;
    EXPECT_EQ(copy, original);
    // Appending to the copy must not reach the original, which keeps its three rows.
    copy.push_back("four");
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.size(), 3u);
}

}  // namespace
