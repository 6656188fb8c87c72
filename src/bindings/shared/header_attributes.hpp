// The read-only attributes banner, run_id, zones and left_drive, which every class that holds a
// network header has (NetworkSchemaResult, NetworkInfoResult, _CoreSnapshot, _NetworkCore, and
// the columnar module's ReadResult): one getter and one table for them all.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "args.hpp"
#include "errors.hpp"

namespace quorvale::py {

enum class HeaderAttribute { banner, run_id, zones, left_drive };

// The attribute of any header with those four members (PreparedHeader, NetworkHeader).
template <class Header>
PyObject* header_attribute(const Header& header, HeaderAttribute which) {
    switch (which) {
        case HeaderAttribute::banner:
            return text_to_python(header.banner).release();
        case HeaderAttribute::run_id:
            return text_to_python(header.run_id).release();
        case HeaderAttribute::zones:
            return PyLong_FromUnsignedLong(header.zones);
        case HeaderAttribute::left_drive:
            return PyBool_FromLong(header.left_drive ? 1 : 0);
    }
    return raise_internal_error("unknown header attribute");
}

// Gives the attribute `which` of the instance `self`; null with an exception set on failure.
using HeaderGet = PyObject* (*)(PyObject* self, HeaderAttribute which);

inline constexpr HeaderAttribute kHeaderAttributes[] = {
    HeaderAttribute::banner, HeaderAttribute::run_id, HeaderAttribute::zones,
    HeaderAttribute::left_drive};
inline constexpr const char* kHeaderAttributeNames[] = {"banner", "run_id", "zones", "left_drive"};

// The getter of the table below; its closure points at the attribute.
template <HeaderGet Get>
PyObject* header_getter(PyObject* self, void* closure) noexcept {
    const HeaderAttribute which = *static_cast<const HeaderAttribute*>(closure);
    return guard_boundary([&] { return Get(self, which); });
}

// A getset table: the four header attributes (with `docs`, none by default), then `others`, then
// the end marker.  For example:
//
//     static auto getset = header_getset<info_header>(std::to_array<PyGetSetDef>({
//         {"node_row_count", &guarded_getter<get_node_row_count>, nullptr, nullptr, nullptr}}));
template <HeaderGet Get, std::size_t N = 0>
std::array<PyGetSetDef, N + 5> header_getset(const std::array<PyGetSetDef, N>& others = {},
                                             const std::array<const char*, 4>& docs = {}) {
    std::array<PyGetSetDef, N + 5> table{};
    for (std::size_t i = 0; i < 4; ++i) {
        table[i] = {kHeaderAttributeNames[i], &header_getter<Get>, nullptr, docs[i],
                    const_cast<HeaderAttribute*>(&kHeaderAttributes[i])};
    }
    for (std::size_t i = 0; i < N; ++i) table[4 + i] = others[i];
    table[N + 4] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    return table;
}

}  // namespace quorvale::py
