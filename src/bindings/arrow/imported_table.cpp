/*
 * Moves the Arrow structures exported by a Python object into an ImportedTable, compares them with
 * their schema and hands out each column as chunks over the producer's buffers. take() picks the
 * protocol, take_stream() or take_array() fills schema_ and batches_, and check() then derives
 * columns_ and rows_ from them. view() repeats none of those checks, so it may be called only once
 * take() has returned true. The chunks hold plain pointers into memory that the destructor gives
 * back, so the table must outlive every view made from it.
 */
#include "imported_table.hpp"

#include <cstring>
#include <optional>
#include <string_view>

#include "bindings/shared/args.hpp"
#include "bindings/shared/pyref.hpp"

namespace quorvale::arrow {
namespace {

using py::GilRelease;
using py::PyRef;

// A capsule is recognised by its name, so these three must match the names of the Arrow PyCapsule
// interface letter for letter.
constexpr const char kStreamCapsule[] = "arrow_array_stream";
constexpr const char kSchemaCapsule[] = "arrow_schema";
constexpr const char kArrayCapsule[] = "arrow_array";

// The result is false so that a caller can set the exception and fail in one return statement;
// raise_type_error() works the same way.
bool raise_value_error(const char* parameter, const std::string& message) {
    PyErr_Format(PyExc_ValueError, "argument '%s': %s", parameter, message.c_str());
    return false;
}

bool raise_type_error(const char* parameter, const std::string& message) {
    PyErr_Format(PyExc_TypeError, "argument '%s': %s", parameter, message.c_str());
    return false;
}

// What a format string says about a column. Numbers and texts share the struct, so one member is a
// filler in each case: layout for numbers, number_type for texts. describe() copies only the
// members that apply.
struct FormatInfo {
    ColumnKind kind;
    NumberType number_type;
    TextLayout layout;
    const char* name;
};

// Nullopt means "not a number" and sets no exception, which lets describe() try the text formats
// next.
std::optional<FormatInfo> number_format(std::string_view format) {
    struct Entry {
        const char* format;
        ColumnKind kind;
        NumberType type;
        const char* name;
    };
    // Case matters: a lower-case integer code is signed and its capital unsigned, so "s" is int16
    // and "S" is uint16.
    static constexpr Entry kNumbers[] = {
        {"c", ColumnKind::integer, NumberType::int8, "int8"},
        {"C", ColumnKind::integer, NumberType::uint8, "uint8"},
        {"s", ColumnKind::integer, NumberType::int16, "int16"},
        {"S", ColumnKind::integer, NumberType::uint16, "uint16"},
        {"i", ColumnKind::integer, NumberType::int32, "int32"},
        {"I", ColumnKind::integer, NumberType::uint32, "uint32"},
        {"l", ColumnKind::integer, NumberType::int64, "int64"},
        {"L", ColumnKind::integer, NumberType::uint64, "uint64"},
        {"e", ColumnKind::floating, NumberType::float16, "halffloat"},
        {"f", ColumnKind::floating, NumberType::float32, "float"},
        {"g", ColumnKind::floating, NumberType::float64, "double"},
    };
    for (const Entry& e : kNumbers) {
        // The whole string is compared, so a timestamp such as "tss:" does not pass for the int16
        // code "s".
        if (format == e.format) return FormatInfo{e.kind, e.type, TextLayout::offsets32, e.name};
    }
    return std::nullopt;
}

// The three layouts differ in what buffers[1] holds: 32-bit offsets for "u", 64-bit offsets for
// "U", and 16-byte views for "vu".
std::optional<FormatInfo> text_format(std::string_view format) {
    if (format == "u") {
        return FormatInfo{ColumnKind::text, NumberType::float64, TextLayout::offsets32, "string"};
    }
    if (format == "U") {
        return FormatInfo{ColumnKind::text, NumberType::float64, TextLayout::offsets64,
                          "large_string"};
    }
    if (format == "vu") {
        return FormatInfo{ColumnKind::text, NumberType::float64, TextLayout::views, "string_view"};
    }
    return std::nullopt;
}

// Arrow's names of the other common types, for messages.
std::string other_type_name(std::string_view format) {
    static constexpr std::pair<const char*, const char*> kNames[] = {
        {"n", "null"},         {"b", "bool"},     {"z", "binary"},   {"Z", "large_binary"},
        {"vz", "binary_view"}, {"tdD", "date32"}, {"tdm", "date64"}, {"+l", "list"},
        {"+L", "large_list"},  {"+s", "struct"},  {"+m", "map"},
    };
    for (const auto& [code, name] : kNames) {
        if (format == code) return name;
    }
    // These formats carry parameters after the prefix, so they cannot be matched whole: "d:19,10"
    // gives decimal and "tsu:UTC" gives timestamp. A format matched by nothing here, "+w:3" for
    // one, is quoted as it stands.
    if (format.starts_with("d:")) return "decimal";
    if (format.starts_with("ts")) return "timestamp";
    if (format.starts_with("w:")) return "fixed_size_binary";
    std::string out = "Arrow format \"";
    out += format;
    out += '"';
    return out;
}

// Copies name and type out of the schema field, so the result does not depend on the field's
// lifetime. A column that fits no supported form still gets a type_name for messages, and its kind
// stays other or becomes null.
ImportedColumn describe(const ArrowSchema& field) {
    ImportedColumn column;
    column.name = field.name != nullptr ? field.name : "";
    const std::string_view format = field.format != nullptr ? field.format : "";
    // For a dictionary column the field's own format is that of the indices, and the nested schema
    // describes the values. Format "i" over a dictionary of "u" becomes "dictionary<values=string,
    // indices=int32>", with number_type int32 and layout offsets32.
    if (field.dictionary != nullptr) {
        const auto indices = number_format(format);
        const std::string_view value_format =
            field.dictionary->format != nullptr ? field.dictionary->format : "";
        const auto values = text_format(value_format);
        const auto number_values = number_format(value_format);
        const std::string value_name = values          ? values->name
                                       : number_values ? number_values->name
                                                       : other_type_name(value_format);
        column.type_name = "dictionary<values=" + value_name +
                           ", indices=" + (indices ? indices->name : other_type_name(format)) + ">";
        // Floating indices, values that are not texts, and a dictionary whose values are
        // themselves dictionary-encoded leave the kind at other; only the type name is filled in.
        if (indices && indices->kind == ColumnKind::integer && values &&
            field.dictionary->dictionary == nullptr) {
            column.kind = ColumnKind::dictionary_text;
            column.number_type = indices->number_type;
            column.layout = values->layout;
        }
        return column;
    }
    if (auto info = number_format(format)) {
        column.kind = info->kind;
        column.number_type = info->number_type;
        column.type_name = info->name;
    } else if (auto text = text_format(format)) {
        column.kind = ColumnKind::text;
        column.layout = text->layout;
        column.type_name = text->name;
    } else {
        // The null type is told apart from other because it has a kind of its own, though its name
        // comes from the same table.
        column.kind = format == "n" ? ColumnKind::null : ColumnKind::other;
        column.type_name = other_type_name(format);
    }
    return column;
}

// The number of buffers an array of this column must have: validity and values for numbers,
// validity, offsets and data for texts, validity, views, the data buffers and their sizes for
// text views.
bool expected_buffers(const ImportedColumn& column, const ArrowArray& array) {
    switch (column.kind) {
        case ColumnKind::integer:
        case ColumnKind::floating:
        case ColumnKind::dictionary_text:
            return array.n_buffers == 2;
        case ColumnKind::text:
            // A views array with two data buffers has five in all, and one whose texts are all
            // inline may have just three, hence a lower bound here and an exact count for offsets.
            return column.layout == TextLayout::views ? array.n_buffers >= 3 : array.n_buffers == 3;
        // Null and other columns are not held to a count; an array of the null type, for instance,
        // has no buffers at all.
        default:
            return true;
    }
}

// Looks at counts, pointers and block sizes, not at the offsets or views themselves. The caller
// has made sure that array.buffers is not null. It serves both a text column and the dictionary of
// a dictionary_text column, whose buffer count expected_buffers() does not see.
bool text_buffers_sound(TextLayout layout, const ArrowArray& array) {
    // The count is tested first, since buffers[1] exists only from two buffers on. An empty array
    // may leave its offsets or views null.
    if (array.n_buffers < 2 || (array.length > 0 && array.buffers[1] == nullptr)) return false;
    if (layout != TextLayout::views) return array.n_buffers == 3;
    if (array.n_buffers < 3) return false;
    // With n_buffers 5 the order is validity, views, two data blocks at 2 and 3, and their sizes
    // at 4, so data_buffers is 2. The test above keeps the subtraction from going below zero.
    const auto data_buffers = static_cast<std::size_t>(array.n_buffers - 3);
    const auto* sizes = static_cast<const std::int64_t*>(array.buffers[array.n_buffers - 1]);
    if (data_buffers > 0 && sizes == nullptr) return false;
    for (std::size_t i = 0; i < data_buffers; ++i) {
        // A block of size 0 may have a null pointer, as there is nothing in it to read.
        if (sizes[i] < 0 || (sizes[i] > 0 && array.buffers[2 + i] == nullptr)) return false;
    }
    return true;
}

// Call it only for an array that text_buffers_sound() accepted: it subtracts 3 from n_buffers and
// reads the last entry without testing either.
TextBuffers text_buffers(TextLayout layout, const ArrowArray& array) {
    TextBuffers texts;
    texts.layout = layout;
    texts.index = array.buffers[1];
    if (layout == TextLayout::views) {
        const auto data_buffers = static_cast<std::size_t>(array.n_buffers - 3);
        // This span covers the producer's own list of pointers, not a copy, so the array must stay
        // unreleased while the result is in use.
        texts.buffers = {reinterpret_cast<const char* const*>(array.buffers + 2), data_buffers};
        texts.buffer_sizes = {static_cast<const std::int64_t*>(array.buffers[array.n_buffers - 1]),
                              data_buffers};
    } else {
        texts.data = static_cast<const char*>(array.buffers[2]);
    }
    return texts;
}

// The message of a failed stream call, or a stand-in when the stream has none.
std::string stream_error(ArrowArrayStream& stream, int code) {
    // The text belongs to the stream and lasts only until its next call or release, so it is
    // copied into the message here, before StreamHolder lets the stream go.
    const char* text = stream.get_last_error != nullptr ? stream.get_last_error(&stream) : nullptr;
    std::string out = "reading its Arrow stream failed (error ";
    out += std::to_string(code);
    out += ")";
    if (text != nullptr && *text != '\0') {
        out += ": ";
        out += text;
    }
    return out;
}

// Releases a stream taken out of its capsule, on every path.
struct StreamHolder {
    ArrowArrayStream stream{};
    ~StreamHolder() {
        // A null release marks a structure that holds nothing. Arrow arrays do not depend on the
        // stream they came from, so the batches already in batches_ stay valid after this.
        if (stream.release != nullptr) stream.release(&stream);
    }
};

bool valid_bit(const void* bits, std::uint64_t i) {
    // Validity bits are numbered from the lowest bit of each byte: i = 10 is byte 1, bit 2. A set
    // bit means the value is present.
    return ((static_cast<const std::uint8_t*>(bits)[i >> 3] >> (i & 7)) & 1u) != 0;
}

}  // namespace

ImportedTable::~ImportedTable() {
    // Releasing a batch or schema also releases its children and dictionary, so these are not
    // visited one by one. This also cleans up after a take() that failed halfway.
    for (ArrowArray& batch : batches_) {
        if (batch.release != nullptr) batch.release(&batch);
    }
    if (schema_.release != nullptr) schema_.release(&schema_);
}

// Meant for one call on a fresh table: schema_ is overwritten and batches_ appended to, without
// releasing what an earlier call left there.
bool ImportedTable::take(PyObject* object, const char* parameter) {
    // The stream comes first, and the array is tried only when the object lacks the stream method.
    // A stream method that exists but fails ends the call.
    for (const char* method_name : {"__arrow_c_stream__", "__arrow_c_array__"}) {
        PyRef method(PyObject_GetAttrString(object, method_name));
        if (!method) {
            // Only a missing attribute moves on to the next method; any other exception raised by
            // the lookup is left set for the caller.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
            PyErr_Clear();
            continue;
        }
        PyRef exported(PyObject_CallNoArgs(method.get()));
        if (!exported) return py::prefix_argument_error(parameter);
        const bool stream = std::strcmp(method_name, "__arrow_c_stream__") == 0;
        if (!(stream ? take_stream(exported.get(), parameter)
                     : take_array(exported.get(), parameter))) {
            return false;
        }
        return check(parameter);
    }
    PyRef found = py::type_name(object);
    if (!found) return false;
    PyErr_Format(PyExc_TypeError,
                 "argument '%s': expected a table that exports an Arrow stream or array "
                 "(__arrow_c_stream__ or __arrow_c_array__), got %U",
                 parameter, found.get());
    return false;
}

bool ImportedTable::take_stream(PyObject* capsule, const char* parameter) {
    if (!PyCapsule_IsValid(capsule, kStreamCapsule)) {
        return raise_type_error(parameter,
                                "__arrow_c_stream__ did not return an \"arrow_array_stream\" "
                                "capsule");
    }
    auto* exported = static_cast<ArrowArrayStream*>(PyCapsule_GetPointer(capsule, kStreamCapsule));
    // Whoever moves a structure out of a capsule clears its release, so null here means that an
    // earlier consumer had it.
    if (exported->release == nullptr) {
        return raise_value_error(parameter, "its Arrow stream has been consumed already");
    }
    // The stream is moved out of the capsule, which then has nothing left to release.
    StreamHolder holder{*exported};
    exported->release = nullptr;
    ArrowArrayStream& stream = holder.stream;

    // Producers take the interpreter lock themselves where they need it, as they must for
    // consumers that call them from threads of their own.
    int code;
    {
        GilRelease released;
        code = stream.get_schema(&stream, &schema_);
    }
    // The inner block has ended by now, so the interpreter lock is held again, as raising needs.
    if (code != 0) return raise_value_error(parameter, stream_error(stream, code));
    for (;;) {
        // Zeroed on each turn, so that release is null unless the producer fills in a batch.
        ArrowArray batch{};
        {
            GilRelease released;
            code = stream.get_next(&stream, &batch);
        }
        if (code != 0) return raise_value_error(parameter, stream_error(stream, code));
        if (batch.release == nullptr) break;  // the end of the stream
        // From here the batch belongs to batches_, and the destructor releases it even if a later
        // get_next fails.
        batches_.push_back(batch);
    }
    return true;
}

bool ImportedTable::take_array(PyObject* capsules, const char* parameter) {
    // The order of the tests matters: the size and the items are read only once the object is
    // known to be a tuple of two. The items are borrowed from the tuple, which take() keeps alive
    // during this call.
    if (!PyTuple_Check(capsules) || PyTuple_Size(capsules) != 2 ||
        !PyCapsule_IsValid(PyTuple_GetItem(capsules, 0), kSchemaCapsule) ||
        !PyCapsule_IsValid(PyTuple_GetItem(capsules, 1), kArrayCapsule)) {
        return raise_type_error(parameter,
                                "__arrow_c_array__ did not return a pair of \"arrow_schema\" and "
                                "\"arrow_array\" capsules");
    }
    auto* schema = static_cast<ArrowSchema*>(
        PyCapsule_GetPointer(PyTuple_GetItem(capsules, 0), kSchemaCapsule));
    auto* array =
        static_cast<ArrowArray*>(PyCapsule_GetPointer(PyTuple_GetItem(capsules, 1), kArrayCapsule));
    // Both are tested before either is moved, so a refused pair is left as it was.
    if (schema->release == nullptr || array->release == nullptr) {
        return raise_value_error(parameter, "its Arrow array has been consumed already");
    }
    schema_ = *schema;
    schema->release = nullptr;
    // The copy is stored before the capsule gives up its release, so if push_back throws, the
    // capsule still owns the array.
    batches_.push_back(*array);
    array->release = nullptr;
    return true;
}

// Every batch is tested, since view() later indexes children and buffers on the strength of this.
// It also rebuilds columns_ and rows_ from nothing.
bool ImportedTable::check(const char* parameter) {
    const std::string_view format = schema_.format != nullptr ? schema_.format : "";
    // A plain int32 array ends here with "got Arrow format "i" data", and a list array with "got
    // list data".
    if (format != "+s") {
        return raise_type_error(parameter, "expected a table (an Arrow struct of columns), got " +
                                               other_type_name(format) + " data");
    }
    if (schema_.n_children < 0 || (schema_.n_children > 0 && schema_.children == nullptr)) {
        return raise_value_error(parameter, "its Arrow schema is malformed");
    }
    columns_.clear();
    for (std::int64_t i = 0; i < schema_.n_children; ++i) {
        const ArrowSchema* field = schema_.children[i];
        if (field == nullptr || field->format == nullptr) {
            return raise_value_error(parameter, "its Arrow schema is malformed");
        }
        // columns_ keeps the order of the schema's children, so index c means the same column in
        // columns_, in batch.children and in view().
        columns_.push_back(describe(*field));
    }

    rows_ = 0;
    for (const ArrowArray& batch : batches_) {
        auto malformed = [&](const std::string& what) {
            std::string message = "an Arrow batch does not hold what its schema says: ";
            message += what;
            return raise_value_error(parameter, message);
        };
        if (batch.length < 0 || batch.offset < 0 || batch.n_buffers < 1 ||
            batch.n_children != schema_.n_children ||
            (batch.n_children > 0 && batch.children == nullptr)) {
            return malformed("the batch");
        }
        for (std::size_t c = 0; c < columns_.size(); ++c) {
            const ImportedColumn& column = columns_[c];
            const ArrowArray* child = batch.children[c];
            const std::string what = "column \"" + column.name + "\"";
            // The batch is a window on its children, so each child must reach its end: with
            // batch.offset 2 and batch.length 3, a child of length 5 passes and one of length 4 is
            // malformed.
            if (child == nullptr || child->length < 0 || child->offset < 0 ||
                child->length < batch.offset + batch.length || !expected_buffers(column, *child)) {
                return malformed(what);
            }
            // An empty batch may have null buffers, so only its shape is tested; view() skips such
            // batches too.
            if (batch.length == 0) continue;
            switch (column.kind) {
                case ColumnKind::integer:
                case ColumnKind::floating:
                    if (child->buffers == nullptr || child->buffers[1] == nullptr) {
                        return malformed(what);
                    }
                    break;
                case ColumnKind::text:
                    if (child->buffers == nullptr || !text_buffers_sound(column.layout, *child)) {
                        return malformed(what);
                    }
                    break;
                case ColumnKind::dictionary_text: {
                    // The child holds only the indices, so the texts are tested in the
                    // dictionary's own array. It needs a validity entry even when empty, because
                    // view() reads buffers[0] whatever its length.
                    const ArrowArray* dictionary = child->dictionary;
                    if (child->buffers == nullptr || child->buffers[1] == nullptr ||
                        dictionary == nullptr || dictionary->length < 0 || dictionary->offset < 0 ||
                        dictionary->n_buffers < 1 || dictionary->buffers == nullptr ||
                        (dictionary->length > 0 &&
                         !text_buffers_sound(column.layout, *dictionary))) {
                        return malformed(what);
                    }
                    break;
                }
                default:
                    break;
            }
        }
        // A null row of the table itself: rare, but then every column of it is missing.
        if (batch.null_count != 0 && batch.buffers != nullptr && batch.buffers[0] != nullptr) {
            for (std::int64_t i = 0; i < batch.length; ++i) {
                if (!valid_bit(batch.buffers[0], static_cast<std::uint64_t>(batch.offset + i))) {
                    std::string message = "row ";
                    // rows_ still counts just the earlier batches, which makes the number
                    // zero-based over the whole table: i = 4 after a batch of 100 rows reports row
                    // 104.
                    message += std::to_string(rows_ + static_cast<std::uint64_t>(i));
                    message += " is null";
                    return raise_value_error(parameter, message);
                }
            }
        }
        rows_ += static_cast<std::uint64_t>(batch.length);
    }
    return true;
}

// The index must be below columns().size(), and chunks follow batch order, so row numbers run on
// from one batch to the next.
ColumnView ImportedTable::view(std::size_t index) const {
    const ImportedColumn& column = columns_[index];
    ColumnView view;
    for (const ArrowArray& batch : batches_) {
        if (batch.length == 0) continue;
        const ArrowArray& child = *batch.children[index];
        ColumnChunk chunk;
        // A field of a struct starts where the struct does within it.
        chunk.offset = static_cast<std::uint64_t>(child.offset + batch.offset);
        // The length is the batch's, as a child may be longer: with child.offset 10, batch.offset
        // 2 and batch.length 3, the chunk covers entries 12 to 14.
        chunk.length = static_cast<std::uint64_t>(batch.length);
        // The null count is passed on as the producer gave it. It describes the whole child, not
        // this window, and may be -1.
        chunk.validity = {static_cast<const std::uint8_t*>(child.buffers[0]), child.null_count};
        chunk.type = column.number_type;
        switch (column.kind) {
            case ColumnKind::integer:
            case ColumnKind::floating:
                chunk.form = ChunkForm::numbers;
                chunk.values = child.buffers[1];
                break;
            case ColumnKind::text:
                chunk.form = ChunkForm::texts;
                chunk.texts = text_buffers(column.layout, child);
                break;
            case ColumnKind::dictionary_text: {
                const ArrowArray& dictionary = *child.dictionary;
                chunk.form = ChunkForm::dictionary;
                chunk.values = child.buffers[1];
                // Kept apart from chunk.offset, which shifts the indices: this one shifts the
                // texts that the indices select.
                chunk.dictionary_offset = static_cast<std::uint64_t>(dictionary.offset);
                chunk.dictionary_length = static_cast<std::uint64_t>(dictionary.length);
                chunk.dictionary_validity = {
                    static_cast<const std::uint8_t*>(dictionary.buffers[0]), dictionary.null_count};
                // check() does not test the text buffers of an empty dictionary, so they are left
                // alone and texts keeps its default.
                if (dictionary.length > 0) chunk.texts = text_buffers(column.layout, dictionary);
                break;
            }
            default:
                continue;
        }
        view.add(chunk);
    }
    return view;
}

}  // namespace quorvale::arrow
