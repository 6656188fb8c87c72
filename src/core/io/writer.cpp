#include "writer.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <optional>

#include "core/format/byte_order.hpp"
#include "core/format/data_records.hpp"
#include "core/format/schema_records.hpp"
#include "core/format/tagged_values.hpp"
#include "core/model/checked_math.hpp"
#include "parallel.hpp"

namespace quorvale {

namespace {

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
                return load_host<double>(values_, i);
            case Source::int32:
                return load_host<std::int32_t>(values_, i);
            case Source::int64:
                return static_cast<double>(load_host<std::int64_t>(values_, i));
            default:
                return number_at(type_, values_, i);
        }
    }

    std::string_view text(std::uint64_t row) const {
        const std::uint64_t i = base_ + row;
        switch (source_) {
            case Source::offsets32: {
                const auto start = load_host<std::int32_t>(texts_.index, i);
                const auto end = load_host<std::int32_t>(texts_.index, i + 1);
                return {texts_.data + start, static_cast<std::size_t>(end - start)};
            }
            case Source::offsets64: {
                const auto start = load_host<std::int64_t>(texts_.index, i);
                const auto end = load_host<std::int64_t>(texts_.index, i + 1);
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

// Rows per block: enough blocks for the threads to share out evenly (the last block of a write
// keeps one thread busy while the others may have nothing left), few enough that each is worth
// a piece and a write of its own.
std::uint64_t block_rows(std::uint64_t rows, unsigned threads) {
    constexpr std::uint64_t kSmallest = 4096;
    constexpr std::uint64_t kLargest = 65536;
    const std::uint64_t share = (rows + 16ull * threads - 1) / (16ull * threads);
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

// Both tables split into blocks of rows, in the writer's order: the node rows, then the links.
struct BlockPlan {
    std::vector<Block> blocks;
    std::array<const ColumnarTable*, 2> tables{};
    std::array<std::size_t, 2> first{};   // the first block of each table
    std::array<std::size_t, 2> bounds{};  // the most a row of each table can take

    std::size_t table_of(std::size_t block) const { return block < first[1] ? 0 : 1; }
    std::size_t end_of(std::size_t table) const { return table == 0 ? first[1] : blocks.size(); }
};

BlockPlan plan_blocks(const ColumnarTable& nodes, const ColumnarTable& links, unsigned threads) {
    BlockPlan plan;
    plan.tables = {&nodes, &links};
    for (std::size_t t = 0; t < 2; ++t) {
        const ColumnarTable& table = *plan.tables[t];
        const std::uint64_t step = block_rows(table.rows, std::max(threads, 1u));
        plan.first[t] = plan.blocks.size();
        plan.bounds[t] = row_bound(table);
        for (std::uint64_t begin = 0; begin < table.rows; begin += step) {
            Block block;
            block.table = &table;
            block.begin = begin;
            block.end = std::min(table.rows, begin + step);
            plan.blocks.push_back(std::move(block));
        }
    }
    return plan;
}

// Whether the bounds alone show that no row can be too long and no record too long to frame:
// then nothing that encoding finds can refuse the network.
bool never_refused(const BlockPlan& plan) {
    for (std::size_t t = 0; t < 2; ++t) {
        std::uint64_t most = 0;
        if (plan.bounds[t] - 2 > kMaxRowBody ||
            multiply_overflows(plan.tables[t]->rows, plan.bounds[t], most) ||
            !check_frameable(4 + most)) {
            return false;
        }
    }
    return true;
}

// Encodes every block.  Once one holds a row that is too long, no later block can hold the
// error to report (the blocks go in the writer's order), so later blocks are skipped.
void encode_blocks(BlockPlan& plan, unsigned threads) {
    std::atomic<std::size_t> first_fault{plan.blocks.size()};
    run_tasks(threads, plan.blocks.size(), [&](std::size_t b) {
        if (b > first_fault.load(std::memory_order_relaxed)) return;
        Block& block = plan.blocks[b];
        encode_block(block, plan.bounds[plan.table_of(b)]);
        if (block.fault) {
            std::size_t seen = first_fault.load();
            while (b < seen && !first_fault.compare_exchange_weak(seen, b)) {
            }
        }
    });
}

// The encoded rows of both tables, or the error that comes first in the network writer's
// order: a row too long in the node rows, then in the link rows, then a record too long to
// frame.
[[nodiscard]] Result<std::array<EncodedRows, 2>> gather(BlockPlan& plan) {
    const Tag* tags[] = {&kNodTag, &kLnkTag};
    std::array<EncodedRows, 2> rows;
    for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t b = plan.first[t]; b < plan.end_of(t); ++b) {
            Block& block = plan.blocks[b];
            if (block.fault) {
                return fail(row_too_long_error(*tags[t], static_cast<std::size_t>(block.fault->row),
                                               block.fault->length));
            }
            rows[t].size += block.bytes.size();
            rows[t].pieces.push_back(std::move(block.bytes));
        }
    }
    for (const EncodedRows& table : rows) QV_TRY(check_frameable(4 + table.size));
    return rows;
}

std::array<std::uint8_t, 8> frame_with_tag(const Tag& tag, std::uint64_t rows_size) {
    const auto frame = record_frame(4 + rows_size);
    return {frame[0], frame[1], frame[2], frame[3], tag[0], tag[1], tag[2], tag[3]};
}

// The seven records before the rows, framed as the network writer frames them.
Bytes head_records(const ColumnarNetwork& network) {
    OutputSink head = OutputSink::to_bytes(1024);
    const auto payloads = build_head_payloads(
        network.header, network.highest_node, static_cast<std::uint32_t>(network.links.rows),
        static_cast<std::uint32_t>(network.nodes.rows), network.speed_table, network.capacity_table,
        network.node_schema, network.link_schema);
    // A byte sink takes everything, and these payloads are far below the frame limit.
    for (const Bytes& payload : payloads) (void)write_record(head, payload);
    (void)head.finish();
    return head.take_bytes();
}

Bytes end_record() {
    const Bytes end = build_end_payload();
    const auto frame = record_frame(end.size());
    Bytes out(frame.begin(), frame.end());
    out.insert(out.end(), end.begin(), end.end());
    return out;
}

// Rows written to a regular file as their blocks are encoded: whichever thread finishes a block
// writes every block ready in order from the first one not yet written, at its place in the
// file, while the other threads go on encoding; one thread writes at a time.  The record frames
// follow at the end, once their lengths are known.
class RowStream {
  public:
    RowStream(BlockPlan& plan, std::atomic<bool>& stop, std::uint64_t head_size)
        : plan_(plan), stop_(stop), done_(plan.blocks.size()), head_size_(head_size) {}

    // From now on ready blocks go to `sink`, a positioned file whose head is written.
    void start(OutputSink& sink) {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            sink_ = &sink;
        }
        write_ready();
    }

    // Block `b` is encoded.
    void finished(std::size_t b) {
        {
            const std::lock_guard<std::mutex> lock(lock_);
            done_[b] = 1;
        }
        write_ready();
    }

    // After every thread is done: the first write failure, if any.
    [[nodiscard]] Status status() {
        if (failure_) return fail(std::move(*failure_));
        return {};
    }
    // The bytes of each table's rows written.
    const std::array<std::uint64_t, 2>& sizes() const { return sizes_; }

  private:
    void write_ready() {
        for (;;) {
            std::size_t first;
            std::size_t last;
            {
                const std::lock_guard<std::mutex> lock(lock_);
                if (writing_ || sink_ == nullptr || failure_) return;
                first = last = frontier_;
                while (last < done_.size() && done_[last] != 0) ++last;
                if (last == first) return;
                writing_ = true;
            }
            Status written = write_blocks(first, last);
            const std::lock_guard<std::mutex> lock(lock_);
            writing_ = false;
            frontier_ = last;
            if (!written) {
                failure_ = std::move(written.error());
                stop_.store(true);
                return;
            }
        }
    }

    // Blocks [first, last), all encoded, each run within one table in one system call.
    [[nodiscard]] Status write_blocks(std::size_t first, std::size_t last) {
        std::vector<std::span<const std::uint8_t>> pieces;
        while (first < last) {
            const std::size_t table = plan_.table_of(first);
            const std::size_t end = std::min(last, plan_.end_of(table));
            // The node rows follow the head and the node frame; the link rows follow the node
            // rows and the link frame.
            const std::uint64_t offset =
                head_size_ + 8 + (table == 0 ? 0 : sizes_[0] + 8) + sizes_[table];
            pieces.clear();
            std::uint64_t size = 0;
            for (std::size_t b = first; b < end; ++b) {
                pieces.emplace_back(plan_.blocks[b].bytes.span());
                size += plan_.blocks[b].bytes.size();
            }
            QV_TRY(sink_->write_at(offset, pieces));
            sizes_[table] += size;
            for (std::size_t b = first; b < end; ++b)
                PodVector<std::uint8_t>().swap(plan_.blocks[b].bytes);
            first = end;
        }
        return {};
    }

    BlockPlan& plan_;
    std::atomic<bool>& stop_;
    std::mutex lock_;
    std::vector<std::uint8_t> done_;
    std::size_t frontier_ = 0;  // the first block not yet written
    bool writing_ = false;
    OutputSink* sink_ = nullptr;
    std::optional<CoreError> failure_;
    // Touched only by the thread that writes (and read once every thread is done).
    const std::uint64_t head_size_;
    std::array<std::uint64_t, 2> sizes_{};
};

EncodedNetwork assemble(const ColumnarNetwork& network, std::array<EncodedRows, 2> rows) {
    return EncodedNetwork(head_records(network), std::move(rows[0]), std::move(rows[1]),
                          end_record());
}

// A text longer than 255 bytes refuses a core table, unless a row before it is too long already.
[[nodiscard]] Status refuse_overlong(const Tag& tag, const CoreTableViews& views,
                                     unsigned threads) {
    const auto overlong = views.overlong();
    if (!overlong) return {};
    ColumnarTable before = views.table();
    before.rows = overlong->first;
    const ColumnarTable none;
    BlockPlan plan = plan_blocks(before, none, threads);
    encode_blocks(plan, threads);
    for (const Block& block : plan.blocks) {
        if (block.fault) {
            return fail(row_too_long_error(tag, static_cast<std::size_t>(block.fault->row),
                                           block.fault->length));
        }
    }
    return fail(string_too_long_error(static_cast<std::size_t>(overlong->second)));
}

// Both tables of a core network as views, or what refuses the network before its rows are
// encoded: a table too large for PAR, then a table the core could not have assembled, or a text
// too long, the node table first.
struct CoreNetworkViews {
    CoreTableViews nodes;
    CoreTableViews links;
};

[[nodiscard]] Result<CoreNetworkViews> network_views(const Network& network, unsigned threads) {
    QV_TRY(par_row_count("node", network.node_table.table.row_count()));
    QV_TRY(par_row_count("link", network.link_table.table.row_count()));
    const IdColumn* node_ids[] = {&network.node_table.ids};
    QV_ASSIGN_OR_RETURN(CoreTableViews nodes,
                        CoreTableViews::make(kNodTag, node_ids, network.node_table.table));
    QV_TRY(refuse_overlong(kNodTag, nodes, threads));
    const IdColumn* link_ids[] = {&network.link_table.a, &network.link_table.b};
    QV_ASSIGN_OR_RETURN(CoreTableViews links,
                        CoreTableViews::make(kLnkTag, link_ids, network.link_table.table));
    QV_TRY(refuse_overlong(kLnkTag, links, threads));
    return CoreNetworkViews{std::move(nodes), std::move(links)};
}

ColumnarNetwork columnar_of(const Network& network, const CoreNetworkViews& views) {
    return {
        network.header,
        network.speed_table,
        network.capacity_table,
        network.node_table.table.schema(),
        views.nodes.table(),
        network.link_table.table.schema(),
        views.links.table(),
        highest_node_number(network.node_table.ids, network.link_table.a, network.link_table.b)};
}

}  // namespace

EncodedNetwork::EncodedNetwork(Bytes head, EncodedRows nodes, EncodedRows links, Bytes end)
    : head_(std::move(head)), end_(std::move(end)) {
    nodes_.frame = frame_with_tag(kNodTag, nodes.size);
    nodes_.rows = std::move(nodes);
    links_.frame = frame_with_tag(kLnkTag, links.size);
    links_.rows = std::move(links);
}

Result<EncodedRows> encode_rows(const Tag& tag, const ColumnarTable& table, unsigned threads) {
    threads = thread_count(threads);
    const ColumnarTable none;
    BlockPlan plan = plan_blocks(table, none, threads);
    encode_blocks(plan, threads);
    for (std::size_t b = 0; b < plan.blocks.size(); ++b) {
        const Block& block = plan.blocks[b];
        if (block.fault) {
            return fail(row_too_long_error(tag, static_cast<std::size_t>(block.fault->row),
                                           block.fault->length));
        }
    }
    QV_ASSIGN_OR_RETURN(auto rows, gather(plan));
    return std::move(rows[0]);
}

Result<EncodedNetwork> encode_columnar_network(const ColumnarNetwork& network, unsigned threads) {
    threads = thread_count(threads);
    BlockPlan plan = plan_blocks(network.nodes, network.links, threads);
    encode_blocks(plan, threads);
    QV_ASSIGN_OR_RETURN(auto rows, gather(plan));
    return assemble(network, std::move(rows));
}

Status write_columnar_network(const ColumnarNetwork& network, const std::string& path,
                              unsigned threads, InterruptCheck interrupt) {
    threads = thread_count(threads);
    BlockPlan plan = plan_blocks(network.nodes, network.links, threads);
    if (!never_refused(plan)) {
        // A row might be refused: everything is encoded and checked before the file is opened.
        QV_ASSIGN_OR_RETURN(const EncodedNetwork encoded,
                            encode_columnar_network(network, threads));
        return encoded.write_to_file(path, interrupt);
    }

    // Nothing left can refuse the network, so the file is opened at once, on the calling
    // thread (whose interruption check can end a wait for a FIFO's reader), while the other
    // threads start on the rows.
    const Bytes head = head_records(network);
    std::atomic<bool> stop{false};
    RowStream stream(plan, stop, head.size());
    std::optional<OutputSink> sink;
    std::optional<CoreError> open_failure;
    run_tasks_with_lead(
        threads, plan.blocks.size(), stop,
        [&] {
            auto opened = OutputSink::to_file(path, interrupt);
            if (!opened) {
                open_failure = std::move(opened.error());
                stop.store(true);
                return;
            }
            sink.emplace(std::move(*opened));
            if (!sink->positioned()) return;  // a pipe or a device: written in order at the end
            const std::span<const std::uint8_t> pieces[] = {head};
            if (auto s = sink->write_at(0, pieces); !s) {
                open_failure = std::move(s.error());
                stop.store(true);
                return;
            }
            stream.start(*sink);
        },
        [&](std::size_t b) {
            encode_block(plan.blocks[b], plan.bounds[plan.table_of(b)]);
            stream.finished(b);
        });
    if (open_failure) return fail(std::move(*open_failure));
    QV_TRY(stream.status());

    if (!sink->positioned()) {
        QV_ASSIGN_OR_RETURN(auto rows, gather(plan));
        const EncodedNetwork encoded = assemble(network, std::move(rows));
        QV_TRY(sink->write_pieces(encoded.pieces()));
        return sink->finish();
    }
    // The frames, now that the lengths are known, and the end record.
    const auto [node_size, link_size] = stream.sizes();
    const auto node_frame = frame_with_tag(kNodTag, node_size);
    const auto link_frame = frame_with_tag(kLnkTag, link_size);
    const Bytes end = end_record();
    const std::uint64_t at_links = head.size() + 8 + node_size;
    const std::pair<std::uint64_t, std::span<const std::uint8_t>> rest[] = {
        {head.size(), node_frame},
        {at_links, link_frame},
        {at_links + 8 + link_size, end},
    };
    for (const auto& [offset, bytes] : rest) {
        const std::span<const std::uint8_t> pieces[] = {bytes};
        QV_TRY(sink->write_at(offset, pieces));
    }
    return sink->finish();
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
    QV_ASSIGN_OR_RETURN(OutputSink sink, OutputSink::to_file(path, interrupt));
    QV_TRY(sink.write_pieces(pieces()));
    return sink.finish();
}

void EncodedNetwork::drain_to(std::span<std::uint8_t> out, unsigned threads) {
    threads = thread_count(threads);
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

Result<CoreTableViews> CoreTableViews::make(const Tag& tag, std::span<const IdColumn* const> ids,
                                            const Table& table) {
    const Schema& schema = table.schema();
    const std::size_t fields = schema.size();
    const std::uint64_t rows = ids.empty() ? table.row_count() : ids[0]->size();
    if (table.columns().size() != fields) {
        return fail(CoreError::column_length_mismatch("schema", fields, table.columns().size()));
    }
    for (const IdColumn* column : ids) {
        if (column->size() != rows) {
            return fail(CoreError::column_length_mismatch(std::string(tag_name(tag)), rows,
                                                          column->size()));
        }
    }
    for (std::size_t f = 0; f < fields; ++f) {
        const Column& column = table.columns()[f];
        const FieldDefinition& field = schema[f];
        if (column.size() != rows) {
            return fail(CoreError::column_length_mismatch(field.name, rows, column.size()));
        }
        if (column.type() != field.field_type) {
            return fail(CoreError::field_type_mismatch(
                field.name, field_type_word(field.field_type), field_type_word(column.type())));
        }
    }

    CoreTableViews out;
    out.views_ = std::make_unique<std::vector<ColumnView>>();
    out.table_ = std::make_unique<ColumnarTable>();
    std::vector<ColumnView>& views = *out.views_;
    ColumnarTable& columnar = *out.table_;
    views.reserve(ids.size() + fields);
    auto whole = [rows](ColumnChunk chunk) {
        chunk.length = rows;
        ColumnView view;
        view.add(chunk);
        return view;
    };
    for (const IdColumn* column : ids) {
        ColumnChunk chunk;
        chunk.type = NumberType::int32;
        chunk.values = column->data();
        views.push_back(whole(chunk));
    }
    // The first text too long, as (row, field, length); rows past the first such row in any
    // field cannot hold an earlier one.
    std::optional<std::array<std::uint64_t, 3>> first_overlong;
    std::vector<std::uint64_t> longest(fields);
    for (std::size_t f = 0; f < fields; ++f) {
        const Column& column = table.columns()[f];
        ColumnChunk chunk;
        if (const NumericValues* numbers = column.numeric()) {
            chunk.values = numbers->data();
            views.push_back(whole(chunk));
            continue;
        }
        const StringValues& texts = *column.strings();
        chunk.form = ChunkForm::texts;
        chunk.texts.layout = TextLayout::offsets64;
        // The offsets are unsigned 64-bit numbers below 2^63: the same bits as signed ones.
        chunk.texts.index = texts.offsets().data();
        chunk.texts.data = texts.bytes();
        views.push_back(whole(chunk));
        const std::uint64_t* offsets = texts.offsets().data();
        std::uint64_t most = 0;
        for (std::uint64_t r = 0; r < rows; ++r) most = std::max(most, offsets[r + 1] - offsets[r]);
        longest[f] = most;
        if (most <= kMaxStringSize) continue;
        for (std::uint64_t r = 0; r < rows; ++r) {
            const std::uint64_t length = offsets[r + 1] - offsets[r];
            if (length <= kMaxStringSize) continue;
            if (!first_overlong || r < (*first_overlong)[0]) first_overlong = {r, f, length};
            break;
        }
    }
    if (first_overlong) out.overlong_ = std::pair{(*first_overlong)[0], (*first_overlong)[2]};

    columnar.rows = rows;
    for (std::size_t i = 0; i < ids.size(); ++i) columnar.structural.push_back(&views[i]);
    for (std::size_t f = 0; f < fields; ++f) {
        columnar.fields.push_back({&views[ids.size() + f], schema[f].field_type, longest[f]});
    }
    return out;
}

Result<EncodedRows> encode_core_rows(const Tag& tag, std::span<const IdColumn* const> ids,
                                     const Table& table, unsigned threads) {
    threads = thread_count(threads);
    QV_ASSIGN_OR_RETURN(const CoreTableViews views, CoreTableViews::make(tag, ids, table));
    QV_TRY(refuse_overlong(tag, views, threads));
    return encode_rows(tag, views.table(), threads);
}

Result<EncodedNetwork> encode_network(const Network& network, unsigned threads) {
    threads = thread_count(threads);
    QV_ASSIGN_OR_RETURN(const CoreNetworkViews views, network_views(network, threads));
    return encode_columnar_network(columnar_of(network, views), threads);
}

Status write_network_to_file(const Network& network, const std::string& path, unsigned threads,
                             InterruptCheck interrupt) {
    threads = thread_count(threads);
    QV_ASSIGN_OR_RETURN(const CoreNetworkViews views, network_views(network, threads));
    return write_columnar_network(columnar_of(network, views), path, threads, interrupt);
}

Result<Bytes> write_network_to_bytes(const Network& network, unsigned threads) {
    QV_ASSIGN_OR_RETURN(const EncodedNetwork encoded, encode_network(network, threads));
    OutputSink sink = OutputSink::to_bytes(static_cast<std::size_t>(encoded.size()));
    QV_TRY(sink.write_pieces(encoded.pieces()));
    QV_TRY(sink.finish());
    return sink.take_bytes();
}

}  // namespace quorvale
