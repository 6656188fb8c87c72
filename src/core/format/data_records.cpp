#include "data_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "core/model/checked_math.hpp"
#include "row_codec.hpp"
#include "tagged_values.hpp"
#include "text.hpp"

namespace quorvale {

namespace rows {

// Kept out of line, and out of the compiler's view of its callers, where the compiler allows it.
#if defined(__clang__)
[[gnu::noinline]]
#elif defined(__GNUC__)
[[gnu::noipa]]
#endif
void copy_bytes(void* to, const void* from, std::size_t count) {
    std::memcpy(to, from, count);
}

}  // namespace rows

namespace {

// The record name of a data record tag: its letters before the NUL.
std::string_view tag_name(const Tag& tag) {
    std::string_view name(reinterpret_cast<const char*>(tag.data()), tag.size());
    return name.substr(0, std::min(name.find('\0'), name.find(' ')));
}

// Appends each decoded row to growing columns.
class AppendSink {
  public:
    AppendSink(std::vector<IdColumn>& structural, std::vector<Column>& columns)
        : structural_(structural) {
        numbers_.reserve(columns.size());
        texts_.reserve(columns.size());
        for (Column& column : columns) {
            numbers_.push_back(column.numeric());
            texts_.push_back(column.strings());
        }
    }
    void id(std::size_t i, std::int32_t value) { structural_[i].push_back(value); }
    void number(std::uint32_t column, double value) { numbers_[column]->push_back(value); }
    // Two rows side by side give each column its first row's value before its second's, so
    // appending keeps the rows in order.
    void id_at(std::size_t i, std::size_t /*ahead*/, std::int32_t value) { id(i, value); }
    void number_at(std::uint32_t column, std::size_t /*ahead*/, double value) {
        number(column, value);
    }
    StringValues& texts(std::uint32_t column) { return *texts_[column]; }
    void empty_text(std::uint32_t column) { texts_[column]->push_back_empty(); }
    // Drops whatever was appended after the first `rows` rows.
    void truncate(std::size_t rows) {
        for (IdColumn& ids : structural_) ids.resize(std::min(ids.size(), rows));
        for (NumericValues* numbers : numbers_) {
            if (numbers != nullptr) numbers->resize(std::min(numbers->size(), rows));
        }
        for (StringValues* texts : texts_) {
            if (texts != nullptr) texts->truncate(rows);
        }
    }

  private:
    std::vector<IdColumn>& structural_;
    std::vector<NumericValues*> numbers_;
    std::vector<StringValues*> texts_;
};

}  // namespace

CoreError row_too_long_error(const Tag& tag, std::size_t row, std::size_t length) {
    std::string detail(tag_name(tag));
    detail += " row ";
    append_decimal(detail, row);
    detail += " is ";
    append_decimal(detail, length);
    detail += " bytes long, which exceeds the maximum of 32767 bytes";
    return CoreError::value_out_of_range(std::move(detail));
}

Result<DecodedRecord> read_data_record(std::span<const std::uint8_t> body, FixedName record_name,
                                       std::span<const std::string_view> structural_names,
                                       const Schema& schema, std::uint64_t expected_rows,
                                       const std::vector<bool>* mask, std::uint64_t end_offset) {
    const std::size_t size = body.size();
    rows::RowPlan plan = rows::make_row_plan(structural_names, schema, mask);
    std::size_t string_fields = 0;
    for (const FieldDefinition& field : plan.decoded_fields) {
        if (field.field_type == FieldType::string) ++string_fields;
    }

    // The expected count comes from the file: trust it only as far as the body could hold it.
    // Rows may overlap, so one bound is one row per byte; and all columns together reserve at
    // most 8 bytes per body byte, room enough for every row that writes out all its values
    // (each value takes a byte at least).  Rows that leave their values to the defaults make the
    // columns grow as they decode.
    const std::size_t bytes_per_row = 4 * structural_names.size() + 8 * plan.decoded_fields.size();
    const auto reserve_rows = static_cast<std::size_t>(std::min<std::uint64_t>(
        {expected_rows, size, std::uint64_t{8} * size / std::max<std::size_t>(bytes_per_row, 1)}));

    std::vector<IdColumn> structural(structural_names.size());
    for (IdColumn& ids : structural) ids.reserve(reserve_rows);

    // The texts are cut from the body, so all string columns together start with room for at
    // most the body (replacement characters for invalid bytes may still grow a column).
    const std::size_t text_share = size / std::max<std::size_t>(string_fields, 1);

    std::vector<Column> columns;
    columns.reserve(plan.decoded_fields.size());
    for (const FieldDefinition& field : plan.decoded_fields) {
        if (field.field_type == FieldType::numeric) {
            NumericValues values;
            values.reserve(reserve_rows);
            columns.emplace_back(std::move(values));
        } else {
            const std::uint64_t longest = std::uint64_t{reserve_rows} * field.max_size;
            StringValues values;
            values.reserve(reserve_rows,
                           static_cast<std::size_t>(std::min<std::uint64_t>(longest, text_share)));
            columns.emplace_back(std::move(values));
        }
    }

    // Built after the columns so that the pointers into them stay valid.
    AppendSink sink(structural, columns);
    // Rows past the expected count are decoded all the same, so that an error inside one is
    // reported as it stands, but kept nowhere: a corrupt record cannot make the read keep more
    // than the expected rows.
    rows::DiscardSink spare;
    std::uint64_t found_rows = 0;
    std::size_t p = 0;
    while (p < size) {
        rows::RowFrame row{};
        if (const rows::FrameFault fault = rows::frame_row(body, p, row);
            fault != rows::FrameFault::none) {
            return fail(rows::frame_error(fault, end_offset));
        }
        rows::RowFrame next{};
        if (found_rows + 1 < expected_rows && row.end < size &&
            rows::frame_row(body, row.end, next) == rows::FrameFault::none) {
            if (rows::decode_row_pair(body, row, next, plan, sink)) [[likely]] {
                p = next.end;
                found_rows += 2;
                continue;
            }
            // Something out of the ordinary: the two rows again, one by one, exactly.
            sink.truncate(static_cast<std::size_t>(found_rows));
        }
        if (found_rows < expected_rows) {
            QV_TRY(rows::decode_row(body, row, plan, sink));
        } else {
            QV_TRY(rows::decode_row(body, row, plan, spare));
        }
        // The next row starts at the declared row end, whether the row's values ended before
        // it, at it or after it.
        p = row.end;
        ++found_rows;
    }

    if (found_rows != expected_rows) {
        return fail(CoreError::row_count_mismatch(record_name, expected_rows, found_rows));
    }
    return DecodedRecord{std::move(structural), Schema(std::move(plan.decoded_fields)),
                         std::move(columns)};
}

Result<Bytes> write_data_record(const Tag& tag, std::span<const IdColumn* const> structural,
                                const Table& table) {
    const Schema& schema = table.schema();
    const std::size_t fields = schema.size();
    const std::size_t rows = structural.empty() ? table.row_count() : structural[0]->size();

    // Assembly guarantees consistent columns; checking again is cheap and keeps a faulty
    // caller from reading past a column.
    if (table.columns().size() != fields) {
        return fail(CoreError::column_length_mismatch("schema", fields, table.columns().size()));
    }
    for (const IdColumn* ids : structural) {
        if (ids->size() != rows) {
            return fail(
                CoreError::column_length_mismatch(std::string(tag_name(tag)), rows, ids->size()));
        }
    }
    struct Source {
        const double* numbers = nullptr;
        const StringValues* texts = nullptr;
    };
    std::vector<Source> sources(fields);
    for (std::size_t i = 0; i < fields; ++i) {
        const Column& column = table.columns()[i];
        const FieldDefinition& field = schema[i];
        if (column.size() != rows) {
            return fail(CoreError::column_length_mismatch(field.name, rows, column.size()));
        }
        if (column.type() != field.field_type) {
            return fail(CoreError::field_type_mismatch(
                field.name, field_type_word(field.field_type), field_type_word(column.type())));
        }
        if (const NumericValues* numbers = column.numeric()) {
            sources[i].numbers = numbers->data();
        } else {
            sources[i].texts = column.strings();
        }
    }
    auto is_default = [&sources](std::size_t field, std::size_t row) {
        const Source& source = sources[field];
        // Negative zero equals 0 and is a default; NaN equals nothing and is always written.
        return source.numbers != nullptr ? source.numbers[row] == 0.0
                                         : (*source.texts)[row].empty();
    };

    Bytes payload;
    const std::size_t per_row = 3 * fields + 4 * structural.size() + 2;
    std::size_t wanted = 0;
    if (!multiply_overflows(rows, per_row, wanted) && !add_overflows(wanted, 4u, wanted)) {
        payload.reserve(wanted);
    }
    payload.insert(payload.end(), tag.begin(), tag.end());

    // One scratch row for the whole record: numbers take at most 9 bytes each, texts may
    // make it grow.
    Bytes row(kMaxNumericSize * (fields + 2));
    std::size_t length = 0;
    auto make_room = [&row, &length](std::size_t more) {
        if (row.size() - length < more) row.resize(std::max(row.size() * 2, length + more));
    };

    for (std::size_t r = 0; r < rows; ++r) {
        length = 0;
        for (const IdColumn* ids : structural) {
            make_room(kMaxNumericSize);
            length += encode_numeric_to(row.data() + length, static_cast<double>((*ids)[r]));
        }
        std::size_t last = fields;
        while (last > 0 && is_default(last - 1, r)) --last;
        for (std::size_t f = 0; f < last; ++f) {
            const Source& source = sources[f];
            if (source.numbers != nullptr) {
                make_room(kMaxNumericSize);
                length += encode_numeric_to(row.data() + length, source.numbers[r]);
            } else {
                const std::string_view text = (*source.texts)[r];
                make_room(std::min<std::size_t>(text.size(), 256) + 2);
                QV_ASSIGN_OR_RETURN(const std::size_t written,
                                    encode_string_to(row.data() + length, text));
                length += written;
            }
        }
        if (length > kMaxRowBody) return fail(row_too_long_error(tag, r, length));
        std::uint8_t prefix[2];
        payload.insert(payload.end(), prefix, prefix + put_row_prefix(prefix, length));
        payload.insert(payload.end(), row.data(), row.data() + length);
    }
    return payload;
}

}  // namespace quorvale
