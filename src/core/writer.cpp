/*
 * Both entry points follow one path: the row counts are narrowed to 32 bits, a sink is made for a
 * file or for memory, write_records sends the records through it, and finish ends the output. The
 * first failing step returns its error, and no later record is sent. The counts are taken before a
 * sink exists because the PAR record, which carries them, goes out ahead of the rows. The byte
 * variant gives up its buffer only once finish has succeeded.
 */
#include "writer.hpp"

#include <cstdint>

#include "data_records.hpp"
#include "framing.hpp"
#include "schema_records.hpp"
#include "spdcap.hpp"
#include "text.hpp"

namespace quorvale {

namespace {

struct RowCounts {
    std::uint32_t nodes;
    std::uint32_t links;
};

// The PAR record holds 32-bit counts; a larger table is refused rather than written wrapped.
Result<std::uint32_t> count_for_par(std::uint64_t rows, std::string_view table) {
    // 4294967295 rows still pass; 4294967296 would be cast to 0, so it goes on to the error
    // instead.
    if (rows <= UINT32_MAX) return static_cast<std::uint32_t>(rows);
    std::string detail(table);
    detail.append(" row count ");
    append_decimal(detail, rows);
    detail.append(" exceeds the maximum of 4294967295 that a network file can hold");
    return fail(CoreError::value_out_of_range(std::move(detail)));
}

Result<RowCounts> row_counts(const Network& network) {
    auto nodes = count_for_par(network.node_table.table.row_count(), "node");
    if (!nodes) return fail(std::move(nodes.error()));
    auto links = count_for_par(network.link_table.table.row_count(), "link");
    if (!links) return fail(std::move(links.error()));
    return RowCounts{*nodes, *links};
}

// Each payload is built whole, framed, handed to the sink and released before the next.
Status write_records(const Network& network, RowCounts counts, OutputSink& sink) {
    const NetworkHeader& header = network.header;
    const NodeTable& nodes = network.node_table;
    const LinkTable& links = network.link_table;

    if (auto s = write_record(sink, build_banner_payload(header)); !s) return s;
    if (auto s = write_record(sink, build_id_payload(header)); !s) return s;
    // PAR precedes the rows, so the highest number is gathered from the id columns in advance.
    // Both link ends are searched as well as the node ids.
    const std::uint32_t max_node = highest_node_number(nodes.ids, links.a, links.b);
    // The link count is passed before the node count, the reverse of their order in RowCounts.
    // Both are 32-bit, so a swap would compile unnoticed.
    auto par = build_par_payload(header, max_node, counts.links, counts.nodes);
    if (auto s = write_record(sink, par); !s) return s;

    if (auto s = write_record(sink, encode_spdcap(network.speed_table, true)); !s) return s;
    if (auto s = write_record(sink, encode_spdcap(network.capacity_table, false)); !s) return s;

    auto nvr = write_schema_record(kNvrTag, kNodeStructural, nodes.table.schema());
    if (auto s = write_record(sink, nvr); !s) return s;
    auto lvr = write_schema_record(kLvrTag, kLinkStructural, links.table.schema());
    if (auto s = write_record(sink, lvr); !s) return s;

    {
        const IdColumn* structural[] = {&nodes.ids};
        auto nod = write_data_record(kNodTag, structural, nodes.table);
        if (!nod) return fail(std::move(nod.error()));
        if (auto s = write_record(sink, *nod); !s) return s;
    }
    {
        // The `a` column comes before the `b` column, and both lead the field columns held in the
        // table.
        const IdColumn* structural[] = {&links.a, &links.b};
        auto lnk = write_data_record(kLnkTag, structural, links.table);
        if (!lnk) return fail(std::move(lnk.error()));
        if (auto s = write_record(sink, *lnk); !s) return s;
    }
    return write_record(sink, build_end_payload());
}

// Room for the usual size of the rows, so the byte target rarely grows.
std::size_t byte_target_reserve(const Network& network) {
    const std::uint64_t rows =
        network.node_table.table.row_count() + network.link_table.table.row_count();
    const std::uint64_t fields =
        network.node_table.table.schema().size() + network.link_table.table.schema().size();
    std::uint64_t per_row;
    std::uint64_t total;
    // A reserve of three bytes per field and eight per row, plus 512: 1000 rows with 4 fields give
    // 1000 * (12 + 8) + 512 = 20512. An overflowing or huge estimate falls back to 512, which
    // costs only regrowth, since the figure is never used as a limit.
    if (__builtin_mul_overflow(fields, std::uint64_t{3}, &per_row) ||
        __builtin_add_overflow(per_row, std::uint64_t{8}, &per_row) ||
        __builtin_mul_overflow(rows, per_row, &total) ||
        __builtin_add_overflow(total, std::uint64_t{512}, &total) || total > SIZE_MAX / 2) {
        return 512;
    }
    return static_cast<std::size_t>(total);
}

}  // namespace

Status write_network_to_file(const Network& network, const std::string& path,
                             InterruptCheck interrupt) {
    // Checked before the file is touched, so a refused network leaves an existing file alone.
    auto counts = row_counts(network);
    if (!counts) return fail(std::move(counts.error()));
    auto sink = OutputSink::to_file(path, interrupt);
    if (!sink) return fail(std::move(sink.error()));
    if (auto s = write_records(network, *counts, *sink); !s) return s;
    return sink->finish();
}

Result<Bytes> write_network_to_bytes(const Network& network) {
    auto counts = row_counts(network);
    if (!counts) return fail(std::move(counts.error()));
    OutputSink sink = OutputSink::to_bytes(byte_target_reserve(network));
    if (auto s = write_records(network, *counts, sink); !s) return fail(std::move(s.error()));
    if (auto s = sink.finish(); !s) return fail(std::move(s.error()));
    return sink.take_bytes();
}

}  // namespace quorvale
