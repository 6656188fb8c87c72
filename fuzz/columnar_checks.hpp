// The writer against the sequential oracle: a network that was read must give the bytes that
// oracle::write_network_to_bytes gives, or fail with the same error, on any number of threads,
// written to bytes or to a file, through the entries that take the core network and through
// column views over its own columns (cut into chunks of a few rows, texts through 64-bit
// offsets), joined from its pieces or drained into one buffer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

#include "core/io/writer.hpp"
#include "core/model/network.hpp"
#include "tests/oracle/sequential_writer.hpp"

namespace quorvale::columnar_checks {

// Views over one table's columns, without a copy: each column cut into chunks of `chunk_rows`.
class TableViews {
  public:
    TableViews(std::span<const IdColumn* const> ids, const Table& table, std::uint64_t chunk_rows) {
        const std::uint64_t rows = table.row_count();
        views_.reserve(ids.size() + table.columns().size());
        for (const IdColumn* column : ids) {
            views_.push_back(cut(rows, chunk_rows, [&](ColumnChunk& chunk) {
                chunk.type = NumberType::int32;
                chunk.values = column->data();
            }));
        }
        for (const Column& column : table.columns()) {
            if (const NumericValues* numbers = column.numeric()) {
                views_.push_back(cut(rows, chunk_rows,
                                     [&](ColumnChunk& chunk) { chunk.values = numbers->data(); }));
            } else {
                const StringValues& texts = *column.strings();
                views_.push_back(cut(rows, chunk_rows, [&](ColumnChunk& chunk) {
                    chunk.form = ChunkForm::texts;
                    chunk.texts.layout = TextLayout::offsets64;
                    // The offsets are unsigned 64-bit numbers below 2^63: the same bits as
                    // Arrow's signed ones.
                    chunk.texts.index = texts.offsets().data();
                    chunk.texts.data = texts.bytes();
                }));
            }
        }
        table_.rows = rows;
        for (std::size_t i = 0; i < ids.size(); ++i) table_.structural.push_back(&views_[i]);
        for (std::size_t f = 0; f < table.columns().size(); ++f) {
            const Column& column = table.columns()[f];
            std::uint64_t longest = 0;
            if (const StringValues* texts = column.strings()) {
                for (std::string_view text : *texts)
                    longest = std::max<std::uint64_t>(longest, text.size());
            }
            table_.fields.push_back({&views_[ids.size() + f], column.type(), longest});
        }
    }
    TableViews(const TableViews&) = delete;
    TableViews& operator=(const TableViews&) = delete;

    const ColumnarTable& table() const { return table_; }

  private:
    template <class Fill>
    static ColumnView cut(std::uint64_t rows, std::uint64_t chunk_rows, Fill fill) {
        ColumnView view;
        for (std::uint64_t start = 0; start < rows; start += chunk_rows) {
            ColumnChunk chunk;
            fill(chunk);
            chunk.offset = start;
            chunk.length = std::min(chunk_rows, rows - start);
            view.add(chunk);
        }
        return view;
    }

    std::vector<ColumnView> views_;
    ColumnarTable table_;
};

inline std::string outcome_of(const CoreError& e) {
    return "error " + std::string(e.kind_name()) + ": " + e.message();
}

inline std::string read_file(const std::string& path) {
    std::string text;
    if (std::FILE* file = std::fopen(path.c_str(), "rb")) {
        char block[65536];
        std::size_t got = 0;
        while ((got = std::fread(block, 1, sizeof block, file)) > 0) text.append(block, got);
        std::fclose(file);
    }
    return text;
}

// The first way of writing `network` through the writer that disagrees with the oracle,
// described; empty when all agree.  `control` picks the chunk sizes and `thread_counts` the
// threads each way is run on; `scratch_path`, where given, is where the file writes go.
inline std::string check_network(const Network& network, std::uint8_t control,
                                 const std::string& scratch_path = {},
                                 std::initializer_list<unsigned> thread_counts = {1u, 3u}) {
    const Result<Bytes> expected = oracle::write_network_to_bytes(network);
    const IdColumn* node_ids[] = {&network.node_table.ids};
    const IdColumn* link_ids[] = {&network.link_table.a, &network.link_table.b};
    const TableViews nodes(node_ids, network.node_table.table, 1 + control % 3);
    const TableViews links(link_ids, network.link_table.table, 1 + (control / 3) % 5);
    const ColumnarNetwork columnar{
        network.header,
        network.speed_table,
        network.capacity_table,
        network.node_table.table.schema(),
        nodes.table(),
        network.link_table.table.schema(),
        links.table(),
        highest_node_number(network.node_table.ids, network.link_table.a, network.link_table.b)};
    for (const unsigned threads : thread_counts) {
        const std::string entry = "network writer, " + std::to_string(threads) + " threads: ";
        const Result<Bytes> direct = write_network_to_bytes(network, threads);
        if (direct.has_value() != expected.has_value()) {
            return entry + (direct
                                ? "wrote what the oracle refuses: " + outcome_of(expected.error())
                                : "refused what the oracle writes: " + outcome_of(direct.error()));
        }
        if (!direct && outcome_of(direct.error()) != outcome_of(expected.error()))
            return entry + outcome_of(direct.error()) + "\nexpected " +
                   outcome_of(expected.error());
        if (direct && *direct != *expected) return entry + "the bytes differ from the oracle's";
        if (direct && !scratch_path.empty()) {
            if (auto written = write_network_to_file(network, scratch_path, threads); !written)
                return entry + "the file write failed: " + outcome_of(written.error());
            const std::string file = read_file(scratch_path);
            if (file.size() != expected->size() ||
                std::memcmp(file.data(), expected->data(), file.size()) != 0)
                return entry + "the file differs from the oracle's bytes";
        }

        const std::string tag = "columnar views, " + std::to_string(threads) + " threads: ";
        Result<EncodedNetwork> encoded = encode_columnar_network(columnar, threads);
        if (encoded.has_value() != expected.has_value()) {
            return tag + (encoded
                              ? std::string("wrote what the oracle refuses: ") +
                                    outcome_of(expected.error())
                              : "refused what the oracle writes: " + outcome_of(encoded.error()));
        }
        if (!encoded) {
            if (outcome_of(encoded.error()) != outcome_of(expected.error()))
                return tag + outcome_of(encoded.error()) + "\nexpected " +
                       outcome_of(expected.error());
            continue;
        }
        Bytes joined;
        for (std::span<const std::uint8_t> piece : encoded->pieces())
            joined.insert(joined.end(), piece.begin(), piece.end());
        if (joined != *expected) return tag + "the bytes differ from the oracle's";
        // As the bindings take it: copied into one buffer on the threads, pieces released.
        Bytes drained(encoded->size());
        encoded->drain_to(drained, threads);
        if (drained != *expected) return tag + "the drained bytes differ from the oracle's";
        if (!scratch_path.empty()) {
            if (auto written = write_columnar_network(columnar, scratch_path, threads); !written)
                return tag + "the file write failed: " + outcome_of(written.error());
            const std::string file = read_file(scratch_path);
            if (file.size() != expected->size() ||
                std::memcmp(file.data(), expected->data(), file.size()) != 0)
                return tag + "the file differs from the oracle's bytes";
        }
    }
    return {};
}

}  // namespace quorvale::columnar_checks
