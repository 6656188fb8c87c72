/*
 * Turns Python arguments into core values and runs the core's writers with the interpreter lock
 * released. Conversion, allocation and raising stay outside the unlocked calls, since they touch
 * Python objects. In prepare a failure stays a core error in the Result; elsewhere it becomes a
 * Python exception.
 */
#include "write_parts.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "args.hpp"
#include "core/format/text.hpp"
#include "core/io/writer.hpp"
#include "core/model/network.hpp"
#include "errors.hpp"
#include "numpy_exchange.hpp"
#include "pyref.hpp"
#include "signal_check.hpp"

namespace quorvale::py {

bool convert_header_arguments(PyObject* banner, PyObject* run_id, PyObject* zones,
                              PyObject* left_drive, HeaderArguments& out) {
    const auto& [banner_parameter, run_id_parameter, zones_parameter, left_drive_parameter] =
        kHeaderParameters;
    // Stops at the first argument that fails, so its exception is the one reported and later
    // fields keep their defaults.
    return convert_argument(banner_parameter, banner, out.banner) &&
           convert_argument(run_id_parameter, run_id, out.run_id) &&
           convert_argument(zones_parameter, zones, out.zones) &&
           convert_argument(left_drive_parameter, left_drive, out.left_drive);
}

bool accept_table(PyObject* value, const char* parameter, PyRef& out) {
    out = accept_table_matrix(value, parameter);
    return static_cast<bool>(out);
}

bool convert_field_list(PyObject* value, const char* /*parameter*/, std::vector<FieldSpec>& out) {
    return parse_field_specs(value, out);
}

Result<PreparedHeader> prepare(HeaderArguments header) {
    return prepare_header(std::move(header.banner), std::move(header.run_id),
                          header.zones.value_or(0), header.left_drive);
}

PyObject* write_network_file(const Network& network, const std::string& path) {
    SignalCheck signals;
    Status written =
        without_gil([&] { return write_network_to_file(network, path, 1, signals.check()); });
    // Asked before written is looked at, so a handler's exception is raised even if the write
    // succeeded.
    if (signals.reraise()) return nullptr;
    if (!written) return raise_core_error(written.error());
    Py_RETURN_NONE;
}

PyObject* encoded_bytes(EncodedNetwork& encoded, unsigned threads) {
    const std::uint64_t size = encoded.size();
    // Py_ssize_t is signed, so a larger size would not survive the cast below.
    if (size > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) return PyErr_NoMemory();
    // A null source leaves the contents uninitialised. They may be filled in place, even unlocked,
    // because no other code has this object yet.
    PyRef bytes(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    if (!bytes) return nullptr;
    auto* data = reinterpret_cast<std::uint8_t*>(PyBytes_AsString(bytes.get()));
    if (data == nullptr) return nullptr;
    // Releases the row pieces as it copies, so encoded can be drained only once.
    without_gil([&] { encoded.drain_to({data, static_cast<std::size_t>(size)}, threads); });
    return bytes.release();
}

PyObject* network_bytes(const Network& network) {
    Result<EncodedNetwork> encoded = without_gil([&] { return encode_network(network, 1); });
    if (!encoded) return raise_core_error(encoded.error());
    return encoded_bytes(*encoded, 1);
}

}  // namespace quorvale::py
