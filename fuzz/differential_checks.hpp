// The reader against the sequential oracle: for any input, however hostile, every way of running
// the reader gives the network or the error that the oracle gives.  Shared by the differential
// tests and their fuzz target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/io/reader.hpp"
#include "network_text.hpp"
#include "tests/oracle/sequential_reader.hpp"

namespace quorvale::differential_checks {

using network_text::outcome;

// Ways to run the reader that cross every boundary it has: blocks of one row or a few, chunks of
// a byte or a few, streamed or in place, on one thread (as _quorvale runs it), several, or every
// core (the default), rows decoded two at a time or each alone.
inline std::vector<ReadOptions> option_sets() {
    std::vector<ReadOptions> sets;
    ReadOptions plain;
    plain.threads = 1;
    sets.push_back(plain);
    sets.push_back(ReadOptions{});
    ReadOptions many = plain;
    many.threads = 3;
    many.block_rows = 2;
    sets.push_back(many);
    ReadOptions alone = plain;
    alone.row_pairs = false;
    alone.block_rows = 5;
    sets.push_back(alone);
    ReadOptions tiny = plain;
    tiny.threads = 2;
    tiny.chunk_bytes = 1;
    tiny.block_rows = 1;
    tiny.stream_in_memory = true;
    sets.push_back(tiny);
    ReadOptions small = plain;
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

    oracle::FieldSelection as_field_selection(const NetworkInfo& info) const {
        oracle::FieldSelection out;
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
// names selects only the first field of each name: the oracle, which takes lists for both tables
// or for neither, can stand in for "every field" only without repeated names.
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

inline Result<Network> read_with(ByteSource source, const Selection* selection,
                                 ReadOptions options) {
    if (selection != nullptr) {
        options.node_fields = selection->nodes;
        options.link_fields = selection->links;
    }
    return read_network(std::move(source), options);
}

// What the oracle reads from `input`: every field (selection null) or the selected ones.
inline std::string oracle_outcome(const Bytes& input, const NetworkInfo& info,
                                  const Selection* selection) {
    if (selection == nullptr) return outcome(oracle::read_network(ByteSource::buffer(input)));
    const oracle::FieldSelection fields = selection->as_field_selection(info);
    return outcome(oracle::read_network(ByteSource::buffer(input), &fields));
}

// Empty when a read gave what the oracle gives; otherwise both, under `what`.
inline std::string disagreement(const std::string& what, const std::string& got,
                                const std::string& expected) {
    if (got == expected) return {};
    return what + ":\n" + got + "\nexpected:\n" + expected;
}

// The first way of reading `input` that disagrees with the oracle, described; empty when all
// agree.
inline std::string check_input(const Bytes& input, std::uint8_t control) {
    const std::string whole = outcome(oracle::read_network(ByteSource::buffer(input)));
    std::optional<Selection> selection;
    std::string selected;
    if (auto info = read_network_info(ByteSource::buffer(input))) {
        selection = selection_from(*info, control);
        selected = oracle_outcome(input, *info, &*selection);
    }
    int set = 0;
    for (const ReadOptions& options : option_sets()) {
        const std::string tag = "options #" + std::to_string(set++);
        const std::string got = outcome(read_with(ByteSource::borrowed(input), nullptr, options));
        if (auto bad = disagreement(tag + ", whole read", got, whole); !bad.empty()) return bad;
        if (selection) {
            const std::string part =
                outcome(read_with(ByteSource::borrowed(input), &*selection, options));
            if (auto bad = disagreement(tag + ", selected read", part, selected); !bad.empty())
                return bad;
        }
    }
    return {};
}

}  // namespace quorvale::differential_checks
