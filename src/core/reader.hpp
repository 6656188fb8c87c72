// Reading a network: the seven head records alone, or the whole file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "error.hpp"
#include "framing.hpp"
#include "network.hpp"

namespace quorvale {

struct NetworkInfo {
    NetworkHeader header;
    LookupTable speed_table{};
    LookupTable capacity_table{};
    Schema node_schema;
    Schema link_schema;
};

struct FieldSelection {
    std::vector<std::string> node_names;
    std::vector<std::string> link_names;
};

// Leaves the reader right after the LVR record.
Result<NetworkInfo> read_network_head(RecordReader& reader);
Result<NetworkInfo> read_network_info(ByteSource source);
Result<Network> read_network(ByteSource source, const FieldSelection* selection);

}  // namespace quorvale
