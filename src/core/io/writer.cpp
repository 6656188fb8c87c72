#include "writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/format/schema_records.hpp"
#include "core/format/spdcap.hpp"

namespace quorvale {

namespace {

struct RowCounts {
    std::uint32_t nodes;
    std::uint32_t links;
};

[[nodiscard]] Result<RowCounts> row_counts(const Network& network) {
    RowCounts counts{};
    QV_ASSIGN_OR_RETURN(counts.nodes, par_row_count("node", network.node_table.table.row_count()));
    QV_ASSIGN_OR_RETURN(counts.links, par_row_count("link", network.link_table.table.row_count()));
    return counts;
}

// The payloads of the ten records, in file order.
using Payloads = std::array<Bytes, 10>;

// Every payload is built, and checked to fit its frame, before any byte is written: whatever
// can refuse the network (a table too large for PAR, an over-long row or text, a record too
// long to frame) does so before a target is touched, so an existing file stays as it was.  The
// file is built in memory once, much as the largest record alone would be for most networks,
// whose link record dwarfs the others.
[[nodiscard]] Result<Payloads> build_payloads(const Network& network) {
    const NetworkHeader& header = network.header;
    const NodeTable& nodes = network.node_table;
    const LinkTable& links = network.link_table;
    QV_ASSIGN_OR_RETURN(const RowCounts counts, row_counts(network));

    Payloads payloads;
    auto head = build_head_payloads(
        header, highest_node_number(nodes.ids, links.a, links.b), counts.links, counts.nodes,
        network.speed_table, network.capacity_table, nodes.table.schema(), links.table.schema());
    std::move(head.begin(), head.end(), payloads.begin());
    {
        const IdColumn* structural[] = {&nodes.ids};
        QV_ASSIGN_OR_RETURN(payloads[7], write_data_record(kNodTag, structural, nodes.table));
    }
    {
        const IdColumn* structural[] = {&links.a, &links.b};
        QV_ASSIGN_OR_RETURN(payloads[8], write_data_record(kLnkTag, structural, links.table));
    }
    payloads[9] = build_end_payload();
    for (const Bytes& payload : payloads) QV_TRY(check_frameable(payload.size()));
    return payloads;
}

// Frames each payload into the sink and releases it once written, so that a byte target and
// the payloads together hold little more than the file.
[[nodiscard]] Status write_payloads(Payloads& payloads, OutputSink& sink) {
    for (Bytes& payload : payloads) {
        QV_TRY(write_record(sink, payload));
        Bytes().swap(payload);
    }
    return {};
}

}  // namespace

std::array<Bytes, 7> build_head_payloads(const NetworkHeader& header, std::uint32_t highest_node,
                                         std::uint32_t link_rows, std::uint32_t node_rows,
                                         const LookupTable& speed_table,
                                         const LookupTable& capacity_table,
                                         const Schema& node_schema, const Schema& link_schema) {
    return {
        build_banner_payload(header),
        build_id_payload(header),
        build_par_payload(header, highest_node, link_rows, node_rows),
        encode_spdcap(speed_table, true),
        encode_spdcap(capacity_table, false),
        write_schema_record(kNvrTag, kNodeStructural, node_schema),
        write_schema_record(kLvrTag, kLinkStructural, link_schema),
    };
}

Status write_network_to_file(const Network& network, const std::string& path,
                             InterruptCheck interrupt) {
    // Every payload is built, and so checked, before the file is touched: a refused network
    // leaves an existing file alone.
    QV_ASSIGN_OR_RETURN(Payloads payloads, build_payloads(network));
    QV_ASSIGN_OR_RETURN(OutputSink sink, OutputSink::to_file(path, interrupt));
    QV_TRY(write_payloads(payloads, sink));
    return sink.finish();
}

Result<Bytes> write_network_to_bytes(const Network& network) {
    QV_ASSIGN_OR_RETURN(Payloads payloads, build_payloads(network));
    // The exact size of the file: each payload and its 4-byte length.
    std::size_t size = 0;
    for (const Bytes& payload : payloads) size += 4 + payload.size();
    OutputSink sink = OutputSink::to_bytes(size);
    QV_TRY(write_payloads(payloads, sink));
    QV_TRY(sink.finish());
    return sink.take_bytes();
}

}  // namespace quorvale
