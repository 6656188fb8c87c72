// One table of a network read in batches of rows, by the reader that reads whole files: the same
// row walk, block decoding, field selection and errors, with memory held to a few batches and
// the file's chunk buffers whatever the file's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/format/framing.hpp"
#include "core/model/error.hpp"
#include "core/model/schema.hpp"
#include "reader.hpp"
#include "record_decoder.hpp"

namespace quorvale {

enum class TableKind { nodes, links };

struct TableStreamOptions {
    // The attribute fields to decode, by name, as ReadOptions takes them for this table; none
    // decodes every field.
    std::optional<std::vector<std::string>> fields;
    // The most rows a batch holds (one at least).
    std::size_t batch_rows = 65536;
    // Threads, chunk and block sizes; its field lists are not used.
    ReadOptions read;
};

// How much of the file the stream has gone through, for callers that show or check it.
struct StreamCounters {
    std::uint64_t rows = 0;        // rows of the table walked and decoded
    std::uint64_t values = 0;      // values placed in the columns of the batches handed over
    std::uint64_t bytes = 0;       // bytes of the table's record body walked
    std::uint64_t bytes_read = 0;  // bytes of that body taken from the source
};

class TableStream {
  public:
    // Reads the head of the file and checks the field names: a malformed head, or a name no
    // field bears, fails here.  Nothing of the data records is read yet.
    [[nodiscard]] static Result<std::unique_ptr<TableStream>> open(ByteSource source,
                                                                   TableKind table,
                                                                   TableStreamOptions options);

    TableStream(const TableStream&) = delete;
    TableStream& operator=(const TableStream&) = delete;
    ~TableStream();

    // The next batch of rows in file order, or nullopt after the last.  The first error in file
    // order comes when the batch that holds it is asked for, after every batch before it; a
    // wrong row count after the last batch, and for links a faulty END record after that.  Once
    // an error has been returned the stream is over: later calls return nullopt.
    [[nodiscard]] Result<std::optional<DecodedRecord>> next_batch();

    const NetworkInfo& info() const { return info_; }
    TableKind table() const { return table_; }
    // The attribute fields decoded, renumbered from 0, as the batches hold them.
    const std::vector<FieldDefinition>& decoded_fields() const { return decoded_fields_; }
    StreamCounters counters() const;

  private:
    TableStream(RecordReader reader, NetworkInfo info, TableKind table, TableStreamOptions options,
                std::optional<std::vector<bool>> mask);
    [[nodiscard]] Status start_rows();
    [[nodiscard]] Result<std::optional<DecodedRecord>> step();

    RecordReader reader_;
    NetworkInfo info_;
    TableKind table_;
    TableStreamOptions options_;
    std::optional<std::vector<bool>> mask_;
    std::vector<FieldDefinition> decoded_fields_;
    std::optional<DataRowStream> rows_;
    std::uint64_t values_ = 0;
    bool done_ = false;
};

}  // namespace quorvale
