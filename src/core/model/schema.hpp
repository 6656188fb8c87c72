// Field types, the fields callers describe, built field definitions and table schemas.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"

namespace quorvale {

enum class FieldType : std::uint8_t { numeric, string };

// "numeric" or "string": the words used wherever a type is named in text.
constexpr std::string_view field_type_word(FieldType type) {
    return type == FieldType::numeric ? std::string_view("numeric") : std::string_view("string");
}

struct FieldSpec {
    std::string name;
    FieldType field_type = FieldType::numeric;
    std::optional<std::uint16_t> max_size;  // string fields only; absent means derive from data
};

struct FieldDefinition {
    std::string name;
    std::size_t index = 0;
    FieldType field_type = FieldType::numeric;
    std::uint16_t max_size = 0;  // 1..255 for a string field, 0 for a numeric one
};

class Schema {
  public:
    Schema() = default;
    explicit Schema(std::vector<FieldDefinition> fields) : fields_(std::move(fields)) {}

    const std::vector<FieldDefinition>& fields() const { return fields_; }
    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    const FieldDefinition& operator[](std::size_t i) const { return fields_[i]; }

    // First field whose name equals `name` byte for byte.
    const FieldDefinition* find(std::string_view name) const;
    // reserved_field_name for the first field named like one of `reserved`, in schema order.
    [[nodiscard]] Status check_reserved(std::span<const std::string_view> reserved) const;

  private:
    std::vector<FieldDefinition> fields_;
};

// Structural column names; they live in static storage so errors can carry them as fixed names.
inline constexpr std::string_view kNodeStructural[] = {"N"};
inline constexpr std::string_view kLinkStructural[] = {"A", "B"};

struct ParsedFieldType {
    FieldType field_type;
    std::optional<std::uint16_t> max_size;
};

// Rule violations of caller fields are plain messages; the Python layer raises them as
// ValueError.  They point at static storage.
using RuleViolation = std::string_view;

[[nodiscard]] std::expected<ParsedFieldType, RuleViolation> parse_field_type(
    std::string_view word, std::optional<std::uint16_t> max_size);
// Names must not be empty; a NUL byte or "=" cannot travel through a schema record unchanged,
// so such names are refused as well.
std::optional<RuleViolation> check_field_name(std::string_view name);

inline constexpr RuleViolation kBadFieldTypeMessage = "field_type must be 'numeric' or 'string'";
inline constexpr RuleViolation kNumericSizeMessage = "numeric fields must not declare max_size";
inline constexpr RuleViolation kStringSizeMessage = "string field max_size must be within 1..=255";
inline constexpr RuleViolation kEmptyNameMessage = "field name must not be empty";
inline constexpr RuleViolation kUnwritableNameMessage =
    "field name must not contain a NUL character or '='";

// Every string spec must carry a max_size.  Checks duplicates and sizes field by field.
[[nodiscard]] Result<Schema> build_schema(std::vector<FieldSpec> specs);

}  // namespace quorvale
