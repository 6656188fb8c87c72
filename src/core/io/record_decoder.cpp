#include "record_decoder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "core/format/byte_order.hpp"
#include "core/format/data_records.hpp"
#include "core/format/row_codec.hpp"
#include "core/model/page_pool.hpp"
#include "core/model/text_views.hpp"
#include "parallel.hpp"

namespace quorvale {

namespace {

constexpr std::uint64_t kNoRow = std::numeric_limits<std::uint64_t>::max();
// Buffers a streamed record cycles through: one being walked, the others still being decoded.
constexpr int kRingSize = 3;
// The most bytes of columns that the rows of one block fill (texts aside).
constexpr std::size_t kBlockColumnBytes = std::size_t{4} << 20;
// The most bytes of the body a block spans (one row more at most): a text view's offset into the
// long texts of its block, which lie within those bytes, is a 31-bit number.
constexpr std::size_t kMostBlockBytes = std::size_t{1} << 30;

// Writes each row at its own place in the final columns, which every block shares; the texts of
// a block go to pieces of its own, joined in row order once decoded: StringColumns, or with text
// views TextViewsPieces, which write their views in place too.
template <class Piece>
class PlacedSink {
  public:
    PlacedSink(std::int32_t* const* ids, double* const* numbers, Piece* texts, std::uint64_t row)
        : ids_(ids), numbers_(numbers), texts_(texts), row_(row) {}

    static constexpr bool kWritesInPlace = true;
    // The block decoder gives each text piece room for an offset for every kept row.
    static constexpr bool kTextRowsReserved = true;

    void id(std::size_t i, std::int32_t value) { ids_[i][row_] = value; }
    void number(std::uint32_t column, double value) { numbers_[column][row_] = value; }
    // The same for the row `ahead` rows on, for rows decoded side by side.
    void id_at(std::size_t i, std::size_t ahead, std::int32_t value) {
        ids_[i][row_ + ahead] = value;
    }
    // Where rows side by side put their numbers, two at a time: a copy of the columns and the
    // row, which the compiler keeps in registers through a run of numeric fields.
    struct NumberPairs {
        double* const* numbers;
        std::uint64_t row;
        void put(std::uint32_t column, double first, double second) const {
            put_at(column, 0, first, second);
        }
        void put_at(std::uint32_t column, std::size_t ahead, double first, double second) const {
            double* const at = numbers[column] + row + ahead;
            at[0] = first;
            at[1] = second;
        }
    };
    NumberPairs number_pairs() const { return {numbers_, row_}; }
    Piece& texts(std::uint32_t column) { return texts_[column]; }
    void empty_text(std::uint32_t column) { texts_[column].push_back_empty(); }
    void next_rows(std::size_t count) { row_ += count; }

  private:
    std::int32_t* const* ids_;
    double* const* numbers_;
    Piece* texts_;
    std::uint64_t row_;
};

// Consecutive rows that one thread decodes: all lie, with every byte their decoding reads, in
// one chunk of the record body.
struct Block {
    const std::uint8_t* chunk = nullptr;
    std::size_t chunk_size = 0;
    std::size_t first = 0;  // the first row's length prefix, within the chunk
    std::size_t bytes = 0;  // the rows' bytes, from that prefix on
    std::uint64_t first_row = 0;
    std::size_t rows = 0;
    int slot = -1;  // the ring buffer that holds the chunk, if any
    // Its place among the blocks of the batch: with text views, the number of the block of bytes
    // that its long texts lie in.  Each block but a batch's last holds block_rows_ rows (8192, or
    // kBlockColumnBytes of columns) or spans block_bytes of the body, so the blocks of columns
    // that fit in memory stay below the 2^31 that a view's number can tell apart.
    std::uint32_t index = 0;

    bool done = false;
    // By decoded column, string columns only: without text views the texts, with them the views'
    // pieces.
    std::vector<StringColumn> texts;
    std::vector<TextViewsPiece> views;
    std::optional<CoreError> error;
    std::uint64_t error_row = kNoRow;
    std::exception_ptr exception;  // a failure that is not a decoding error, such as bad_alloc
};

// Decodes the rows of one data record.  The calling thread reads the record (when it is not in
// memory already) and walks its length prefixes, cutting the rows into blocks; workers, and the
// calling thread whenever it would otherwise wait, decode the blocks.
class RecordDecoder {
  public:
    RecordDecoder(const rows::RowPlan& plan, std::uint64_t keep, std::uint64_t end_offset,
                  std::size_t body_size, const ReadOptions& options)
        : plan_(plan), keep_(keep), end_offset_(end_offset), options_(options) {
        const std::size_t columns = plan.decoded_fields.size();
        for (std::size_t c = 0; c < columns; ++c) {
            if (plan.decoded_fields[c].field_type == FieldType::string)
                string_columns_.push_back(c);
        }
        start_columns();
        // What one kept row takes in the columns, the texts' own bytes aside; a block of rows
        // takes at most kBlockColumnBytes of it, however wide the table.
        row_bytes_ =
            4 * ids_.size() + 8 * columns + (options.text_views ? 8 * string_columns_.size() : 0);
        block_rows_ =
            std::clamp<std::size_t>(kBlockColumnBytes / row_bytes_, 1, options.block_rows);
        block_bytes_ = std::min(options.block_bytes, kMostBlockBytes);
        // No more threads than blocks: every block but the last spans block_rows_ rows of a byte
        // at least, or block_bytes bytes.
        const std::size_t span = std::max<std::size_t>(std::min(block_rows_, block_bytes_), 1);
        threads_ = static_cast<unsigned>(
            std::min<std::size_t>(thread_count(options.threads), body_size / span + 1));
    }

    ~RecordDecoder() { stop_workers(); }
    RecordDecoder(const RecordDecoder&) = delete;
    RecordDecoder& operator=(const RecordDecoder&) = delete;

    // The body to walk: `in_memory` when the source holds it, else read from the reader in
    // steps.
    void begin(std::optional<std::span<const std::uint8_t>> in_memory, std::size_t body_size) {
        body_size_ = body_size;
        in_memory_ = in_memory.has_value();
        if (in_memory) {
            chunk_ = in_memory->data();
            chunk_start_ = 0;
            chunk_end_ = body_size;
        } else {
            ring_capacity_ = options_.chunk_bytes + rows::kMaxRowSpan;
        }
    }

    // Walks and decodes the body up to row `until` (every row for kNoRow), or to its end or the
    // first failure.  Fails only when reading the payload fails; decoding errors are kept for
    // take_rows().
    [[nodiscard]] Status advance(RecordReader& reader, std::uint64_t until) {
        batch_end_ = until;
        while (pos_ < body_size_ && !stopped_ && row_ < until) {
            if (!in_memory_ && (chunk_ == nullptr || need_ != 0)) {
                if (auto read = refill(reader); !read) {
                    // Nothing decoded counts any more: the workers drop what is queued.
                    lower_stop_row(0);
                    stop_workers();
                    return read;
                }
            }
            walk();
        }
        help_until([this] { return finished_ == blocks_.size(); });
        if (!ended()) return {};
        stop_workers();
        if (!in_memory_ && pos_ < body_size_) {
            // Rows past a failure are not decoded, but a payload that ends early is still the
            // first error in file order.
            return reader.skip_payload();
        }
        return {};
    }

    // Whether the walk is over: at the end of the body, or stopped by a failure.
    bool ended() const { return pos_ >= body_size_ || stopped_; }
    std::uint64_t rows_walked() const { return row_; }
    std::size_t body_walked() const { return pos_; }
    // Body bytes taken from the source so far: every byte of one held in memory counts once the
    // walk has passed it.
    std::size_t body_read() const { return in_memory_ ? pos_ : chunk_end_; }

    // The first error in file order among the rows walked so far, if any.
    [[nodiscard]] Status first_error() {
        if (failure_) std::rethrow_exception(failure_);
        Block* failed = nullptr;
        for (Block& block : blocks_) {
            if (block.exception) std::rethrow_exception(block.exception);
            if (block.error && (failed == nullptr || block.error_row < failed->error_row)) {
                failed = &block;
            }
        }
        if (walk_error_ && (failed == nullptr || walk_error_row_ < failed->error_row)) {
            return fail(std::move(*walk_error_));
        }
        if (failed != nullptr) return fail(std::move(*failed->error));
        return {};
    }

    // The kept rows decoded since the last call, or the first error among them.  The columns
    // start afresh after them, so that a record can be handed over in batches.
    [[nodiscard]] Result<DecodedRecord> take_rows() {
        QV_TRY(first_error());
        const std::uint64_t end = std::min(row_, keep_);
        const auto count = static_cast<std::size_t>(end > base_row_ ? end - base_row_ : 0);
        // Every kept row has been written: the columns end there, whatever room they have.
        for (IdColumn& ids : ids_) ids.resize(count);
        for (std::size_t c = 0; c < numbers_.size(); ++c) {
            if (plan_.decoded_fields[c].field_type == FieldType::numeric) numbers_[c].resize(count);
        }
        for (std::size_t c : string_columns_) {
            if (options_.text_views) {
                views_[c].resize(TextViews::kViewBytes * count);
            } else {
                offsets_[c].resize(count + 1);
                offsets_[c][0] = 0;
            }
        }
        DecodedRecord out;
        out.structural = std::move(ids_);
        out.schema = Schema(plan_.decoded_fields);
        out.columns.reserve(plan_.decoded_fields.size());
        for (std::size_t c = 0; c < plan_.decoded_fields.size(); ++c) {
            if (plan_.decoded_fields[c].field_type == FieldType::numeric) {
                out.columns.emplace_back(std::move(numbers_[c]));
            } else if (options_.text_views) {
                out.columns.emplace_back(
                    TextViews::from_parts(std::move(views_[c]), std::move(arenas_[c]),
                                          std::move(block_starts_[c]), std::move(block_sizes_[c])));
            } else {
                out.columns.emplace_back(
                    StringColumn::from_parts(std::move(arenas_[c]), std::move(offsets_[c])));
            }
        }
        start_columns();
        base_row_ = row_;
        blocks_.clear();
        finished_ = 0;
        joined_ = 0;
        return out;
    }

  private:
    // Empty columns, with no room yet.
    void start_columns() {
        const std::size_t columns = plan_.decoded_fields.size();
        ids_.assign(plan_.structural_names.size(), IdColumn{});
        id_places_.assign(ids_.size(), nullptr);
        numbers_.assign(columns, NumericValues{});
        arenas_.assign(columns, PodVector<char>{});
        offsets_.assign(columns, PodVector<std::uint64_t>{});
        views_.assign(columns, PodVector<std::uint8_t>{});
        view_places_.assign(columns, nullptr);
        block_starts_.assign(columns, {});
        block_sizes_.assign(columns, {});
        number_places_.assign(columns, nullptr);
        // The offsets start with their leading 0 once make_room sizes them: a buffer first
        // sized as a column comes from the page pool, which one of a single offset would not.
        room_ = 0;
    }

    // The end of the kept rows of the batch being decoded.
    std::uint64_t kept_end() const { return std::min(keep_, batch_end_); }

    // Reads the next bytes of the body into a free ring buffer, after the bytes of the rows not
    // walked yet, which move over from the buffer before.
    [[nodiscard]] Status refill(RecordReader& reader) {
        const int slot = (slot_ + 1) % kRingSize;
        help_until([this, slot] { return pending_[static_cast<std::size_t>(slot)] == 0; });
        PodVector<std::uint8_t>& buffer = ring_[static_cast<std::size_t>(slot)];
        buffer.reserve(ring_capacity_);
        const std::size_t carry = chunk_end_ - pos_;
        if (carry != 0) std::memcpy(buffer.data(), chunk_ + (pos_ - chunk_start_), carry);
        // Enough for the row the walk stopped at, which may be longer than a step.
        const std::size_t wanted =
            std::max(options_.chunk_bytes, need_ > chunk_end_ ? need_ - chunk_end_ : 0);
        const std::size_t add = std::min({wanted, ring_capacity_ - carry, body_size_ - chunk_end_});
        QV_TRY(reader.read_payload(buffer.data() + carry, add));
        chunk_ = buffer.data();
        chunk_start_ = pos_;
        chunk_end_ += add;
        slot_ = slot;
        return {};
    }

    // Finds the rows of the current chunk from pos_ on, as long as every byte that decoding
    // them may read lies in the chunk (or the chunk reaches the end of the body), and hands them
    // out in blocks.
    void walk() {
        const std::uint8_t* const chunk = chunk_;
        const std::size_t base = chunk_start_;
        const std::size_t limit = chunk_end_;
        std::size_t pos = pos_;
        std::uint64_t row = row_;
        const std::size_t body_size = body_size_;
        const std::uint64_t batch_end = batch_end_;
        // A row that starts before this lies whole in the chunk, with every byte its decoding
        // reads, whatever its length, and so within the body.
        const std::size_t whole_before =
            limit >= rows::kMaxRowSpan ? limit - rows::kMaxRowSpan + 1 : 0;
        std::size_t block_pos = pos;
        std::uint64_t block_row = row;
        // Where the block being walked is full.
        std::size_t block_pos_end = pos + block_bytes_;
        std::uint64_t block_row_end = row + block_rows_;
        need_ = 0;
        while (pos < body_size && row < batch_end) {
            if (row >= stop_row_.load(std::memory_order_relaxed)) {
                // An earlier row has failed; nothing from here on is needed.
                stopped_ = true;
                break;
            }
            if (pos < whole_before) [[likely]] {
                // Only the prefix need be read.
                const std::uint8_t* const at = chunk + (pos - base);
                pos += at[0] < 0x80 ? 1 + std::size_t{at[0]}
                                    : 2 + std::size_t{load_be16(at) & 0x7FFFu};
            } else {
                if (pos >= limit) {
                    need_ = pos + 1;
                    break;
                }
                const std::uint8_t b0 = chunk[pos - base];
                std::size_t start = pos + 1;
                std::size_t length = b0;
                if (b0 >= 0x80) {
                    if (start >= body_size) {
                        walk_failed(rows::FrameFault::cut_prefix, row);
                        break;
                    }
                    if (start >= limit) {
                        need_ = start + 1;
                        break;
                    }
                    length = load_be16(chunk + (pos - base)) & 0x7FFFu;
                    ++start;
                }
                const std::size_t end = start + length;
                if (end > body_size) {
                    walk_failed(rows::FrameFault::past_body, row);
                    break;
                }
                const std::size_t reach = std::min(body_size, end + rows::kReadPastEnd);
                if (reach > limit) {
                    need_ = reach;
                    break;
                }
                pos = end;
            }
            ++row;
            if (row >= block_row_end || pos >= block_pos_end) {
                hand_out(block_pos, pos, block_row, row - block_row);
                block_pos = pos;
                block_row = row;
                block_pos_end = pos + block_bytes_;
                block_row_end = row + block_rows_;
            }
        }
        if (row != block_row) hand_out(block_pos, pos, block_row, row - block_row);
        pos_ = pos;
        row_ = row;
    }

    void walk_failed(rows::FrameFault fault, std::uint64_t row) {
        walk_error_ = rows::frame_error(fault, end_offset_);
        walk_error_row_ = row;
        lower_stop_row(row);
        stopped_ = true;
    }

    void lower_stop_row(std::uint64_t row) {
        std::uint64_t seen = stop_row_.load(std::memory_order_relaxed);
        while (row < seen && !stop_row_.compare_exchange_weak(seen, row)) {
        }
    }

    // Room in the columns for the kept rows of the block about to be handed out.  The count a
    // record declares comes from the file and says nothing about the rows really there, so the
    // first room is at most 8 bytes of columns per body byte (and at least one block); more is
    // taken, twice as much each time, only once every block handed out has been decoded without
    // an error: the columns follow the rows found, never the declared count alone.  The decoding
    // threads write into the columns, which is why they are enlarged only while no block is in
    // hand.
    void make_room(std::uint64_t first_row, std::uint64_t rows) {
        const std::uint64_t end = std::min(first_row + rows, keep_);
        if (end <= base_row_ + room_) return;
        const std::uint64_t needed = end - base_row_;
        std::uint64_t wanted = needed;
        if (room_ == 0) {
            wanted = std::max(needed, std::uint64_t{8} * body_size_ / row_bytes_);
        } else {
            help_until([this] { return finished_ == blocks_.size(); });
            // A row before this block failed: the block will not be decoded.
            if (first_row >= stop_row_.load(std::memory_order_relaxed)) return;
            wanted = std::max(needed, 2 * room_);
        }
        wanted = std::min(wanted, kept_end() - base_row_);
        const auto size = static_cast<std::size_t>(wanted);
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            ids_[i].resize(size);
            id_places_[i] = ids_[i].data();
        }
        for (std::size_t c = 0; c < numbers_.size(); ++c) {
            if (plan_.decoded_fields[c].field_type != FieldType::numeric) continue;
            numbers_[c].resize(size);
            number_places_[c] = numbers_[c].data();
        }
        for (std::size_t c : string_columns_) {
            if (options_.text_views) {
                views_[c].resize(TextViews::kViewBytes * size);
                view_places_[c] = views_[c].data();
            } else {
                offsets_[c].resize(size + 1);
                offsets_[c][0] = 0;
            }
        }
        room_ = wanted;
    }

    void hand_out(std::size_t first_pos, std::size_t end_pos, std::uint64_t first_row,
                  std::size_t rows) {
        make_room(first_row, rows);
        std::unique_lock lock(mutex_);
        Block& block = blocks_.emplace_back();
        block.chunk = chunk_;
        block.chunk_size = chunk_end_ - chunk_start_;
        block.first = first_pos - chunk_start_;
        block.bytes = end_pos - first_pos;
        block.first_row = first_row;
        block.rows = rows;
        block.slot = slot_;
        block.index = static_cast<std::uint32_t>(blocks_.size() - 1);
        if (slot_ >= 0) ++pending_[static_cast<std::size_t>(slot_)];
        queue_.push_back(&block);
        const bool start = threads_ > 1 && workers_.empty() && blocks_.size() >= 2;
        lock.unlock();
        if (threads_ == 1) {
            // Strictly sequential: each block is decoded as soon as it is found.
            help_until([this] { return queue_.empty(); });
            return;
        }
        if (start) start_workers();
        work_ready_.notify_one();
    }

    // Fewer threads than asked for still decode everything.
    void start_workers() {
        workers_.start(threads_ - 1, [this] { work(); });
    }

    void stop_workers() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
        }
        work_ready_.notify_all();
        workers_.join();
    }

    void work() noexcept {
        std::unique_lock lock(mutex_);
        for (;;) {
            work_ready_.wait(lock, [this] { return !queue_.empty() || closing_; });
            if (queue_.empty()) return;
            run_one(lock);
        }
    }

    // Decodes queued blocks on the calling thread until `done` holds, waiting when there is
    // nothing to decode.
    template <class Done>
    void help_until(Done done) {
        std::unique_lock lock(mutex_);
        while (!done()) {
            if (queue_.empty()) {
                block_done_.wait(lock);
            } else {
                run_one(lock);
            }
        }
    }

    // Takes the next queued block and decodes it without the lock.
    void run_one(std::unique_lock<std::mutex>& lock) {
        Block* block = queue_.front();
        queue_.pop_front();
        // Pieces of a block joined already: their memory is warm, and no page is faulted in again
        // for every block.
        if (!spare_texts_.empty()) {
            block->texts = std::move(spare_texts_.back());
            spare_texts_.pop_back();
        }
        if (!spare_views_.empty()) {
            block->views = std::move(spare_views_.back());
            spare_views_.pop_back();
        }
        lock.unlock();
        try {
            decode(*block);
        } catch (...) {
            block->exception = std::current_exception();
            lower_stop_row(0);
        }
        lock.lock();
        block->done = true;
        ++finished_;
        if (block->slot >= 0) --pending_[static_cast<std::size_t>(block->slot)];
        try {
            join_texts();
        } catch (...) {
            // Out of memory for a column: the read fails with it once every thread is done.
            if (!failure_) failure_ = std::current_exception();
            lower_stop_row(0);
        }
        block_done_.notify_all();
    }

    void decode(Block& block) {
        // Blocks after a failed row are not needed.
        if (block.first_row >= stop_row_.load(std::memory_order_relaxed)) return;
        if (options_.text_views) {
            block.views.resize(plan_.decoded_fields.size());
            // A block of rows past the declared count keeps none, and may have no room at all.
            const bool kept = kept_of(block) != 0;
            const std::size_t at = TextViews::kViewBytes * (block.first_row - base_row_);
            for (std::size_t c : string_columns_) {
                block.views[c].start(kept ? view_places_[c] + at : nullptr, block.index);
            }
            decode_into(block, block.views);
        } else {
            block.texts.resize(plan_.decoded_fields.size());
            decode_into(block, block.texts);
        }
    }

    // Decodes the rows of `block`, its texts into `pieces`, one for each decoded column.
    template <class Piece>
    void decode_into(Block& block, std::vector<Piece>& pieces) {
        const std::span<const std::uint8_t> chunk(block.chunk, block.chunk_size);
        const std::size_t kept = kept_of(block);
        if (kept != 0 && !string_columns_.empty()) {
            // A start for each piece, an even share of the rows' bytes, which hold every text;
            // they grow as texts need.  A large block's share is a pooled buffer, whose pages the
            // next read takes over instead of having fresh ones zeroed.
            const std::size_t start =
                std::min(block.bytes / string_columns_.size() + 64, pages::kPooledMin);
            for (std::size_t c : string_columns_) pieces[c].reserve_rows(kept, start);
        }
        PlacedSink<Piece> sink(id_places_.data(), number_places_.data(), pieces.data(),
                               block.first_row - base_row_);
        rows::DiscardSink discard;
        // In locals, as a text's bytes stored through a char pointer could otherwise be taken
        // to change them.
        const bool pairs = options_.row_pairs;
        const std::uint64_t first_row = block.first_row;
        const std::size_t row_count = block.rows;
        std::size_t p = block.first;
        // Rows before this are decoded one by one: those of a group that decode_row_pairs refused.
        std::size_t alone_until = 0;
        for (std::size_t i = 0; i < row_count;) {
            if (pairs && i + 1 < kept && i >= alone_until) {
                // Kept rows two or four at a time.  The walk framed them already; framing them
                // again guards against bytes that the caller changed meanwhile.
                const std::size_t wanted = (kept - i) / 2;
                const std::size_t done = rows::decode_row_pairs(chunk, p, wanted, plan_, sink);
                i += 2 * done;
                if (done != wanted) {
                    // Something out of the ordinary: the group's rows again, one by one, exactly,
                    // before rows go side by side again.  Rows that all need it (texts to repair,
                    // say) are then each tried in one group, not in each of the groups that the
                    // rows before them would start.
                    for (std::size_t c : string_columns_) pieces[c].truncate(i);
                    alone_until = i + rows::kMostRowsSideBySide;
                }
                if (i >= row_count) break;
            }
            const std::uint64_t row = first_row + i;
            rows::RowFrame frame{};
            const rows::FrameFault fault =
                p < chunk.size() ? rows::frame_row(chunk, p, frame) : rows::FrameFault::past_body;
            Status decoded;
            if (fault != rows::FrameFault::none) {
                decoded = fail(rows::frame_error(fault, end_offset_));
            } else if (i < kept) {
                decoded = rows::decode_row(chunk, frame, plan_, sink);
            } else {
                // Rows past the declared count are decoded for their errors but not kept.
                decoded = rows::decode_row(chunk, frame, plan_, discard);
            }
            if (!decoded) {
                block.error = std::move(decoded.error());
                block.error_row = row;
                lower_stop_row(row);
                return;
            }
            p = frame.end;
            sink.next_rows(1);
            ++i;
        }
    }

    // Appends the texts of the decoded blocks, in row order, to the columns.  Holds the lock.
    void join_texts() {
        while (joined_ < blocks_.size() && blocks_[joined_].done) {
            Block& block = blocks_[joined_++];
            if (options_.text_views) {
                std::vector<TextViewsPiece> views = std::move(block.views);
                block.views.clear();
                join_views(block, views);
                keep_spare(views, spare_views_);
            } else {
                std::vector<StringColumn> texts = std::move(block.texts);
                block.texts.clear();
                join_large(block, texts);
                keep_spare(texts, spare_texts_);
            }
        }
    }

    template <class Piece>
    void keep_spare(std::vector<Piece>& pieces, std::vector<std::vector<Piece>>& spares) {
        if (pieces.empty() || spares.size() >= 2 * threads_) return;
        for (Piece& piece : pieces) piece.clear();
        spares.push_back(std::move(pieces));
    }

    void join_large(const Block& block, const std::vector<StringColumn>& texts) {
        if (block.error || texts.empty() || block.first_row >= keep_) return;
        const std::size_t kept = kept_of(block);
        for (std::size_t c : string_columns_) {
            const StringColumn& piece = texts[c];
            // A block skipped after a failure has nothing to join; the read fails anyway.
            if (piece.size() != kept) return;
            const std::size_t base = append_bytes(c, {piece.bytes(), piece.text_bytes()}, kept);
            const std::uint64_t* ends = piece.offsets().data() + 1;
            std::uint64_t* out = offsets_[c].data() + (block.first_row - base_row_) + 1;
            for (std::size_t j = 0; j < kept; ++j) out[j] = base + ends[j];
        }
    }

    // With text views: the bytes of a piece that holds long texts become the block of bytes
    // numbered as the block of rows, in the column's one buffer.  A piece of short texts only,
    // held whole in its views, gives an empty block.
    void join_views(const Block& block, const std::vector<TextViewsPiece>& views) {
        const bool joined = !block.error && !views.empty();
        const std::size_t kept = joined ? kept_of(block) : 0;
        for (std::size_t c : string_columns_) {
            std::uint64_t start = arenas_[c].size();
            std::uint64_t size = 0;
            // A block skipped after a failure has nothing to join; the read fails anyway.  A
            // block past the declared count wrote no views.
            if (joined && kept != 0 && views[c].size() == kept) {
                const PodVector<char>& bytes = views[c].long_bytes();
                start = append_bytes(c, {bytes.data(), bytes.size()}, kept);
                size = bytes.size();
            }
            // Blocks are joined in order, so the entry is the block's own.
            block_starts_[c].push_back(start);
            block_sizes_[c].push_back(size);
        }
    }

    // The rows of a block below the declared count: those kept.
    std::size_t kept_of(const Block& block) const {
        if (block.first_row >= keep_) return 0;
        return static_cast<std::size_t>(
            std::min<std::uint64_t>(block.rows, keep_ - block.first_row));
    }

    // Appends the text bytes of a piece of `kept` rows to its column's buffer; returns where they
    // start.
    std::size_t append_bytes(std::size_t c, std::span<const char> bytes, std::size_t kept) {
        PodVector<char>& arena = arenas_[c];
        const std::size_t base = arena.size();
        const std::size_t added = bytes.size();
        if (arena.capacity() - base < added) {
            // The first piece tells how long the texts of this column run: room for them
            // all at that rate, and a quarter more, taken at once, so that the column is
            // not copied from buffer to growing buffer.  Room never used is never touched.
            std::size_t wanted = std::max(base + added, 2 * arena.capacity());
            if (base == 0) {
                const std::uint64_t per_row = added / kept + 1;
                const std::uint64_t most = kept_end() - base_row_;
                const std::uint64_t estimate = per_row * most + per_row * most / 4;
                wanted = static_cast<std::size_t>(std::max<std::uint64_t>(wanted, estimate));
            }
            arena.reserve(wanted);
        }
        arena.resize(base + added);
        if (added != 0) std::memcpy(arena.data() + base, bytes.data(), added);
        return base;
    }

    const rows::RowPlan& plan_;
    const std::uint64_t keep_;  // rows kept: those below the declared count
    const std::uint64_t end_offset_;
    const ReadOptions& options_;
    unsigned threads_ = 1;

    // The columns of the result, with room for `room_` kept rows (see make_room).
    std::vector<IdColumn> ids_;
    std::vector<std::int32_t*> id_places_;
    std::vector<NumericValues> numbers_;  // by decoded column
    std::vector<double*> number_places_;
    std::vector<PodVector<char>> arenas_;            // by decoded column, string columns only
    std::vector<PodVector<std::uint64_t>> offsets_;  // likewise: kept rows + 1 values
    // With text views, instead of the offsets: kViewBytes a kept row, and the blocks of bytes in
    // the arena, one for each block of rows.
    std::vector<PodVector<std::uint8_t>> views_;
    std::vector<std::uint8_t*> view_places_;
    std::vector<std::vector<std::uint64_t>> block_starts_;
    std::vector<std::vector<std::uint64_t>> block_sizes_;
    std::vector<std::size_t> string_columns_;
    std::uint64_t room_ = 0;
    // The rows of the batch being decoded: the columns start at base_row_, and the walk hands out
    // no row at batch_end_ or past it.
    std::uint64_t base_row_ = 0;
    std::uint64_t batch_end_ = kNoRow;
    std::size_t row_bytes_ = 1;
    std::size_t block_rows_ = 1;
    std::size_t block_bytes_ = 1;

    // The walk: the body, the chunk of it at hand, the next row and where it stands.
    std::size_t body_size_ = 0;
    bool in_memory_ = false;
    const std::uint8_t* chunk_ = nullptr;  // chunk_[0] is body byte chunk_start_
    std::size_t chunk_start_ = 0;
    std::size_t chunk_end_ = 0;
    int slot_ = -1;
    std::size_t pos_ = 0;
    std::uint64_t row_ = 0;
    std::size_t need_ = 0;  // the body position the walk must see before it can go on
    bool stopped_ = false;
    std::optional<CoreError> walk_error_;
    std::uint64_t walk_error_row_ = kNoRow;
    std::atomic<std::uint64_t> stop_row_{kNoRow};  // the earliest row known to fail

    std::size_t ring_capacity_ = 0;
    std::array<PodVector<std::uint8_t>, kRingSize> ring_;

    // Shared with the workers, under mutex_.
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable block_done_;
    std::deque<Block> blocks_;                            // every block handed out, in row order
    std::deque<Block*> queue_;                            // blocks not taken yet
    std::vector<std::vector<StringColumn>> spare_texts_;  // emptied pieces, kept for reuse
    std::vector<std::vector<TextViewsPiece>> spare_views_;
    std::array<std::size_t, kRingSize> pending_{};  // blocks not done, by ring buffer
    std::size_t finished_ = 0;
    std::exception_ptr failure_;  // a failure to join texts, such as bad_alloc
    std::size_t joined_ = 0;
    bool closing_ = false;
    HelperThreads workers_;
};

// The start of a data record: its payload begun and its tag checked as read_tagged checks it,
// but only once the whole payload is known to be there, as it is there.
struct RecordStart {
    std::size_t body_size = 0;
    std::uint64_t end_offset = 0;
    std::optional<std::span<const std::uint8_t>> body;  // when the source holds it
};

[[nodiscard]] Result<RecordStart> begin_record(RecordReader& reader, FixedName record_name,
                                               const Tag& tag, const ReadOptions& options) {
    QV_ASSIGN_OR_RETURN(const std::size_t size, reader.begin_payload(record_name));
    RecordStart start;
    start.end_offset = reader.offset() + size;
    std::optional<std::span<const std::uint8_t>> in_memory;
    if (!options.stream_in_memory) in_memory = reader.payload_in_place();

    std::array<std::uint8_t, 4> head{};
    const std::size_t head_size = std::min<std::size_t>(size, 4);
    if (in_memory) {
        std::copy_n(in_memory->begin(), head_size, head.begin());
    } else {
        QV_TRY(reader.read_payload(head.data(), head_size));
    }
    if (auto tagged = expect_tag({head.data(), head_size}, tag, record_name, start.end_offset);
        !tagged) {
        // A payload that ends early is the earlier error.
        QV_TRY(reader.skip_payload());
        return fail(std::move(tagged).error());
    }
    start.body_size = size - 4;
    if (in_memory) start.body = in_memory->subspan(4);
    return start;
}

// Every row takes at least one byte, so a count beyond the body cannot be met: nothing is kept,
// and the rows are decoded only for an earlier error.
std::uint64_t kept_rows(std::uint64_t expected_rows, std::size_t body_size) {
    return expected_rows <= body_size ? expected_rows : 0;
}

}  // namespace

Result<DecodedRecord> read_data_rows(RecordReader& reader, FixedName record_name, const Tag& tag,
                                     std::span<const std::string_view> structural_names,
                                     const Schema& schema, std::uint64_t expected_rows,
                                     const std::vector<bool>* mask, const ReadOptions& options) {
    QV_ASSIGN_OR_RETURN(const RecordStart start, begin_record(reader, record_name, tag, options));
    const rows::RowPlan plan = rows::make_row_plan(structural_names, schema, mask);
    RecordDecoder decoder(plan, kept_rows(expected_rows, start.body_size), start.end_offset,
                          start.body_size, options);
    decoder.begin(start.body, start.body_size);
    QV_TRY(decoder.advance(reader, kNoRow));
    reader.end_payload();
    QV_ASSIGN_OR_RETURN(DecodedRecord rows, decoder.take_rows());
    if (decoder.rows_walked() != expected_rows) {
        return fail(
            CoreError::row_count_mismatch(record_name, expected_rows, decoder.rows_walked()));
    }
    return rows;
}

struct DataRowStream::State {
    State(rows::RowPlan row_plan, const ReadOptions& read_options, FixedName name,
          std::uint64_t expected, const RecordStart& start)
        : plan(std::move(row_plan)),
          options(read_options),
          record_name(name),
          expected_rows(expected),
          decoder(plan, kept_rows(expected, start.body_size), start.end_offset, start.body_size,
                  options) {}

    rows::RowPlan plan;
    ReadOptions options;
    FixedName record_name;
    std::uint64_t expected_rows;
    RecordDecoder decoder;  // refers to plan and options above
    bool ended = false;     // the walk is over and the payload done with
    bool counted = false;   // the row count has been checked
};

DataRowStream::DataRowStream(std::unique_ptr<State> state) : state_(std::move(state)) {}
DataRowStream::DataRowStream(DataRowStream&&) noexcept = default;
DataRowStream& DataRowStream::operator=(DataRowStream&&) noexcept = default;
DataRowStream::~DataRowStream() = default;

Result<DataRowStream> DataRowStream::begin(RecordReader& reader, FixedName record_name,
                                           const Tag& tag,
                                           std::span<const std::string_view> structural_names,
                                           const Schema& schema, std::uint64_t expected_rows,
                                           const std::vector<bool>* mask,
                                           const ReadOptions& options) {
    QV_ASSIGN_OR_RETURN(const RecordStart start, begin_record(reader, record_name, tag, options));
    auto state = std::make_unique<State>(rows::make_row_plan(structural_names, schema, mask),
                                         options, record_name, expected_rows, start);
    state->decoder.begin(start.body, start.body_size);
    return DataRowStream(std::move(state));
}

Result<std::optional<DecodedRecord>> DataRowStream::next(RecordReader& reader, std::size_t rows) {
    State& s = *state_;
    RecordDecoder& decoder = s.decoder;
    for (;;) {
        if (s.ended) {
            if (s.counted) return std::nullopt;
            s.counted = true;
            // The count is known only at the end: the rows before are handed over first.
            if (decoder.rows_walked() != s.expected_rows) {
                return fail(CoreError::row_count_mismatch(s.record_name, s.expected_rows,
                                                          decoder.rows_walked()));
            }
            return std::nullopt;
        }
        const std::uint64_t until = decoder.rows_walked() + std::max<std::size_t>(rows, 1);
        QV_TRY(decoder.advance(reader, until));
        QV_ASSIGN_OR_RETURN(DecodedRecord batch, decoder.take_rows());
        if (decoder.ended()) {
            s.ended = true;
            reader.end_payload();
        }
        // Rows past the declared count are walked for their errors but handed over by none.
        if (!batch.structural.empty() && !batch.structural[0].empty()) return batch;
    }
}

std::uint64_t DataRowStream::rows_walked() const {
    return state_->decoder.rows_walked();
}
std::size_t DataRowStream::body_walked() const {
    return state_->decoder.body_walked();
}
std::size_t DataRowStream::body_read() const {
    return state_->decoder.body_read();
}

}  // namespace quorvale
