#include "schema.hpp"

#include <unordered_set>

#include "core/format/text.hpp"

namespace quorvale {

const FieldDefinition* Schema::find(std::string_view name) const {
    for (const FieldDefinition& field : fields_) {
        if (field.name == name) return &field;
    }
    return nullptr;
}

Status Schema::check_reserved(std::span<const std::string_view> reserved) const {
    for (const FieldDefinition& field : fields_) {
        for (std::string_view word : reserved) {
            if (field.name == word) return fail(CoreError::reserved_field_name(word));
        }
    }
    return {};
}

std::expected<ParsedFieldType, RuleViolation> parse_field_type(
    std::string_view word, std::optional<std::uint16_t> max_size) {
    if (word == "string") {
        if (max_size && (*max_size == 0 || *max_size > 255)) {
            return std::unexpected(kStringSizeMessage);
        }
        return ParsedFieldType{FieldType::string, max_size};
    }
    if (word == "numeric") {
        if (max_size) return std::unexpected(kNumericSizeMessage);
        return ParsedFieldType{FieldType::numeric, std::nullopt};
    }
    return std::unexpected(kBadFieldTypeMessage);
}

std::optional<RuleViolation> check_field_name(std::string_view name) {
    if (name.empty()) return kEmptyNameMessage;
    if (name.find('\0') != std::string_view::npos || name.find('=') != std::string_view::npos) {
        return kUnwritableNameMessage;
    }
    return std::nullopt;
}

Result<Schema> build_schema(std::vector<FieldSpec> specs) {
    std::vector<FieldDefinition> fields;
    fields.reserve(specs.size());
    // The names of the fields built so far, viewed where `fields` holds them: it has room for
    // every field from the start, so they never move.  Each name is looked up once, so that a
    // table of many fields is checked in time in proportion to its fields.
    std::unordered_set<std::string_view> earlier;
    earlier.reserve(specs.size());
    for (std::size_t i = 0; i < specs.size(); ++i) {
        FieldSpec& spec = specs[i];
        if (earlier.contains(spec.name)) {
            return fail(CoreError::duplicate_field_name(std::move(spec.name)));
        }
        std::uint16_t size = 0;
        if (spec.field_type == FieldType::string) {
            size = spec.max_size.value_or(0);
            if (size == 0 || size > 255) {
                std::string detail = "string field ";
                detail += quoted(spec.name);
                detail += " declares max_size ";
                append_decimal(detail, size);
                detail += ", but valid values are 1..=255";
                return fail(CoreError::value_out_of_range(std::move(detail)));
            }
        }
        // The schema record cannot carry these names back unchanged.
        if (auto violation = check_field_name(spec.name); violation && !spec.name.empty()) {
            std::string detail = "field name ";
            detail += quoted(spec.name);
            detail += " contains a NUL character or '=', which a schema record cannot hold";
            return fail(CoreError::value_out_of_range(std::move(detail)));
        }
        fields.push_back(FieldDefinition{std::move(spec.name), i, spec.field_type, size});
        earlier.insert(fields.back().name);
    }
    return Schema(std::move(fields));
}

}  // namespace quorvale
