// libFuzzer target, fast: each input is read ONE way, chosen from its own last four bytes, and
// compared with the sequential oracle; a network that reads is written back one way, also chosen
// from those bytes, and compared byte for byte with the oracle writer.  Small blocks, chunks and
// several threads let an input of a few hundred bytes cross every boundary of the parallel reader
// and the columnar writer, which the differential target (every way for every input) reaches
// only slowly.
//
// The input is a network file followed by four control bytes:
//   read     threads (bits 0-1), rows per block (2-3), chunk bytes (4-5), rows decoded alone (6),
//            small blocks by bytes (7)
//   source   the way the bytes reach the reader (Source, modulo its count)
//   fields   the field selection (differential_checks::selection_from)
//   write    writer threads (bits 0-1), also to a file (2), column chunk sizes (the whole byte)
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "columnar_checks.hpp"
#include "core/io/reader.hpp"
#include "differential_checks.hpp"
#include "reader_checks.hpp"
#include "target_support.hpp"

namespace {

using quorvale::Bytes;
using quorvale::ByteSource;
using quorvale::ReadOptions;
namespace differential = quorvale::differential_checks;

constexpr std::size_t kControlBytes = 4;
// kAllCores: as many as the machine has, the default of every caller but _quorvale.
constexpr std::array<unsigned, 4> kThreads = {1, 2, 3, quorvale::kAllCores};
constexpr std::array<std::size_t, 4> kBlockRows = {1, 2, 3, 8192};
constexpr std::array<std::size_t, 4> kChunkBytes = {1, 3, 17, std::size_t{1} << 20};

// How the input's bytes reach the reader.  A new way of reading (the streaming batch reader)
// goes before `count`, with its case in read_one_way.
enum class Source : std::uint8_t {
    in_place,  // a borrowed buffer, decoded where it lies
    streamed,  // the same buffer, streamed through the bounded buffers as a file is
    file,      // a file on disk, read in chunks
    count,
};

struct Scratch {
    std::string read_path;   // the input, for the file source
    std::string write_path;  // where written networks go
};
Scratch scratch;

ReadOptions options_from(std::uint8_t read) {
    ReadOptions options;
    options.threads = kThreads[read & 3];
    options.block_rows = kBlockRows[(read >> 2) & 3];
    options.chunk_bytes = kChunkBytes[(read >> 4) & 3];
    options.row_pairs = (read & 0x40) == 0;
    if (read & 0x80) options.block_bytes = 5;
    return options;
}

quorvale::Result<quorvale::Network> read_one_way(Source source, std::span<const std::uint8_t> file,
                                                 const differential::Selection* selection,
                                                 ReadOptions options) {
    switch (source) {
        case Source::streamed:
            options.stream_in_memory = true;
            return differential::read_with(ByteSource::borrowed(file), selection, options);
        case Source::file:
            if (!quorvale::reader_checks::put_file(
                    scratch.read_path,
                    std::string_view(reinterpret_cast<const char*>(file.data()), file.size())))
                quorvale::target_support::report("cannot write the scratch file " +
                                                 scratch.read_path);
            return differential::read_with(ByteSource::file(scratch.read_path), selection, options);
        case Source::in_place:
        case Source::count:
            break;
    }
    return differential::read_with(ByteSource::borrowed(file), selection, options);
}

const char* source_name(Source source) {
    switch (source) {
        case Source::streamed:
            return "streamed";
        case Source::file:
            return "file";
        default:
            return "in place";
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch.read_path = quorvale::target_support::scratch_file("quorvale-fuzz-fast-in");
    scratch.write_path = quorvale::target_support::scratch_file("quorvale-fuzz-fast-out");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < kControlBytes) return -1;  // not kept in the corpus
    const Bytes input(data, data + size - kControlBytes);
    const std::uint8_t* control = data + input.size();
    const std::uint8_t read = control[0];
    const auto source = static_cast<Source>(control[1] % static_cast<unsigned>(Source::count));
    const std::uint8_t write = control[3];

    std::optional<differential::Selection> selection;
    std::string expected;
    if (auto info = quorvale::read_network_info(ByteSource::borrowed(input))) {
        selection = differential::selection_from(*info, control[2]);
        expected = differential::oracle_outcome(input, *info, &*selection);
    } else {
        expected = differential::outcome(quorvale::oracle::read_network(ByteSource::buffer(input)));
    }
    const ReadOptions options = options_from(read);
    auto network = read_one_way(source, input, selection ? &*selection : nullptr, options);
    const std::string way = std::string("read ") + source_name(source) + ", control " +
                            std::to_string(read) + "/" + std::to_string(control[2]);
    if (auto bad = differential::disagreement(way, differential::outcome(network), expected);
        !bad.empty())
        quorvale::target_support::report(bad);
    if (!network) return 0;

    const unsigned threads = kThreads[write & 3];
    if (auto bad = quorvale::columnar_checks::check_network(
            *network, write, (write & 4) ? scratch.write_path : std::string(), {threads});
        !bad.empty())
        quorvale::target_support::report(bad);
    return 0;
}
