// Argument binding and the converters shared by every method.  A converter returns false with a
// Python exception set; a TypeError it raises already carries the prefix
// "argument '{parameter}': ", every other exception passes unchanged.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/buffer.hpp"
#include "pyref.hpp"

namespace quorvale::py {

// One parameter of a function as the binder sees it.  The parameters before the first
// keyword-only one may come by position, in order, or by keyword; keyword-only ones by keyword
// alone.  (The entry points describe theirs once, in signature.hpp, which makes these.)
struct Parameter {
    const char* name;
    bool required = false;
    bool keyword_only = false;
};

// The borrowed argument values of one call, in parameter order.
template <std::size_t N>
struct Arguments {
    std::array<PyObject*, N> values{};
    PyObject* operator[](std::size_t i) const { return values[i]; }
};

// Binds the arguments of a fast call (METH_FASTCALL | METH_KEYWORDS: `args` holds `nargs`
// positional values and then one value per name in the tuple `kwnames`, which may be null) to
// `parameters`.  Fills `out`, one slot per parameter, with borrowed references, null for an
// optional parameter not given.  Missing, surplus, duplicated or unknown arguments raise
// TypeError naming `function`.  For example:
//
//     static constexpr std::array<Parameter, 2> kParameters = {{
//         {"source", true, false}, {"threads", false, true}}};
//     Arguments<2> arguments;
//     if (!bind_fast_arguments("read", args, nargs, kwnames, kParameters, arguments)) {
//         return nullptr;
//     }
bool bind_fast_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, std::span<const Parameter> parameters,
                         std::span<PyObject*> out);

template <std::size_t N>
bool bind_fast_arguments(const char* function, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames, const std::array<Parameter, N>& parameters,
                         Arguments<N>& out) {
    return bind_fast_arguments(function, args, nargs, kwnames,
                               std::span<const Parameter>(parameters),
                               std::span<PyObject*>(out.values));
}

// The same for a call with a tuple `args` and a dictionary `kwargs` (either may be null), as a
// constructor (tp_new) receives them, with the same messages.
bool bind_arguments(const char* function, PyObject* args, PyObject* kwargs,
                    std::span<const Parameter> parameters, std::span<PyObject*> out);

// Call after the conversion of `parameter` failed: a pending TypeError is replaced by a new one
// whose message is "argument '{parameter}': " and the old message.  Always returns false.
bool prefix_argument_error(const char* parameter);

// Raises TypeError "argument '{parameter}': expected {expected}, got {type of value}".
bool raise_argument_type_error(const char* parameter, const char* expected, PyObject* value);

// The bare name of the object's class, e.g. "int".
PyRef type_name(PyObject* object);

// The UTF-8 form of a str; a str that does not encode (a lone surrogate) raises
// UnicodeEncodeError.  `value` must be a str.
bool utf8_of(PyObject* value, std::string& out);

// A new str of UTF-8 text from the core; an internal error if it cannot be made.
PyRef text_to_python(std::string_view text);
// A new bytes object holding a copy of `bytes`; null with an exception set on failure.
PyObject* bytes_to_python(std::span<const std::uint8_t> bytes);

// str (or a subclass) -> UTF-8.
bool convert_str(PyObject* value, const char* parameter, std::string& out);
// None (or an absent argument, null) -> nothing; str -> UTF-8.
bool convert_optional_str(PyObject* value, const char* parameter, std::optional<std::string>& out);
// os.fspath(value), which must give a str, encoded to the operating system's native bytes.
// bytes paths are refused; a path holding a NUL character raises ValueError.
bool convert_path(PyObject* value, const char* parameter, std::string& out);
// bytes (or a subclass) -> a private copy of the content.  bytearray and other buffers refused.
bool convert_bytes(PyObject* value, const char* parameter, Bytes& out);
// An int (or an object with __index__, as NumPy integers) within 0..=max; OverflowError outside.
bool convert_unsigned(PyObject* value, const char* parameter, std::uint64_t max,
                      std::uint64_t& out);
// None (or absent) -> nothing; else an int within the unsigned 32-bit range.
bool convert_optional_u32(PyObject* value, const char* parameter,
                          std::optional<std::uint32_t>& out);
// True, False or a NumPy bool; an int is refused.
bool convert_bool(PyObject* value, const char* parameter, bool& out);
// An absent argument (null) -> false; else as convert_bool (None is refused).
bool convert_optional_bool(PyObject* value, const char* parameter, bool& out);

// The `threads` argument of the columnar functions: None (or absent) -> kAllCores, which the
// core takes as every core this process may run on, capped by the work; an int of at least 1 (or an
// object with __index__) -> that many, a count above kMaxThreads (core/cores.hpp) taken as
// kMaxThreads; below 1 -> ValueError; any other type, bool included -> TypeError.  1 means strictly
// sequential: no other thread is started.
bool convert_threads(PyObject* value, const char* parameter, unsigned& out);

// A sequence of str (list, tuple, another object with the sequence protocol, or one registered
// as collections.abc.Sequence) -> owned UTF-8 strings in order.  A str, sets, iterators and
// generators are refused.
bool convert_name_list(PyObject* value, const char* parameter, std::vector<std::string>& out);

// Whether `value` counts as a sequence for the converters above (a str does not): 1 yes, 0 no,
// -1 on error.
int is_sequence(PyObject* value);

}  // namespace quorvale::py
