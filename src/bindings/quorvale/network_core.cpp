// _NetworkCore, a whole network read from a file or bytes, with accessors that copy, writing
// back, and the one-time move of everything into a _CoreSnapshot; and the read entry points.
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bindings/shared/args.hpp"
#include "bindings/shared/classes.hpp"
#include "bindings/shared/fields.hpp"
#include "bindings/shared/header_attributes.hpp"
#include "bindings/shared/numpy_exchange.hpp"
#include "bindings/shared/read_input.hpp"
#include "bindings/shared/signal_check.hpp"
#include "bindings/shared/signature.hpp"
#include "bindings/shared/write_parts.hpp"
#include "class_specs.hpp"
#include "core/format/text.hpp"
#include "core/io/reader.hpp"
#include "from_parts.hpp"

namespace quorvale::py {
namespace {

constexpr const char kConsumedMessage[] = "_NetworkCore has already been consumed";
constexpr const char kExclusiveUseMessage[] =
    "_NetworkCore is held exclusively by take_snapshot and cannot be used now";
constexpr const char kInUseMessage[] =
    "_NetworkCore is in use by another call (such as write or to_bytes on another thread); "
    "take_snapshot cannot consume it now";

// The reader-writer flag of a _NetworkCore: 0 unused, n > 0 shared by n calls, -1 held alone by
// take_snapshot.  A conflict is refused at once instead of waited for: the holder may need the
// interpreter lock that a waiting thread would keep.
class AccessFlag {
  public:
    AccessFlag() = default;
    // Only a new object, which nobody uses yet, is moved (into its instance).
    AccessFlag(AccessFlag&& /*unused*/) noexcept {}
    AccessFlag& operator=(AccessFlag&&) = delete;

    bool try_share() noexcept {
        std::int64_t seen = value_.load();
        while (seen != -1) {
            if (value_.compare_exchange_weak(seen, seen + 1)) return true;
        }
        return false;
    }
    void unshare() noexcept { value_.fetch_sub(1); }
    bool try_take() noexcept {
        std::int64_t expected = 0;
        return value_.compare_exchange_strong(expected, -1);
    }
    void give_back() noexcept { value_.store(0); }

  private:
    std::atomic<std::int64_t> value_{0};
};

class SharedAccess {
  public:
    explicit SharedAccess(AccessFlag& flag) noexcept : flag_(flag), held_(flag.try_share()) {}
    ~SharedAccess() {
        if (held_) flag_.unshare();
    }
    SharedAccess(const SharedAccess&) = delete;
    SharedAccess& operator=(const SharedAccess&) = delete;
    bool held() const { return held_; }

  private:
    AccessFlag& flag_;
    bool held_;
};

class ExclusiveAccess {
  public:
    explicit ExclusiveAccess(AccessFlag& flag) noexcept : flag_(flag), held_(flag.try_take()) {}
    ~ExclusiveAccess() {
        if (held_) flag_.give_back();
    }
    ExclusiveAccess(const ExclusiveAccess&) = delete;
    ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;
    bool held() const { return held_; }

  private:
    AccessFlag& flag_;
    bool held_;
};

struct CoreValue {
    // Null once consumed.  Never changed while shared, so readers (and the writer, without the
    // interpreter lock) may use it side by side; only take_snapshot, holding it alone, takes it.
    std::shared_ptr<Network> network;
    AccessFlag access;
};

CoreValue& core_of(PyObject* self) {
    return instance_value<CoreValue>(self);
}

PyObject* raise_runtime_error(const char* message) {
    PyErr_SetString(PyExc_RuntimeError, message);
    return nullptr;
}

// Every member but take_snapshot: shared access for the whole call, then the arguments are
// converted, then the state is checked, then `work` runs on the network.
template <class Convert, class Work>
PyObject* with_network(PyObject* self, Convert&& convert, Work&& work) {
    CoreValue& core = core_of(self);
    SharedAccess access(core.access);
    if (!access.held()) return raise_runtime_error(kExclusiveUseMessage);
    if (!convert()) return nullptr;
    if (!core.network) return raise_runtime_error(kConsumedMessage);
    return work(core.network);
}

bool no_arguments() {
    return true;
}

// A member without arguments whose work only reads the network.
template <PyObject* (*Work)(const Network&)>
PyObject* network_member(PyObject* self) {
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    return with_network(self, no_arguments,
                        [](const std::shared_ptr<Network>& network) { return Work(*network); });
}

PyObject* core_header(PyObject* self, HeaderAttribute which) {
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    return with_network(self, no_arguments, [which](const std::shared_ptr<Network>& network) {
        return header_attribute(network->header, which);
    });
}

enum class Side { node, link };

const Table& table_of(const Network& network, Side side) {
    return side == Side::node ? network.node_table.table : network.link_table.table;
}

PyObject* int32_copy(const IdColumn& column) {
    IdColumn copy(column);
    return make_int32_vector(copy.release());
}

// Remembers the str made for each recent short text of one column, so that equal texts share
// one immutable object: transport columns are often categorical (road classes, zone names), and
// a shared str saves both its decoding and its memory.  Direct-mapped: a text whose slot holds
// another text replaces it.  The objects are borrowed from the list being filled, the texts
// from the column it is filled from.
class SharedTexts {
  public:
    static constexpr int kMostSlotBits = 13;
    static constexpr std::size_t kLongest = 32;

    // Room for as many texts as the column has, up to 8192.
    explicit SharedTexts(std::size_t rows)
        : slot_bits_(std::clamp(static_cast<int>(std::bit_width(rows)), 1, kMostSlotBits)),
          slots_(std::size_t{1} << slot_bits_) {}

    // A new reference to a str of `text`, or null with an exception set.
    PyObject* get(std::string_view text) {
        if (text.size() > kLongest) return text_to_python(text).release();
        const std::uint64_t hash = hash_of(text);
        Slot& slot = slots_[static_cast<std::size_t>(hash >> (64 - slot_bits_))];
        // The hash first: most texts of a column of distinct texts stop here, without a look
        // at the other text's bytes.
        if (slot.hash == hash && slot.object != nullptr && slot.text == text) {
            Py_INCREF(slot.object);
            return slot.object;
        }
        PyObject* object = text_to_python(text).release();
        if (object != nullptr) slot = Slot{hash, text, object};
        return object;
    }

  private:
    struct Slot {
        std::uint64_t hash = 0;
        std::string_view text;
        PyObject* object = nullptr;
    };

    static std::uint64_t load(const char* p, std::size_t count) {
        std::uint64_t value = 0;
        std::memcpy(&value, p, count);
        return value;
    }

    // A quick mix of a text of at most kLongest bytes: its first and last words (and, past 16
    // bytes, the two in between) and its length.
    static std::uint64_t hash_of(std::string_view text) {
        const char* p = text.data();
        const std::size_t n = text.size();
        std::uint64_t a = 0;
        std::uint64_t b = 0;
        if (n >= 8) {
            a = load(p, 8);
            b = load(p + n - 8, 8);
            if (n > 16) {
                a ^= load(p + 8, 8) * 0x9E3779B97F4A7C15u;
                b ^= load(p + n - 16, 8) * 0xC2B2AE3D27D4EB4Fu;
            }
        } else if (n >= 4) {
            a = load(p, 4);
            b = load(p + n - 4, 4);
        } else if (n > 0) {
            a = load(p, 1) | load(p + n / 2, 1) << 8 | load(p + n - 1, 1) << 16;
        }
        const std::uint64_t h = (a ^ n) * 0x9E3779B97F4A7C15u;
        return (h ^ (h >> 32) ^ b) * 0xC2B2AE3D27D4EB4Fu;
    }

    int slot_bits_;
    std::vector<Slot> slots_;
};

PyObject* string_list(const StringValues& texts) {
    PyRef list(PyList_New(static_cast<Py_ssize_t>(texts.size())));
    if (!list) return nullptr;
    SharedTexts shared(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        PyObject* text = shared.get(texts[i]);
        if (text == nullptr) return nullptr;
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), text);
    }
    return list.release();
}

PyObject* node_row_count_of(const Network& network) {
    return PyLong_FromUnsignedLongLong(network.node_table.table.row_count());
}
PyObject* link_row_count_of(const Network& network) {
    return PyLong_FromUnsignedLongLong(network.link_table.table.row_count());
}
PyObject* node_schema_of(const Network& network) {
    return make_table_schema(field_specs(network.node_table.table.schema()));
}
PyObject* link_schema_of(const Network& network) {
    return make_table_schema(field_specs(network.link_table.table.schema()));
}
PyObject* node_ids_of(const Network& network) {
    return int32_copy(network.node_table.ids);
}
PyObject* link_a_of(const Network& network) {
    return int32_copy(network.link_table.a);
}
PyObject* link_b_of(const Network& network) {
    return int32_copy(network.link_table.b);
}
PyObject* speed_table_of(const Network& network) {
    return make_table_matrix(network.speed_table);
}
PyObject* capacity_table_of(const Network& network) {
    return make_table_matrix(network.capacity_table);
}

constexpr Param<std::string> kColumnName{"name", convert_str};
constexpr auto kNodeNumericColumn =
    signature("node_numeric_column", Receiver::self, Slash::yes, kColumnName);
constexpr auto kNodeStringColumn =
    signature("node_string_column", Receiver::self, Slash::yes, kColumnName);
constexpr auto kLinkNumericColumn =
    signature("link_numeric_column", Receiver::self, Slash::yes, kColumnName);
constexpr auto kLinkStringColumn =
    signature("link_string_column", Receiver::self, Slash::yes, kColumnName);

template <Side S, FieldType Type>
constexpr const auto& column_signature() {
    if constexpr (S == Side::node) {
        return Type == FieldType::numeric ? kNodeNumericColumn : kNodeStringColumn;
    } else {
        return Type == FieldType::numeric ? kLinkNumericColumn : kLinkStringColumn;
    }
}

template <Side S, FieldType Type>
PyObject* column_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    Call<column_signature<S, Type>()> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    std::string name;
    return with_network(
        self, [&] { return call.template convert<0>(name); },
        [&](const std::shared_ptr<Network>& network) -> PyObject* {
            const Table& table = table_of(*network, S);
            if constexpr (Type == FieldType::numeric) {
                auto column = table.numeric_column(name);
                if (!column) return raise_core_error(column.error());
                NumericValues copy(**column);
                return make_float64_vector(copy.release());
            } else {
                auto column = table.string_column(name);
                if (!column) return raise_core_error(column.error());
                return string_list(**column);
            }
        });
}

constexpr auto kWrite =
    signature("write", Receiver::self, Slash::yes, Param<std::string>{"path", convert_path});

PyObject* core_write(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Call<kWrite> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    std::string path;
    return with_network(
        self, [&] { return call.convert<0>(path); },
        [&](const std::shared_ptr<Network>& network) -> PyObject* {
            // No copy is needed: the network does not change while shared, and the shared access
            // held until this call returns keeps take_snapshot from taking it meanwhile.
            std::shared_ptr<const Network> held = network;
            return write_network_file(*held, path);
        });
}

PyObject* core_to_bytes(PyObject* self) {
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    return with_network(self, no_arguments,
                        [](const std::shared_ptr<Network>& network) -> PyObject* {
                            std::shared_ptr<const Network> held = network;
                            return network_bytes(*held);
                        });
}

PyObject* core_repr(PyObject* self) {
    CoreValue& core = core_of(self);
    SharedAccess access(core.access);
    if (!access.held()) return raise_runtime_error(kExclusiveUseMessage);
    if (!core.network) return text_to_python("_NetworkCore(consumed=True)").release();
    std::string text = "_NetworkCore(node_row_count=";
    append_decimal(text, core.network->node_table.table.row_count());
    text += ", link_row_count=";
    append_decimal(text, core.network->link_table.table.row_count());
    text += ")";
    return text_to_python(text).release();
}

// ---- _CoreSnapshot ----

// Everything converted once.  The string columns are lists that callers may change and fill
// with anything, the snapshot included, so the class takes part in garbage collection.
struct SnapshotValue {
    PreparedHeader header;
    std::vector<FieldSpec> node_fields;
    std::vector<PyRef> node_columns;
    std::vector<FieldSpec> link_fields;
    std::vector<PyRef> link_columns;
    PyRef node_ids;
    PyRef link_a;
    PyRef link_b;
    PyRef speed_table;
    PyRef capacity_table;
};

const SnapshotValue& snapshot_of(PyObject* self) {
    return instance_value<SnapshotValue>(self);
}

// Moves a table's columns out: numeric buffers go to NumPy as they are, texts become str.
bool convert_table(Table& table, std::vector<FieldSpec>& fields, std::vector<PyRef>& columns) {
    const std::vector<FieldDefinition>& definitions = table.schema().fields();
    std::vector<Column>& values = table.columns();
    const std::size_t count = std::min(definitions.size(), values.size());
    fields.reserve(count);
    columns.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        fields.push_back(field_spec(definitions[i]));
        Column& column = values[i];
        if (NumericValues* numbers = column.numeric()) {
            columns.emplace_back(make_float64_vector(numbers->release()));
        } else {
            columns.emplace_back(string_list(*column.strings()));
        }
        if (!columns.back()) return false;
    }
    return true;
}

PyObject* make_snapshot(Network& network) {
    SnapshotValue value;
    if (!convert_table(network.node_table.table, value.node_fields, value.node_columns) ||
        !convert_table(network.link_table.table, value.link_fields, value.link_columns)) {
        return nullptr;
    }
    value.header = {std::move(network.header.banner), std::move(network.header.run_id),
                    network.header.zones, network.header.left_drive};
    value.node_ids.reset(make_int32_vector(network.node_table.ids.release()));
    if (!value.node_ids) return nullptr;
    value.link_a.reset(make_int32_vector(network.link_table.a.release()));
    if (!value.link_a) return nullptr;
    value.link_b.reset(make_int32_vector(network.link_table.b.release()));
    if (!value.link_b) return nullptr;
    // The network holds its tables inline, so these two are copied.
    value.speed_table.reset(make_table_matrix(network.speed_table));
    if (!value.speed_table) return nullptr;
    value.capacity_table.reset(make_table_matrix(network.capacity_table));
    if (!value.capacity_table) return nullptr;
    return new_instance(ClassId::core_snapshot, std::move(value));
}

PyObject* core_take_snapshot(PyObject* self) {
    if (!check_receiver(self, ClassId::network_core)) return nullptr;
    CoreValue& core = core_of(self);
    ExclusiveAccess access(core.access);
    if (!access.held()) return raise_runtime_error(kInUseMessage);
    // Consumed from here on, whatever happens next.  Nobody else holds the network: a writer
    // keeps its pointer only while it holds shared access.
    std::shared_ptr<Network> network = std::move(core.network);
    if (!network) return raise_runtime_error(kConsumedMessage);
    return make_snapshot(*network);
}

PyObject* snapshot_header(PyObject* self, HeaderAttribute which) {
    return header_attribute(snapshot_of(self).header, which);
}

// A stored array, the same object on every call.
template <PyRef SnapshotValue::* Member>
PyObject* snapshot_array(PyObject* self) {
    if (!check_receiver(self, ClassId::core_snapshot)) return nullptr;
    return (snapshot_of(self).*Member).new_reference();
}

template <std::vector<FieldSpec> SnapshotValue::* Member>
PyObject* snapshot_fields(PyObject* self) {
    if (!check_receiver(self, ClassId::core_snapshot)) return nullptr;
    return make_field_def_list(snapshot_of(self).*Member);
}

// A new list of the stored column objects themselves.
template <std::vector<PyRef> SnapshotValue::* Member>
PyObject* snapshot_columns(PyObject* self) {
    if (!check_receiver(self, ClassId::core_snapshot)) return nullptr;
    const std::vector<PyRef>& columns = snapshot_of(self).*Member;
    PyRef list(PyList_New(static_cast<Py_ssize_t>(columns.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), columns[i].new_reference());
    }
    return list.release();
}

int snapshot_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<PyObject*>(Py_TYPE(self)));
    const SnapshotValue& value = snapshot_of(self);
    for (const auto* columns : {&value.node_columns, &value.link_columns}) {
        for (const PyRef& column : *columns) Py_VISIT(column.get());
    }
    for (const PyRef* array : {&value.node_ids, &value.link_a, &value.link_b, &value.speed_table,
                               &value.capacity_table}) {
        Py_VISIT(array->get());
    }
    return 0;
}

// Only the string column lists can close a cycle, so dropping the columns breaks any.  They are
// moved out first so that code run by the drops sees a snapshot already cleared.
int snapshot_clear(PyObject* self) {
    SnapshotValue& value = instance_value<SnapshotValue>(self);
    std::vector<PyRef> node_columns = std::move(value.node_columns);
    std::vector<PyRef> link_columns = std::move(value.link_columns);
    value.node_columns.clear();
    value.link_columns.clear();
    return 0;
}

// ---- read entry points ----

constexpr auto kOpenFields =
    signature("open_fields", Receiver::none, Slash::yes, kPathInput, kNodeNames, kLinkNames);
constexpr auto kFromBytesFields =
    signature("from_bytes_fields", Receiver::none, Slash::yes, kBytesInput, kNodeNames, kLinkNames);

// open and from_bytes read every field; open_fields and from_bytes_fields the fields named.
template <const auto& S>
PyObject* core_read(PyObject* /*unused*/, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames) {
    Call<S> call;
    if (!call.bind(args, nargs, kwnames)) return nullptr;
    // Every argument is converted before anything is opened.
    ByteSource source;
    if (!call.template convert<0>(source)) return nullptr;
    // One thread: this module never starts one.
    ReadOptions options;
    options.threads = 1;
    if constexpr (Call<S>::kCount == 3) {
        if (!call.template convert<1>(options.node_fields.emplace()) ||
            !call.template convert<2>(options.link_fields.emplace())) {
            return nullptr;
        }
    }
    SignalCheck signals;
    source.interrupt = signals.check();
    // The source (and with it the file or the copy of the bytes) ends inside the unlocked part.
    Result<Network> network = without_gil([&] { return read_network(std::move(source), options); });
    if (signals.reraise()) return nullptr;
    if (!network) return raise_core_error(network.error());
    return new_instance(ClassId::network_core,
                        CoreValue{std::make_shared<Network>(std::move(*network)), {}});
}

}  // namespace

PyType_Spec* core_snapshot_type_spec() {
    static PyMethodDef methods[] = {
        {"node_ids", method_function(&guarded_noargs<snapshot_array<&SnapshotValue::node_ids>>),
         METH_NOARGS, "node_ids($self, /)\n--\n\n"},
        {"node_fields",
         method_function(&guarded_noargs<snapshot_fields<&SnapshotValue::node_fields>>),
         METH_NOARGS, "node_fields($self, /)\n--\n\n"},
        {"node_columns",
         method_function(&guarded_noargs<snapshot_columns<&SnapshotValue::node_columns>>),
         METH_NOARGS, "node_columns($self, /)\n--\n\n"},
        {"link_a", method_function(&guarded_noargs<snapshot_array<&SnapshotValue::link_a>>),
         METH_NOARGS, "link_a($self, /)\n--\n\n"},
        {"link_b", method_function(&guarded_noargs<snapshot_array<&SnapshotValue::link_b>>),
         METH_NOARGS, "link_b($self, /)\n--\n\n"},
        {"link_fields",
         method_function(&guarded_noargs<snapshot_fields<&SnapshotValue::link_fields>>),
         METH_NOARGS, "link_fields($self, /)\n--\n\n"},
        {"link_columns",
         method_function(&guarded_noargs<snapshot_columns<&SnapshotValue::link_columns>>),
         METH_NOARGS, "link_columns($self, /)\n--\n\n"},
        {"speed_table",
         method_function(&guarded_noargs<snapshot_array<&SnapshotValue::speed_table>>), METH_NOARGS,
         "speed_table($self, /)\n--\n\n"},
        {"capacity_table",
         method_function(&guarded_noargs<snapshot_array<&SnapshotValue::capacity_table>>),
         METH_NOARGS, "capacity_table($self, /)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    static auto getset = header_getset<snapshot_header>();
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_gc_instance<SnapshotValue>)},
        {Py_tp_traverse, slot_function(&snapshot_traverse)},
        {Py_tp_clear, slot_function(&snapshot_clear)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale._CoreSnapshot", instance_size<SnapshotValue>(),
                               0, kClassFlags | Py_TPFLAGS_HAVE_GC, slots};
    return &spec;
}

PyType_Spec* network_core_type_spec() {
    static PyMethodDef methods[] = {
        // Read entry points.
        {"open", method_function(&guarded_fast<core_read<kOpen>>), kStaticMethodFlags,
         kTextSignature<kOpen>.data()},
        {"from_bytes", method_function(&guarded_fast<core_read<kFromBytes>>), kStaticMethodFlags,
         kTextSignature<kFromBytes>.data()},
        {"open_fields", method_function(&guarded_fast<core_read<kOpenFields>>), kStaticMethodFlags,
         kTextSignature<kOpenFields>.data()},
        {"from_bytes_fields", method_function(&guarded_fast<core_read<kFromBytesFields>>),
         kStaticMethodFlags, kTextSignature<kFromBytesFields>.data()},
        // Writing from parts and schema validation (write_parts.cpp).
        {"validate_schema", method_function(&guarded_fast<validate_schema>), kStaticMethodFlags,
         kValidateSchemaDoc},
        {"write_from_parts", method_function(&guarded_fast<write_from_parts>), kStaticMethodFlags,
         kWriteFromPartsDoc},
        {"to_bytes_from_parts", method_function(&guarded_fast<to_bytes_from_parts>),
         kStaticMethodFlags, kToBytesFromPartsDoc},

        // Instance methods.
        {"node_schema", method_function(&guarded_noargs<network_member<node_schema_of>>),
         METH_NOARGS, "node_schema($self, /)\n--\n\n"},
        {"link_schema", method_function(&guarded_noargs<network_member<link_schema_of>>),
         METH_NOARGS, "link_schema($self, /)\n--\n\n"},
        {"node_ids", method_function(&guarded_noargs<network_member<node_ids_of>>), METH_NOARGS,
         "node_ids($self, /)\n--\n\n"},
        {"link_a", method_function(&guarded_noargs<network_member<link_a_of>>), METH_NOARGS,
         "link_a($self, /)\n--\n\n"},
        {"link_b", method_function(&guarded_noargs<network_member<link_b_of>>), METH_NOARGS,
         "link_b($self, /)\n--\n\n"},
        {"node_numeric_column",
         method_function(&guarded_fast<column_method<Side::node, FieldType::numeric>>),
         kMethodFlags, kTextSignature<column_signature<Side::node, FieldType::numeric>()>.data()},
        {"node_string_column",
         method_function(&guarded_fast<column_method<Side::node, FieldType::string>>), kMethodFlags,
         kTextSignature<column_signature<Side::node, FieldType::string>()>.data()},
        {"link_numeric_column",
         method_function(&guarded_fast<column_method<Side::link, FieldType::numeric>>),
         kMethodFlags, kTextSignature<column_signature<Side::link, FieldType::numeric>()>.data()},
        {"link_string_column",
         method_function(&guarded_fast<column_method<Side::link, FieldType::string>>), kMethodFlags,
         kTextSignature<column_signature<Side::link, FieldType::string>()>.data()},
        {"speed_table", method_function(&guarded_noargs<network_member<speed_table_of>>),
         METH_NOARGS, "speed_table($self, /)\n--\n\n"},
        {"capacity_table", method_function(&guarded_noargs<network_member<capacity_table_of>>),
         METH_NOARGS, "capacity_table($self, /)\n--\n\n"},
        {"take_snapshot", method_function(&guarded_noargs<core_take_snapshot>), METH_NOARGS,
         "take_snapshot($self, /)\n--\n\n"},
        {"write", method_function(&guarded_fast<core_write>), kMethodFlags,
         kTextSignature<kWrite>.data()},
        {"to_bytes", method_function(&guarded_noargs<core_to_bytes>), METH_NOARGS,
         "to_bytes($self, /)\n--\n\n"},
        {"__bytes__", method_function(&guarded_noargs<core_to_bytes>), METH_NOARGS,
         "__bytes__($self)\n--\n\n"},
        {nullptr, nullptr, 0, nullptr},
    };
    static auto getset = header_getset<core_header>(std::to_array<PyGetSetDef>({
        {"node_row_count", &guarded_getter<network_member<node_row_count_of>>, nullptr, nullptr,
         nullptr},
        {"link_row_count", &guarded_getter<network_member<link_row_count_of>>, nullptr, nullptr,
         nullptr},
    }));
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_instance<CoreValue>)},
        {Py_tp_repr, slot_function(&guarded_unary<core_repr>)},
        {Py_tp_methods, methods},
        {Py_tp_getset, getset.data()},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale._NetworkCore", instance_size<CoreValue>(), 0,
                               kClassFlags, slots};
    return &spec;
}

}  // namespace quorvale::py
