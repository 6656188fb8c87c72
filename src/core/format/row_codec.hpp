// The rows of the NOD and LNK records: where a row starts and ends, and the decoding of its
// identifiers and values into whatever columns a reader keeps.  The reader (and the sequential
// decoder that tests hold it to) decodes every row through decode_rows_as, two or four at a time
// where the rows allow it, and decode_row, which decodes exactly what those cannot and reports
// every error, so that every way of running it agrees on every value and every error.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "byte_order.hpp"
#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "core/model/string_column.hpp"
#include "data_records.hpp"
#include "tagged_values.hpp"
#include "text.hpp"

namespace quorvale::rows {

// How far past its declared end decoding a row may read: a value that starts before the end is
// read whole, and the longest value is a text of 255 bytes behind a tag and a length byte.  The
// identifiers, read whatever the declared length, end within 18 bytes of the row start.
inline constexpr std::size_t kReadPastEnd = 258;
// The most bytes decoding one row touches, from the first byte of its length prefix.
inline constexpr std::size_t kMaxRowSpan = 2 + kMaxRowBody + kReadPastEnd;

enum class Slot : std::uint8_t { skip, numeric, string };

// The most numeric fields in one run.  A run is decoded first as if every one of its values were
// in the row, each read from where the one before ends; a row that ends within the run is then
// read too far, by at most nine bytes a field, and that must stay within kReadPastEnd.
inline constexpr std::uint32_t kLongestNumericRun = 16;
static_assert(kLongestNumericRun * 9 <= kReadPastEnd - 9 - 1);

struct FieldStep {
    Slot slot = Slot::skip;
    std::uint32_t column = 0;  // the field's position among the decoded fields
    const FieldDefinition* field = nullptr;
};

// Steps that follow each other with one slot: numeric fields (whose columns then follow each
// other too, kLongestNumericRun at most) or fields to skip, decoded by one loop without a switch
// between them; a string field is a run of its own.
struct StepRun {
    Slot slot = Slot::skip;
    std::uint32_t first = 0;  // the first step
    std::uint32_t count = 0;
};

// How the rows of one record are decoded: one step per attribute field of the schema, in
// schema order, and the same steps as runs.  Points into the schema, which must outlive it.
struct RowPlan {
    std::span<const std::string_view> structural_names;
    std::vector<FieldStep> steps;
    std::vector<StepRun> runs;
    std::vector<FieldDefinition> decoded_fields;  // renumbered from 0, in schema order
};

inline bool is_selected(const std::vector<bool>* mask, std::size_t index) {
    return mask == nullptr || (index < mask->size() && (*mask)[index]);
}

// `mask` null decodes every field; otherwise it flags the fields to decode, and fields past its
// end are not selected.
inline RowPlan make_row_plan(std::span<const std::string_view> structural_names,
                             const Schema& schema, const std::vector<bool>* mask) {
    RowPlan plan;
    plan.structural_names = structural_names;
    plan.steps.resize(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const FieldDefinition& field = schema[i];
        FieldStep& step = plan.steps[i];
        step.field = &field;
        if (!is_selected(mask, i)) continue;
        const bool numeric = field.field_type == FieldType::numeric;
        step.slot = numeric ? Slot::numeric : Slot::string;
        step.column = static_cast<std::uint32_t>(plan.decoded_fields.size());
        plan.decoded_fields.push_back(FieldDefinition{field.name, plan.decoded_fields.size(),
                                                      field.field_type,
                                                      numeric ? std::uint16_t{0} : field.max_size});
    }
    for (std::size_t i = 0; i < plan.steps.size(); ++i) {
        const Slot slot = plan.steps[i].slot;
        if (!plan.runs.empty() && plan.runs.back().slot == slot && slot != Slot::string &&
            (slot != Slot::numeric || plan.runs.back().count < kLongestNumericRun)) {
            ++plan.runs.back().count;
        } else {
            plan.runs.push_back(StepRun{slot, static_cast<std::uint32_t>(i), 1});
        }
    }
    return plan;
}

// Where a row's body lies in the record body.
struct RowFrame {
    std::size_t start;  // after the length prefix
    std::size_t end;    // the declared end, where the next row starts
};

enum class FrameFault : std::uint8_t {
    none,
    cut_prefix,  // a two-byte prefix whose second byte is past the body: unexpected_eof
    past_body,   // a declared end past the body: unexpected_eof at the end of the record
};

// The row whose length prefix is at `p`, which lies within `body`.  The prefix is one byte below
// 0x80, else 15 bits high byte first.
inline FrameFault frame_row(std::span<const std::uint8_t> body, std::size_t p, RowFrame& row) {
    const std::uint8_t b0 = body[p];
    std::size_t start = p + 1;
    std::size_t length = b0;
    if (b0 >= 0x80) {
        if (start >= body.size()) return FrameFault::cut_prefix;
        length = load_be16(body.data() + p) & 0x7FFFu;
        ++start;
    }
    row = RowFrame{start, start + length};
    return row.end > body.size() ? FrameFault::past_body : FrameFault::none;
}

inline CoreError frame_error(FrameFault fault, std::uint64_t end_offset) {
    return fault == FrameFault::cut_prefix ? CoreError::unexpected_eof()
                                           : CoreError::unexpected_eof().at(end_offset);
}

// A copy whose length the compiler cannot bound: with a bound in sight GCC expands a short copy
// into a string instruction that is slow for a few bytes, where the C library is fast.
void copy_bytes(void* to, const void* from, std::size_t count);

// Appends the `count` bytes at `from` as a text of `texts`: a StringColumn, or anything else that
// takes texts the way it does.
template <class Texts>
inline void append_text(Texts& texts, const std::uint8_t* from, std::size_t count) {
    if constexpr (std::is_same_v<Texts, StringColumn>) {
        copy_bytes(texts.append(count), from, count);
    } else {
        texts.push_back(std::string_view(reinterpret_cast<const char*>(from), count));
    }
}

// Appends the text value at `pos` to `texts` when it is a text tag whose bytes lie within the
// body and, once trimmed, are valid UTF-8 of at most `max_size` bytes; returns the position after
// it, or 0 when it is anything else, for the full decoder to report or repair.  This is the
// common case, and its bytes go straight into the column with one copy.
template <class Texts>
inline std::size_t append_plain_text(std::span<const std::uint8_t> body, std::size_t pos,
                                     std::uint16_t max_size, Texts& texts) {
    tagged_detail::TextSpan span{};
    if (!tagged_detail::try_text(body, pos, span)) return 0;
    const auto text = body.subspan(span.start, span.kept);
    if (span.kept > max_size || !(is_ascii(text) || is_valid_utf8(text))) return 0;
    append_text(texts, body.data() + span.start, span.kept);
    return span.next;
}

// The bytes of the text of `kept` bytes (16 at most) at `text`, the bytes past it masked off,
// or-ed together: whether it is all ASCII shows in their high bits.
[[gnu::always_inline]] inline std::uint64_t short_text_bits(const std::uint8_t* text,
                                                            std::size_t kept) {
    return (load_le64(text) & kTwoWordMasks.first[kept]) |
           (load_le64(text + 8) & kTwoWordMasks.second[kept]);
}

// The same for a text whose tag lies at least kReadPastEnd bytes before the end of the body, so
// that its length byte, its bytes (255 at most), and 32 bytes from its start may be read without
// a check: short texts, the common ones, are checked and copied a whole word at a time.
// `RowsReserved` as for StringColumn::append_copying.
static_assert(kReadPastEnd >= 2 + 255 && kReadPastEnd >= 2 + 32);
template <bool RowsReserved, class Texts>
[[gnu::always_inline]] inline std::size_t append_plain_text_within(
    std::span<const std::uint8_t> body, std::size_t pos, std::uint16_t max_size, Texts& texts) {
    const std::uint8_t* const data = body.data();
    const std::uint8_t t = data[pos];
    if (t < 0xC0) return 0;
    std::size_t start = pos + 1;
    std::size_t count = t - 0xC0u;
    if (t == 0xFF) {
        count = data[start];
        ++start;
    }
    const std::size_t kept = tagged_detail::unpadded_size(data + start, count);
    if (kept > max_size) return 0;
    const std::uint8_t* const text = data + start;
    if (kept <= 32) {
        // Whole words, the bytes past the text masked off: within the body, as the text starts
        // at least kReadPastEnd - 2 bytes before the end of the body.  Little-endian loads, so that
        // the low-order bytes that the mask keeps are the first bytes of each word on every host.
        // Two words with their masks from a table for most texts, four for the longer ones.
        std::uint64_t seen = 0;
        if (kept <= 16) {
            seen = short_text_bits(text, kept);
        } else {
            for (std::size_t w = 0; w < 4; ++w) {
                seen |= load_le64(text + 8 * w) & low_bytes_mask(kept > 8 * w ? kept - 8 * w : 0);
            }
        }
        if (!ascii_bits(seen) && !is_valid_utf8({text, kept})) return 0;
        texts.template append_copying<RowsReserved>(text, kept, 32);
        return start + count;
    }
    const std::span<const std::uint8_t> bytes(text, kept);
    if (!(is_ascii(bytes) || is_valid_utf8(bytes))) return 0;
    append_text(texts, text, kept);
    return start + count;
}

// Where a short text lies: its bytes once trimmed, and the position after it.
struct ShortText {
    const std::uint8_t* bytes;
    std::size_t kept;
    std::size_t next;
};

// True for a text at `pos` in its one-byte form (tags 0xC0 to 0xFE) whose bytes, once trimmed,
// are at most `limit` (16 or fewer) and ASCII, with the room to read of append_plain_text_within;
// false for any other value, which append_plain_text_within then takes.
[[gnu::always_inline]] inline bool short_ascii_text_within(const std::uint8_t* data,
                                                           std::size_t pos, std::size_t limit,
                                                           ShortText& text) {
    // One comparison: tags below 0xC0 wrap round past 62, and 0xFF (a length byte follows) is 63.
    const std::size_t count = static_cast<std::uint8_t>(data[pos] - 0xC0u);
    if (count > 62) return false;
    const std::uint8_t* const bytes = data + pos + 1;
    const std::size_t kept = tagged_detail::unpadded_size(bytes, count);
    if (kept > limit) return false;
    if (!ascii_bits(short_text_bits(bytes, kept))) return false;
    text = ShortText{bytes, kept, pos + 1 + count};
    return true;
}

// Decodes the row `row` of `body` into `sink`, which takes
//   id(i, value)            the i-th identifier of the row,
//   number(column, value)   a numeric value, or its default 0,
//   texts(column)           the StringColumn that a text is appended to,
//   empty_text(column)      the default of a string field,
// `column` being the field's position among the decoded fields.  Errors carry no offset.
//
// The identifiers are read whatever the declared length: a 0-length row takes them from the
// bytes that start the next row.  A value that starts before the row end is read whole, even
// past that end; one that would start at or after it is absent and holds its default.
template <class Sink>
[[nodiscard]] inline Status decode_row(std::span<const std::uint8_t> body, const RowFrame& row,
                                       const RowPlan& plan, Sink& sink) {
    std::size_t p = row.start;
    const std::size_t end = row.end;
    for (std::size_t i = 0; i < plan.structural_names.size(); ++i) {
        std::int32_t id = 0;
        std::size_t next = 0;
        if (!tagged_detail::try_structural_id(body, p, id, next)) [[unlikely]] {
            QV_ASSIGN_OR_RETURN(const Decoded<std::int32_t> decoded,
                                decode_structural_id(body, p, plan.structural_names[i]));
            id = decoded.value;
            next = decoded.next;
        }
        sink.id(i, id);
        p = next;
    }

    const std::size_t fields = plan.steps.size();
    std::size_t f = 0;
    for (; f < fields && p < end; ++f) {
        const FieldStep& step = plan.steps[f];
        switch (step.slot) {
            case Slot::numeric: {
                double value = 0;
                std::size_t next = 0;
                if (!tagged_detail::try_numeric(body, p, value, next)) [[unlikely]] {
                    QV_ASSIGN_OR_RETURN(const Decoded<double> decoded,
                                        decode_numeric_value(body, p, &step.field->name));
                    value = decoded.value;
                    next = decoded.next;
                }
                sink.number(step.column, value);
                p = next;
                break;
            }
            case Slot::string: {
                auto& texts = sink.texts(step.column);
                if (std::size_t next = append_plain_text(body, p, step.field->max_size, texts);
                    next != 0) {
                    p = next;
                    break;
                }
                QV_ASSIGN_OR_RETURN(
                    p, append_string_value(body, p, step.field->name, step.field->max_size, texts));
                break;
            }
            case Slot::skip: {
                std::size_t next = 0;
                if (!tagged_detail::try_skip(body, p, next)) [[unlikely]] {
                    QV_ASSIGN_OR_RETURN(next, skip_value(body, p));
                }
                p = next;
                break;
            }
        }
    }
    // The trailing values the writer left out hold their defaults.
    for (; f < fields; ++f) {
        const FieldStep& step = plan.steps[f];
        if (step.slot == Slot::numeric) {
            sink.number(step.column, 0.0);
        } else if (step.slot == Slot::string) {
            sink.empty_text(step.column);
        }
    }
    return {};
}

// A sink whose number_pairs().put writes each value at its row's place, so that writing the same
// place again replaces the value rather than adding one.
template <class Sink>
concept WritesInPlace = Sink::kWritesInPlace;

// A sink whose text columns were given room, with StringColumn::reserve_rows, for a text of every
// row that decode_rows_as appends to them.
template <class Sink>
concept ReservesTextRows = Sink::kTextRowsReserved;

// The value at `pos` as decode_rows_as<Within> reads it, inlined however large the caller
// grows: each runs for every value of the common rows.
template <bool Within>
[[gnu::always_inline]] inline bool id_at(std::span<const std::uint8_t> body, std::size_t pos,
                                         std::int32_t& id, std::size_t& next) {
    return Within ? tagged_detail::structural_id_within(body, pos, id, next)
                  : tagged_detail::try_structural_id(body, pos, id, next);
}
template <bool Within>
[[gnu::always_inline]] inline bool number_at(std::span<const std::uint8_t> body, std::size_t pos,
                                             double& value, std::size_t& next) {
    return Within ? tagged_detail::numeric_within(body, pos, value, next)
                  : tagged_detail::try_numeric(body, pos, value, next);
}
template <bool Within>
[[gnu::always_inline]] inline bool skip_at(std::span<const std::uint8_t> body, std::size_t pos,
                                           std::size_t& next) {
    return Within ? tagged_detail::skip_within(body, pos, next)
                  : tagged_detail::try_skip(body, pos, next);
}

// Decodes `N` rows side by side, field by field (two, or four for a WritesInPlace sink), when all
// hold nothing but the common forms (identifiers in range, numbers, texts that need no repair,
// values to skip) and no value is cut off.  Each row is a chain of values, every one found from
// the one before, where a value waits on the table look-up of its predecessor's tag: N chains in
// one stream of instructions let the processor work on all of them at once.  The values go to
// sink.id_at with the row's place among the N, and to sink.number_pairs(): put(column, first,
// second) for two rows, put_at(column, ahead, first, second) for each two of four.  Each column
// takes its rows' values in row order (so a sink may append them), as a column must; a
// WritesInPlace sink may have a run of numbers put twice.  Returns false, leaving texts of any
// of the rows appended and values written, when anything else turns up: the caller then decodes
// the rows with decode_row, which decodes them exactly or reports the error.
// `Within` when every value of every row starts at least kReadPastEnd bytes before the end of the
// body, so that no number needs a check of that end.
template <bool Within, std::size_t N, class Sink>
inline bool decode_rows_as(std::span<const std::uint8_t> body, const RowFrame* frames,
                           const RowPlan& plan, Sink& sink) {
    static_assert(N == 2 || (N == 4 && WritesInPlace<Sink>));
    std::size_t p[N];
    std::size_t end[N];
    for (std::size_t r = 0; r < N; ++r) {
        p[r] = frames[r].start;
        end[r] = frames[r].end;
    }
    for (std::size_t i = 0; i < plan.structural_names.size(); ++i) {
        std::int32_t id[N];
        std::size_t n[N];
        for (std::size_t r = 0; r < N; ++r) {
            if (!id_at<Within>(body, p[r], id[r], n[r])) return false;
        }
        for (std::size_t r = 0; r < N; ++r) {
            sink.id_at(i, r, id[r]);
            p[r] = n[r];
        }
    }
    for (const StepRun& run : plan.runs) {
        switch (run.slot) {
            case Slot::numeric: {
                const std::uint32_t column = plan.steps[run.first].column;
                const auto numbers = sink.number_pairs();
                bool all_in = true;
                for (std::size_t r = 0; r < N; ++r) all_in = all_in && p[r] < end[r];
                if (Within && WritesInPlace<Sink> && all_in) {
                    // Most rows hold every field of the run: decode it without a test of the
                    // rows' ends per value.  Every value then started before its row's end if the
                    // last one ends by it (each starts before the next); when one does not, or a
                    // value read past the end is no number, the run is decoded again with the
                    // tests, writing the same places.
                    std::size_t n[N];
                    for (std::size_t r = 0; r < N; ++r) n[r] = p[r];
                    std::uint32_t k = 0;
                    for (; k < run.count; ++k) {
                        double v[N];
                        bool ok = true;
                        for (std::size_t r = 0; r < N; ++r) {
                            ok = number_at<Within>(body, n[r], v[r], n[r]) && ok;
                        }
                        if (!ok) break;
                        for (std::size_t r = 0; r < N; r += 2) {
                            if constexpr (N == 2) {
                                numbers.put(column + k, v[0], v[1]);
                            } else {
                                numbers.put_at(column + k, r, v[r], v[r + 1]);
                            }
                        }
                    }
                    bool ended = k == run.count;
                    for (std::size_t r = 0; r < N; ++r) ended = ended && n[r] <= end[r];
                    if (ended) [[likely]] {
                        for (std::size_t r = 0; r < N; ++r) p[r] = n[r];
                        break;
                    }
                }
                for (std::uint32_t k = 0; k < run.count; ++k) {
                    double v[N];
                    for (std::size_t r = 0; r < N; ++r) {
                        v[r] = 0.0;
                        std::size_t n = p[r];
                        if (p[r] < end[r] && !number_at<Within>(body, p[r], v[r], n)) return false;
                        p[r] = n;
                    }
                    for (std::size_t r = 0; r < N; r += 2) {
                        if constexpr (N == 2) {
                            numbers.put(column + k, v[0], v[1]);
                        } else {
                            numbers.put_at(column + k, r, v[r], v[r + 1]);
                        }
                    }
                }
                break;
            }
            case Slot::string: {
                const FieldStep& step = plan.steps[run.first];
                auto& texts = sink.texts(step.column);
                const std::uint16_t max_size = step.field->max_size;
                for (std::size_t r = 0; r < N; r += 2) {
                    std::size_t& pa = p[r];
                    std::size_t& pb = p[r + 1];
                    if constexpr (Within && ReservesTextRows<Sink>) {
                        // Most pairs hold a short ASCII text in both rows: appended together,
                        // with one test of the room for their bytes.
                        const std::size_t limit = std::min<std::size_t>(max_size, 16);
                        ShortText ta{};
                        ShortText tb{};
                        if (pa < end[r] && pb < end[r + 1] &&
                            short_ascii_text_within(body.data(), pa, limit, ta) &&
                            short_ascii_text_within(body.data(), pb, limit, tb)) [[likely]] {
                            texts.append_two_short(ta.bytes, ta.kept, tb.bytes, tb.kept);
                            pa = ta.next;
                            pb = tb.next;
                            continue;
                        }
                    }
                    for (std::size_t q = r; q < r + 2; ++q) {
                        if (p[q] < end[q]) {
                            p[q] = Within ? append_plain_text_within<ReservesTextRows<Sink>>(
                                                body, p[q], max_size, texts)
                                          : append_plain_text(body, p[q], max_size, texts);
                            if (p[q] == 0) return false;
                        } else {
                            texts.push_back_empty();
                        }
                    }
                }
                break;
            }
            case Slot::skip: {
                for (std::uint32_t k = 0; k < run.count; ++k) {
                    for (std::size_t r = 0; r < N; ++r) {
                        if (p[r] < end[r] && !skip_at<Within>(body, p[r], p[r])) return false;
                    }
                }
                break;
            }
        }
    }
    return true;
}

// The most rows decode_row_pairs decodes side by side: four chains hide more of each value's wait
// on its predecessor's tag than two, and more than four run out of registers.
inline constexpr std::size_t kMostRowsSideBySide = 4;

// decode_row_pair for rows near the end of the body, which only a few pairs of a block are: out
// of line, so that the common pairs' loop keeps its values in registers.
template <class Sink>
[[gnu::noinline]] bool decode_row_pair_near_end(std::span<const std::uint8_t> body,
                                                const RowFrame& first, const RowFrame& second,
                                                const RowPlan& plan, Sink& sink) {
    const RowFrame frames[2] = {first, second};
    return decode_rows_as<false, 2>(body, frames, plan, sink);
}

// decode_rows_as for two rows, which need not lie well before the end of the body.
template <class Sink>
inline bool decode_row_pair(std::span<const std::uint8_t> body, const RowFrame& first,
                            const RowFrame& second, const RowPlan& plan, Sink& sink) {
    // Rows whose every value starts well before the end of the body need no check of that end.
    if (second.end + kReadPastEnd <= body.size()) [[likely]] {
        const RowFrame frames[2] = {first, second};
        return decode_rows_as<true, 2>(body, frames, plan, sink);
    }
    return decode_row_pair_near_end(body, first, second, plan, sink);
}

// Decodes up to `pairs` pairs of rows, from the row whose length prefix is at `p`, in one loop:
// two pairs at a time while they frame whole and lie well before the end of `body`, if the sink
// writes in place, then one at a time with decode_row_pair.  Rows that do not frame whole within
// `body`, or that decode_rows_as refuses, stop it, with `p` at the first of them for the caller
// to decode one by one.  Returns the pairs decoded; after each, sink.next_rows for its rows.
template <class Sink>
[[gnu::noinline]] std::size_t decode_row_pairs(std::span<const std::uint8_t> body, std::size_t& p,
                                               std::size_t pairs, const RowPlan& plan, Sink& sink) {
    std::size_t pos = p;
    std::size_t done = 0;
    if constexpr (WritesInPlace<Sink>) {
        constexpr std::size_t kPairs = kMostRowsSideBySide / 2;
        while (done + kPairs <= pairs) {
            RowFrame frames[kMostRowsSideBySide];
            std::size_t at = pos;
            bool framed = true;
            for (RowFrame& frame : frames) {
                if (at >= body.size() || frame_row(body, at, frame) != FrameFault::none) {
                    framed = false;
                    break;
                }
                at = frame.end;
            }
            // Near the end of the body, or at a row that does not frame: the pairs' loop.
            const RowFrame& last = frames[kMostRowsSideBySide - 1];
            if (!framed || last.end + kReadPastEnd > body.size()) break;
            if (!decode_rows_as<true, kMostRowsSideBySide>(body, frames, plan, sink)) {
                p = pos;
                return done;
            }
            pos = last.end;
            done += kPairs;
            sink.next_rows(kMostRowsSideBySide);
        }
    }
    for (; done < pairs; ++done) {
        RowFrame first{};
        RowFrame second{};
        if (pos >= body.size() || frame_row(body, pos, first) != FrameFault::none ||
            first.end >= body.size() || frame_row(body, first.end, second) != FrameFault::none ||
            !decode_row_pair(body, first, second, plan, sink)) {
            break;
        }
        pos = second.end;
        sink.next_rows(2);
    }
    p = pos;
    return done;
}

// A sink that decodes and keeps nothing, for rows past the count a record declares.
class DiscardSink {
  public:
    void id(std::size_t /*unused*/, std::int32_t /*unused*/) {}
    void number(std::uint32_t /*unused*/, double /*unused*/) {}
    StringColumn& texts(std::uint32_t /*unused*/) {
        scratch_.clear();
        return scratch_;
    }
    void empty_text(std::uint32_t /*unused*/) {}

  private:
    StringColumn scratch_;
};

}  // namespace quorvale::rows
