/*
 * Turns core errors and internal failures into pending Python exceptions, using classes that are
 * created on first use or adopted, and then held in process-wide slots. raise_core_error picks a
 * class from the error's kind, builds an instance and attaches its attributes. When the message or
 * the instance cannot be made it falls back to raise_internal_error, which folds the pending
 * Python exception into its own text. The internal error class has a separate slot and does not
 * depend on the other classes, so a failure to create one of them can still be reported.
 */
#include "errors.hpp"

#include <array>

#include "once.hpp"
#include "pyref.hpp"

namespace quorvale::py {
namespace {

struct ExceptionClassInfo {
    const char* qualified_name;
    ExceptionClass base;
};

// Indexed by the numeric value of ExceptionClass, so the rows must keep the enum's order: parse is
// 2 and selects quorvale.QuorvaleParseError. Python takes the part before the last dot as the
// class's __module__.
constexpr std::array<ExceptionClassInfo, 4> kExceptionClasses = {{
    {"quorvale.QuorvaleError", ExceptionClass::base},
    {"quorvale.QuorvaleIoError", ExceptionClass::base},
    {"quorvale.QuorvaleParseError", ExceptionClass::base},
    {"quorvale.QuorvaleValidationError", ExceptionClass::base},
}};

std::array<ProcessOnce<PyObject>, 4> exception_classes;
ProcessOnce<PyObject> internal_error;

PyObject* create_exception_class(ExceptionClass which) {
    PyObject* base = PyExc_Exception;
    if (which != ExceptionClass::base) {
        // A derived class needs the base object first. This nested request uses another slot than
        // the one being filled, and it picks up an adopted base if there is one.
        base = exception_class(ExceptionClass::base);
        if (base == nullptr) return nullptr;
    }
    const ExceptionClassInfo& info = kExceptionClasses[static_cast<std::size_t>(which)];
    PyObject* made = PyErr_NewExceptionWithDoc(info.qualified_name, nullptr, base, nullptr);
    if (made == nullptr) {
        raise_internal_error(std::string("Failed to initialize new exception type. ") +
                             info.qualified_name);
    }
    return made;
}

// The class of each kind, by the kinds' table.
constexpr std::array<ExceptionClass, kErrorKindCount> kClassOfKind = {
#define QUORVALE_ERROR_KIND(kind, python_class, offset) ExceptionClass::python_class,
#include "core/model/error_kinds.inc"
};

// The kind's numeric value is the index, so error_kinds.inc must list the kinds in the order of
// ErrorKind.
ExceptionClass class_for_kind(ErrorKind kind) {
    return kClassOfKind[static_cast<std::size_t>(kind)];
}

// Core texts are UTF-8, but a message may carry an operating system's description in another
// encoding; decoding must not fail, so invalid bytes are replaced.
PyRef text_to_str(std::string_view text) {
    return PyRef(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

// "TypeName: text" of the exception currently set, which is cleared; empty if none is set.
std::string take_pending_description() {
    if (!PyErr_Occurred()) return {};
    TakenError error = TakenError::take();
    std::string out;
    if (error.type) {
        PyRef name(PyObject_GetAttrString(error.type.get(), "__name__"));
        // The returned buffer belongs to the str object, so the text is copied into `out` while
        // `name` is still alive.
        const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
        out = text != nullptr ? text : "exception";
    }
    if (error.value) {
        PyRef str(PyObject_Str(error.value.get()));
        const char* text = str ? PyUnicode_AsUTF8AndSize(str.get(), nullptr) : nullptr;
        // An exception without text yields just its type name, with no trailing colon.
        if (text != nullptr && *text != '\0') {
            out += ": ";
            out += text;
        }
    }
    // Reading the name or the text may itself have raised; that secondary error is dropped so that
    // the caller starts with none pending.
    PyErr_Clear();
    return out;
}

}  // namespace

PyObject* exception_class(ExceptionClass which) {
    return exception_classes[static_cast<std::size_t>(which)].get(
        [which] { return create_exception_class(which); });
}

bool adopt_exception_class(ExceptionClass which, PyObject* cls) {
    if (!PyExceptionClass_Check(cls)) {
        PyErr_SetString(PyExc_TypeError, "an exception class to adopt must be an exception class");
        return false;
    }
    // An empty slot takes `cls`; a filled one returns what it holds, so the comparison below
    // accepts a repeated offer of the same class and rejects a different one.
    PyObject* held = exception_classes[static_cast<std::size_t>(which)].get([cls] {
        Py_INCREF(cls);  // kept for the life of the process, like a class made here
        return cls;
    });
    if (held == cls) return true;
    if (held != nullptr) {
        PyErr_SetString(PyExc_RuntimeError,
                        "an exception class was made before the one to adopt was offered");
    }
    return false;
}

PyObject* internal_error_class() {
    // A failure here is left as the plain Python exception, because raise_internal_error would ask
    // for this same slot again.
    return internal_error.get([] {
        return PyErr_NewExceptionWithDoc("quorvale._quorvale.QuorvaleInternalError", nullptr,
                                         PyExc_BaseException, nullptr);
    });
}

std::nullptr_t raise_internal_error(std::string_view what) {
    std::string message(what);
    // Taken before the class is requested, so that no Python call below runs with an exception
    // pending. With a ValueError "bad" set, the message "Failed to create class X" becomes "Failed
    // to create class X (ValueError: bad)".
    std::string pending = take_pending_description();
    if (!pending.empty()) {
        message += " (";
        message += pending;
        message += ")";
    }
    PyObject* cls = internal_error_class();
    if (cls == nullptr) return nullptr;  // its own creation failure stays set
    PyRef text = text_to_str(message);
    if (!text) return nullptr;
    PyErr_SetObject(cls, text.get());
    return nullptr;
}

std::nullptr_t raise_core_error(const CoreError& error) {
    // Must come before the first Python call, since the caller may not hold the lock; it is held
    // until the function returns.
    GilEnsure gil;
    PyObject* cls = exception_class(class_for_kind(error.kind()));
    if (cls == nullptr) return nullptr;
    PyRef message = text_to_str(error.message());
    // The failed decoding has left an exception set, and raise_internal_error adds its description
    // to this message.
    if (!message) return raise_internal_error("Failed to create the message of a core error");
    PyRef instance(PyObject_CallFunctionObjArgs(cls, message.get(), nullptr));
    if (!instance) return raise_internal_error("Failed to create a core error exception");

    // The exception is still worth raising without an attribute that could not be set.
    PyRef kind = text_to_str(error.kind_name());
    // The error is cleared at once so that the offset calls below do not run with an exception
    // pending.
    if (!kind || PyObject_SetAttrString(instance.get(), "kind", kind.get()) < 0) PyErr_Clear();
    PyRef offset;
    if (error.offset()) {
        offset.reset(PyLong_FromUnsignedLongLong(*error.offset()));
    } else {
        // Without an offset the attribute is still set, to None, so handlers can normally read it
        // without testing that it exists.
        offset = PyRef::borrow(Py_None);
    }
    if (!offset || PyObject_SetAttrString(instance.get(), "offset", offset.get()) < 0) {
        PyErr_Clear();
    }
    // The value is already an instance of `cls`, so Python raises this very object and the
    // attributes set above survive.
    PyErr_SetObject(cls, instance.get());
    return nullptr;
}

}  // namespace quorvale::py
