// The input of a read entry point, taken with the interpreter lock held so that the read itself
// touches no Python object: a path through os.fspath, or a private copy of a bytes object.
#pragma once

#include <Python.h>

#include <string>
#include <utility>

#include "args.hpp"
#include "core/framing.hpp"

namespace quorvale::py {

enum class InputKind { path, bytes };

// The parameter that carries the input, as the entry points name it.
constexpr const char* input_parameter(InputKind kind) {
    return kind == InputKind::path ? "path" : "bytes";
}

// Nothing is opened here: the file is opened by the read, without the lock.
inline bool convert_input(PyObject* value, InputKind kind, ByteSource& out) {
    if (kind == InputKind::path) {
        std::string path;
        if (!convert_path(value, input_parameter(kind), path)) return false;
        out = ByteSource::file(std::move(path));
        return true;
    }
    Bytes bytes;
    if (!convert_bytes(value, input_parameter(kind), bytes)) return false;
    out = ByteSource::buffer(std::move(bytes));
    return true;
}

}  // namespace quorvale::py
