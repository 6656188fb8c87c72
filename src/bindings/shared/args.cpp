/*
 * Sorts the arguments of a Python call into one slot per declared parameter and converts single
 * values to C++ types. A bind function runs first and leaves borrowed pointers in the slots, with
 * null for a parameter that was not given; the convert functions then check and copy the values.
 * Failure is reported as false, a null reference or, in is_sequence, -1, with a Python exception
 * set. All of it calls the Python API, so the GIL must be held.
 */
#include "args.hpp"

#include <algorithm>
#include <cstring>

#include "core/io/cores.hpp"

#include "errors.hpp"
#include "numpy_exchange.hpp"

namespace quorvale::py {

namespace {

// The parameters that may come by position.
std::size_t positional_count(std::span<const Parameter> parameters) {
    // Counting stops at the first keyword-only parameter, so those must come last in the list. For
    // a, b and a keyword-only c the result is 2.
    std::size_t positional = 0;
    while (positional < parameters.size() && !parameters[positional].keyword_only) ++positional;
    return positional;
}

// False with TypeError if `count` positional values are more than the parameters take.
bool check_positional_count(const char* function, std::span<const Parameter> parameters,
                            Py_ssize_t count) {
    // A negative count comes from a failed PyTuple_Size, which has already set the exception.
    if (count < 0) return false;
    const std::size_t positional = positional_count(parameters);
    // Too few values are fine at this point, since the rest may come by keyword; check_required
    // looks for gaps afterwards.
    if (static_cast<std::size_t>(count) <= positional) return true;
    // "positional" only where some parameter cannot come by position at all.
    PyErr_Format(PyExc_TypeError, "%s() takes at most %zu %sargument%s (%zd given)", function,
                 positional, positional < parameters.size() ? "positional " : "",
                 positional == 1 ? "" : "s", count);
    return false;
}

// Finds the parameter by a linear search over the names and stores value as a borrowed pointer.
// Positional values must already be in out, or a clash with them would go unnoticed.
bool place_keyword(const char* function, std::span<const Parameter> parameters, PyObject* key,
                   PyObject* value, std::span<PyObject*> out) {
    // The comparison below works on str objects only, so other keys have to be turned away first.
    if (!PyUnicode_Check(key)) {
        PyErr_Format(PyExc_TypeError, "%s() keywords must be strings", function);
        return false;
    }
    std::size_t index = 0;
    while (index < parameters.size() &&
           PyUnicode_CompareWithASCIIString(key, parameters[index].name) != 0) {
        ++index;
    }
    if (index == parameters.size()) {
        PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", function,
                     key);
        return false;
    }
    // The slot is taken if the same parameter also came by position, as in f(1, a=2) where a is
    // the first parameter.
    if (out[index] != nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function,
                     parameters[index].name);
        return false;
    }
    out[index] = value;
    return true;
}

bool check_required(const char* function, std::span<const Parameter> parameters,
                    std::span<PyObject*> out) {
    for (std::size_t i = 0; i < parameters.size(); ++i) {
        // An optional parameter that was not given keeps its null slot, which the converters for
        // optional values read as absent.
        if (out[i] != nullptr || !parameters[i].required) continue;
        if (parameters[i].keyword_only) {
            PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument '%s'",
                         function, parameters[i].name);
        } else {
            // Positions are shown from 1, so a missing parameter at index 1 is reported as "(pos
            // 2)". Only the first gap is reported.
            PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %zu)", function,
                         parameters[i].name, i + 1);
        }
        return false;
    }
    return true;
}

}  // namespace

// For the fast call convention, where nargs counts the positional values only and the keyword
// values follow them in args, in the order of the names in kwnames. out needs one slot for each
// parameter.
bool bind_fast_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<const Parameter> parameters,
                         std::span<PyObject*> out) {
    // Null means "not given" to both place_keyword and check_required, so old contents must go
    // first.
    for (PyObject*& slot : out) slot = nullptr;
    // Must come before the copy below, because it keeps the index inside out.
    if (!check_positional_count(function, parameters, nargs)) return false;
    for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<std::size_t>(i)] = args[i];
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_Size(kwnames);
    if (keywords < 0) return false;
    for (Py_ssize_t k = 0; k < keywords; ++k) {
        PyObject* key = PyTuple_GetItem(kwnames, k);
        if (key == nullptr) return false;
        // With nargs 2 and kwnames ("c",), the value of c is args[2].
        if (!place_keyword(function, parameters, key, args[nargs + k], out)) return false;
    }
    return check_required(function, parameters, out);
}

// The same binding for a tuple and a dict, either of which may be null. The slots borrow from
// both, so the caller must keep them alive while it uses out.
bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    std::span<const Parameter> parameters, std::span<PyObject*> out) {
    for (PyObject*& slot : out) slot = nullptr;
    const Py_ssize_t given = args == nullptr ? 0 : PyTuple_Size(args);
    if (!check_positional_count(function, parameters, given)) return false;
    for (Py_ssize_t i = 0; i < given; ++i) {
        out[static_cast<std::size_t>(i)] = PyTuple_GetItem(args, i);
        if (out[static_cast<std::size_t>(i)] == nullptr) return false;
    }
    if (kwargs != nullptr) {
        Py_ssize_t position = 0;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        while (PyDict_Next(kwargs, &position, &key, &value)) {
            if (!place_keyword(function, parameters, key, value, out)) return false;
        }
    }
    return check_required(function, parameters, out);
}

// Returns false in every case, so that a converter can end with "return
// prefix_argument_error(...)". Only a TypeError is rewritten to name the parameter; other
// exceptions, such as MemoryError, pass through as they are. An exception must be set when this is
// called.
bool prefix_argument_error(const char* parameter) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
    // The pending error is taken out first because PyObject_Str may run Python code, which must
    // not start with an exception set.
    TakenError error = TakenError::take();
    PyRef message(error.value ? PyObject_Str(error.value.get()) : PyUnicode_FromString(""));
    if (!message) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': %U", parameter, message.get());
    return false;
}

bool raise_argument_type_error(const char* parameter, const char* expected, PyObject* value) {
    // If even the type name cannot be read, the exception from that lookup is the one reported.
    PyRef found = type_name(value);
    if (!found) return false;
    PyErr_Format(PyExc_TypeError, "argument '%s': expected %s, got %U", parameter, expected,
                 found.get());
    return false;
}

PyRef type_name(PyObject* object) {
    return PyRef(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(object)), "__name__"));
}

// The UTF-8 buffer belongs to the str object, so the text is copied. Using the size rather than a
// terminator keeps embedded null characters. On failure out is unchanged.
bool utf8_of(PyObject* value, std::string& out) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(value, &size);
    if (text == nullptr) return false;
    out.assign(text, static_cast<std::size_t>(size));
    return true;
}

// The null error mode means strict decoding: text that is not valid UTF-8 gives an empty PyRef and
// an internal error, not replacement characters.
PyRef text_to_python(std::string_view text) {
    PyRef result(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), nullptr));
    if (!result) raise_internal_error("Failed to create a str from core text");
    return result;
}

PyObject* bytes_to_python(std::span<const std::uint8_t> bytes) {
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

bool convert_str(PyObject* value, const char* parameter, std::string& out) {
    if (!PyUnicode_Check(value)) return raise_argument_type_error(parameter, "str", value);
    // prefix_argument_error returns false, so the whole expression is false on failure. A lone
    // surrogate raises UnicodeEncodeError, which is no TypeError and so keeps its own message.
    return utf8_of(value, out) || prefix_argument_error(parameter);
}

bool convert_optional_str(PyObject* value, const char* parameter, std::optional<std::string>& out) {
    // A parameter left out (null) and an explicit None mean the same here.
    if (value == nullptr || value == Py_None) {
        out.reset();
        return true;
    }
    if (!PyUnicode_Check(value)) return raise_argument_type_error(parameter, "str or None", value);
    std::string text;
    if (!utf8_of(value, text)) return prefix_argument_error(parameter);
    out = std::move(text);
    return true;
}

bool convert_path(PyObject* value, const char* parameter, std::string& out) {
    // Accepts a str, a bytes or an object with __fspath__. A bytes result gets past this call and
    // is refused by the str check below.
    PyRef path(PyOS_FSPath(value));
    if (!path) return prefix_argument_error(parameter);
    if (!PyUnicode_Check(path.get())) {
        return raise_argument_type_error(parameter, "a str path", path.get());
    }
    // Uses the file system encoding, so out holds the bytes the platform expects, which need not
    // be UTF-8.
    PyRef native(PyUnicode_EncodeFSDefault(path.get()));
    if (!native) return prefix_argument_error(parameter);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(native.get(), &data, &size) < 0) return false;
    // C file functions stop at the first null character, so such a path would otherwise name a
    // different file.
    if (std::memchr(data, '\0', static_cast<std::size_t>(size)) != nullptr) {
        PyErr_Format(PyExc_ValueError, "argument '%s': embedded null character in path", parameter);
        return false;
    }
    out.assign(data, static_cast<std::size_t>(size));
    return true;
}

bool convert_bytes(PyObject* value, const char* parameter, Bytes& out) {
    if (!PyBytes_Check(value)) return raise_argument_type_error(parameter, "bytes", value);
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(value, &data, &size) < 0) return prefix_argument_error(parameter);
    const auto* first = reinterpret_cast<const std::uint8_t*>(data);
    // The bytes are copied, so out stays usable after the Python object is gone.
    out.assign(first, first + size);
    return true;
}

bool convert_unsigned(PyObject* value, const char* parameter, std::uint64_t max,
                      std::uint64_t& out) {
    if (!PyLong_Check(value) && !PyIndex_Check(value)) {
        return raise_argument_type_error(parameter, "int", value);
    }
    // Turns any object with __index__, such as a NumPy integer, into a real int for the conversion
    // that follows.
    PyRef number(PyNumber_Index(value));
    if (!number) return prefix_argument_error(parameter);
    int overflow = 0;
    const long long result = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    // -1 is also a legitimate value, so it counts as a failure only if an exception is set.
    if (result == -1 && PyErr_Occurred()) return prefix_argument_error(parameter);
    // The sign is tested before the cast, which would turn -1 into 18446744073709551615. With max
    // 4294967295, the value 4294967296 is refused and 4294967295 is accepted.
    if (overflow != 0 || result < 0 || static_cast<unsigned long long>(result) > max) {
        PyErr_Format(PyExc_OverflowError, "argument '%s': %S is outside the range 0..=%llu",
                     parameter, number.get(), static_cast<unsigned long long>(max));
        return false;
    }
    out = static_cast<std::uint64_t>(result);
    return true;
}

bool convert_optional_u32(PyObject* value, const char* parameter,
                          std::optional<std::uint32_t>& out) {
    if (value == nullptr || value == Py_None) {
        out.reset();
        return true;
    }
    // Tested here as well as in convert_unsigned so that the message can say that None is allowed.
    if (!PyLong_Check(value) && !PyIndex_Check(value)) {
        return raise_argument_type_error(parameter, "int or None", value);
    }
    std::uint64_t number = 0;
    if (!convert_unsigned(value, parameter, 0xFFFFFFFFu, number)) return false;
    // The limit passed above fits 32 bits, so the cast loses nothing.
    out = static_cast<std::uint32_t>(number);
    return true;
}

bool convert_bool(PyObject* value, const char* parameter, bool& out) {
    if (PyBool_Check(value)) {
        out = value == Py_True;
        return true;
    }
    // Plain integers skip the NumPy test and are refused: 1 is not accepted for True.
    // is_numpy_bool answers below 0 for an error and 1 for a match.
    if (!PyLong_Check(value)) {
        const int numpy_bool = is_numpy_bool(value);
        if (numpy_bool < 0) return false;
        if (numpy_bool == 1) {
            const int truth = PyObject_IsTrue(value);
            if (truth < 0) return prefix_argument_error(parameter);
            out = truth == 1;
            return true;
        }
    }
    return raise_argument_type_error(parameter, "bool", value);
}

bool convert_optional_bool(PyObject* value, const char* parameter, bool& out) {
    // Only a parameter that was left out defaults to false; an explicit None goes on to
    // convert_bool like any other value.
    out = false;
    return value == nullptr || convert_bool(value, parameter, out);
}

bool convert_threads(PyObject* value, const char* parameter, unsigned& out) {
    if (value == nullptr || value == Py_None) {
        out = kAllCores;
        return true;
    }
    // bool is a subclass of int, so without its own test True would be taken as one thread.
    if (PyBool_Check(value) || (!PyLong_Check(value) && !PyIndex_Check(value))) {
        return raise_argument_type_error(parameter, "int or None", value);
    }
    PyRef number(PyNumber_Index(value));
    if (!number) return prefix_argument_error(parameter);
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(number.get(), &overflow);
    if (count == -1 && PyErr_Occurred()) return prefix_argument_error(parameter);
    // A negative overflow is a number far below zero and is an error like 0 or -5. A positive
    // overflow is let through to be capped.
    if (overflow < 0 || (overflow == 0 && count < 1)) {
        PyErr_Format(PyExc_ValueError, "argument '%s': must be at least 1 (got %S)", parameter,
                     number.get());
        return false;
    }
    // Requests above the limit are lowered to kMaxThreads, not refused. On overflow count holds
    // -1, so 10**30 is recognised by the flag and not by its value.
    out = overflow > 0 || count > static_cast<long long>(kMaxThreads)
              ? kMaxThreads
              : static_cast<unsigned>(count);
    return true;
}

// Gives 1 for yes, 0 for no and -1 with an exception set. A str is ruled out first, since "abc"
// would otherwise pass as the three names "a", "b" and "c".
int is_sequence(PyObject* value) {
    if (PyUnicode_Check(value)) return 0;
    if (PyList_Check(value) || PyTuple_Check(value) || PySequence_Check(value)) return 1;
    // Reached only when the quick checks fail; it still finds classes registered as a Sequence
    // without the C-level sequence support.
    PyRef abc(PyImport_ImportModule("collections.abc"));
    if (!abc) return -1;
    PyRef sequence(PyObject_GetAttrString(abc.get(), "Sequence"));
    if (!sequence) return -1;
    return PyObject_IsInstance(value, sequence.get());
}

bool convert_name_list(PyObject* value, const char* parameter, std::vector<std::string>& out) {
    const int sequence = is_sequence(value);
    if (sequence < 0) return prefix_argument_error(parameter);
    if (sequence == 0) {
        return raise_argument_type_error(parameter, "a sequence of str", value);
    }
    const Py_ssize_t size = PySequence_Size(value);
    if (size < 0) return prefix_argument_error(parameter);
    // Collected apart from out, so a bad item halfway through leaves the caller's list unchanged.
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        // Fetching an item can run Python code. If the sequence has become shorter since its size
        // was read, this fails with an exception and the loop ends.
        PyRef item(PySequence_GetItem(value, i));
        if (!item) return prefix_argument_error(parameter);
        if (!PyUnicode_Check(item.get())) {
            PyRef found = type_name(item.get());
            if (!found) return false;
            // Items count from 0: for ["a", 2] the message ends with "item 1 is int".
            PyErr_Format(PyExc_TypeError,
                         "argument '%s': expected a sequence of str, item %zd is %U", parameter, i,
                         found.get());
            return false;
        }
        std::string name;
        if (!utf8_of(item.get(), name)) return prefix_argument_error(parameter);
        names.push_back(std::move(name));
    }
    out = std::move(names);
    return true;
}

}  // namespace quorvale::py
