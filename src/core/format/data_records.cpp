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
