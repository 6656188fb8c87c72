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
//   write    writer threads (bits 0-1), also to a file (2), rows repeated past a block (3-7 all
//            set), column chunk sizes (the whole byte)
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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
// The writer's blocks hold at least 4096 rows: a table of this many fills two.
constexpr std::uint64_t kTiledRows = 4097;
// Repeated, a network of this many bytes or fewer (identifiers aside) holds at most some 16 MB.
constexpr std::uint64_t kMostTiledBytes = 4096;

// How the input's bytes reach the reader.  A new way of reading goes before `count`, with its
// case in read_one_way.
enum class Source : std::uint8_t {
    in_place,  // a borrowed buffer, decoded where it lies
    streamed,  // the same buffer, streamed through the bounded buffers as a file is
    file,      // a file on disk, read in chunks
    batches,   // each table read by the batch stream, batches as long as the blocks, joined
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
        case Source::batches:
            return differential::read_streamed(Bytes(file.begin(), file.end()), selection, options,
                                               options.block_rows);
        case Source::in_place:
        case Source::count:
            break;
    }
    return differential::read_with(ByteSource::borrowed(file), selection, options);
}

// The bytes a table's rows hold, about: what repeating them costs.
std::uint64_t held_bytes(const quorvale::Table& table) {
    std::uint64_t bytes = 8 * table.row_count();
    for (const quorvale::Column& column : table.columns()) {
        if (const quorvale::StringValues* texts = column.strings()) {
            for (std::string_view text : *texts) bytes += 2 + text.size();
        } else {
            bytes += 8 * column.size();
        }
    }
    return bytes;
}

// The network with the rows of each table repeated, in order, until there are at least
// `at_least` of them (a table without rows stays so): small inputs then fill several of the
// writer's blocks of rows, which hold thousands.
quorvale::Network tiled(const quorvale::Network& network, std::uint64_t at_least) {
    using quorvale::IdColumn;
    const auto copies = [&](std::uint64_t rows) {
        return rows == 0 ? std::uint64_t{0} : (at_least + rows - 1) / rows;
    };
    const auto repeat_ids = [](const IdColumn& ids, std::uint64_t times) {
        IdColumn out;
        out.reserve(ids.size() * times);
        for (std::uint64_t t = 0; t < times; ++t)
            for (std::int32_t id : ids) out.push_back(id);
        return out;
    };
    const auto repeat_table = [](const quorvale::Table& table, std::uint64_t times) {
        std::vector<quorvale::Column> columns;
        for (const quorvale::Column& column : table.columns()) {
            if (const quorvale::NumericValues* numbers = column.numeric()) {
                quorvale::NumericValues out;
                out.reserve(numbers->size() * times);
                for (std::uint64_t t = 0; t < times; ++t)
                    for (double v : *numbers) out.push_back(v);
                columns.emplace_back(std::move(out));
            } else {
                quorvale::StringValues out;
                for (std::uint64_t t = 0; t < times; ++t)
                    for (std::string_view text : *column.strings()) out.push_back(text);
                columns.emplace_back(std::move(out));
            }
        }
        return quorvale::Table::from_parts(table.schema(), std::move(columns),
                                           table.row_count() * times);
    };
    quorvale::Network out;
    out.header = network.header;
    out.speed_table = network.speed_table;
    out.capacity_table = network.capacity_table;
    const std::uint64_t nodes = copies(network.node_table.ids.size());
    const std::uint64_t links = copies(network.link_table.a.size());
    out.node_table.ids = repeat_ids(network.node_table.ids, nodes);
    out.node_table.table = repeat_table(network.node_table.table, nodes);
    out.link_table.a = repeat_ids(network.link_table.a, links);
    out.link_table.b = repeat_ids(network.link_table.b, links);
    out.link_table.table = repeat_table(network.link_table.table, links);
    out.header.node_recs = static_cast<std::uint32_t>(out.node_table.ids.size());
    out.header.links = static_cast<std::uint32_t>(out.link_table.a.size());
    return out;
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
    const std::string& path = (write & 4) ? scratch.write_path : std::string();
    // Now and then (a small network only, to bound the cost) the rows are repeated past a block.
    std::optional<quorvale::Network> repeated;
    if ((write & 0xF8) == 0xF8 &&
        held_bytes(network->node_table.table) + held_bytes(network->link_table.table) <=
            kMostTiledBytes)
        repeated = tiled(*network, kTiledRows);
    if (auto bad = quorvale::columnar_checks::check_network(repeated ? *repeated : *network, write,
                                                            path, {threads});
        !bad.empty())
        quorvale::target_support::report(repeated ? "rows repeated: " + bad : bad);
    return 0;
}
