#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <span>
#include <string>

#include "address_limit.hpp"
#include "core/format/data_records.hpp"
#include "core/io/record_decoder.hpp"
#include "core/io/writer.hpp"
#include "head_test_support.hpp"
#include "hex_bytes.hpp"
#include "tests/oracle/sequential_reader.hpp"

namespace quorvale {
namespace {

using testing_bytes::hex;
using testing_bytes::to_hex;
using testing_bytes::operator+;

constexpr std::uint64_t kEndOffset = 1234;

FieldDefinition num(std::string name, std::size_t index) {
    return {std::move(name), index, FieldType::numeric, 0};
}
FieldDefinition str(std::string name, std::size_t index, std::uint16_t size) {
    return {std::move(name), index, FieldType::string, size};
}

// A decoded record, or its error, as text.
std::string outcome(const Result<DecodedRecord>& result) {
    if (!result) return "error: " + result.error().message();
    std::string out;
    for (const IdColumn& ids : result->structural) {
        out += "ids";
        for (const std::int32_t id : ids) out += " " + std::to_string(id);
        out += "\n";
    }
    for (std::size_t i = 0; i < result->columns.size(); ++i) {
        const FieldDefinition& field = result->schema[i];
        out += field.name + " #" + std::to_string(field.index) + " max " +
               std::to_string(field.max_size) + " =";
        const Column& column = result->columns[i];
        if (const NumericValues* numbers = column.numeric()) {
            for (const double x : *numbers)
                out += " " + std::to_string(std::bit_cast<std::uint64_t>(x));
        } else {
            for (const std::string_view text : *column.strings())
                out += " [" + std::string(text) + "]";
        }
        out += "\n";
    }
    return out;
}

// The record read by the reader's own record decoder, behind a filler record that makes it end
// at kEndOffset (or right after the filler's frame, for a body too long for that).
Result<DecodedRecord> read_through_reader(const Bytes& body, FixedName record_name, const Tag& tag,
                                          std::span<const std::string_view> structural,
                                          const Schema& schema, std::uint64_t rows,
                                          const std::vector<bool>* mask,
                                          const ReadOptions& options) {
    const std::size_t record = 8 + body.size();
    const std::size_t filler = kEndOffset >= record + 4 ? kEndOffset - record - 4 : 0;
    Bytes payload(tag.begin(), tag.end());
    payload.insert(payload.end(), body.begin(), body.end());
    const Bytes input =
        head_test::concat({head_test::framed(Bytes(filler, 0x20)), head_test::framed(payload)});
    auto reader = RecordReader::open(ByteSource::borrowed(input));
    if (!reader) return fail(std::move(reader).error());
    if (auto skipped = reader->read_record("PAD"); !skipped)
        return fail(std::move(skipped).error());
    return read_data_rows(*reader, record_name, tag, structural, schema, rows, mask, options);
}

// Decodes `body` with the reader's record decoder, on one thread and on several, in place and
// streamed, each of which must give what the sequential oracle gives; the one-thread read is
// the result.
Result<DecodedRecord> read_record(const Bytes& body, FixedName record_name, const Tag& tag,
                                  std::span<const std::string_view> structural,
                                  const Schema& schema, std::uint64_t rows,
                                  const std::vector<bool>* mask) {
    ReadOptions one;
    one.threads = 1;
    Result<DecodedRecord> result =
        read_through_reader(body, record_name, tag, structural, schema, rows, mask, one);
    if (8 + body.size() + 4 <= kEndOffset) {
        const std::string expected = outcome(oracle::read_data_record(
            body, record_name, structural, schema, rows, mask, kEndOffset));
        EXPECT_EQ(outcome(result), expected) << to_hex(body);
        ReadOptions several;
        several.threads = 3;
        several.block_rows = 1;
        several.chunk_bytes = 3;
        several.stream_in_memory = true;
        EXPECT_EQ(outcome(read_through_reader(body, record_name, tag, structural, schema, rows,
                                              mask, several)),
                  expected)
            << to_hex(body);
    }
    return result;
}

Result<DecodedRecord> read_nodes(const Bytes& body, const Schema& schema, std::uint64_t rows,
                                 const std::vector<bool>* mask = nullptr) {
    return read_record(body, "NOD", kNodTag, kNodeStructural, schema, rows, mask);
}
Result<DecodedRecord> read_links(const Bytes& body, const Schema& schema, std::uint64_t rows,
                                 const std::vector<bool>* mask = nullptr) {
    return read_record(body, "LNK", kLnkTag, kLinkStructural, schema, rows, mask);
}

// A whole NOD or LNK payload, tag included, as the writer encodes the rows of a core table.
Result<Bytes> write_data_record(const Tag& tag, std::span<const IdColumn* const> structural,
                                const Table& table) {
    QV_ASSIGN_OR_RETURN(const EncodedRows rows, encode_core_rows(tag, structural, table, 1));
    Bytes payload(tag.begin(), tag.end());
    for (const auto& piece : rows.pieces) payload.insert(payload.end(), piece.begin(), piece.end());
    return payload;
}

Bytes write_nodes(const IdColumn& ids, Schema schema, std::vector<Column> columns) {
    const std::uint64_t rows = ids.size();
    const Table table = Table::from_parts(std::move(schema), std::move(columns), rows);
    const IdColumn* structural[] = {&ids};
    auto payload = write_data_record(kNodTag, structural, table);
    EXPECT_TRUE(payload.has_value()) << payload.error().message();
    return payload.value_or(Bytes{});
}

Bytes body_of(const Bytes& payload) {
    return Bytes(payload.begin() + 4, payload.end());
}

std::vector<std::int32_t> ids_of(const IdColumn& column) {
    return {column.begin(), column.end()};
}
std::vector<double> numbers_of(const Column& column) {
    return {column.numeric()->begin(), column.numeric()->end()};
}

template <class T>
std::string error_message(const Result<T>& result) {
    return result.has_value() ? std::string("<success>") : result.error().message();
}

TEST(WriteDataRecord, RowExamples) {
    const Bytes nodes = write_nodes({1, 2, 3}, Schema(), {});
    EXPECT_EQ(to_hex(nodes), "4E 4F 44 00 01 01 01 02 01 03");

    std::vector<Column> columns;
    columns.emplace_back(NumericValues{0.5});
    columns.emplace_back(StringValues{"ab"});
    const Table table =
        Table::from_parts(Schema({num("x", 0), str("s", 1, 2)}), std::move(columns), 1);
    const IdColumn a{1};
    const IdColumn b{2};
    const IdColumn* structural[] = {&a, &b};
    auto links = write_data_record(kLnkTag, structural, table);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(to_hex(*links), "4C 4E 4B 00 07 01 02 90 05 C2 61 62");
}

TEST(WriteDataRecord, TrailingDefaultsAreLeftOut) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Column> columns;
    columns.emplace_back(NumericValues{0.0, nan, 0.0, 7.0});
    columns.emplace_back(StringValues{"", "", "", "z"});
    columns.emplace_back(NumericValues{-0.0, 0.0, 0.0, 0.0});
    const Bytes payload = write_nodes(
        {1, 2, 3, 4}, Schema({num("x", 0), str("s", 1, 3), num("y", 2)}), std::move(columns));
    // Row 1: every field at its default, negative zero included.  Row 2: NaN is written.
    // Row 4: the trailing 0 is left out.
    EXPECT_EQ(to_hex(body_of(payload)), "01 01 04 02 82 F8 7F 01 03 04 04 07 C1 7A");

    std::vector<Column> texts;
    texts.emplace_back(StringValues{""});
    texts.emplace_back(StringValues{"z"});
    EXPECT_EQ(to_hex(body_of(
                  write_nodes({1}, Schema({str("a", 0, 1), str("b", 1, 1)}), std::move(texts)))),
              "04 01 C0 C1 7A");
}

TEST(WriteDataRecord, PrefixFormsAndTheReaderAgrees) {
    // The body is the identifier (1 byte) and texts of the given lengths.
    const struct {
        std::vector<std::size_t> texts;
        const char* prefix;
    } cases[] = {
        {{124}, "7F"},         // 1 + 2 + 124 = 127
        {{125}, "80 80"},      // 128
        {{255, 41}, "81 2C"},  // 1 + 257 + 42 = 300
    };
    for (const auto& c : cases) {
        std::vector<FieldDefinition> fields;
        std::vector<Column> columns;
        for (std::size_t i = 0; i < c.texts.size(); ++i) {
            fields.push_back(str("t" + std::to_string(i), i, 255));
            columns.emplace_back(StringValues{std::string(c.texts[i], 'a')});
        }
        const Schema schema(fields);
        const Bytes body = body_of(write_nodes({9}, schema, std::move(columns)));
        const Bytes prefix = hex(c.prefix);
        ASSERT_EQ(to_hex(Bytes(body.begin(), body.begin() + prefix.size())), c.prefix);
        auto back = read_nodes(body, schema, 1);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        EXPECT_EQ((*back->columns[0].strings())[0].size(), c.texts[0]);
    }
}

TEST(WriteDataRecord, RefusesRowsTheLengthPrefixCannotHold) {
    // 128 texts of 255 bytes: 1 + 128 * 257 bytes, past the 15-bit row length.
    std::vector<FieldDefinition> fields;
    std::vector<Column> columns;
    for (std::size_t i = 0; i < 128; ++i) {
        fields.push_back(str("t" + std::to_string(i), i, 255));
        columns.emplace_back(StringValues{std::string(255, 'a')});
    }
    const IdColumn ids{1};
    const Table table = Table::from_parts(Schema(fields), std::move(columns), 1);
    const IdColumn* structural[] = {&ids};
    EXPECT_EQ(error_message(write_data_record(kNodTag, structural, table)),
              "value out of range: NOD row 0 is 32897 bytes long, which exceeds the maximum of "
              "32767 bytes");
}

TEST(WriteDataRecord, RefusesOverlongTexts) {
    std::vector<Column> columns;
    columns.emplace_back(StringValues{std::string(256, 'a')});
    const IdColumn ids{1};
    const Table table = Table::from_parts(Schema({str("s", 0, 255)}), std::move(columns), 1);
    const IdColumn* structural[] = {&ids};
    EXPECT_EQ(error_message(write_data_record(kNodTag, structural, table)),
              "value out of range: string length 256 exceeds maximum of 255 bytes");
}

TEST(ReadDataRecord, RowsOfIdentifiersOnly) {
    auto nodes = read_nodes(hex("01 01 01 02 01 03"), Schema(), 3);
    ASSERT_TRUE(nodes.has_value());
    ASSERT_EQ(nodes->structural.size(), 1u);
    EXPECT_EQ(ids_of(nodes->structural[0]), (std::vector<std::int32_t>{1, 2, 3}));
    auto links =
        read_links(hex("07 01 02 90 05 C2 61 62"), Schema({num("x", 0), str("s", 1, 2)}), 1);
    ASSERT_TRUE(links.has_value());
    EXPECT_EQ(ids_of(links->structural[0]), std::vector<std::int32_t>{1});
    EXPECT_EQ(ids_of(links->structural[1]), std::vector<std::int32_t>{2});
    EXPECT_EQ(numbers_of(links->columns[0]), std::vector<double>{0.5});
    EXPECT_EQ((*links->columns[1].strings())[0], "ab");
}

TEST(ReadDataRecord, EmptyBody) {
    auto none = read_nodes(Bytes{}, Schema({num("x", 0)}), 0);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(none->columns[0].size(), 0u);
    EXPECT_EQ(error_message(read_nodes(Bytes{}, Schema(), 1)),
              "NOD row count mismatch: expected 1, got 0");
}

TEST(ReadDataRecord, TwoBytePrefixForASmallLength) {
    auto nodes = read_nodes(hex("80 05 01 C3 61 62 63"), Schema({str("s", 0, 3)}), 1);
    ASSERT_TRUE(nodes.has_value());
    EXPECT_EQ((*nodes->columns[0].strings())[0], "abc");
}

TEST(ReadDataRecord, AbsentTrailingValuesTakeDefaults) {
    auto nodes = read_nodes(hex("02 07 05 01 08"), Schema({num("x", 0), str("s", 1, 4)}), 2);
    ASSERT_TRUE(nodes.has_value());
    EXPECT_EQ(numbers_of(nodes->columns[0]), (std::vector<double>{5, 0}));
    EXPECT_EQ(*nodes->columns[1].strings(), (StringValues{"", ""}));
}

TEST(ReadDataRecord, ZeroLengthRowSharesItsIdentifierWithTheNextPrefix) {
    // Row 1: prefix 00, its identifier is the next row's prefix byte 02.  Row 2: prefix 02,
    // identifier 01, value 05.
    auto nodes = read_nodes(hex("00 02 01 05"), Schema({num("x", 0)}), 2);
    ASSERT_TRUE(nodes.has_value());
    EXPECT_EQ(ids_of(nodes->structural[0]), (std::vector<std::int32_t>{2, 1}));
    EXPECT_EQ(numbers_of(nodes->columns[0]), (std::vector<double>{0, 5}));
}

TEST(ReadDataRecord, NextRowStartsAtTheDeclaredEnd) {
    // A value that starts inside its row is read whole though it runs past the row end; its
    // last byte 01 is also the next row's prefix.
    auto past = read_nodes(hex("02 09 48 01 02"), Schema({num("x", 0)}), 2);
    ASSERT_TRUE(past.has_value()) << past.error().message();
    EXPECT_EQ(ids_of(past->structural[0]), (std::vector<std::int32_t>{9, 2}));
    EXPECT_EQ(numbers_of(past->columns[0]), (std::vector<double>{1, 0}));
    // Bytes after the last value and before the row end are never read.
    auto short_of = read_nodes(hex("04 01 05 FF 89 01 02"), Schema({num("x", 0)}), 2);
    ASSERT_TRUE(short_of.has_value()) << short_of.error().message();
    EXPECT_EQ(ids_of(short_of->structural[0]), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(numbers_of(short_of->columns[0]), (std::vector<double>{5, 0}));
}

TEST(ReadDataRecord, SelectionMask) {
    const Schema schema({num("a", 0), str("b", 1, 3), num("c", 2)});
    // Field a holds a text, c invalid UTF-8 past b's size: neither is looked at.
    const Bytes body = hex("0E 01 C2 61 62 C3 78 79 7A C5 FF FE FD FC FB");
    const std::vector<bool> only_b{false, true, false};
    auto selected = read_nodes(body, schema, 1, &only_b);
    ASSERT_TRUE(selected.has_value()) << selected.error().message();
    ASSERT_EQ(selected->schema.size(), 1u);
    EXPECT_EQ(selected->schema[0].name, "b");
    EXPECT_EQ(selected->schema[0].index, 0u);
    EXPECT_EQ(selected->schema[0].max_size, 3);
    ASSERT_EQ(selected->columns.size(), 1u);
    EXPECT_EQ((*selected->columns[0].strings())[0], "xyz");

    // Fields past the end of a short mask are not selected.
    const std::vector<bool> short_mask{false, true};
    auto shorter = read_nodes(body, schema, 1, &short_mask);
    ASSERT_TRUE(shorter.has_value());
    EXPECT_EQ(shorter->schema.size(), 1u);

    // Without a mask every field is decoded, so field a's text is a type mismatch.
    EXPECT_EQ(error_message(read_nodes(body, schema, 1)),
              "field \"a\" type mismatch: expected numeric, got string");

    // An invalid tag in a skipped field still fails.
    EXPECT_EQ(error_message(read_nodes(hex("03 01 89 C0"), schema, 1, &only_b)),
              "invalid tag byte: 0x89");
}

TEST(ReadDataRecord, CutOffRowsAndValues) {
    struct Case {
        const char* body;
        const char* message;
    };
    const Case cases[] = {
        // The declared row end lies past the record: reported at the end of the record.
        {"01 01 05 01", "at byte offset 1234: unexpected end of file"},
        // A two-byte prefix cut off by the end of the record.
        {"01 01 80", "unexpected end of file"},
        // An attribute value cut off by the end of the record.
        {"02 01 48", "unexpected end of file"},
        // A structural value cut off there.
        {"00 48", "invalid structural ID in \"N\": value is not numeric"},
        {"01 00", "invalid structural ID in \"N\": value 0 must be greater than 0"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_message(read_nodes(hex(c.body), Schema({num("x", 0)}), 2)), c.message)
            << c.body;
    }
    auto decoded = read_links(hex("00"), Schema(), 1);
    EXPECT_EQ(error_message(decoded), "invalid structural ID in \"A\": value is not numeric");
}

TEST(ReadDataRecord, RowCountIsCheckedAfterEveryRowIsDecoded) {
    const Bytes nine = hex("01 01 01 02 01 03 01 04 01 05 01 06 01 07 01 08 01 09");
    auto short_count = read_nodes(nine, Schema(), 10);
    ASSERT_FALSE(short_count.has_value());
    EXPECT_EQ(short_count.error().message(), "NOD row count mismatch: expected 10, got 9");
    EXPECT_EQ(error_message(read_links(hex("02 01 02 02 03 04"), Schema(), 1)),
              "LNK row count mismatch: expected 1, got 2");
    // A bad row beyond the expected count is found before the counts are compared.
    EXPECT_EQ(error_message(read_nodes(hex("01 01 01 00"), Schema(), 1)),
              "invalid structural ID in \"N\": value 0 must be greater than 0");
    // A count from a corrupt file does not size the columns.
    EXPECT_EQ(error_message(read_nodes(hex("01 01"), Schema({num("x", 0), str("s", 1, 1)}),
                                       std::numeric_limits<std::uint64_t>::max())),
              "NOD row count mismatch: expected 18446744073709551615, got 1");
    // Nor does a count of zero, though empty texts then go into a column with no room at all.
    EXPECT_EQ(error_message(read_nodes(hex("02 01 C0 02 02 C0"), Schema({str("s", 0, 1)}), 0)),
              "NOD row count mismatch: expected 0, got 2");
}

TEST(ReadDataRecord, RowsBeyondTheCountFailAsAnyRowWould) {
    struct Case {
        const char* body;
        std::uint64_t expected;
        const char* message;
    };
    const Case cases[] = {
        {"01 01 04 02 05 C1 61", 1, "NOD row count mismatch: expected 1, got 2"},
        {"01 01 04 02 05 C1 61 01 03", 0, "NOD row count mismatch: expected 0, got 3"},
        // An over-long text, a value of the wrong kind and an invalid tag, each in a row past
        // the count.
        {"01 01 05 02 05 C2 61 62", 1,
         "value out of range: field \"s\" contains 2 bytes, which exceeds max_size 1"},
        {"02 01 C1", 0, "field \"x\" type mismatch: expected numeric, got string"},
        {"01 01 01 02 02 03 89", 2, "invalid tag byte: 0x89"},
        // A row past the count whose end lies beyond the record.
        {"01 01 05 02", 1, "at byte offset 1234: unexpected end of file"},
    };
    const Schema schema({num("x", 0), str("s", 1, 1)});
    for (const Case& c : cases) {
        EXPECT_EQ(error_message(read_nodes(hex(c.body), schema, c.expected)), c.message) << c.body;
    }
    // A field that is not selected is skipped past the count as before it.
    const std::vector<bool> only_x{true, false};
    EXPECT_EQ(error_message(read_nodes(hex("01 01 05 02 05 C2 61 62"), schema, 1, &only_x)),
              "NOD row count mismatch: expected 1, got 2");
}

// A check for EXPECT_WITHIN_ADDRESS_SPACE: `read` must end in the error `message`.
std::function<std::string()> fails_with(std::function<Result<DecodedRecord>()> read,
                                        std::string message) {
    return [read = std::move(read), message = std::move(message)] {
        const std::string got = error_message(read());
        return got == message ? std::string() : got;
    };
}

Schema wide_schema(std::size_t fields) {
    std::vector<FieldDefinition> definitions;
    for (std::size_t i = 0; i < fields; ++i) {
        definitions.push_back(i % 2 == 0 ? num("x", i) : str("s", i, 1));
    }
    return Schema(std::move(definitions));
}

// The oracle's decoder, which keeps no more than the reader does (ReaderMemory holds the reader
// to the same inputs).
Result<DecodedRecord> oracle_nodes(const Bytes& body, const Schema& schema, std::uint64_t rows) {
    return oracle::read_data_record(body, "NOD", kNodeStructural, schema, rows, nullptr,
                                    kEndOffset);
}

TEST(ReadDataRecordMemory, RowsBeyondTheCountAreNotKept) {
    // 32768 rows of 2 bytes against a count of 0 and 2000 fields: keeping them would take
    // 32768 * 2000 * 8 bytes, 500 MiB.
    Bytes body;
    for (int i = 0; i < 32768; ++i) body.insert(body.end(), {0x01, 0x01});
    const Schema schema = wide_schema(2000);
    EXPECT_WITHIN_ADDRESS_SPACE(std::size_t{128} << 20,
                                fails_with([&] { return oracle_nodes(body, schema, 0); },
                                           "NOD row count mismatch: expected 0, got 32768"));
}

TEST(ReadDataRecordMemory, ReservationsFollowTheBodySize) {
    // 64 KiB of zero bytes fail at the first identifier; reserving min(count, body bytes)
    // rows for each of 10000 fields would take 65536 * 10000 * 8 bytes, 4.9 GiB.
    const Bytes body(65536, 0x00);
    const Schema schema = wide_schema(10000);
    EXPECT_WITHIN_ADDRESS_SPACE(
        std::size_t{128} << 20,
        fails_with([&] { return oracle_nodes(body, schema, std::uint64_t{1} << 20); },
                   "invalid structural ID in \"N\": value 0 must be greater than 0"));
}

TEST(DataRecords, WriteThenReadGivesTheColumnsBack) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Schema schema({num("speed", 0), str("name", 1, 20), num("lanes", 2)});
    const IdColumn ids{1, 70, 2000, 2147483647};
    std::vector<Column> columns;
    columns.emplace_back(NumericValues{1.5, -0.0, nan, 1e300});
    columns.emplace_back(StringValues{"Main St", "", "\xC3\xA9t\xC3\xA9", std::string(20, 'x')});
    columns.emplace_back(NumericValues{2, 0, -3.25, 0.1});
    const Bytes body = body_of(write_nodes(ids, schema, std::move(columns)));
    auto back = read_nodes(body, schema, 4);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(ids_of(back->structural[0]), ids_of(ids));
    const auto speed = numbers_of(back->columns[0]);
    EXPECT_EQ(speed[0], 1.5);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(speed[1]), 0u);  // negative zero reads back as 0
    EXPECT_TRUE(std::isnan(speed[2]));
    EXPECT_EQ(speed[3], 1e300);
    EXPECT_EQ(*back->columns[1].strings(),
              (StringValues{"Main St", "", "\xC3\xA9t\xC3\xA9", std::string(20, 'x')}));
    EXPECT_EQ(numbers_of(back->columns[2]), (std::vector<double>{2, 0, -3.25, 0.1}));
}

// Arbitrary bytes end in a result or an error, never in a read past the body.
TEST(ReadDataRecord, ArbitraryBodies) {
    std::mt19937_64 rng(42);
    const Schema schema({num("x", 0), str("s", 1, 8), num("y", 2)});
    const std::vector<bool> mask{true, false, true};
    for (int i = 0; i < 20000; ++i) {
        Bytes body(rng() % 40);
        for (std::uint8_t& byte : body) {
            // Mostly small bytes so that many bodies get past the first row.
            byte = static_cast<std::uint8_t>(rng() % 3 == 0 ? rng() : rng() % 12);
        }
        for (const std::vector<bool>* m : {static_cast<const std::vector<bool>*>(nullptr), &mask}) {
            auto decoded = read_links(body, schema, 2, m);
            if (!decoded) continue;
            for (const Column& column : decoded->columns) EXPECT_EQ(column.size(), 2u);
        }
    }
}

}  // namespace
}  // namespace quorvale
