// Ownership helpers for the binding layer: one holder per owned Python reference, and scope
// guards for the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace quorvale::py {

// Holds one owned reference and drops it when it goes out of scope.  Must be destroyed with the
// interpreter lock held, like every other Python reference.
class PyRef {
  public:
    PyRef() = default;
    // Takes over an owned (new) reference; null is allowed and means "nothing".
    explicit PyRef(PyObject* owned) noexcept : object_(owned) {}
    static PyRef borrow(PyObject* borrowed) noexcept {
        Py_XINCREF(borrowed);
        return PyRef(borrowed);
    }

    PyRef(const PyRef&) = delete;
    PyRef& operator=(const PyRef&) = delete;
    PyRef(PyRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    PyRef& operator=(PyRef&& other) noexcept {
        PyRef(std::move(other)).swap(*this);
        return *this;
    }
    ~PyRef() { Py_XDECREF(object_); }

    void swap(PyRef& other) noexcept { std::swap(object_, other.object_); }
    void reset(PyObject* owned = nullptr) noexcept { PyRef(owned).swap(*this); }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    // Hands the reference to the caller, typically as a method's return value.
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    // A new reference for an API that steals one, leaving this holder's own intact.
    [[nodiscard]] PyObject* new_reference() const noexcept {
        Py_XINCREF(object_);
        return object_;
    }

  private:
    PyObject* object_ = nullptr;
};

// The exception currently set, taken out of the interpreter and normalised; its parts are owned.
struct TakenError {
    PyRef type;
    PyRef value;
    PyRef traceback;

    static TakenError take() {
        PyObject* type = nullptr;
        PyObject* value = nullptr;
        PyObject* traceback = nullptr;
        PyErr_Fetch(&type, &value, &traceback);
        PyErr_NormalizeException(&type, &value, &traceback);
        return TakenError{PyRef(type), PyRef(value), PyRef(traceback)};
    }
};

// Releases the interpreter lock for its scope.  Nothing inside may touch a Python object.
class GilRelease {
  public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease() { PyEval_RestoreThread(state_); }
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

  private:
    PyThreadState* state_;
};

// Holds the interpreter lock for its scope, whether or not the thread held it on entry.
class GilEnsure {
  public:
    GilEnsure() noexcept : state_(PyGILState_Ensure()) {}
    ~GilEnsure() { PyGILState_Release(state_); }
    GilEnsure(const GilEnsure&) = delete;
    GilEnsure& operator=(const GilEnsure&) = delete;

  private:
    PyGILState_STATE state_;
};

// Runs `work` without the interpreter lock and returns its result with the lock held again.
template <class Work>
decltype(auto) without_gil(Work&& work) {
    GilRelease released;
    return std::forward<Work>(work)();
}

}  // namespace quorvale::py
