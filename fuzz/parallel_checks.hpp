// The parallel reader against the sequential one: for any input, however hostile, every way of
// running the parallel reader gives the network or the error that read_network gives.  Shared
// by the parallel reader tests and its fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/io/parallel_reader.hpp"
#include "core/io/reader.hpp"
#include "network_text.hpp"

namespace quorvale::parallel_checks {

// Everything a read gives, as text: the network, or the error with its kind, offset and message.
inline std::string outcome(const Result<Network>& result) {
    if (!result) {
        const CoreError& e = result.error();
        return "error " + std::string(e.kind_name()) + " offset " +
               (e.offset() ? std::to_string(*e.offset()) : std::string("none")) + ": " +
               e.message();
    }
    return "network\n" + network_text::describe(*result);
}

// Ways to run the parallel reader that cross every boundary it has: blocks of one row or a few,
// chunks of a byte or a few, streamed or in place, on one thread or several, rows decoded two at
// a time or each alone.
inline std::vector<ParallelReadOptions> option_sets() {
    std::vector<ParallelReadOptions> sets;
    ParallelReadOptions plain;
    sets.push_back(plain);
    ParallelReadOptions many = plain;
    many.threads = 3;
    many.block_rows = 2;
    sets.push_back(many);
    ParallelReadOptions alone = plain;
    alone.row_pairs = false;
    alone.block_rows = 5;
    sets.push_back(alone);
    ParallelReadOptions tiny = plain;
    tiny.threads = 2;
    tiny.chunk_bytes = 1;
    tiny.block_rows = 1;
    tiny.stream_in_memory = true;
    sets.push_back(tiny);
    ParallelReadOptions small = plain;
    small.threads = 1;
    small.chunk_bytes = 7;
    small.block_rows = 3;
    small.block_bytes = 5;
    small.stream_in_memory = true;
    sets.push_back(small);
    return sets;
}

// A selection drawn from `control`: for each table, every field (null) or some of its fields,
// and now and then a name the schema lacks.
struct Selection {
    std::optional<std::vector<std::string>> nodes;
    std::optional<std::vector<std::string>> links;

    FieldSelection as_field_selection(const NetworkInfo& info) const {
        FieldSelection out;
        out.node_names = nodes ? *nodes : names_of(info.node_schema);
        out.link_names = links ? *links : names_of(info.link_schema);
        return out;
    }
    static std::vector<std::string> names_of(const Schema& schema) {
        std::vector<std::string> names;
        for (const FieldDefinition& field : schema.fields()) names.push_back(field.name);
        return names;
    }
};

inline bool has_repeated_names(const Schema& schema) {
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (schema.find(schema[i].name) != &schema[i]) return true;
    }
    return false;
}

// A table without a selection reads every field, repeated names too, where the list of all its
// names selects only the first field of each name: the sequential reader, which takes lists for
// both tables or for neither, can stand in for "every field" only without repeated names.
inline Selection selection_from(const NetworkInfo& info, std::uint8_t control) {
    Selection s;
    if ((control & 0x01) || has_repeated_names(info.node_schema)) {
        s.nodes.emplace();
        for (std::size_t i = 0; i < info.node_schema.size(); ++i) {
            if ((control >> (1 + i % 2)) & 1) s.nodes->push_back(info.node_schema[i].name);
        }
        if (control & 0x40) s.nodes->push_back("absent");
    }
    if ((control & 0x08) || has_repeated_names(info.link_schema)) {
        s.links.emplace();
        for (std::size_t i = 0; i < info.link_schema.size(); ++i) {
            if ((control >> (4 + i % 2)) & 1) s.links->push_back(info.link_schema[i].name);
        }
        if (control & 0x80) s.links->push_back("absent");
    }
    return s;
}

inline Result<Network> read_parallel(const Bytes& input, const Selection* selection,
                                     const ParallelReadOptions& options) {
    const std::vector<std::string>* nodes = nullptr;
    const std::vector<std::string>* links = nullptr;
    if (selection != nullptr) {
        nodes = selection->nodes ? &*selection->nodes : nullptr;
        links = selection->links ? &*selection->links : nullptr;
    }
    return read_network_parallel(ByteSource::borrowed(input), nodes, links, options);
}

// The first way of reading `input` that disagrees with the sequential reader, described; empty
// when all agree.
inline std::string check_input(const Bytes& input, std::uint8_t control) {
    const std::string whole = outcome(read_network(ByteSource::buffer(input), nullptr));
    std::optional<Selection> selection;
    std::string selected;
    if (auto info = read_network_info(ByteSource::buffer(input))) {
        selection = selection_from(*info, control);
        const FieldSelection fields = selection->as_field_selection(*info);
        selected = outcome(read_network(ByteSource::buffer(input), &fields));
    }
    int set = 0;
    for (const ParallelReadOptions& options : option_sets()) {
        const std::string tag = "options #" + std::to_string(set++);
        const std::string got = outcome(read_parallel(input, nullptr, options));
        if (got != whole) return tag + ", whole read:\n" + got + "\nexpected:\n" + whole;
        if (selection) {
            const std::string part = outcome(read_parallel(input, &*selection, options));
            if (part != selected)
                return tag + ", selected read:\n" + part + "\nexpected:\n" + selected;
        }
    }
    return {};
}

}  // namespace quorvale::parallel_checks
