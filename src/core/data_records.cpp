#include "data_records.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tagged_values.hpp"
#include "text.hpp"

namespace quorvale {

namespace {

enum class Slot : std::uint8_t { skip, numeric, string };

struct FieldPlan {
    Slot slot = Slot::skip;
    const FieldDefinition* field = nullptr;
    NumericValues* numbers = nullptr;
    StringValues* texts = nullptr;
};

bool is_selected(const std::vector<bool>* mask, std::size_t index) {
    return mask == nullptr || (index < mask->size() && (*mask)[index]);
}

// The record name of a data record tag: its letters before the NUL.
std::string_view tag_name(const Tag& tag) {
    std::string_view name(reinterpret_cast<const char*>(tag.data()), tag.size());
    return name.substr(0, std::min(name.find('\0'), name.find(' ')));
}

// A copy whose length the compiler cannot bound: with a bound in sight GCC expands a short copy
// into a string instruction that is slow for a few bytes, where the C library is fast.
[[gnu::noipa]] void copy_bytes(void* to, const void* from, std::size_t count) {
    std::memcpy(to, from, count);
}

// Appends the text value at `pos` to `texts` when it is a text tag whose bytes lie within the
// body and, once trimmed, are valid UTF-8 of at most `max_size` bytes; returns the position after
// it, or 0 when it is anything else, for the full decoder to report or repair.  This is the
// common case, and its bytes go straight into the column with one copy.
std::size_t append_plain_text(std::span<const std::uint8_t> body, std::size_t pos,
                              std::uint16_t max_size, StringValues& texts) {
    const std::size_t size = body.size();
    if (pos >= size || body[pos] < 0xC0) return 0;
    std::size_t start = pos + 1;
    std::size_t count = body[pos] - 0xC0u;
    if (body[pos] == 0xFF) {
        if (start >= size) return 0;
        count = body[start];
        ++start;
    }
    if (count > size - start) return 0;
    // Texts are padded with blanks or NULs in some files; the padding is not part of the value.
    std::size_t kept = count;
    while (kept > 0 && (body[start + kept - 1] == 0x20 || body[start + kept - 1] == 0x00)) {
        --kept;
    }
    if (kept > max_size || !is_valid_utf8(body.subspan(start, kept))) return 0;
    copy_bytes(texts.append(kept), body.data() + start, kept);
    return start + count;
}

// Points the steps of the selected fields at `columns`, one column per selected field in order.
void point_plan_at(std::vector<FieldPlan>& plan, const std::vector<bool>* mask,
                   std::vector<Column>& columns) {
    for (std::size_t i = 0, next_column = 0; i < plan.size(); ++i) {
        if (!is_selected(mask, i)) continue;
        FieldPlan& step = plan[i];
        Column& column = columns[next_column++];
        step.slot = column.numeric() != nullptr ? Slot::numeric : Slot::string;
        step.numbers = column.numeric();
        step.texts = column.strings();
    }
}

std::vector<Column> empty_columns_like(const std::vector<Column>& columns) {
    std::vector<Column> empty;
    empty.reserve(columns.size());
    for (const Column& column : columns) {
        if (column.numeric() != nullptr) {
            empty.emplace_back(NumericValues{});
        } else {
            empty.emplace_back(StringValues{});
        }
    }
    return empty;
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

Result<DecodedRecord> read_data_record(std::span<const std::uint8_t> body, FixedName record_name,
                                       std::span<const std::string_view> structural_names,
                                       const Schema& schema, std::uint64_t expected_rows,
                                       const std::vector<bool>* mask, std::uint64_t end_offset) {
    const std::size_t size = body.size();

    std::size_t selected_fields = 0;
    std::size_t string_fields = 0;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (!is_selected(mask, i)) continue;
        ++selected_fields;
        if (schema[i].field_type == FieldType::string) ++string_fields;
    }

    // The expected count comes from the file: trust it only as far as the body could hold it.
    // Rows may overlap, so one bound is one row per byte; and all columns together start with
    // room for at most 8 bytes per body byte, enough for every row that writes out all its
    // values (each takes a byte at least).  Rows that leave their values to the defaults make
    // the columns grow as they decode.
    const std::size_t bytes_per_row = 4 * structural_names.size() + 8 * selected_fields;
    std::size_t reserve_rows = static_cast<std::size_t>(std::min<std::uint64_t>(
        {expected_rows, size, std::uint64_t{8} * size / std::max<std::size_t>(bytes_per_row, 1)}));

    std::vector<IdColumn> structural(structural_names.size());
    for (IdColumn& ids : structural) ids.reserve(reserve_rows);

    // The texts are cut from the body, so all string columns together start with room for at
    // most the body (replacement characters for invalid bytes may still grow a column).
    const std::size_t text_share = size / std::max<std::size_t>(string_fields, 1);

    std::vector<FieldDefinition> decoded_fields;
    std::vector<Column> columns;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (!is_selected(mask, i)) continue;
        const FieldDefinition& field = schema[i];
        const bool numeric = field.field_type == FieldType::numeric;
        decoded_fields.push_back(FieldDefinition{field.name, decoded_fields.size(),
                                                 field.field_type,
                                                 numeric ? std::uint16_t{0} : field.max_size});
        if (numeric) {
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
    std::vector<FieldPlan> plan(schema.size());
    for (std::size_t i = 0; i < schema.size(); ++i) plan[i].field = &schema[i];
    point_plan_at(plan, mask, columns);

    // The kept columns grow together, doubling, but never past the expected count: a valid
    // record fills them exactly, and a corrupt count costs only what the rows decoded so far
    // hold.
    auto grow_columns = [&] {
        reserve_rows = static_cast<std::size_t>(
            std::min<std::uint64_t>(expected_rows, std::max<std::size_t>(2 * reserve_rows, 8)));
        for (IdColumn& column : structural) column.reserve(reserve_rows);
        for (Column& column : columns) {
            if (NumericValues* numbers = column.numeric()) {
                numbers->reserve(reserve_rows);
            } else {
                column.strings()->reserve(reserve_rows, 0);
            }
        }
    };

    // Rows past the expected count are decoded all the same, so that an error inside one is
    // reported as it stands, but into spare columns emptied after every row: a corrupt record
    // cannot make the read keep more than the expected rows.
    std::vector<IdColumn>* ids = &structural;
    std::vector<IdColumn> spare_structural;
    std::vector<Column> spare_columns;

    std::uint64_t rows = 0;
    std::size_t p = 0;
    while (p < size) {
        if (rows < expected_rows) {
            if (rows == reserve_rows) grow_columns();
        } else if (ids == &structural) {
            spare_structural.resize(structural.size());
            spare_columns = empty_columns_like(columns);
            point_plan_at(plan, mask, spare_columns);
            ids = &spare_structural;
        }

        // The row length prefix is one byte below 0x80, else 15 bits high byte first.
        const std::uint8_t b0 = body[p];
        std::size_t start = p + 1;
        std::size_t length = b0;
        if (b0 >= 0x80) {
            if (start >= size) return fail(CoreError::unexpected_eof());
            length = (std::size_t{b0 & 0x7Fu} << 8) | body[start];
            ++start;
        }
        const std::size_t end = start + length;
        if (end > size) return fail(CoreError::unexpected_eof().at(end_offset));

        // The identifiers are read whatever the declared length; a 0-length row takes them
        // from the bytes that start the next row.
        p = start;
        for (std::size_t i = 0; i < structural.size(); ++i) {
            auto id = decode_structural_id(body, p, structural_names[i]);
            if (!id) return fail(std::move(id.error()));
            (*ids)[i].push_back(id->value);
            p = id->next;
        }

        // A value that starts before the row end is read whole, even past that end.
        std::size_t f = 0;
        for (; f < plan.size() && p < end; ++f) {
            const FieldPlan& step = plan[f];
            switch (step.slot) {
                case Slot::numeric: {
                    double value = 0;
                    std::size_t next = 0;
                    if (!tagged_detail::try_numeric(body, p, value, next)) {
                        auto decoded = decode_numeric_value(body, p, &step.field->name);
                        if (!decoded) return fail(std::move(decoded.error()));
                        value = decoded->value;
                        next = decoded->next;
                    }
                    step.numbers->push_back(value);
                    p = next;
                    break;
                }
                case Slot::string: {
                    if (std::size_t next =
                            append_plain_text(body, p, step.field->max_size, *step.texts);
                        next != 0) {
                        p = next;
                        break;
                    }
                    auto next = append_string_value(body, p, step.field->name, step.field->max_size,
                                                    *step.texts);
                    if (!next) return fail(std::move(next.error()));
                    p = *next;
                    break;
                }
                case Slot::skip: {
                    auto next = skip_value(body, p);
                    if (!next) return fail(std::move(next.error()));
                    p = *next;
                    break;
                }
            }
        }
        if (ids == &structural) {
            // The trailing values the writer left out hold their defaults.
            for (; f < plan.size(); ++f) {
                const FieldPlan& step = plan[f];
                if (step.slot == Slot::numeric) {
                    step.numbers->push_back(0.0);
                } else if (step.slot == Slot::string) {
                    step.texts->push_back_empty();
                }
            }
        } else {
            // A row past the expected count: drop what it decoded.
            for (IdColumn& spare : spare_structural) spare.clear();
            for (std::size_t k = 0; k < f; ++k) {
                if (plan[k].slot == Slot::numeric) {
                    plan[k].numbers->clear();
                } else if (plan[k].slot == Slot::string) {
                    plan[k].texts->clear();
                }
            }
        }

        p = end;
        ++rows;
    }

    if (rows != expected_rows) {
        return fail(CoreError::row_count_mismatch(record_name, expected_rows, rows));
    }
    return DecodedRecord{std::move(structural), Schema(std::move(decoded_fields)),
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
    if (!__builtin_mul_overflow(rows, per_row, &wanted) &&
        !__builtin_add_overflow(wanted, std::size_t{4}, &wanted)) {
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
                auto written = encode_string_to(row.data() + length, text);
                if (!written) return fail(std::move(written.error()));
                length += *written;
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
