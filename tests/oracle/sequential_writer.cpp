#include "sequential_writer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/format/header_records.hpp"
#include "core/format/tagged_values.hpp"
#include "core/io/writer.hpp"
#include "core/model/checked_math.hpp"

namespace quorvale::oracle {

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

Result<Bytes> write_data_record(const Tag& tag, std::span<const IdColumn* const> structural,
                                const Table& table) {
    const Schema& schema = table.schema();
    const std::size_t fields = schema.size();
    const std::size_t rows = structural.empty() ? table.row_count() : structural[0]->size();

    // Assembly guarantees consistent columns; checking again is cheap and keeps a faulty
    // caller from reading past a column.
    if (table.columns().size() != fields) {
        return fail(CoreError::column_length_mismatch("schema", fields, table.columns().size()));
    }
    for (const IdColumn* ids : structural) {
        if (ids->size() != rows) {
            return fail(
                CoreError::column_length_mismatch(std::string(tag_name(tag)), rows, ids->size()));
        }
    }
    struct Source {
        const double* numbers = nullptr;
        const StringValues* texts = nullptr;
    };
    std::vector<Source> sources(fields);
    for (std::size_t i = 0; i < fields; ++i) {
        const Column& column = table.columns()[i];
        const FieldDefinition& field = schema[i];
        if (column.size() != rows) {
            return fail(CoreError::column_length_mismatch(field.name, rows, column.size()));
        }
        if (column.type() != field.field_type) {
            return fail(CoreError::field_type_mismatch(
                field.name, field_type_word(field.field_type), field_type_word(column.type())));
        }
        if (const NumericValues* numbers = column.numeric()) {
            sources[i].numbers = numbers->data();
        } else {
            sources[i].texts = column.strings();
        }
    }
    auto is_default = [&sources](std::size_t field, std::size_t row) {
        const Source& source = sources[field];
        // Negative zero equals 0 and is a default; NaN equals nothing and is always written.
        return source.numbers != nullptr ? source.numbers[row] == 0.0
                                         : (*source.texts)[row].empty();
    };

    Bytes payload;
    const std::size_t per_row = 3 * fields + 4 * structural.size() + 2;
    std::size_t wanted = 0;
    if (!multiply_overflows(rows, per_row, wanted) && !add_overflows(wanted, 4u, wanted)) {
        payload.reserve(wanted);
    }
    payload.insert(payload.end(), tag.begin(), tag.end());

    // One scratch row for the whole record: numbers take at most 9 bytes each, texts may
    // make it grow.
    Bytes row(kMaxNumericSize * (fields + 2));
    std::size_t length = 0;
    auto make_room = [&row, &length](std::size_t more) {
        if (row.size() - length < more) row.resize(std::max(row.size() * 2, length + more));
    };

    for (std::size_t r = 0; r < rows; ++r) {
        length = 0;
        for (const IdColumn* ids : structural) {
            make_room(kMaxNumericSize);
            length += encode_numeric_to(row.data() + length, static_cast<double>((*ids)[r]));
        }
        std::size_t last = fields;
        while (last > 0 && is_default(last - 1, r)) --last;
        for (std::size_t f = 0; f < last; ++f) {
            const Source& source = sources[f];
            if (source.numbers != nullptr) {
                make_room(kMaxNumericSize);
                length += encode_numeric_to(row.data() + length, source.numbers[r]);
            } else {
                const std::string_view text = (*source.texts)[r];
                make_room(std::min<std::size_t>(text.size(), 256) + 2);
                QV_ASSIGN_OR_RETURN(const std::size_t written,
                                    encode_string_to(row.data() + length, text));
                length += written;
            }
        }
        if (length > kMaxRowBody) return fail(row_too_long_error(tag, r, length));
        std::uint8_t prefix[2];
        payload.insert(payload.end(), prefix, prefix + put_row_prefix(prefix, length));
        payload.insert(payload.end(), row.data(), row.data() + length);
    }
    return payload;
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

}  // namespace quorvale::oracle
