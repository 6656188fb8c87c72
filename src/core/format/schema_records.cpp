/*
 * Converts between a Schema and a record body of NUL-separated text: a decimal count first, then
 * the column names. A bare name is a numeric column, name=size a string column. The reader counts
 * the leading structural names but leaves them out of the Schema, so the writer has to be given
 * them again. On both sides the count covers structural and schema names together.
 */
#include "schema_records.hpp"

#include <algorithm>
#include <vector>

#include "text.hpp"

namespace quorvale {

namespace {

constexpr std::uint64_t kMaxFieldSize = 255;

std::string quote_raw(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out.push_back('"');
    return out;
}

}  // namespace

Result<Schema> read_schema_record(std::span<const std::uint8_t> payload, FixedName record_name,
                                  std::size_t structural_count) {
    auto invalid = [record_name](std::string detail) {
        return fail(CoreError::invalid_schema(record_name, std::move(detail)));
    };
    if (payload.size() < 4) return invalid("payload too short");
    const std::string_view body = as_text(payload.subspan(4));

    // The pieces are the texts between NUL bytes; the first one is the count.
    std::size_t nul = body.find('\0');
    // With no NUL at all, nul is npos, the whole body is the count and the loop below is skipped.
    const std::string_view count_text = body.substr(0, nul);
    if (!is_valid_utf8(count_text)) return invalid("invalid field count encoding");
    auto count = parse_unsigned_decimal(trim_white_space(count_text), UINT64_MAX);
    if (!count) return invalid("invalid field count: " + quote_raw(count_text));

    // The views point into the payload; the kept names are copied into strings before the Schema
    // is returned.
    std::vector<std::string_view> names;
    while (nul != std::string_view::npos) {
        const std::size_t start = nul + 1;
        nul = body.find('\0', start);
        // Without a further NUL the count overshoots and the piece runs to the end.
        const std::string_view piece = body.substr(start, nul - start);
        // A closing NUL, or two in a row, leaves an empty piece that is not counted: 2, a, b=12
        // with a NUL after each gives two names.
        if (piece.empty()) continue;
        if (!is_valid_utf8(piece)) return invalid("invalid field name encoding");
        names.push_back(piece);
    }

    if (*count != names.size()) {
        std::string detail = "declared ";
        append_decimal(detail, *count);
        detail.append(" fields but found ");
        append_decimal(detail, names.size());
        return invalid(std::move(detail));
    }
    // The count equals names.size() by now, so this test also keeps the subtraction in the reserve
    // below from wrapping.
    if (*count < structural_count) {
        std::string detail = "declared ";
        append_decimal(detail, *count);
        detail.append(" fields but expected at least ");
        append_decimal(detail, structural_count);
        detail.append(" structural fields");
        return invalid(std::move(detail));
    }

    std::vector<FieldDefinition> fields;
    fields.reserve(names.size() - structural_count);
    for (std::size_t i = structural_count; i < names.size(); ++i) {
        const std::string_view piece = names[i];
        FieldDefinition field;
        field.index = fields.size();
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) {
            field.name = std::string(piece);
            field.field_type = FieldType::numeric;
            fields.push_back(std::move(field));
            continue;
        }
        const std::string_view name = piece.substr(0, eq);
        const std::string_view size_text = piece.substr(eq + 1);
        // The limit is wider than kMaxFieldSize, so 300 parses here and is refused by the range
        // test below.
        auto size = parse_unsigned_decimal(size_text, UINT16_MAX);
        if (!size) {
            return invalid("invalid string size for field " + quote_raw(name) + ": " +
                           quote_raw(size_text));
        }
        // Tested after the size, so =x reports a bad size and =5 an empty name.
        if (name.empty()) return invalid("string field name is empty");
        if (*size == 0 || *size > kMaxFieldSize) {
            std::string detail = "invalid string size for field " + quote_raw(name) + ": ";
            append_decimal(detail, *size);
            return invalid(std::move(detail));
        }
        field.name = std::string(name);
        field.field_type = FieldType::string;
        field.max_size = static_cast<std::uint16_t>(*size);
        fields.push_back(std::move(field));
    }
    return Schema(std::move(fields));
}

// The names are written as given. To be read back alike they must be non-empty and free of NULs,
// and a numeric name must hold no equals sign, which the reader would take as the start of a size.
Bytes write_schema_record(const Tag& tag, std::span<const std::string_view> structural_names,
                          const Schema& schema) {
    std::string count;
    append_decimal(count, structural_names.size() + schema.size());

    std::size_t size = tag.size() + count.size() + 1;
    for (std::string_view name : structural_names) size += name.size() + 1;
    // Five covers the equals sign, three digits up to 255 and the NUL; a numeric field uses just
    // the last.
    for (const FieldDefinition& field : schema.fields()) size += field.name.size() + 5;

    Bytes out;
    out.reserve(size);
    auto append = [&out](std::string_view text) {
        out.insert(out.end(), text.begin(), text.end());
    };
    out.insert(out.end(), tag.begin(), tag.end());
    append(count);
    out.push_back(0);
    for (std::string_view name : structural_names) {
        append(name);
        out.push_back(0);
    }
    for (const FieldDefinition& field : schema.fields()) {
        append(field.name);
        if (field.field_type == FieldType::string) {
            std::string size_text = "=";
            append_decimal(size_text, field.max_size);
            append(size_text);
        }
        out.push_back(0);
    }
    return out;
}

}  // namespace quorvale
