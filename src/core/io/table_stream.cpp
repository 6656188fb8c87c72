/*
 * Hands over one table of a network file, nodes or links, as successive batches of decoded rows.
 * Opening reads the head of the file and turns the wanted field names into a mask; the row stream
 * is begun only when the first batch is asked for, after the node record has been stepped over if
 * links are wanted. Later batches draw on that same row stream and on one reader, whose position
 * carries over between calls.
 */
#include "table_stream.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace quorvale {

TableStream::TableStream(RecordReader reader, NetworkInfo info, TableKind table,
                         TableStreamOptions options, std::optional<std::vector<bool>> mask)
    : reader_(std::move(reader)),
      info_(std::move(info)),
      table_(table),
      options_(std::move(options)),
      mask_(std::move(mask)) {
    // The schema is taken from the member, since the parameter `info` has been moved from by now.
    const Schema& schema = table_ == TableKind::nodes ? info_.node_schema : info_.link_schema;
    for (const FieldDefinition& field : schema.fields()) {
        if (mask_ && !(*mask_)[field.index]) continue;
        // The mask is indexed by the schema's own numbering, the copy by its place among the kept
        // fields: with a mask of true, false, true, fields 0 and 2 become 0 and 1.
        FieldDefinition kept = field;
        kept.index = decoded_fields_.size();
        decoded_fields_.push_back(std::move(kept));
    }
}

TableStream::~TableStream() = default;

Result<std::unique_ptr<TableStream>> TableStream::open(ByteSource source, TableKind table,
                                                       TableStreamOptions options) {
    QV_ASSIGN_OR_RETURN(RecordReader reader, RecordReader::open(std::move(source)));
    QV_ASSIGN_OR_RETURN(NetworkInfo info, read_network_head(reader));
    std::optional<std::vector<bool>> mask;
    // The names are resolved here, while `options` and `info` are still whole; both are moved into
    // the stream below.
    if (options.fields) {
        const Schema& schema = table == TableKind::nodes ? info.node_schema : info.link_schema;
        QV_ASSIGN_OR_RETURN(mask, build_mask(*options.fields, schema));
    }
    return std::unique_ptr<TableStream>(new TableStream(std::move(reader), std::move(info), table,
                                                        std::move(options), std::move(mask)));
}

Status TableStream::start_rows() {
    const std::vector<bool>* mask = mask_ ? &*mask_ : nullptr;
    if (table_ == TableKind::nodes) {
        QV_ASSIGN_OR_RETURN(
            rows_, DataRowStream::begin(reader_, "NOD", kNodTag, kNodeStructural, info_.node_schema,
                                        info_.header.node_recs, mask, options_.read));
        return {};
    }
    // The node record is passed over: its tag is checked, its rows are neither walked nor
    // decoded, and its end is found from its length alone.
    QV_ASSIGN_OR_RETURN(const std::size_t size, reader_.begin_payload("NOD"));
    std::array<std::uint8_t, 4> head{};
    // A payload of 2 bytes gives a 2-byte head, so the read never asks for more than the record
    // holds.
    const std::size_t head_size = std::min<std::size_t>(size, 4);
    QV_TRY(reader_.read_payload(head.data(), head_size));
    if (auto tagged = expect_tag({head.data(), head_size}, kNodTag, "NOD", reader_.offset() + size);
        !tagged) {
        // The rest of the payload is passed before the tag error is returned, so a failure in
        // skipping it is reported instead of the wrong tag.
        QV_TRY(reader_.skip_payload());
        return tagged;
    }
    QV_TRY(reader_.skip_payload());
    reader_.end_payload();
    QV_ASSIGN_OR_RETURN(
        rows_, DataRowStream::begin(reader_, "LNK", kLnkTag, kLinkStructural, info_.link_schema,
                                    info_.header.links, mask, options_.read));
    return {};
}

Result<std::optional<DecodedRecord>> TableStream::step() {
    if (!rows_) QV_TRY(start_rows());
    QV_ASSIGN_OR_RETURN(std::optional<DecodedRecord> batch,
                        rows_->next(reader_, options_.batch_rows));
    if (batch) {
        // Rows are counted on the first structural column: 100 rows with 2 structural and 3
        // attribute columns add 500 values.
        const std::uint64_t count = batch->structural.empty() ? 0 : batch->structural[0].size();
        values_ += count * (batch->structural.size() + batch->columns.size());
        return batch;
    }
    // Set before the END record is read, so the stream is over whether or not that read succeeds.
    done_ = true;
    // The END record closes the file after the links, as for a whole read.
    if (table_ == TableKind::links) QV_TRY(read_tagged(reader_, "END", kEndTag));
    return std::nullopt;
}

Result<std::optional<DecodedRecord>> TableStream::next_batch() {
    if (done_) return std::nullopt;
    auto batch = step();
    // This also covers a failed start, which leaves `rows_` empty: without it the next call would
    // run start_rows again on a reader that has already moved.
    if (!batch) done_ = true;
    return batch;
}

StreamCounters TableStream::counters() const {
    StreamCounters counters;
    counters.values = values_;
    // Before the first batch is asked for there is no row stream, and these three counts stay
    // zero.
    if (rows_) {
        counters.rows = rows_->rows_walked();
        counters.bytes = rows_->body_walked();
        counters.bytes_read = rows_->body_read();
    }
    return counters;
}

}  // namespace quorvale
