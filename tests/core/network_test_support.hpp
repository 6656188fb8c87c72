// Networks for the reader, writer and hostile-input tests, and the plain-text picture of a network
// (fuzz/network_text.hpp) by which two networks compare with a readable difference.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/network.hpp"
#include "fuzz/network_text.hpp"

namespace quorvale::net_test {

using network_text::describe;

inline FieldSpec numeric_field(std::string name) {
    return {std::move(name), FieldType::numeric, {}};
}
inline FieldSpec string_field(std::string name, std::uint16_t size) {
    return {std::move(name), FieldType::string, size};
}

struct NetworkParts {
    IdColumn ids;
    std::vector<FieldSpec> node_fields;
    std::vector<Column> node_columns;
    IdColumn a;
    IdColumn b;
    std::vector<FieldSpec> link_fields;
    std::vector<Column> link_columns;
    std::optional<std::string> banner;
    std::optional<std::string> run_id;
    std::uint32_t zones = 0;
    bool left_drive = false;
    LookupTable speed_table{};
    LookupTable capacity_table{};
};

// Assembled and checked as the write entry points do it.
inline Result<Network> make_network(NetworkParts parts) {
    auto header = prepare_header(std::move(parts.banner), std::move(parts.run_id), parts.zones,
                                 parts.left_drive);
    if (!header) return fail(std::move(header.error()));
    auto nodes = build_node_table(std::move(parts.ids), std::move(parts.node_fields),
                                  std::move(parts.node_columns));
    if (!nodes) return fail(std::move(nodes.error()));
    auto links = build_link_table(std::move(parts.a), std::move(parts.b),
                                  std::move(parts.link_fields), std::move(parts.link_columns));
    if (!links) return fail(std::move(links.error()));
    return assemble_network(std::move(*header), parts.speed_table, parts.capacity_table,
                            std::move(*nodes), std::move(*links));
}

// Numbers and texts of every kind the encodings treat specially, in both tables.
inline NetworkParts rich_parts() {
    NetworkParts p;
    p.ids = {1, 2, 3, 10};
    p.node_fields = {numeric_field("speed"), string_field("name", 20), numeric_field("code")};
    p.node_columns.emplace_back(NumericValues{50, 0.5, -1.25, std::nan("")});
    p.node_columns.emplace_back(StringValues{"ab", "", "trailing  ", "Z\xC3\xBCrich"});
    p.node_columns.emplace_back(NumericValues{0, 0, 7, -0.0});
    p.a = {1, 2, 3};
    p.b = {2, 3, 10};
    p.link_fields = {numeric_field("lanes"), string_field("label", 63), numeric_field("weight")};
    p.link_columns.emplace_back(NumericValues{2, 1e-11, 5 + 1e-11});
    p.link_columns.emplace_back(StringValues{"x", std::string(63, 'y'), ""});
    p.link_columns.emplace_back(NumericValues{123456789.125, 0, 0});
    p.banner = "NET custom";
    p.run_id = "ID=run7";
    p.zones = 5;
    p.left_drive = true;
    p.speed_table[0] = 50.04;
    p.speed_table[890] = 12.5;
    p.capacity_table[1] = 70000;
    p.capacity_table[2] = -3;
    p.capacity_table[3] = 1800;
    return p;
}

// Attribute fields but no rows at all.
inline NetworkParts empty_tables_parts() {
    NetworkParts p;
    p.node_fields = {string_field("name", 8), numeric_field("x")};
    p.node_columns.emplace_back(StringValues{});
    p.node_columns.emplace_back(NumericValues{});
    p.link_fields = {numeric_field("length")};
    p.link_columns.emplace_back(NumericValues{});
    return p;
}

// Where each framed record of a file starts, walking the length fields while they fit.
inline std::vector<std::size_t> record_starts(const Bytes& file) {
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    while (file.size() - at >= 4) {
        const std::uint32_t length = file[at] | file[at + 1] << 8 | file[at + 2] << 16 |
                                     static_cast<std::uint32_t>(file[at + 3]) << 24;
        if (length < 4 || length > file.size() - at) break;
        starts.push_back(at);
        at += length;
    }
    return starts;
}

}  // namespace quorvale::net_test
