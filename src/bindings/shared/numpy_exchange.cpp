/*
 * Moves arrays between core buffers and NumPy and loads the NumPy C API that this needs. The macro
 * must come before numpy_api.hpp, which otherwise only declares the API table. Outbound, a
 * released buffer passes to a BufferHolder, then to an owner object, then to the array whose base
 * that owner becomes. Inbound, accept_* functions check type and dimensions through check_array,
 * and read_* functions, which rely on that check, copy the elements. The API table and the owner
 * type are process-wide and made on first use.
 */
#define QUORVALE_DEFINE_NUMPY_API
#include "numpy_exchange.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "args.hpp"
#include "classes.hpp"
#include "errors.hpp"
#include "numpy_api.hpp"
#include "once.hpp"

namespace quorvale::py {
namespace {

constexpr std::string_view kApiFailure = "Failed to access NumPy array API capsule";

ProcessOnce<void> numpy_api;
ProcessOnce<PyObject> owner_type;

// Does by hand what NumPy's import macro does: finds the _ARRAY_API capsule, stores its pointer in
// PyArray_API and checks the versions. The table is returned so that ProcessOnce has a non-null
// value marking the load as done.
void* load_numpy_api() {
    PyRef numpy(PyImport_ImportModule("numpy"));
    if (!numpy) return raise_internal_error(kApiFailure);
    PyRef version(PyObject_GetAttrString(numpy.get(), "__version__"));
    if (!version) return raise_internal_error(kApiFailure);
    PyRef lib(PyImport_ImportModule("numpy.lib"));
    if (!lib) return raise_internal_error(kApiFailure);
    PyRef version_class(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
    if (!version_class) return raise_internal_error(kApiFailure);
    PyRef parsed(PyObject_CallFunctionObjArgs(version_class.get(), version.get(), nullptr));
    if (!parsed) return raise_internal_error(kApiFailure);
    PyRef major_object(PyObject_GetAttrString(parsed.get(), "major"));
    if (!major_object) return raise_internal_error(kApiFailure);
    const long major = PyLong_AsLong(major_object.get());
    // -1 is also a legal result of PyLong_AsLong, so it means failure only when an exception is
    // pending.
    if (major == -1 && PyErr_Occurred()) return raise_internal_error(kApiFailure);

    // NumPy 2 moved its core package: version 1.26 gives major 1 and numpy.core.multiarray,
    // version 2.1 gives major 2 and numpy._core.multiarray.
    PyRef multiarray(
        PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
    if (!multiarray) return raise_internal_error(kApiFailure);
    PyRef capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
    if (!capsule) return raise_internal_error(kApiFailure);
    if (!PyCapsule_CheckExact(capsule.get())) {
        return raise_internal_error(std::string(kApiFailure) + ": _ARRAY_API is not a capsule");
    }
    // PyCapsule_GetPointer requires a matching name, so the capsule is asked for its own.
    void* table = PyCapsule_GetPointer(capsule.get(), PyCapsule_GetName(capsule.get()));
    if (table == nullptr) return raise_internal_error(kApiFailure);

    // The accessors of NumPy's headers read both the table and the runtime feature version,
    // which is how one build serves NumPy 1.x and 2.x.
    PyArray_API = static_cast<void**>(table);
    // PyArray_GetNDArrayCVersion is itself called through the table, so PyArray_API has to be set
    // before this check and is put back to null when the check fails.
    if (NPY_VERSION < PyArray_GetNDArrayCVersion()) {
        PyArray_API = nullptr;
        return raise_internal_error(std::string(kApiFailure) +
                                    ": the installed NumPy has a newer ABI than this build");
    }
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
    // The ABI can match while the installed NumPy still lacks functions this build may call; the
    // feature version catches that case.
    if (NPY_FEATURE_VERSION > PyArray_RUNTIME_VERSION) {
        PyArray_API = nullptr;
        return raise_internal_error(std::string(kApiFailure) +
                                    ": the installed NumPy is older than this build supports");
    }
    return table;
}

// Frees a core buffer unless it was handed on.
class BufferHolder {
  public:
    explicit BufferHolder(ReleasedBuffer buffer) : buffer_(buffer) {}
    ~BufferHolder() {
        if (buffer_.free_fn != nullptr && buffer_.data != nullptr) buffer_.free_fn(buffer_.data);
    }
    BufferHolder(const BufferHolder&) = delete;
    BufferHolder& operator=(const BufferHolder&) = delete;
    const ReleasedBuffer& get() const { return buffer_; }
    // Leaves a default ReleasedBuffer behind, so that the destructor finds nothing to free once
    // ownership has moved on.
    ReleasedBuffer release() { return std::exchange(buffer_, ReleasedBuffer{}); }

  private:
    ReleasedBuffer buffer_;
};

// The inner scope makes the holder free the core buffer before dealloc_instance disposes of the
// object that describes it.
void dealloc_owner(PyObject* self) {
    {
        BufferHolder freed(instance_value<ReleasedBuffer>(self));
    }
    dealloc_instance<ReleasedBuffer>(self);
}

// The construction slot refuses calls from Python, so owners come from make_array, with a buffer
// to free. The slots and spec are static, so the returned pointer stays valid.
PyType_Spec* owner_type_spec() {
    static PyType_Slot slots[] = {
        {Py_tp_new, slot_function(&refuse_construction)},
        {Py_tp_dealloc, slot_function(&dealloc_owner)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"quorvale._quorvale._BufferOwner", instance_size<ReleasedBuffer>(),
                               0, kClassFlags, slots};
    return &spec;
}

// Takes over `released` on every path: until the owner exists the holder frees it, afterwards the
// owner does. Shape and strides must describe memory inside the buffer, as NumPy does not know its
// size.
PyObject* make_array(ReleasedBuffer released, int type_number, int dimensions, npy_intp* shape,
                     npy_intp* strides) {
    BufferHolder buffer(released);
    if (!ensure_numpy_api()) return nullptr;
    PyTypeObject* type = buffer_owner_type();
    if (type == nullptr) return nullptr;
    // Read now, because release() below empties the holder.
    void* data = buffer.get().data;
    PyRef owner(new_instance_of(type, buffer.get()));
    if (!owner) return raise_internal_error("Failed to create a buffer owner");
    buffer.release();  // the owner frees it from here on

    PyArray_Descr* descriptor = PyArray_DescrFromType(type_number);
    if (descriptor == nullptr) return raise_internal_error("Failed to get a NumPy dtype");
    // PyArray_NewFromDescr steals the descriptor even when it fails, so there is no Py_DECREF. As
    // the data pointer is supplied, the array does not own the memory, and without the flag it
    // would be read-only.
    PyRef array(PyArray_NewFromDescr(&PyArray_Type, descriptor, dimensions, shape, strides, data,
                                     NPY_ARRAY_WRITEABLE, nullptr));
    if (!array) return raise_internal_error("Failed to create a NumPy array");
    // PyArray_SetBaseObject steals the owner even on failure, hence release(). From here the array
    // keeps the owner alive, and views of the array keep it alive in turn.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) {
        return raise_internal_error("Failed to set the base of a NumPy array");
    }
    return array.release();
}

// T must have the size of the dtype `type_number` names, since it sets the stride: three doubles
// give shape {3} and strides {8}.
template <class T>
PyObject* make_vector(ReleasedBuffer buffer, int type_number) {
    npy_intp shape[1] = {static_cast<npy_intp>(buffer.count)};
    npy_intp strides[1] = {buffer.count == 0 ? 0 : static_cast<npy_intp>(sizeof(T))};
    return make_array(buffer, type_number, 1, shape, strides);
}

PyArrayObject* as_array(PyObject* value) {
    return reinterpret_cast<PyArrayObject*>(value);
}

// 1 if `value` is an array of `dimensions` dimensions and a dtype equivalent to `type_number`.
// Otherwise 0 and, when `why` is given, a description of what was found instead.
int check_array(PyObject* value, int dimensions, int type_number, PyRef* why) {
    // -1 always comes with an exception set: the API did not load, the dtype was not found, or the
    // description could not be built.
    if (!ensure_numpy_api()) return -1;
    if (!PyArray_Check(value)) {
        if (why != nullptr) {
            *why = type_name(value);
            if (!*why) return -1;
        }
        return 0;
    }
    PyArrayObject* array = as_array(value);
    if (PyArray_NDIM(array) != dimensions) {
        if (why != nullptr) {
            why->reset(PyUnicode_FromFormat("a %d-dimensional array", PyArray_NDIM(array)));
            if (!*why) return -1;
        }
        return 0;
    }
    // PyArray_DESCR lends its reference while PyArray_DescrFromType gives a new one, so only
    // `wanted` is released below.
    PyArray_Descr* found = PyArray_DESCR(array);
    PyArray_Descr* wanted = PyArray_DescrFromType(type_number);
    if (wanted == nullptr) {
        raise_internal_error("Failed to get a NumPy dtype");
        return -1;
    }
    // Equivalence is wider than identity, as two type numbers may share one layout, but it refuses
    // a byte-swapped dtype. That is what lets the read functions copy raw bytes.
    const bool equivalent = found == wanted || PyArray_EquivTypes(found, wanted);
    Py_DECREF(wanted);
    if (!equivalent) {
        if (why != nullptr) {
            why->reset(
                PyUnicode_FromFormat("an array of dtype %S", reinterpret_cast<PyObject*>(found)));
            if (!*why) return -1;
        }
        return 0;
    }
    return 1;
}

// Returns a new reference to the same object, not a copy. A mismatch becomes a message ending in,
// for example, "got a 2-dimensional array"; when check_array itself failed, its exception is left
// in place.
PyRef accept_array(PyObject* value, const char* parameter, int dimensions, int type_number,
                   const char* wanted) {
    PyRef why;
    const int accepted = check_array(value, dimensions, type_number, &why);
    if (accepted < 0) return PyRef();
    if (accepted == 0) {
        PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %U", parameter, wanted,
                     why.get());
        return PyRef();
    }
    return PyRef::borrow(value);
}

// "[9, 98]": the array's dimensions as a bracketed list.
std::string shape_text(PyArrayObject* array) {
    std::string out = "[";
    for (int i = 0; i < PyArray_NDIM(array); ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(PyArray_DIMS(array)[i]);
    }
    out += "]";
    return out;
}

// `out` must have room for the whole array, and the dtype must already have been checked against
// T.
template <class T>
void copy_vector(PyArrayObject* array, T* out) {
    const npy_intp count = PyArray_DIMS(array)[0];
    if (count == 0) return;
    const char* data = PyArray_BYTES(array);
    if (PyArray_IS_C_CONTIGUOUS(array)) {
        std::memcpy(out, data, static_cast<std::size_t>(count) * sizeof(T));
        return;
    }
    const npy_intp stride = PyArray_STRIDES(array)[0];
    // The stride is in bytes and may be negative: a reversed int32 array has stride -4, and its
    // data pointer is at the first logical element, so offsets 0, -4, -8 give the logical order.
    // memcpy also copes with elements that are not aligned for T.
    for (npy_intp i = 0; i < count; ++i) std::memcpy(out + i, data + i * stride, sizeof(T));
}

}  // namespace

bool ensure_numpy_api() {
    return numpy_api.get(&load_numpy_api) != nullptr;
}

// The pointer is borrowed: ProcessOnce keeps the one reference for the life of the process.
PyTypeObject* buffer_owner_type() {
    PyObject* type = owner_type.get([] {
        PyObject* made = PyType_FromSpec(owner_type_spec());
        if (made == nullptr) raise_internal_error("Failed to create the buffer owner class");
        return made;
    });
    return reinterpret_cast<PyTypeObject*>(type);
}

// The API must be loaded first because PyBoolArrType_Type is looked up in its table. Python's own
// True is not a NumPy scalar and gives 0.
int is_numpy_bool(PyObject* value) {
    if (!ensure_numpy_api()) return -1;
    return PyObject_TypeCheck(value, &PyBoolArrType_Type) ? 1 : 0;
}

PyObject* make_float64_vector(ReleasedBuffer buffer) {
    return make_vector<double>(buffer, NPY_FLOAT64);
}

PyObject* make_int32_vector(ReleasedBuffer buffer) {
    return make_vector<std::int32_t>(buffer, NPY_INT32);
}

PyObject* make_table_matrix(ReleasedBuffer buffer) {
    if (buffer.count != kTableSize) {
        // The caller has already given the buffer up, so it must be freed here even though no
        // array is made.
        BufferHolder freed(buffer);
        return raise_internal_error("A lookup table buffer does not hold 891 values");
    }
    npy_intp shape[2] = {static_cast<npy_intp>(kTableRows), static_cast<npy_intp>(kTableCols)};
    // Rows lie one after another: with 99 columns of 8 bytes, the next row is 792 bytes on and the
    // next column 8.
    npy_intp strides[2] = {static_cast<npy_intp>(kTableCols * sizeof(double)),
                           static_cast<npy_intp>(sizeof(double))};
    return make_array(buffer, NPY_FLOAT64, 2, shape, strides);
}

// The array gets its own copy, so writing to it from Python cannot change `values`.
PyObject* make_table_matrix(const LookupTable& values) {
    PodVector<double> copy;
    copy.assign(values.data(), values.size());
    return make_table_matrix(copy.release());
}

PyRef accept_int32_vector(PyObject* value, const char* parameter) {
    return accept_array(value, parameter, 1, NPY_INT32,
                        "a 1-dimensional NumPy array of dtype int32");
}

// `accepted` must come from accept_int32_vector, as neither type nor dimensions are checked again.
// Any length will do, and an empty array gives an empty column.
IdColumn read_int32_vector(PyObject* accepted) {
    PyArrayObject* array = as_array(accepted);
    IdColumn out(static_cast<std::size_t>(PyArray_DIMS(array)[0]));
    copy_vector(array, out.data());
    return out;
}

PyRef accept_table_matrix(PyObject* value, const char* parameter) {
    return accept_array(value, parameter, 2, NPY_FLOAT64,
                        "a 2-dimensional NumPy array of dtype float64");
}

bool read_table_matrix(PyObject* accepted, const char* parameter, LookupTable& out) {
    PyArrayObject* array = as_array(accepted);
    const npy_intp* shape = PyArray_DIMS(array);
    // Both extents are compared, so a transposed (99, 9) array is refused although it also holds
    // 891 values.
    if (shape[0] != static_cast<npy_intp>(kTableRows) ||
        shape[1] != static_cast<npy_intp>(kTableCols)) {
        PyErr_Format(PyExc_ValueError, "%s must have shape (%zu, %zu) (got %s)", parameter,
                     kTableRows, kTableCols, shape_text(array).c_str());
        return false;
    }
    const char* data = PyArray_BYTES(array);
    if (PyArray_IS_C_CONTIGUOUS(array)) {
        std::memcpy(out.data(), data, kTableSize * sizeof(double));
        return true;
    }
    const npy_intp* strides = PyArray_STRIDES(array);
    for (std::size_t r = 0; r < kTableRows; ++r) {
        for (std::size_t c = 0; c < kTableCols; ++c) {
            // For a column-major (9, 99) array the strides are 8 and 72, so element (2, 5) is read
            // at byte 16 + 360 = 376 and stored at out[2 * 99 + 5], index 203. The casts keep the
            // arithmetic signed for negative strides.
            const char* element = data + static_cast<npy_intp>(r) * strides[0] +
                                  static_cast<npy_intp>(c) * strides[1];
            std::memcpy(&out[r * kTableCols + c], element, sizeof(double));
        }
    }
    return true;
}

bool borrow_buffer(PyObject* value, const char* parameter, const char* expected, PyRef& holder,
                   std::span<const std::uint8_t>& bytes) {
    // A memoryview of our own holds the object's buffer; one handed to us could be released by
    // its owner meanwhile.
    PyRef view(PyMemoryView_FromObject(value));
    if (!view) {
        // Only a TypeError is reworded as a wrong argument type; any other exception passes
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
        PyErr_Clear();
        return raise_argument_type_error(parameter, expected, value);
    }
    PyRef contiguous(PyObject_GetAttrString(view.get(), "c_contiguous"));
    if (!contiguous) return false;
    const int is_contiguous = PyObject_IsTrue(contiguous.get());
    if (is_contiguous < 0) return false;
    if (is_contiguous == 0) {
        PyErr_Format(PyExc_TypeError, "argument '%s': the buffer must be C-contiguous", parameter);
        return false;
    }
    PyRef size_object(PyObject_GetAttrString(view.get(), "nbytes"));
    if (!size_object) return false;
    const Py_ssize_t size = PyLong_AsSsize_t(size_object.get());
    // nbytes is not negative, so a value below 0 can only be the conversion's error result, with
    // its exception set.
    if (size < 0) return false;
    if (size == 0) {
        // With no bytes to point at, the memoryview alone serves as the holder and no NumPy array
        // is made.
        holder = std::move(view);
        bytes = {};
        return true;
    }
    if (!ensure_numpy_api()) return false;
    PyArray_Descr* descriptor = PyArray_DescrFromType(NPY_UINT8);
    if (descriptor == nullptr) {
        raise_internal_error("Failed to get a NumPy dtype");
        return false;
    }
    // The array keeps the memoryview as its base, and the memoryview keeps the buffer.
    PyRef array(PyArray_FromBuffer(view.get(), descriptor, -1, 0));
    if (!array) return prefix_argument_error(parameter);
    PyArrayObject* bytes_array = as_array(array.get());
    // The items are uint8, so the span counts bytes whatever the object's own item size: an array
    // of three doubles gives 24. The pointer is into the object's buffer, so moving the array into
    // `holder` does not disturb it.
    bytes = {static_cast<const std::uint8_t*>(PyArray_DATA(bytes_array)),
             static_cast<std::size_t>(PyArray_NBYTES(bytes_array))};
    holder = std::move(array);
    return true;
}

int is_float64_vector(PyObject* value) {
    // No description is asked for, since 0 is an ordinary answer here and raises nothing.
    return check_array(value, 1, NPY_FLOAT64, nullptr);
}

bool read_float64_column(PyObject* accepted, std::string_view label, std::size_t expected,
                         NumericValues& out) {
    PyArrayObject* array = as_array(accepted);
    const npy_intp length = PyArray_DIMS(array)[0];
    if (length != static_cast<npy_intp>(expected)) {
        // A string_view need not end in a NUL, which %s requires, so the label is copied first.
        const std::string label_text(label);
        PyErr_Format(PyExc_ValueError, "%s must have shape (%zu,) (got %s)", label_text.c_str(),
                     expected, shape_text(array).c_str());
        return false;
    }
    // The column is filled locally and then moved, so `out` changes only on success.
    NumericValues values(static_cast<std::size_t>(length));
    copy_vector(array, values.data());
    out = std::move(values);
    return true;
}

}  // namespace quorvale::py
