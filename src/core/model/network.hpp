// The in-memory network and its assembly from caller-supplied parts.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "buffer.hpp"
#include "core/format/header_records.hpp"
#include "core/format/spdcap.hpp"
#include "error.hpp"
#include "schema.hpp"
#include "string_column.hpp"
#include "text_views.hpp"

namespace quorvale {

using IdColumn = PodVector<std::int32_t>;
using NumericValues = PodVector<double>;
using StringValues = StringColumn;

class Column {
  public:
    Column(NumericValues values) : values_(std::move(values)) {}
    Column(StringValues values) : values_(std::move(values)) {}
    // Texts read as string views (ReadOptions::text_views), which only the Arrow export takes.
    Column(TextViews values) : values_(std::move(values)) {}

    FieldType type() const {
        return std::holds_alternative<NumericValues>(values_) ? FieldType::numeric
                                                              : FieldType::string;
    }
    std::size_t size() const {
        return std::visit([](const auto& v) { return v.size(); }, values_);
    }
    NumericValues* numeric() { return std::get_if<NumericValues>(&values_); }
    const NumericValues* numeric() const { return std::get_if<NumericValues>(&values_); }
    StringValues* strings() { return std::get_if<StringValues>(&values_); }
    const StringValues* strings() const { return std::get_if<StringValues>(&values_); }
    TextViews* text_views() { return std::get_if<TextViews>(&values_); }
    const TextViews* text_views() const { return std::get_if<TextViews>(&values_); }

  private:
    std::variant<NumericValues, StringValues, TextViews> values_;
};

class Table {
  public:
    Table() = default;
    // Checks, in order: column count, reserved names, then per field its length, its type and
    // the byte length of its texts.
    [[nodiscard]] static Result<Table> make(Schema schema, std::vector<Column> columns,
                                            std::uint64_t row_count,
                                            std::span<const std::string_view> reserved);
    // For the reader, whose columns match their schema by construction.
    static Table from_parts(Schema schema, std::vector<Column> columns, std::uint64_t row_count);

    const Schema& schema() const { return schema_; }
    const std::vector<Column>& columns() const { return columns_; }
    std::vector<Column>& columns() { return columns_; }
    std::uint64_t row_count() const { return row_count_; }

    [[nodiscard]] Result<const Column*> column(std::string_view name) const;
    [[nodiscard]] Result<const NumericValues*> numeric_column(std::string_view name) const;
    [[nodiscard]] Result<const StringValues*> string_column(std::string_view name) const;

  private:
    Schema schema_;
    std::vector<Column> columns_;
    std::uint64_t row_count_ = 0;
};

struct NodeTable {
    IdColumn ids;
    Table table;
};

struct LinkTable {
    IdColumn a;
    IdColumn b;
    Table table;
};

struct Network {
    NetworkHeader header;
    NodeTable node_table;
    LinkTable link_table;
    LookupTable speed_table{};
    LookupTable capacity_table{};
};

inline constexpr std::size_t kMaxStringSize = 255;

// max(1, longest encoded length), or nothing when a text is longer than 255 bytes.
std::optional<std::uint16_t> derive_string_size(const StringValues& texts);

// Every string spec carries a max_size; columns are in core form with the identifiers' length.
[[nodiscard]] Result<NodeTable> build_node_table(IdColumn ids, std::vector<FieldSpec> specs,
                                                 std::vector<Column> columns);
[[nodiscard]] Result<LinkTable> build_link_table(IdColumn a, IdColumn b,
                                                 std::vector<FieldSpec> specs,
                                                 std::vector<Column> columns);
[[nodiscard]] Result<Network> assemble_network(PreparedHeader header,
                                               const LookupTable& speed_table,
                                               const LookupTable& capacity_table,
                                               NodeTable node_table, LinkTable link_table);

// What the table checks need to know of a column, for columns held elsewhere than in a Column.
struct ColumnFacts {
    FieldType type = FieldType::numeric;
    std::uint64_t length = 0;
    std::uint64_t longest = 0;  // string columns: the largest encoded length among the texts
};

// What they need to know of a structural column: its length and its first value below 1.
struct IdFacts {
    std::uint64_t length = 0;
    std::optional<std::int64_t> first_below_one;
};

// The checks of build_node_table and build_link_table, in the same order and with the same
// errors, on columns described by their facts; the result is the table's schema.
[[nodiscard]] Result<Schema> check_node_columns(std::vector<FieldSpec> specs, const IdFacts& ids,
                                                std::span<const ColumnFacts> columns);
[[nodiscard]] Result<Schema> check_link_columns(std::vector<FieldSpec> specs, const IdFacts& a,
                                                const IdFacts& b,
                                                std::span<const ColumnFacts> columns);

// The header assemble_network makes: make_header with the highest node number and the row
// counts, which must fit the PAR record's 32 bits.
[[nodiscard]] Result<NetworkHeader> assemble_header(PreparedHeader header,
                                                    std::uint32_t highest_node,
                                                    std::uint64_t node_rows,
                                                    std::uint64_t link_rows);

// Largest identifier among the three columns, compared signed, taken as unsigned; 0 if none.
std::uint32_t highest_node_number(std::span<const std::int32_t> ids,
                                  std::span<const std::int32_t> a, std::span<const std::int32_t> b);

}  // namespace quorvale
