// What the write entry points of both modules share: the parameters of the field lists, lookup
// tables and header values, their conversion, and writing a network to a file or to bytes.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "args.hpp"
#include "core/format/header_records.hpp"
#include "core/io/writer.hpp"
#include "core/model/network.hpp"
#include "fields.hpp"
#include "pyref.hpp"
#include "signature.hpp"

namespace quorvale::py {

// The array parameters are taken in two steps (numpy_exchange.hpp): first their type, here.
bool accept_table(PyObject* value, const char* parameter, PyRef& out);
bool convert_field_list(PyObject* value, const char* parameter, std::vector<FieldSpec>& out);

// The parameters that every write entry point shares: the field lists, the lookup tables and the
// four header parameters, each tuple in its order.
inline constexpr Param<std::vector<FieldSpec>> kNodeFields{"node_fields", convert_field_list};
inline constexpr Param<std::vector<FieldSpec>> kLinkFields{"link_fields", convert_field_list};
inline constexpr std::tuple kLookupTableParameters{
    Param<PyRef>{"speed_table", accept_table},
    Param<PyRef>{"capacity_table", accept_table},
};

inline constexpr std::tuple kHeaderParameters{
    Param<std::optional<std::string>>{"banner", convert_optional_str, "None"},
    Param<std::optional<std::string>>{"run_id", convert_optional_str, "None"},
    Param<std::optional<std::uint32_t>>{"zones", convert_optional_u32, "None"},
    Param<bool>{"left_drive", convert_optional_bool, "False"},
};

// The header values as a caller gave them, before the banner and run identifier rules.
struct HeaderArguments {
    std::optional<std::string> banner;
    std::optional<std::string> run_id;
    std::optional<std::uint32_t> zones;
    bool left_drive = false;
};

// Converts the header arguments of the write entry points (null where not given), in their
// order, by kHeaderParameters; false with the converter's exception set.
bool convert_header_arguments(PyObject* banner, PyObject* run_id, PyObject* zones,
                              PyObject* left_drive, HeaderArguments& out);
// prepare_header of those values, zones 0 when not given.
Result<PreparedHeader> prepare(HeaderArguments header);

// Writes `network` to the file at `path` (interruptible by a signal handler that raises), or
// encodes it to a new bytes object, without the interpreter lock: None or the bytes, null with
// the exception set on failure.
PyObject* write_network_file(const Network& network, const std::string& path);
PyObject* network_bytes(const Network& network);
// An encoded network as a new bytes object, copied in on up to `threads` threads without the
// interpreter lock (each piece released once copied); null with the exception set on failure.
PyObject* encoded_bytes(EncodedNetwork& encoded, unsigned threads);

}  // namespace quorvale::py
