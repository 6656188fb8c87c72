/*
 * Builds the core's error values and turns them into text. A static factory fills the payload
 * slots its kind needs, and kind_message() later reads the same slots back, so the two must agree
 * on what a slot holds for that kind. Code that knows the input position adds it with at(), and
 * message() then puts it in front of the kind's own text. The payload sits behind one owning
 * pointer, so an error can be moved but not copied, and a moved-from error must not be read.
 */
#include "error.hpp"

#include "core/format/text.hpp"

namespace quorvale {

namespace {
// The included table also generates the enumerators of ErrorKind. Here an entry expands to its
// kind as a string (#kind), so the position in this array equals the enumerator's value.
constexpr std::array<std::string_view, kErrorKindCount> kKindNames = {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) #kind,
#include "error_kinds.inc"
};
}  // namespace

// The enumerator's value is used directly as the index, so kind has to be a listed enumerator, not
// an arbitrary number cast to the type.
std::string_view kind_name(ErrorKind kind) {
    return kKindNames[static_cast<std::size_t>(kind)];
}

// Slots that a factory leaves alone keep their empty state: no offset, empty texts, zero numbers
// and zero bytes.
CoreError::CoreError(ErrorKind kind) : data_(std::make_unique<Data>()) {
    data_->kind = kind;
}

CoreError CoreError::io(std::string detail) {
    CoreError e(ErrorKind::io);
    e.data_->text = std::move(detail);
    return e;
}
CoreError CoreError::unexpected_eof() {
    return CoreError(ErrorKind::unexpected_eof);
}
// The 32-bit length is widened into the shared 64-bit number slot, which loses nothing.
CoreError CoreError::invalid_record_length(FixedName record, std::uint32_t length) {
    CoreError e(ErrorKind::invalid_record_length);
    e.data_->fixed = record;
    e.data_->number = length;
    return e;
}
CoreError CoreError::invalid_banner() {
    return CoreError(ErrorKind::invalid_banner);
}
// The detail is moved in and owned by the error, while record is kept as a view. Text composed at
// run time therefore belongs in detail.
CoreError CoreError::invalid_text_record(FixedName record, std::string detail) {
    CoreError e(ErrorKind::invalid_text_record);
    e.data_->fixed = record;
    e.data_->text = std::move(detail);
    return e;
}
CoreError CoreError::invalid_par(std::string detail) {
    CoreError e(ErrorKind::invalid_par);
    e.data_->text = std::move(detail);
    return e;
}
// The expected tag is kept as a word and the found one as raw bytes, because what was read need
// not be printable.
CoreError CoreError::unexpected_record_tag(FixedName expected, std::array<std::uint8_t, 4> got) {
    CoreError e(ErrorKind::unexpected_record_tag);
    e.data_->fixed = expected;
    e.data_->bytes = got;
    return e;
}
CoreError CoreError::invalid_schema(FixedName record, std::string detail) {
    CoreError e(ErrorKind::invalid_schema);
    e.data_->fixed = record;
    e.data_->text = std::move(detail);
    return e;
}
CoreError CoreError::invalid_spdcap(std::string detail) {
    CoreError e(ErrorKind::invalid_spdcap);
    e.data_->text = std::move(detail);
    return e;
}
CoreError CoreError::invalid_rle(std::string detail) {
    CoreError e(ErrorKind::invalid_rle);
    e.data_->text = std::move(detail);
    return e;
}
// The byte goes into the first of the four slots; the other three stay zero, and the message for
// this kind does not read them.
CoreError CoreError::invalid_tag(std::uint8_t tag) {
    CoreError e(ErrorKind::invalid_tag);
    e.data_->bytes[0] = tag;
    return e;
}
// Both counts have the same type, so swapping them would still compile. number holds the declared
// size and number2 the consumed one, the order in which the message prints them.
CoreError CoreError::sub_record_overflow(std::uint64_t declared, std::uint64_t consumed) {
    CoreError e(ErrorKind::sub_record_overflow);
    e.data_->number = declared;
    e.data_->number2 = consumed;
    return e;
}
CoreError CoreError::field_not_found(std::string name) {
    CoreError e(ErrorKind::field_not_found);
    e.data_->text = std::move(name);
    return e;
}
// The field name comes from the caller's data and is owned; the two type words are views. This is
// the one factory that fills fixed2.
CoreError CoreError::field_type_mismatch(std::string name, FixedName expected, FixedName actual) {
    CoreError e(ErrorKind::field_type_mismatch);
    e.data_->text = std::move(name);
    e.data_->fixed = expected;
    e.data_->fixed2 = actual;
    return e;
}
CoreError CoreError::invalid_structural_id(FixedName column, std::string detail) {
    CoreError e(ErrorKind::invalid_structural_id);
    e.data_->fixed = column;
    e.data_->text = std::move(detail);
    return e;
}
// The column is an owned string, not a FixedName, since it may be the name of a field from a
// caller's schema.
CoreError CoreError::column_length_mismatch(std::string column, std::uint64_t expected,
                                            std::uint64_t actual) {
    CoreError e(ErrorKind::column_length_mismatch);
    e.data_->text = std::move(column);
    e.data_->number = expected;
    e.data_->number2 = actual;
    return e;
}
CoreError CoreError::missing_structural_column(FixedName name) {
    CoreError e(ErrorKind::missing_structural_column);
    e.data_->fixed = name;
    return e;
}
CoreError CoreError::row_count_mismatch(FixedName what, std::uint64_t expected,
                                        std::uint64_t actual) {
    CoreError e(ErrorKind::row_count_mismatch);
    e.data_->fixed = what;
    e.data_->number = expected;
    e.data_->number2 = actual;
    return e;
}
CoreError CoreError::duplicate_field_name(std::string name) {
    CoreError e(ErrorKind::duplicate_field_name);
    e.data_->text = std::move(name);
    return e;
}
CoreError CoreError::reserved_field_name(FixedName name) {
    CoreError e(ErrorKind::reserved_field_name);
    e.data_->fixed = name;
    return e;
}
CoreError CoreError::value_out_of_range(std::string detail) {
    CoreError e(ErrorKind::value_out_of_range);
    e.data_->text = std::move(detail);
    return e;
}

// Works on an rvalue and hands the same payload block on, so nothing is allocated and the source
// is empty afterwards. An offset that was already set is replaced: the last call wins.
CoreError CoreError::at(std::uint64_t offset) && {
    data_->offset = offset;
    return std::move(*this);
}

// Leaves the offset out, so the text depends on the kind and its payload alone. The switch has no
// default: a new kind needs a case here, or its message comes out empty.
std::string CoreError::kind_message() const {
    const Data& d = *data_;
    std::string m;
    // Taking a string_view lets one helper append literals, owned texts and fixed names alike; num
    // writes its digits straight into the same string.
    auto add = [&m](std::string_view s) { m.append(s); };
    auto num = [&m](std::uint64_t v) { append_decimal(m, v); };
    switch (d.kind) {
        case ErrorKind::io:
            add("I/O error: ");
            add(d.text);
            break;
        case ErrorKind::unexpected_eof:
            add("unexpected end of file");
            break;
        case ErrorKind::invalid_record_length:
            add("invalid ");
            add(d.fixed);
            add(" record length: ");
            num(d.number);
            add(" bytes (minimum 4)");
            break;
        case ErrorKind::invalid_banner:
            add("invalid or missing banner record");
            break;
        case ErrorKind::invalid_text_record:
            add("invalid ");
            add(d.fixed);
            add(" record: ");
            add(d.text);
            break;
        case ErrorKind::invalid_par:
            add("invalid parameter record (PAR): ");
            add(d.text);
            break;
        case ErrorKind::unexpected_record_tag:
            add("unexpected record tag: expected ");
            add(d.fixed);
            add(", got [");
            // The separator goes before each byte but the first, which gives four bytes with three
            // commas between the brackets.
            for (std::size_t i = 0; i < 4; ++i) {
                if (i != 0) add(", ");
                append_hex_byte(m, d.bytes[i]);
            }
            add("]");
            break;
        case ErrorKind::invalid_schema:
            add("invalid ");
            add(d.fixed);
            add(" schema record: ");
            add(d.text);
            break;
        case ErrorKind::invalid_spdcap:
            add("invalid SPD/CAP table: ");
            add(d.text);
            break;
        case ErrorKind::invalid_rle:
            add("invalid RLE stream: ");
            add(d.text);
            break;
        case ErrorKind::invalid_tag:
            add("invalid tag byte: ");
            append_hex_byte(m, d.bytes[0]);
            break;
        case ErrorKind::sub_record_overflow:
            add("sub-record overflow: declared ");
            num(d.number);
            add(" bytes, consumed ");
            num(d.number2);
            break;
        case ErrorKind::field_not_found:
            add("field \"");
            add(d.text);
            add("\" not found in schema");
            break;
        case ErrorKind::field_type_mismatch:
            add("field \"");
            add(d.text);
            add("\" type mismatch: expected ");
            add(d.fixed);
            add(", got ");
            add(d.fixed2);
            break;
        case ErrorKind::invalid_structural_id:
            add("invalid structural ID in \"");
            add(d.fixed);
            add("\": ");
            add(d.text);
            break;
        // For column LANES with 10 rows expected and 9 given, this reads: column "LANES" length
        // mismatch: expected 10 rows, got 9.
        case ErrorKind::column_length_mismatch:
            add("column \"");
            add(d.text);
            add("\" length mismatch: expected ");
            num(d.number);
            add(" rows, got ");
            num(d.number2);
            break;
        case ErrorKind::missing_structural_column:
            add("missing required structural column: \"");
            add(d.fixed);
            add("\"");
            break;
        case ErrorKind::row_count_mismatch:
            // The fixed word opens the sentence here, so it has to read well as its beginning.
            add(d.fixed);
            add(" row count mismatch: expected ");
            num(d.number);
            add(", got ");
            num(d.number2);
            break;
        case ErrorKind::duplicate_field_name:
            add("duplicate field name: \"");
            add(d.text);
            add("\"");
            break;
        case ErrorKind::reserved_field_name:
            add("\"");
            add(d.fixed);
            add("\" is a reserved structural field name");
            break;
        case ErrorKind::value_out_of_range:
            add("value out of range: ");
            add(d.text);
            break;
    }
    return m;
}

std::string CoreError::message() const {
    // Tests whether an offset is present, not whether it is zero: an error at the very start of
    // the input still gets "at byte offset 0: ".
    if (!data_->offset) return kind_message();
    std::string m = "at byte offset ";
    append_decimal(m, *data_->offset);
    m += ": ";
    m += kind_message();
    return m;
}

}  // namespace quorvale
