#include "columnar_writer.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>

#include "data_records.hpp"
#include "parallel.hpp"
#include "tagged_values.hpp"
#include "writer.hpp"

namespace quorvale {

namespace {

template <class T>
T load(const void* values, std::uint64_t i) {
    T v;
    std::memcpy(&v, static_cast<const unsigned char*>(values) + i * sizeof(T), sizeof(T));
    return v;
}

// How a cursor reads its chunk; the common layouts have a case of their own.
enum class Source : std::uint8_t {
    float64,
    int32,
    int64,
    other_number,
    offsets32,
    offsets64,
    views,
    dictionary,
};

// A column's place while a range of rows is encoded: the chunk that holds the current row.
class Cursor {
  public:
    Cursor(const ColumnView& view, std::uint64_t row) : view_(&view) { seek(row); }

    // The first row after the current chunk.
    std::uint64_t chunk_end() const { return chunk_end_; }

    // Positions the cursor on the chunk that holds `row`.
    void seek(std::uint64_t row) {
        const auto starts = view_->starts();
        const auto at = std::upper_bound(starts.begin(), starts.end(), row) - starts.begin() - 1;
        const ColumnChunk& chunk = view_->chunks()[static_cast<std::size_t>(at)];
        const std::uint64_t first = starts[static_cast<std::size_t>(at)];
        chunk_end_ = first + chunk.length;
        // Row r is element base_ + r of the chunk's buffers; the sum wraps around when the
        // chunk starts further into the column than into its buffers, and comes out right.
        base_ = chunk.offset - first;
        values_ = chunk.values;
        type_ = chunk.type;
        texts_ = chunk.texts;
        dictionary_offset_ = chunk.dictionary_offset;
        dictionary_length_ = chunk.dictionary_length;
        switch (chunk.form) {
            case ChunkForm::numbers:
                source_ = type_ == NumberType::float64 ? Source::float64
                          : type_ == NumberType::int32 ? Source::int32
                          : type_ == NumberType::int64 ? Source::int64
                                                       : Source::other_number;
                break;
            case ChunkForm::texts:
                source_ = texts_.layout == TextLayout::offsets32   ? Source::offsets32
                          : texts_.layout == TextLayout::offsets64 ? Source::offsets64
                                                                   : Source::views;
                break;
            case ChunkForm::dictionary:
                source_ = Source::dictionary;
                break;
        }
    }

    double number(std::uint64_t row) const {
        const std::uint64_t i = base_ + row;
        switch (source_) {
            case Source::float64:
                return load<double>(values_, i);
            case Source::int32:
                return load<std::int32_t>(values_, i);
            case Source::int64:
                return static_cast<double>(load<std::int64_t>(values_, i));
            default:
                return number_at(type_, values_, i);
        }
    }

    std::string_view text(std::uint64_t row) const {
        const std::uint64_t i = base_ + row;
        switch (source_) {
            case Source::offsets32: {
                const auto* ends = static_cast<const std::int32_t*>(texts_.index);
                const auto start = load<std::int32_t>(ends, i);
                const auto end = load<std::int32_t>(ends, i + 1);
                return {texts_.data + start, static_cast<std::size_t>(end - start)};
            }
            case Source::offsets64: {
                const auto* ends = static_cast<const std::int64_t*>(texts_.index);
                const auto start = load<std::int64_t>(ends, i);
                const auto end = load<std::int64_t>(ends, i + 1);
                return {texts_.data + start, static_cast<std::size_t>(end - start)};
            }
            case Source::dictionary: {
                // The scan has checked every index against its dictionary.  Indices are often
                // a caller's integer array lent as it is (category codes), so one more check
                // keeps a change made to them since from leading the read astray.
                const auto entry = static_cast<std::uint64_t>(integer_at(type_, values_, i));
                if (entry >= dictionary_length_) return {};
                return texts_.text(dictionary_offset_ + entry);
            }
            default:
                return texts_.text(i);
        }
    }

  private:
    const ColumnView* view_;
    std::uint64_t chunk_end_ = 0;
    std::uint64_t base_ = 0;
    Source source_ = Source::float64;
    NumberType type_ = NumberType::float64;
    const void* values_ = nullptr;
    TextBuffers texts_;
    std::uint64_t dictionary_offset_ = 0;
    std::uint64_t dictionary_length_ = 0;
};

// A row body longer than the prefix can declare, the first of its range.
struct RowFault {
    std::uint64_t row = 0;
    std::size_t length = 0;
};

// One range of rows of one table, and what encoding it gave.
struct Block {
    const ColumnarTable* table = nullptr;
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    PodVector<std::uint8_t> bytes;
    std::optional<RowFault> fault;
};

// The most a row can take: every number a tag and eight bytes (the encoder stores all nine),
// every text its longest with a two-byte head, and the two-byte length prefix.
std::size_t row_bound(const ColumnarTable& table) {
    std::size_t bound = 2 + kMaxNumericSize * table.structural.size();
    for (const FieldColumn& field : table.fields) {
        bound += field.type == FieldType::numeric ? kMaxNumericSize
                                                  : 2 + static_cast<std::size_t>(field.longest);
    }
    return bound;
}

// Rows per block: enough blocks for the threads to share out evenly, few enough that each is
// worth a piece of its own.
std::uint64_t block_rows(std::uint64_t rows, unsigned threads) {
    constexpr std::uint64_t kSmallest = 4096;
    constexpr std::uint64_t kLargest = 65536;
    const std::uint64_t share = (rows + 8ull * threads - 1) / (8ull * threads);
    return std::clamp(share, kSmallest, kLargest);
}

// A block's buffer starts with room for every row at its longest, up to this; past it the
// buffer grows as rows come.  Untouched room costs address space only.
constexpr std::size_t kLargestFirstReserve = std::size_t{64} << 20;

void encode_block(Block& block, std::size_t bound) {
    const ColumnarTable& table = *block.table;
    std::vector<Cursor> structural;
    structural.reserve(table.structural.size());
    for (const ColumnView* view : table.structural) structural.emplace_back(*view, block.begin);
    std::vector<Cursor> fields;
    fields.reserve(table.fields.size());
    for (const FieldColumn& field : table.fields) fields.emplace_back(*field.view, block.begin);
    std::vector<std::uint8_t> is_text(table.fields.size());
    std::vector<std::size_t> longest(table.fields.size());
    for (std::size_t f = 0; f < table.fields.size(); ++f) {
        is_text[f] = table.fields[f].type == FieldType::string;
        longest[f] = static_cast<std::size_t>(table.fields[f].longest);
    }

    PodVector<std::uint8_t>& out = block.bytes;
    const std::uint64_t rows = block.end - block.begin;
    out.reserve(rows <= kLargestFirstReserve / bound ? static_cast<std::size_t>(rows) * bound
                                                     : kLargestFirstReserve);
    std::size_t used = 0;
    // Where the body goes: after a one-byte prefix, or two.  A guess from the row before; a
    // wrong one costs a move of the body by one byte.
    std::size_t guess = 1;

    std::uint64_t row = block.begin;
    while (row < block.end) {
        // A run of rows in which no column changes chunk.
        std::uint64_t run_end = block.end;
        for (const Cursor& c : structural) run_end = std::min(run_end, c.chunk_end());
        for (const Cursor& c : fields) run_end = std::min(run_end, c.chunk_end());

        for (; row < run_end; ++row) {
            if (out.capacity() - used < bound) {
                out.resize(used);
                out.reserve(std::max(out.capacity() * 2, used + bound));
            }
            std::uint8_t* const start = out.data() + used;
            std::uint8_t* const body = start + guess;
            std::uint8_t* q = body;
            for (const Cursor& c : structural) q += encode_numeric_to(q, c.number(row));
            // Trailing values that hold their defaults are left out: the body ends after the
            // last value that does not.
            std::uint8_t* last = q;
            for (std::size_t f = 0; f < fields.size(); ++f) {
                if (is_text[f]) {
                    std::string_view text = fields[f].text(row);
                    // The room for a row was reckoned from the texts the scan found; a longer
                    // one can only come from buffers changed since, and is not written.
                    if (text.size() > longest[f]) text = {};
                    q += encode_short_string_to(q, text);
                    if (!text.empty()) last = q;
                } else {
                    const double value = fields[f].number(row);
                    q += encode_numeric_to(q, value);
                    // Negative zero equals 0 and is a default; NaN equals nothing.
                    if (value != 0.0) last = q;
                }
            }
            const auto length = static_cast<std::size_t>(last - body);
            if (length > kMaxRowBody) {
                block.fault = RowFault{row, length};
                out.resize(used);
                return;
            }
            const std::size_t width = length < 0x80 ? 1 : 2;
            if (width != guess) {
                std::memmove(start + width, body, length);
                guess = width;
            }
            put_row_prefix(start, length);
            used += width + length;
        }
        for (Cursor& c : structural) {
            if (c.chunk_end() == row && row < block.end) c.seek(row);
        }
        for (Cursor& c : fields) {
            if (c.chunk_end() == row && row < block.end) c.seek(row);
        }
    }
    out.resize(used);
}

// Splits each table into blocks, encodes them all, and gathers the blocks of each table into
// its rows, or the error that comes first in the writer's order.
struct TableBlocks {
    const Tag* tag;
    const ColumnarTable* table;
    std::size_t first = 0;  // index of its first block
    std::size_t count = 0;
};

Result<EncodedRows> gather(const TableBlocks& part, std::vector<Block>& blocks) {
    EncodedRows rows;
    rows.pieces.reserve(part.count);
    for (std::size_t b = part.first; b < part.first + part.count; ++b) {
        Block& block = blocks[b];
        if (block.fault) {
            return fail(row_too_long_error(*part.tag, static_cast<std::size_t>(block.fault->row),
                                           block.fault->length));
        }
        rows.size += block.bytes.size();
        rows.pieces.push_back(std::move(block.bytes));
    }
    return rows;
}

Result<std::array<EncodedRows, 2>> encode_tables(std::span<const TableBlocks> parts_in,
                                                 unsigned threads) {
    std::array<TableBlocks, 2> parts{parts_in[0], parts_in[1]};
    std::vector<Block> blocks;
    for (TableBlocks& part : parts) {
        const std::uint64_t rows = part.table->rows;
        const std::uint64_t step = block_rows(rows, std::max(threads, 1u));
        part.first = blocks.size();
        for (std::uint64_t begin = 0; begin < rows; begin += step) {
            Block block;
            block.table = part.table;
            block.begin = begin;
            block.end = std::min(rows, begin + step);
            blocks.push_back(std::move(block));
        }
        part.count = blocks.size() - part.first;
    }
    const std::array<std::size_t, 2> bounds{row_bound(*parts[0].table), row_bound(*parts[1].table)};

    // The blocks go in the writer's order, node rows first; once one holds a row that is too
    // long, no later block can hold the error to report, so later blocks are skipped.
    std::atomic<std::size_t> first_fault{blocks.size()};
    run_tasks(threads, blocks.size(), [&](std::size_t b) {
        if (b > first_fault.load(std::memory_order_relaxed)) return;
        Block& block = blocks[b];
        encode_block(block, bounds[b < parts[1].first ? 0 : 1]);
        if (block.fault) {
            std::size_t seen = first_fault.load();
            while (b < seen && !first_fault.compare_exchange_weak(seen, b)) {
            }
        }
    });

    auto nodes = gather(parts[0], blocks);
    if (!nodes) return fail(std::move(nodes.error()));
    auto links = gather(parts[1], blocks);
    if (!links) return fail(std::move(links.error()));
    // As the network writer: the rows of both tables first, then whether each record can be
    // framed.
    for (const EncodedRows* rows : {&*nodes, &*links}) {
        if (auto s = check_frameable(4 + rows->size); !s) return fail(std::move(s.error()));
    }
    return std::array<EncodedRows, 2>{std::move(*nodes), std::move(*links)};
}

std::array<std::uint8_t, 8> frame_with_tag(const Tag& tag, std::uint64_t rows_size) {
    const auto frame = record_frame(4 + rows_size);
    return {frame[0], frame[1], frame[2], frame[3], tag[0], tag[1], tag[2], tag[3]};
}

}  // namespace

Result<EncodedRows> encode_rows(const Tag& tag, const ColumnarTable& table, unsigned threads) {
    const ColumnarTable none;
    const TableBlocks parts[2] = {{&tag, &table}, {&tag, &none}};
    auto encoded = encode_tables(parts, threads);
    if (!encoded) return fail(std::move(encoded.error()));
    return std::move((*encoded)[0]);
}

Result<EncodedNetwork> encode_columnar_network(
    const NetworkHeader& header, const LookupTable& speed_table, const LookupTable& capacity_table,
    const Schema& node_schema, const ColumnarTable& nodes, const Schema& link_schema,
    const ColumnarTable& links, std::uint32_t highest_node, unsigned threads) {
    const TableBlocks parts[2] = {{&kNodTag, &nodes}, {&kLnkTag, &links}};
    auto encoded = encode_tables(parts, threads);
    if (!encoded) return fail(std::move(encoded.error()));

    EncodedNetwork network;
    // The head records are small: framed through a byte sink, as the network writer frames them.
    OutputSink head = OutputSink::to_bytes(1024);
    const auto payloads =
        build_head_payloads(header, highest_node, static_cast<std::uint32_t>(links.rows),
                            static_cast<std::uint32_t>(nodes.rows), speed_table, capacity_table,
                            node_schema, link_schema);
    for (const Bytes& payload : payloads) {
        if (auto s = write_record(head, payload); !s) return fail(std::move(s.error()));
    }
    if (auto s = head.finish(); !s) return fail(std::move(s.error()));
    network.head_ = head.take_bytes();

    network.nodes_.rows = std::move((*encoded)[0]);
    network.nodes_.frame = frame_with_tag(kNodTag, network.nodes_.rows.size);
    network.links_.rows = std::move((*encoded)[1]);
    network.links_.frame = frame_with_tag(kLnkTag, network.links_.rows.size);

    const Bytes end = build_end_payload();
    const auto end_frame = record_frame(end.size());
    network.end_.assign(end_frame.begin(), end_frame.end());
    network.end_.insert(network.end_.end(), end.begin(), end.end());
    return network;
}

std::vector<std::span<const std::uint8_t>> EncodedNetwork::pieces() const {
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(nodes_.rows.pieces.size() + links_.rows.pieces.size() + 4);
    out.emplace_back(head_);
    for (const Record* record : {&nodes_, &links_}) {
        out.emplace_back(record->frame);
        for (const auto& piece : record->rows.pieces) out.emplace_back(piece.span());
    }
    out.emplace_back(end_);
    return out;
}

std::uint64_t EncodedNetwork::size() const {
    return head_.size() + 2 * 8 + nodes_.rows.size + links_.rows.size + end_.size();
}

Status EncodedNetwork::write_to_file(const std::string& path, InterruptCheck interrupt) const {
    auto sink = OutputSink::to_file(path, interrupt);
    if (!sink) return fail(std::move(sink.error()));
    if (auto s = sink->write_pieces(pieces()); !s) return s;
    return sink->finish();
}

void EncodedNetwork::drain_to(std::span<std::uint8_t> out, unsigned threads) {
    // Where each row piece goes; the small records are copied here, the pieces on the threads,
    // each released once copied.
    struct Copy {
        PodVector<std::uint8_t>* piece;
        std::size_t at;
    };
    std::vector<Copy> copies;
    std::size_t at = 0;
    auto put = [&](std::span<const std::uint8_t> bytes) {
        if (!bytes.empty()) std::memcpy(out.data() + at, bytes.data(), bytes.size());
        at += bytes.size();
    };
    put(head_);
    for (Record* record : {&nodes_, &links_}) {
        put(record->frame);
        for (auto& piece : record->rows.pieces) {
            copies.push_back({&piece, at});
            at += piece.size();
        }
    }
    put(end_);
    run_tasks(threads, copies.size(), [&](std::size_t i) {
        PodVector<std::uint8_t>& piece = *copies[i].piece;
        if (!piece.empty()) std::memcpy(out.data() + copies[i].at, piece.data(), piece.size());
        PodVector<std::uint8_t>().swap(piece);
    });
}

}  // namespace quorvale
