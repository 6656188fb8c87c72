// The rows of one data record decoded on one thread or several, straight into the columns of the
// result, with a file's payload streamed through a few bounded buffers instead of held whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "reader.hpp"

namespace quorvale {

// Reads the data record `record_name` from `reader` and decodes its rows.  `mask` null decodes
// every field; otherwise it flags the fields to decode.  Rows are found by one walk over their
// length prefixes and decoded in blocks on up to options.threads threads; the error reported is
// the one met first in file order, a payload that ends early before any error in its rows.
[[nodiscard]] Result<DecodedRecord> read_data_rows(
    RecordReader& reader, FixedName record_name, const Tag& tag,
    std::span<const std::string_view> structural_names, const Schema& schema,
    std::uint64_t expected_rows, const std::vector<bool>* mask, const ReadOptions& options);

// The rows of one data record handed over in batches as the walk reaches them: the same walk,
// decoding and errors as read_data_rows, with the columns of one batch held at a time.  A
// failure in a row is returned when the batch that holds it is asked for, and the count of rows
// is checked after the last batch.  The reader must stay with the stream until it ends.
class DataRowStream {
  public:
    [[nodiscard]] static Result<DataRowStream> begin(
        RecordReader& reader, FixedName record_name, const Tag& tag,
        std::span<const std::string_view> structural_names, const Schema& schema,
        std::uint64_t expected_rows, const std::vector<bool>* mask, const ReadOptions& options);

    DataRowStream(DataRowStream&&) noexcept;
    DataRowStream& operator=(DataRowStream&&) noexcept;
    ~DataRowStream();

    // The next kept rows, at most `rows` of them (one at least), or nullopt after the last.
    [[nodiscard]] Result<std::optional<DecodedRecord>> next(RecordReader& reader, std::size_t rows);

    std::uint64_t rows_walked() const;
    std::size_t body_walked() const;  // bytes of the record body the walk has passed
    std::size_t body_read() const;    // bytes of it taken from the source

  private:
    struct State;
    explicit DataRowStream(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace quorvale
