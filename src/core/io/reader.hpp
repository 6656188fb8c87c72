// Reading a network: the seven head records alone, or the whole file.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/model/error.hpp"
#include "core/format/framing.hpp"
#include "core/model/network.hpp"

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

// A binary record: read it, then check its tag, reporting a wrong one at the end of the record.
[[nodiscard]] Result<Payload> read_tagged(RecordReader& reader, FixedName record_name,
                                          const Tag& tag);

// One flag per attribute field; each name sets the flag of the first field that bears it, and a
// name that none bears is field_not_found.
[[nodiscard]] Result<std::vector<bool>> build_mask(const std::vector<std::string>& names,
                                                   const Schema& schema);

// The decoded NOD and LNK records as the network's tables: both readers end this way.
void place_node_rows(NodeTable& table, DecodedRecord&& rows);
void place_link_rows(LinkTable& table, DecodedRecord&& rows);

// Leaves the reader right after the LVR record.
[[nodiscard]] Result<NetworkInfo> read_network_head(RecordReader& reader);
[[nodiscard]] Result<NetworkInfo> read_network_info(ByteSource source);
[[nodiscard]] Result<Network> read_network(ByteSource source, const FieldSelection* selection);

}  // namespace quorvale
