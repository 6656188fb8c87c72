// The module's exception classes, the translation of core errors into them, internal failures,
// and the guard that keeps C++ exceptions from crossing into Python.
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <string>
#include <type_traits>

#include "core/model/error.hpp"

namespace quorvale::py {

enum class ExceptionClass { base, io, parse, validation };

// The class object (a borrowed reference that lives as long as the process), created on first
// use; null with an internal error set if it cannot be created.
PyObject* exception_class(ExceptionClass which);

// For a module that links its own copy of these helpers beside _quorvale's (the columnar module
// _arrow does): makes `cls`, _quorvale's own class object, the class of `which` here too, so that
// both modules raise the very same classes.  Call it before this copy raises or creates any of
// them, as a module's exec step can.  False with an exception set if `cls` is not an exception
// class, or if this copy has a different class already.  _quorvale itself never calls it.
bool adopt_exception_class(ExceptionClass which, PyObject* cls);

// Raises the exception that belongs to `error`: QuorvaleIoError, QuorvaleParseError or
// QuorvaleValidationError, with its message and the attributes `kind` and `offset`.  Takes the
// interpreter lock for itself when called without it.  Always returns null, so that
// `return raise_core_error(e);` ends a method.
std::nullptr_t raise_core_error(const CoreError& error);

// The class for "impossible" failures; it derives from BaseException so that `except Exception`
// does not swallow it.  Null with an exception set if it cannot be created.
PyObject* internal_error_class();

// Raises the internal error with `what` as the start of its message.  A Python exception already
// set is folded into the message (its type and text) and replaced.  Always returns null.
std::nullptr_t raise_internal_error(std::string_view what);

// Runs `body`, which returns a pointer or an int, and turns a C++ exception escaping it into a
// Python exception: std::bad_alloc into MemoryError, anything else into the internal error.  The
// failure value is null for pointers and -1 for ints.  Every function Python calls goes through it.
template <class Body>
auto guard_boundary(Body&& body) noexcept -> decltype(body()) {
    using Ret = decltype(body());
    static_assert(std::is_pointer_v<Ret> || std::is_same_v<Ret, int>);
    auto failed = [] {
        if constexpr (std::is_pointer_v<Ret>) {
            return static_cast<Ret>(nullptr);
        } else {
            return -1;
        }
    };
    try {
        return body();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        raise_internal_error(std::string("unexpected C++ exception: ") + e.what());
    } catch (...) {
        raise_internal_error("unexpected C++ exception");
    }
    return failed();
}

}  // namespace quorvale::py
