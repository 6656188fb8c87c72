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
#include "core/io/table_stream.hpp"
#include "network_text.hpp"
#include "tests/oracle/sequential_reader.hpp"

namespace quorvale::differential_checks {

using network_text::outcome;

// Ways to run the reader that cross every boundary it has: blocks of one row or a few, chunks of
// a byte or a few, streamed or in place, on one thread (as _quorvale runs it), several, or every
// core (the default), rows decoded two at a time or each alone, texts as offsets or as views.
inline std::vector<ReadOptions> option_sets() {
    std::vector<ReadOptions> sets;
    ReadOptions plain;
    plain.threads = 1;
    sets.push_back(plain);
    sets.push_back(ReadOptions{});
    ReadOptions many = plain;
    many.threads = 3;
    many.block_rows = 2;
    many.text_views = true;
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
    small.text_views = true;
    sets.push_back(small);
    ReadOptions views;
    views.text_views = true;
    sets.push_back(views);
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

// Appends the rows of one batch to `into`, which starts empty; texts are gathered as a
// StringColumn, whichever way the batches hold them.
inline void append_batch(DecodedRecord& into, DecodedRecord&& batch) {
    if (into.structural.empty()) {
        into.structural.resize(batch.structural.size());
        into.schema = batch.schema;
        for (const Column& column : batch.columns) {
            if (column.numeric() != nullptr) {
                into.columns.emplace_back(NumericValues{});
            } else {
                into.columns.emplace_back(StringValues{});
            }
        }
    }
    for (std::size_t i = 0; i < batch.structural.size(); ++i) {
        for (std::int32_t id : batch.structural[i]) into.structural[i].push_back(id);
    }
    for (std::size_t c = 0; c < batch.columns.size(); ++c) {
        const Column& column = batch.columns[c];
        if (const NumericValues* numbers = column.numeric()) {
            for (double v : *numbers) into.columns[c].numeric()->push_back(v);
        } else if (const TextViews* views = column.text_views()) {
            for (std::size_t r = 0; r < views->size(); ++r) {
                into.columns[c].strings()->push_back((*views)[r]);
            }
        } else {
            for (std::string_view text : *column.strings()) {
                into.columns[c].strings()->push_back(text);
            }
        }
    }
}

// Every batch of one stream joined into one record, or the stream's error.
inline Result<DecodedRecord> drain(TableStream& stream) {
    DecodedRecord rows;
    for (;;) {
        QV_ASSIGN_OR_RETURN(std::optional<DecodedRecord> batch, stream.next_batch());
        if (!batch) break;
        append_batch(rows, std::move(*batch));
    }
    if (rows.structural.empty()) {
        // No batch: the record had no rows.
        const std::size_t ids = stream.table() == TableKind::nodes ? 1 : 2;
        rows.structural.resize(ids);
        std::vector<FieldDefinition> fields = stream.decoded_fields();
        for (const FieldDefinition& field : fields) {
            if (field.field_type == FieldType::numeric) {
                rows.columns.emplace_back(NumericValues{});
            } else {
                rows.columns.emplace_back(StringValues{});
            }
        }
        rows.schema = Schema(std::move(fields));
    }
    return rows;
}

// The network that streaming its two tables gives, batch by batch: both streams are opened
// first, so that an unknown name of either comes before any row, then the nodes are read to
// their end and the links to theirs.  Node rows come before link rows in the file, so the first
// error met is the first in file order.
inline Result<Network> read_streamed(const Bytes& input, const Selection* selection,
                                     const ReadOptions& options, std::size_t batch_rows) {
    TableStreamOptions node_options;
    node_options.read = options;
    node_options.batch_rows = batch_rows;
    TableStreamOptions link_options = node_options;
    if (selection != nullptr) {
        node_options.fields = selection->nodes;
        link_options.fields = selection->links;
    }
    QV_ASSIGN_OR_RETURN(
        std::unique_ptr<TableStream> nodes,
        TableStream::open(ByteSource::borrowed(input), TableKind::nodes, node_options));
    QV_ASSIGN_OR_RETURN(
        std::unique_ptr<TableStream> links,
        TableStream::open(ByteSource::borrowed(input), TableKind::links, link_options));
    Network network;
    network.header = nodes->info().header;
    network.speed_table = nodes->info().speed_table;
    network.capacity_table = nodes->info().capacity_table;
    QV_ASSIGN_OR_RETURN(DecodedRecord node_rows, drain(*nodes));
    place_node_rows(network.node_table, std::move(node_rows));
    QV_ASSIGN_OR_RETURN(DecodedRecord link_rows, drain(*links));
    place_link_rows(network.link_table, std::move(link_rows));
    return network;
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
        // Streamed in batches of a row, a few rows, or more rows than the record holds.
        const std::size_t batch_rows = std::size_t{1} << (3 * (set % 3));
        const std::string streamed = outcome(read_streamed(input, nullptr, options, batch_rows));
        if (streamed != whole) return tag + ", streamed:\n" + streamed + "\nexpected:\n" + whole;
        if (selection) {
            const std::string part =
                outcome(read_streamed(input, &*selection, options, batch_rows));
            if (part != selected)
                return tag + ", streamed selection:\n" + part + "\nexpected:\n" + selected;
        }
    }
    return {};
}

}  // namespace quorvale::differential_checks
