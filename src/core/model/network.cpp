/*
 * Checks columns against their schema and puts them together into tables and a network. The node
 * and link builders first reduce identifiers and columns to small facts (lengths, types, longest
 * text, first bad identifier), and the checks work on those facts alone, so they can also serve a
 * caller whose data is stored differently. Data is moved into a table only after its checks have
 * passed. assemble_network() then takes the finished tables, derives the highest node number and
 * the row counts from them, and makes the header before it moves them in.
 */
#include "network.hpp"

#include <algorithm>
#include <limits>

#include "core/format/text.hpp"

namespace quorvale {

namespace {

// Counts bytes, not characters, so a two-byte UTF-8 letter counts as 2. No texts give 0.
std::size_t longest_text(const StringValues& texts) {
    std::size_t longest = 0;
    for (const std::string_view text : texts) longest = std::max(longest, text.size());
    return longest;
}

// middle has to begin with the quote that closes the name. With name NAME and number 300 the
// pieces join to: string column "NAME" contains 300 bytes, which exceeds the maximum of 255.
CoreError string_column_error(const std::string& name, std::string_view middle,
                              std::uint64_t number, std::string_view tail) {
    std::string detail = "string column \"";
    detail += name;
    detail += middle;
    append_decimal(detail, number);
    detail += tail;
    return CoreError::value_out_of_range(std::move(detail));
}

// The order decides which error is reported. A text of 300 bytes fails the first test even when
// max_size is 0 too; 12 bytes against a max_size of 10 pass the first two tests and fail the last.
[[nodiscard]] Status check_string_column(const FieldDefinition& field, std::uint64_t longest) {
    if (longest > kMaxStringSize) {
        return fail(string_column_error(field.name, "\" contains ", longest,
                                        " bytes, which exceeds the maximum of 255"));
    }
    // Applies to a column without rows as well: its longest is 0, but a max_size of 0 is still
    // refused.
    if (field.max_size == 0 || field.max_size > kMaxStringSize) {
        return fail(string_column_error(field.name, "\" declares max_size ", field.max_size,
                                        ", but valid values are 1..=255"));
    }
    if (longest > field.max_size) {
        std::string tail = " bytes, which exceeds max_size ";
        append_decimal(tail, field.max_size);
        return fail(string_column_error(field.name, "\" contains ", longest, tail));
    }
    return {};
}

// Reports the offending value, not its row. The caller supplies the column name under which the
// error appears.
[[nodiscard]] Status check_identifiers(const IdFacts& ids, FixedName column) {
    if (!ids.first_below_one) return {};
    std::string detail = "value ";
    append_signed_decimal(detail, *ids.first_below_one);
    detail += " must be greater than 0";
    return fail(CoreError::invalid_structural_id(column, std::move(detail)));
}

// Stops at the first value below 1, so {5, 0, -3} yields 0. The length is taken beforehand and
// covers the whole column even when the loop ends early.
IdFacts id_facts(const IdColumn& ids) {
    IdFacts facts{ids.size(), std::nullopt};
    for (const std::int32_t id : ids) {
        if (id < 1) {
            facts.first_below_one = id;
            break;
        }
    }
    return facts;
}

// Keeps the order of the columns, because the checks pair facts and fields by position. A column
// without texts gets a longest of 0.
std::vector<ColumnFacts> column_facts(const std::vector<Column>& columns) {
    std::vector<ColumnFacts> facts;
    facts.reserve(columns.size());
    for (const Column& column : columns) {
        const StringValues* texts = column.strings();
        facts.push_back({column.type(), column.size(), texts ? longest_text(*texts) : 0});
    }
    return facts;
}

// The column checks of Table::make: column count, reserved names, then per field its length,
// its type and the byte length of its texts.
[[nodiscard]] Status check_table_columns(const Schema& schema, std::span<const ColumnFacts> columns,
                                         std::uint64_t row_count,
                                         std::span<const std::string_view> reserved) {
    // Has to come before the loop, which runs over the schema's fields and uses the same index
    // into columns.
    if (columns.size() != schema.size()) {
        return fail(CoreError::column_length_mismatch("schema", schema.size(), columns.size()));
    }
    QV_TRY(schema.check_reserved(reserved));
    for (std::size_t i = 0; i < schema.size(); ++i) {
        const FieldDefinition& field = schema[i];
        const ColumnFacts& column = columns[i];
        if (column.length != row_count) {
            return fail(CoreError::column_length_mismatch(field.name, row_count, column.length));
        }
        if (column.type != field.field_type) {
            return fail(CoreError::field_type_mismatch(
                field.name, field_type_word(field.field_type), field_type_word(column.type)));
        }
        // The type was found equal just above, so longest really describes texts here.
        if (field.field_type == FieldType::string) {
            QV_TRY(check_string_column(field, column.longest));
        }
    }
    return {};
}

}  // namespace

// The facts are gathered while the columns are still in place; schema and columns are moved only
// once the checks have passed.
Result<Table> Table::make(Schema schema, std::vector<Column> columns, std::uint64_t row_count,
                          std::span<const std::string_view> reserved) {
    const std::vector<ColumnFacts> facts = column_facts(columns);
    QV_TRY(check_table_columns(schema, facts, row_count, reserved));
    return from_parts(std::move(schema), std::move(columns), row_count);
}

// Checks nothing. The callers here run the column checks first, and any other caller must have
// done the same for these very parts.
Table Table::from_parts(Schema schema, std::vector<Column> columns, std::uint64_t row_count) {
    Table table;
    table.schema_ = std::move(schema);
    table.columns_ = std::move(columns);
    table.row_count_ = row_count;
    return table;
}

// The pointer refers into this table's own columns, so it must not be used after the table is
// gone.
Result<const Column*> Table::column(std::string_view name) const {
    const FieldDefinition* field = schema_.find(name);
    if (field != nullptr) {
        // The field's position in the schema is its column's position.
        const auto position = static_cast<std::size_t>(field - schema_.fields().data());
        // A field without a column at its position is reported as not found, instead of being read
        // past the end.
        if (position < columns_.size()) return &columns_[position];
    }
    return fail(CoreError::field_not_found(std::string(name)));
}

// Two failures are possible: an unknown name gives field_not_found, and a column of texts gives
// field_type_mismatch.
Result<const NumericValues*> Table::numeric_column(std::string_view name) const {
    QV_ASSIGN_OR_RETURN(const Column* column, this->column(name));
    if (const NumericValues* values = column->numeric()) return values;
    return fail(CoreError::field_type_mismatch(std::string(name), "numeric", "string"));
}

Result<const StringValues*> Table::string_column(std::string_view name) const {
    QV_ASSIGN_OR_RETURN(const Column* column, this->column(name));
    if (const StringValues* values = column->strings()) return values;
    return fail(CoreError::field_type_mismatch(std::string(name), "string", "numeric"));
}

// Gives no size when a text is longer than a string field can hold. Otherwise the result is at
// least 1, even for no texts or only empty ones, because check_string_column() refuses a max_size
// of 0.
std::optional<std::uint16_t> derive_string_size(const StringValues& texts) {
    const std::size_t longest = longest_text(texts);
    if (longest > kMaxStringSize) return std::nullopt;
    return static_cast<std::uint16_t>(std::max<std::size_t>(longest, 1));
}

// The identifiers set the row count that the other columns must match. The schema is built first,
// then identifiers and columns are checked; the first failure is the one returned. The structural
// names are reserved, so no field may use them.
Result<Schema> check_node_columns(std::vector<FieldSpec> specs, const IdFacts& ids,
                                  std::span<const ColumnFacts> columns) {
    QV_ASSIGN_OR_RETURN(Schema schema, build_schema(std::move(specs)));
    QV_TRY(check_identifiers(ids, kNodeStructural[0]));
    QV_TRY(check_table_columns(schema, columns, ids.length, kNodeStructural));
    return schema;
}

// The values of both end columns are checked before their lengths are compared: if b is too short
// and also holds a 0, the error names the 0. The length of a is the row count for b and for the
// fields.
Result<Schema> check_link_columns(std::vector<FieldSpec> specs, const IdFacts& a, const IdFacts& b,
                                  std::span<const ColumnFacts> columns) {
    QV_ASSIGN_OR_RETURN(Schema schema, build_schema(std::move(specs)));
    QV_TRY(check_identifiers(a, kLinkStructural[0]));
    QV_TRY(check_identifiers(b, kLinkStructural[1]));
    if (b.length != a.length) {
        return fail(
            CoreError::column_length_mismatch(std::string(kLinkStructural[1]), a.length, b.length));
    }
    QV_TRY(check_table_columns(schema, columns, a.length, kLinkStructural));
    return schema;
}

Result<NodeTable> build_node_table(IdColumn ids, std::vector<FieldSpec> specs,
                                   std::vector<Column> columns) {
    QV_ASSIGN_OR_RETURN(Schema schema,
                        check_node_columns(std::move(specs), id_facts(ids), column_facts(columns)));
    // Read before ids is moved: the braces below are evaluated left to right, so ids.size() there
    // would look at a moved-from column.
    const std::uint64_t rows = ids.size();
    return NodeTable{std::move(ids),
                     Table::from_parts(std::move(schema), std::move(columns), rows)};
}

Result<LinkTable> build_link_table(IdColumn a, IdColumn b, std::vector<FieldSpec> specs,
                                   std::vector<Column> columns) {
    QV_ASSIGN_OR_RETURN(Schema schema, check_link_columns(std::move(specs), id_facts(a),
                                                          id_facts(b), column_facts(columns)));
    // Taken while a still holds its rows; the next statement moves it away.
    const std::uint64_t rows = a.size();
    return LinkTable{std::move(a), std::move(b),
                     Table::from_parts(std::move(schema), std::move(columns), rows)};
}

Result<NetworkHeader> assemble_header(PreparedHeader header, std::uint32_t highest_node,
                                      std::uint64_t node_rows, std::uint64_t link_rows) {
    // A count past 32 bits cannot be stored; the truncated value is never handed on.
    QV_ASSIGN_OR_RETURN(
        NetworkHeader made,
        make_header(std::move(header.banner), std::move(header.run_id), header.zones, highest_node,
                    static_cast<std::uint32_t>(link_rows), static_cast<std::uint32_t>(node_rows),
                    header.left_drive));
    // These checks get the full 64-bit counts, since the casts above keep just the low 32 bits:
    // 4294967301 rows would have become 5. They run after make_header(), so an error from there is
    // reported first.
    QV_TRY(par_row_count("node", node_rows));
    QV_TRY(par_row_count("link", link_rows));
    return made;
}

Result<Network> assemble_network(PreparedHeader header, const LookupTable& speed_table,
                                 const LookupTable& capacity_table, NodeTable node_table,
                                 LinkTable link_table) {
    // Must run while the tables still hold their identifiers, before the moves below. Link ends
    // count too, so a node that appears only in a link can set the highest number.
    const std::uint32_t nodes = highest_node_number(node_table.ids, link_table.a, link_table.b);
    Network network;
    QV_ASSIGN_OR_RETURN(network.header,
                        assemble_header(std::move(header), nodes, node_table.table.row_count(),
                                        link_table.table.row_count()));
    // Reached only with a valid header, whose row counts were read from these same tables.
    network.node_table = std::move(node_table);
    network.link_table = std::move(link_table);
    network.speed_table = speed_table;
    network.capacity_table = capacity_table;
    return network;
}

// Expects identifiers that have passed the check for values of at least 1, so the cast to unsigned
// keeps them. For ids {1, 2}, a {3} and b {7} the result is 7.
std::uint32_t highest_node_number(std::span<const std::int32_t> ids,
                                  std::span<const std::int32_t> a,
                                  std::span<const std::int32_t> b) {
    bool any = false;
    std::int32_t highest = std::numeric_limits<std::int32_t>::min();
    for (const auto column : {ids, a, b}) {
        for (const std::int32_t id : column) highest = std::max(highest, id);
        any = any || !column.empty();
    }
    // With three empty columns highest is still the smallest int32, which would turn into
    // 2147483648 as unsigned; any makes the result 0 instead.
    return any ? static_cast<std::uint32_t>(highest) : 0;
}

}  // namespace quorvale
