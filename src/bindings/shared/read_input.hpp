// The input of a read entry point, taken with the interpreter lock held so that the read itself
// touches no Python object: a path through os.fspath, or a private copy of a bytes object.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "args.hpp"
#include "core/format/framing.hpp"
#include "signature.hpp"

namespace quorvale::py {

// Nothing is opened here: the file is opened by the read, without the lock.
inline bool convert_path_input(PyObject* value, const char* parameter, ByteSource& out) {
    std::string path;
    if (!convert_path(value, parameter, path)) return false;
    out = ByteSource::file(std::move(path));
    return true;
}

inline bool convert_bytes_input(PyObject* value, const char* parameter, ByteSource& out) {
    Bytes bytes;
    if (!convert_bytes(value, parameter, bytes)) return false;
    out = ByteSource::buffer(std::move(bytes));
    return true;
}

inline constexpr Param<ByteSource> kPathInput{"path", convert_path_input};
inline constexpr Param<ByteSource> kBytesInput{"bytes", convert_bytes_input};

// The fields to read, by name.
inline constexpr Param<std::vector<std::string>> kNodeNames{"node_fields", convert_name_list};
inline constexpr Param<std::vector<std::string>> kLinkNames{"link_fields", convert_name_list};

// open(path, /) and from_bytes(bytes, /), the read entry points of _NetworkCore and
// NetworkInfoResult.
inline constexpr auto kOpen = signature("open", Receiver::none, Slash::yes, kPathInput);
inline constexpr auto kFromBytes = signature("from_bytes", Receiver::none, Slash::yes, kBytesInput);

}  // namespace quorvale::py
