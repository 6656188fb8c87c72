/*
 * Checks columns given as chunks over arrays held elsewhere: how a view numbers its rows, and what
 * the scans for nulls, integer ranges and texts report. The arrays are kept in a Store, described
 * by ColumnChunk records and added to a ColumnView, so the Store must outlive the view. A chunk
 * may begin at an offset into its arrays, while the expected rows are counted from the start of
 * the view. Several inputs are broken on purpose, and the scans must name the first bad row.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "column_view_support.hpp"
#include "core/model/column_view.hpp"

namespace quorvale {
namespace {

using namespace column_test;

TEST(ColumnView, ChunksKeepTheirRowsInOrderAndEmptyOnesAreLeftOut) {
    Store store;
    const ColumnView view = doubles(store, {1, 2, 3, 4, 5}, {2, 0, 3});
    EXPECT_EQ(view.rows(), 5u);
    ASSERT_EQ(view.chunks().size(), 2u);
    EXPECT_EQ(view.starts()[1], 2u);
    // values points at the start of the array, so the chunk's offset has to be added; two elements
    // on lies row 4 of the view, the value 5.
    EXPECT_EQ(number_at(NumberType::float64, view.chunks()[1].values, view.chunks()[1].offset + 2),
              5.0);
}

TEST(ColumnView, HalfPrecisionWidensExactly) {
    EXPECT_EQ(half_to_double(0x3C00), 1.0);
    EXPECT_EQ(half_to_double(0xC000), -2.0);
    // Exponent 15 with all ten fraction bits set: (2 - 2^-10) * 2^15 = 65504, the largest finite
    // half.
    EXPECT_EQ(half_to_double(0x7BFF), 65504.0);
    EXPECT_EQ(half_to_double(0x0001), std::ldexp(1.0, -24));  // the smallest subnormal
    EXPECT_EQ(half_to_double(0x3555), 0.333251953125);
    // -0.0 == 0.0 holds, so only the sign bit tells them apart.
    EXPECT_TRUE(std::signbit(half_to_double(0x8000)));
    EXPECT_EQ(half_to_double(0xFC00), -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(half_to_double(0x7E00)));
}

// A column of six doubles in one chunk whose validity bitmap starts at bit `offset`.
ColumnView with_validity(Store& store, std::uint8_t bits, std::int64_t null_count,
                         std::uint64_t offset) {
    ColumnChunk chunk;
    chunk.values = store.keep(std::vector<double>(16, 1.0));
    chunk.offset = offset;
    chunk.length = 6;
    // A clear bit is a null. bits covers elements 0 to 7, and the 0xFF byte marks 8 to 15 valid.
    chunk.validity = {store.keep(std::vector<std::uint8_t>{bits, 0xFF}), null_count};
    ColumnView view;
    view.add(chunk);
    return view;
}

TEST(ColumnScans, FirstNullCountsFromTheChunkOffsetAndTrustsAZeroCount) {
    Store store;
    // Bits, least significant first, from the array offset on.
    EXPECT_EQ(first_null(with_validity(store, 0b11011111, 1, 0)), 5u);
    // Element 5 is null; behind an offset of 2 it is row 5 - 2 = 3.
    EXPECT_EQ(first_null(with_validity(store, 0b11011111, 1, 2)), 3u);
    EXPECT_EQ(first_null(with_validity(store, 0b11011111, -1, 2)), 3u);  // count unknown
    // The bitmap still has a clear bit, but a null count of 0 means it is not consulted.
    EXPECT_EQ(first_null(with_validity(store, 0b11011111, 0, 2)), std::nullopt);
    EXPECT_EQ(first_null(with_validity(store, 0b00111111, 1, 0)), std::nullopt);  // past the end
    EXPECT_EQ(first_null(with_validity(store, 0b01111111, 1, 2)), 5u);  // the byte's last bit
}

TEST(ColumnScans, FirstNullOfALongBitmapAndOfALaterChunk) {
    Store store;
    std::vector<std::uint8_t> bits(40, 0xFF);
    // Byte 37 starts at element 296, and 0xEF clears its bit 4: 296 + 4 = 300.
    bits[37] = 0xEF;  // element 300
    ColumnChunk chunk;
    chunk.values = store.keep(std::vector<double>(400, 1.0));
    chunk.offset = 3;
    chunk.length = 310;
    chunk.validity = {store.keep(bits), 1};
    ColumnView view;
    ColumnChunk first = chunk;
    // With no bitmap the first chunk has no nulls and only shifts the second chunk's rows by its
    // 7.
    first.validity = {};
    first.length = 7;
    view.add(first);
    view.add(chunk);
    EXPECT_EQ(first_null(view), 7u + 300 - 3);
}

TEST(ColumnScans, DictionaryRowsAreNullWhenTheirEntryIs) {
    Store store;
    ColumnView view = dictionary<std::int8_t>(store, NumberType::int8, TextLayout::offsets32,
                                              {"a", "", "c"}, {0, 2, 1, 0});
    EXPECT_EQ(first_null(view), std::nullopt);
    ColumnChunk chunk = view.chunks()[0];
    // Entry 1 of the dictionary (its element 2, behind the offset of 1) is null.
    chunk.dictionary_validity = {store.keep(std::vector<std::uint8_t>{0b11111011}), 1};
    ColumnView nulls;
    nulls.add(chunk);
    // The indices are 0, 2, 1, 0, so row 2 is the first to use entry 1.
    EXPECT_EQ(first_null(nulls), 2u);
    // A null index comes first when it does.
    chunk.validity = {store.keep(std::vector<std::uint8_t>{0b11111101}), 1};
    ColumnView both;
    both.add(chunk);
    // Row 1 points at a valid entry, but its own index is null, ahead of row 2.
    EXPECT_EQ(first_null(both), 1u);
}

TEST(ColumnScans, IntegersOutsideTheRangeAndBelowOne) {
    Store store;
    struct Case {
        ColumnView view;
        std::optional<std::uint64_t> outside_row;
        WideInteger outside;
        std::optional<std::uint64_t> below_row;
        // Compared only when no value is outside the range; the cases that have one leave it 0.
        std::int64_t highest;
    };
    // 4000000000 in row 2 exceeds INT32_MAX, while -3 in row 1 is in range but below one.
    const std::vector<std::int64_t> wide = {5, -3, 4000000000, 2};
    const std::vector<std::uint64_t> huge = {1, std::numeric_limits<std::uint64_t>::max(), 0};
    Case cases[] = {
        {numbers<std::int32_t>(store, NumberType::int32, {3, 9, 1}), {}, {}, {}, 9},
        {numbers<std::int64_t>(store, NumberType::int64, wide, {2}), 2, {false, 4000000000}, 1, 0},
        {numbers<std::uint64_t>(store, NumberType::uint64, huge), 1, {false, huge[1]}, 2, 0},
        {numbers<std::int8_t>(store, NumberType::int8, {-128, 7}), {}, {}, 0, 7},
        {numbers<std::uint8_t>(store, NumberType::uint8, {0, 255}, {1}), {}, {}, 0, 255},
        {numbers<std::int64_t>(store, NumberType::int64, {-2147483649, 1}),
         0,
         {true, 2147483649},
         0,
         0},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const IntegerFacts facts = scan_integers(c.view, INT32_MIN, INT32_MAX);
        EXPECT_EQ(facts.first_outside.has_value(), c.outside_row.has_value()) << i;
        if (facts.first_outside && c.outside_row) {
            EXPECT_EQ(facts.first_outside->row, *c.outside_row) << i;
            EXPECT_EQ(facts.first_outside->value.negative, c.outside.negative) << i;
            EXPECT_EQ(facts.first_outside->value.magnitude, c.outside.magnitude) << i;
        }
        EXPECT_EQ(facts.first_below_one.has_value(), c.below_row.has_value()) << i;
        if (facts.first_below_one && c.below_row) {
            EXPECT_EQ(facts.first_below_one->row, *c.below_row) << i;
        }
        if (!c.outside_row) {
            EXPECT_EQ(facts.highest, c.highest) << i;
        }
    }
}

TEST(ColumnScans, TwoToThe53IsTheLastExactInteger) {
    Store store;
    constexpr std::int64_t kExact = std::int64_t{1} << 53;
    // A double holds every integer from -2^53 to 2^53; 2^53 + 1 is the first it cannot.
    const auto inside = numbers<std::int64_t>(store, NumberType::int64, {kExact, -kExact});
    EXPECT_FALSE(scan_integers(inside, -kExact, kExact).first_outside);
    const auto outside = numbers<std::int64_t>(store, NumberType::int64, {kExact, -kExact - 1});
    const auto facts = scan_integers(outside, -kExact, kExact);
    ASSERT_TRUE(facts.first_outside);
    EXPECT_EQ(facts.first_outside->row, 1u);
}

TEST(ColumnScans, TextsInEveryLayoutGiveTheirLongestAndTheirFirstInvalidRow) {
    const std::vector<std::string> good = {"", "ab", std::string(13, 'x'), "\xC3\xA9", "z"};
    // Two rows that are valid UTF-8 only together: a character split between them.
    const std::vector<std::string> split = {"ok", "\xC3", "\xA9", "fine"};
    for (TextLayout layout : {TextLayout::offsets32, TextLayout::offsets64, TextLayout::views}) {
        Store store;
        const TextFacts facts = scan_texts(texts(store, layout, good, {2}));
        EXPECT_FALSE(facts.first_unsound);
        EXPECT_FALSE(facts.first_invalid_utf8);
        EXPECT_EQ(facts.longest, 13u);
        const TextFacts bad = scan_texts(texts(store, layout, split));
        // Row 1 ends inside a character. Checking the chunk's bytes as one run would pass, since
        // row 2 completes it, so each row has to be judged alone.
        EXPECT_EQ(bad.first_invalid_utf8, 1u) << static_cast<int>(layout);
        // The chunk now ends between the two halves of the character.
        const TextFacts later = scan_texts(texts(store, layout, split, {2}));
        EXPECT_EQ(later.first_invalid_utf8, 1u);
        // Row 2 is counted over the whole view; in its own chunk it is row 1.
        const TextFacts in_second_chunk = scan_texts(texts(store, layout, {"a", "b", "\xFF"}, {1}));
        EXPECT_EQ(in_second_chunk.first_invalid_utf8, 2u);
    }
}

TEST(ColumnScans, OffsetsThatGoBackOrBelowZeroAreUnsound) {
    Store store;
    for (const std::vector<std::int32_t>& offsets :
         {std::vector<std::int32_t>{0, 3, 1}, std::vector<std::int32_t>{-1, 0, 1}}) {
        ColumnChunk chunk;
        chunk.form = ChunkForm::texts;
        chunk.texts.index = store.keep(offsets);
        chunk.texts.data = store.keep_text("abc");
        chunk.length = 2;
        ColumnView view;
        view.add(chunk);
        const TextFacts facts = scan_texts(view);
        ASSERT_TRUE(facts.first_unsound);
        // With 0, 3, 1 row 1 would run from 3 back to 1; with -1, 0, 1 row 0 already starts below
        // zero.
        EXPECT_EQ(*facts.first_unsound, offsets[0] < 0 ? 0u : 1u);
    }
}

TEST(ColumnScans, ViewsOutsideTheirBuffersAreUnsound) {
    Store store;
    const std::vector<std::string> values = {"short", std::string(20, 'L')};
    auto broken = [&](auto&& change) {
        ColumnView view = texts(store, TextLayout::views, values);
        ColumnChunk chunk = view.chunks()[0];
        std::vector<std::uint8_t> views(48);
        // 48 bytes are three 16-byte views: one element ahead of the chunk's offset, then rows 0
        // and 1.
        std::memcpy(views.data(), chunk.texts.index, 48);
        change(views.data() + 32);  // the view of row 1 (element 2)
        chunk.texts.index = store.keep(views);
        ColumnView out;
        out.add(chunk);
        return scan_texts(out).first_unsound;
    };
    // The unchanged copy passes, so the failures below come from the edited bytes alone.
    EXPECT_EQ(broken([](std::uint8_t*) {}), std::nullopt);
    EXPECT_EQ(broken([](std::uint8_t* v) { v[8] = 1; }), 1u);                 // no buffer 1
    EXPECT_EQ(broken([](std::uint8_t* v) { v[12] = 200; }), 1u);              // past the buffer end
    EXPECT_EQ(broken([](std::uint8_t* v) { std::memset(v, 0xFF, 4); }), 1u);  // length -1
}

TEST(ColumnScans, DictionariesCountOnlyTheEntriesRowsUse) {
    Store store;
    const std::vector<std::string> entries = {"a", std::string(300, 'x'), "bcd", "\xFF"};
    const auto used = dictionary<std::uint16_t>(store, NumberType::uint16, TextLayout::offsets64,
                                                entries, {0, 2, 2});
    TextFacts facts = scan_texts(used);
    EXPECT_FALSE(facts.first_unsound);
    EXPECT_FALSE(facts.first_invalid_utf8);
    // The 300-byte entry and the invalid one are in the dictionary but no row uses them, so "bcd"
    // is the longest.
    EXPECT_EQ(facts.longest, 3u);
    const auto invalid =
        dictionary<std::int32_t>(store, NumberType::int32, TextLayout::views, entries, {0, 3});
    EXPECT_EQ(scan_texts(invalid).first_invalid_utf8, 1u);
    // The dictionary has entries 0 to 3, so both 4 and -1 in row 1 point outside it.
    for (const std::vector<std::int64_t>& indices :
         {std::vector<std::int64_t>{1, 4}, std::vector<std::int64_t>{0, -1}}) {
        const auto outside = dictionary<std::int64_t>(store, NumberType::int64,
                                                      TextLayout::offsets32, entries, indices);
        EXPECT_EQ(scan_texts(outside).first_unsound, 1u);
    }
    // 2^63 would turn negative if it were read as an int64.
    const auto beyond_int64 = dictionary<std::uint64_t>(
        store, NumberType::uint64, TextLayout::offsets32, entries, {std::uint64_t{1} << 63});
    EXPECT_EQ(scan_texts(beyond_int64).first_unsound, 0u);
}

TEST(ColumnScans, AMissingDataBufferHoldsOnlyEmptyTexts) {
    Store store;
    ColumnChunk chunk;
    chunk.form = ChunkForm::texts;
    chunk.texts.index = store.keep(std::vector<std::int32_t>{0, 0, 0});
    chunk.length = 2;
    ColumnView empty;
    empty.add(chunk);
    // All offsets are 0, so no row needs a byte of the data buffer that is not set.
    EXPECT_FALSE(scan_texts(empty).first_unsound);
    chunk.texts.index = store.keep(std::vector<std::int32_t>{0, 0, 2});
    ColumnView missing;
    missing.add(chunk);
    // Row 1 runs from 0 to 2 and would need two bytes.
    EXPECT_EQ(scan_texts(missing).first_unsound, 1u);
}

}  // namespace
}  // namespace quorvale
