/*
 * Exercises the in-memory network model: node and link tables are built from identifier and column
 * vectors, columns are checked against a schema, looked up by name, and assembled into a network
 * whose header counts are computed. Failures are compared as full message text through
 * error_message, so both the wording and the order of the checks are fixed here. Several inputs
 * hold two faults at once, and the message expected tells which check must run first.
 */
#include <gtest/gtest.h>

#include "core/model/network.hpp"

namespace quorvale {
namespace {

FieldSpec numeric_spec(std::string name) {
    return {std::move(name), FieldType::numeric, {}};
}
FieldSpec string_spec(std::string name, std::uint16_t size) {
    return {std::move(name), FieldType::string, size};
}

// Gives a braced list mixing NumericValues and StringValues a target type, so that its elements
// convert to Column before the builder or Table::make is called.
std::vector<Column> columns_of(std::vector<Column> columns) {
    return columns;
}

// Turns either outcome into text. A result that unexpectedly holds a value gives "<success>", so
// the comparison fails with a readable difference instead of asking a successful result for its
// error.
template <class T>
std::string error_message(const Result<T>& result) {
    return result.has_value() ? std::string("<success>") : result.error().message();
}

// With no columns to measure, the three identifiers alone give the row count. An empty identifier
// list is a valid table of 0 rows, not an error.
TEST(NodeTable, RowCountComesFromTheIdentifiers) {
    auto three = build_node_table({1, 2, 3}, {}, {});
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->table.row_count(), 3u);
    EXPECT_TRUE(three->table.columns().empty());
    auto none = build_node_table({}, {}, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->table.row_count(), 0u);
}

TEST(NodeTable, IdentifierCheckNamesTheFirstBadValue) {
    // 1 passes, 0 stops the check, and -5 is not reached. The next case swaps the two bad values
    // to show that position decides, not magnitude.
    EXPECT_EQ(error_message(build_node_table({1, 0, -5}, {}, {})),
              "invalid structural ID in \"N\": value 0 must be greater than 0");
    EXPECT_EQ(error_message(build_node_table({-5, 0}, {}, {})),
              "invalid structural ID in \"N\": value -5 must be greater than 0");
}

TEST(NodeTable, SchemaIsBuiltBeforeIdentifiersAreChecked) {
    // Both the repeated name and the identifier 0 are wrong here. The duplicate must win, because
    // the schema is built first.
    auto result = build_node_table({0}, {numeric_spec("x"), numeric_spec("x")},
                                   columns_of({NumericValues{1}, NumericValues{2}}));
    EXPECT_EQ(error_message(result), "duplicate field name: \"x\"");
}

TEST(NodeTable, ReservedNames) {
    EXPECT_EQ(
        error_message(build_node_table({1}, {numeric_spec("N")}, columns_of({NumericValues{1}}))),
        "\"N\" is a reserved structural field name");
    // "A" is reserved in link tables but free in node tables, and "n" passes because reserved
    // names are compared with case.
    EXPECT_TRUE(build_node_table({1}, {numeric_spec("A"), numeric_spec("n")},
                                 columns_of({NumericValues{1}, NumericValues{2}}))
                    .has_value());
}

TEST(LinkTable, ChecksAThenBThenTheLengthOfB) {
    // The length of A sets the number of rows expected of B, so the 3 comes from A and the 2 from
    // B.
    EXPECT_EQ(error_message(build_link_table({1, 2, 3}, {1, 2}, {}, {})),
              "column \"B\" length mismatch: expected 3 rows, got 2");
    // B is wrong twice here, in value and in length, yet the 0 in A is reported.
    EXPECT_EQ(error_message(build_link_table({1, 0, 3}, {0}, {}, {})),
              "invalid structural ID in \"A\": value 0 must be greater than 0");
    // B has one value where A has three, but its bad value is reported before its length.
    EXPECT_EQ(error_message(build_link_table({1, 2, 3}, {-1}, {}, {})),
              "invalid structural ID in \"B\": value -1 must be greater than 0");
    // The reverse of the node table rule: "N" is an ordinary field name among links, while "A" and
    // "B" belong to the structure.
    auto links =
        build_link_table({1, 2}, {2, 3}, {numeric_spec("N")}, columns_of({NumericValues{1, 2}}));
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(links->table.row_count(), 2u);
    EXPECT_EQ(error_message(build_link_table({1}, {2}, {numeric_spec("x"), numeric_spec("B")},
                                             columns_of({NumericValues{1}, NumericValues{2}}))),
              "\"B\" is a reserved structural field name");
}

// Builds the Schema straight from definitions, without the table builders, so that Table::make
// itself meets declared sizes such as 0 and 256.
Schema schema_of(std::vector<FieldDefinition> fields) {
    return Schema(std::move(fields));
}

TEST(TableMake, ChecksInOrder) {
    const std::string_view reserved[] = {"N"};
    // One byte more than 255, the longest string a column may hold.
    const std::string long_text(256, 'x');
    struct Case {
        std::vector<FieldDefinition> fields;
        std::vector<Column> columns;
        const char* message;
    };
    const auto num = [](std::string name, std::size_t i) {
        return FieldDefinition{std::move(name), i, FieldType::numeric, 0};
    };
    const auto str = [](std::string name, std::size_t i, std::uint16_t size) {
        return FieldDefinition{std::move(name), i, FieldType::string, size};
    };
    std::vector<Case> cases;
    // Two fields but one column. The expected 2 is the number of fields, although it equals the
    // row count used below, and "schema" stands where a column's name would be.
    cases.push_back({{num("a", 0), num("b", 1)},
                     columns_of({NumericValues{1, 2}}),
                     "column \"schema\" length mismatch: expected 2 rows, got 1"});
    // A reserved name is reported before any column's own fault.
    cases.push_back({{num("a", 0), num("N", 1)},
                     columns_of({NumericValues{1}, NumericValues{1, 2}}),
                     "\"N\" is a reserved structural field name"});
    // One text where two numbers are due: wrong in length and in type. Length is checked first.
    cases.push_back({{num("speed", 0)},
                     columns_of({StringValues{"a"}}),
                     "column \"speed\" length mismatch: expected 2 rows, got 1"});
    // Columns are checked one after the other, so the type of the first is reported before the
    // overlong text in the second.
    cases.push_back({{num("speed", 0), str("name", 1, 3)},
                     columns_of({StringValues{"a", "b"}, StringValues{"toolong", ""}}),
                     "field \"speed\" type mismatch: expected numeric, got string"});
    cases.push_back({{str("name", 0, 10)},
                     columns_of({NumericValues{1, 2}}),
                     "field \"name\" type mismatch: expected string, got numeric"});
    // The 256-byte value and the declared size 0 are both out of range. The value is measured
    // against 255 before the declared size is looked at; the next case, with empty texts, reaches
    // the size check.
    cases.push_back({{str("name", 0, 0)},
                     columns_of({StringValues{long_text, ""}}),
                     "value out of range: string column \"name\" contains 256 bytes, which "
                     "exceeds the maximum of 255"});
    cases.push_back({{str("name", 0, 0)},
                     columns_of({StringValues{"", ""}}),
                     "value out of range: string column \"name\" declares max_size 0, but valid "
                     "values are 1..=255"});
    // The quote inside the name is copied into the message without an escape.
    cases.push_back({{str("na\"me", 0, 256)},
                     columns_of({StringValues{"", ""}}),
                     "value out of range: string column \"na\"me\" declares max_size 256, but "
                     "valid values are 1..=255"});
    cases.push_back({{str("name", 0, 10)},
                     columns_of({StringValues{"abcdefghijkl", ""}}),
                     "value out of range: string column \"name\" contains 12 bytes, which "
                     "exceeds max_size 10"});
    for (Case& c : cases) {
        // The row count is 2 for each case. Fields and columns are moved out, so a case can be
        // used once, which is why the loop takes a non-const reference.
        auto table = Table::make(schema_of(std::move(c.fields)), std::move(c.columns), 2, reserved);
        EXPECT_EQ(error_message(table), c.message);
    }
}

TEST(TableMake, CountsBytesNotCharacters) {
    const std::string_view reserved[] = {"N"};
    // Five characters, six bytes.
    auto fits = Table::make(schema_of({{"name", 0, FieldType::string, 6}}),
                            columns_of({StringValues{"h\xC3\xA9llo"}}), 1, reserved);
    // The limit is inclusive: 6 bytes fit a max_size of 6. With max_size 5 below, a count of
    // characters would wrongly accept the text.
    EXPECT_TRUE(fits.has_value());
    auto too_long = Table::make(schema_of({{"name", 0, FieldType::string, 5}}),
                                columns_of({StringValues{"h\xC3\xA9llo"}}), 1, reserved);
    EXPECT_EQ(error_message(too_long),
              "value out of range: string column \"name\" contains 6 bytes, which exceeds "
              "max_size 5");
}

// The result has to be a size that Table::make accepts, 1 to 255. No texts, or empty ones,
// therefore give 1 instead of 0, and a text of 256 bytes gives no size at all.
TEST(DeriveStringSize, LongestEncodedLengthAtLeastOne) {
    EXPECT_EQ(derive_string_size({}), 1);
    EXPECT_EQ(derive_string_size({"", ""}), 1);
    EXPECT_EQ(derive_string_size({"abc", "h\xC3\xA9llo"}), 6);
    EXPECT_EQ(derive_string_size({std::string(255, 'x')}), 255);
    EXPECT_EQ(derive_string_size({"a", std::string(256, 'x')}), std::nullopt);
}

class TableLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        auto nodes =
            build_node_table({1, 2}, {numeric_spec("speed"), string_spec("name", 8)},
                             columns_of({NumericValues{1.5, 2.5}, StringValues{"a", "b"}}));
        // A fatal failure in SetUp keeps the test body from running, so the lookups never see a
        // table that was not built.
        ASSERT_TRUE(nodes.has_value());
        table = std::move(nodes->table);
    }
    Table table;
};

TEST_F(TableLookup, FindsColumnsByName) {
    auto speed = table.numeric_column("speed");
    ASSERT_TRUE(speed.has_value());
    // The first star opens the Result and the second follows what it holds to the column's values.
    EXPECT_EQ((**speed)[1], 2.5);
    auto name = table.string_column("name");
    ASSERT_TRUE(name.has_value());
    EXPECT_EQ((**name)[0], "a");
    EXPECT_EQ((*table.column("name"))->type(), FieldType::string);
}

TEST_F(TableLookup, WrongTypeOrUnknownName) {
    // A name that exists with another type is a different error from a name that is missing, as
    // the two cases after these show.
    EXPECT_EQ(error_message(table.numeric_column("name")),
              "field \"name\" type mismatch: expected numeric, got string");
    EXPECT_EQ(error_message(table.string_column("speed")),
              "field \"speed\" type mismatch: expected string, got numeric");
    EXPECT_EQ(error_message(table.column("Speed")), "field \"Speed\" not found in schema");
    // Identifiers are kept beside the table, not in its schema, so "N" cannot be looked up as a
    // field.
    EXPECT_EQ(error_message(table.numeric_column("N")), "field \"N\" not found in schema");
}

TEST(HighestNodeNumber, TakesAllThreeColumns) {
    const std::int32_t ids[] = {3, 7};
    const std::int32_t a[] = {7};
    const std::int32_t b[] = {12};
    // The highest value, 12, occurs only in the B column. With three empty columns the answer is
    // 0, which no valid node number can be.
    EXPECT_EQ(highest_node_number(ids, a, b), 12u);
    EXPECT_EQ(highest_node_number({}, {}, {}), 0u);
    EXPECT_EQ(highest_node_number({}, {}, b), 12u);
}

TEST(AssembleNetwork, ComputesTheHeaderCounts) {
    auto nodes = build_node_table({3, 7}, {}, {});
    auto links = build_link_table({7}, {12}, {}, {});
    ASSERT_TRUE(nodes && links);
    LookupTable speeds{};
    speeds[5] = 40;
    LookupTable capacities{};
    capacities[890] = 900;
    PreparedHeader header{"NET x", "ID=run7", 4, true};
    auto network = assemble_network(std::move(header), speeds, capacities, std::move(*nodes),
                                    std::move(*links));
    ASSERT_TRUE(network.has_value());
    EXPECT_EQ(network->header.banner, "NET x");
    EXPECT_EQ(network->header.run_id, "run7");
    EXPECT_EQ(network->header.zones, 4u);
    // The highest node number, not a row count: node 12 is named by a link and has no row of its
    // own, while node_recs counts the two rows for 3 and 7.
    EXPECT_EQ(network->header.nodes, 12u);
    EXPECT_EQ(network->header.links, 1u);
    EXPECT_EQ(network->header.node_recs, 2u);
    EXPECT_TRUE(network->header.left_drive);
    EXPECT_EQ(network->speed_table[5], 40);
    EXPECT_EQ(network->capacity_table[890], 900);
    EXPECT_EQ(network->node_table.ids.size(), 2u);
    EXPECT_EQ(network->link_table.b[0], 12);
}

TEST(AssembleNetwork, EmptyNetworkAndBadBanner) {
    LookupTable zero{};
    auto empty = assemble_network({"NET", "", 0, false}, zero, zero, {}, {});
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(empty->header.nodes, 0u);
    // The banner is matched with case: "NET" alone is enough, "net" is refused.
    auto bad = assemble_network({"net", "", 0, false}, zero, zero, {}, {});
    EXPECT_EQ(error_message(bad), "invalid or missing banner record");
}

}  // namespace
}  // namespace quorvale
