// Throughput of the link data record: a million rows of ten numbers and two short texts,
// written by the writer on one thread (and by the sequential oracle, for comparison) and read
// back by the reader's record decoder on one thread.  Prints the best of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/format/byte_order.hpp"
#include "core/format/data_records.hpp"
#include "core/io/record_decoder.hpp"
#include "core/io/writer.hpp"
#include "tests/oracle/sequential_writer.hpp"

using namespace quorvale;

namespace {

// Times one link table in both directions on one thread. make_links builds the id columns and the
// table, encode_core_rows and the oracle each write them, and the oracle's payload is then framed
// as a record for read_data_rows to decode. The steps depend on that order: the read needs the
// oracle's payload, and the size check needs both writes. The rates are all worked out from the
// same body size, so they can be compared directly.
constexpr std::size_t kRows = 1'000'000;
constexpr int kRuns = 5;

struct LinkData {
    IdColumn a;
    IdColumn b;
    Table table;
};

LinkData make_links() {
    // The seed, the ranges and the order of draws are those of bench_columnar_writer.cpp, so both
    // programs time the same values. A change to one needs the same change in the other to keep
    // their figures comparable.
    std::mt19937_64 rng(7);
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* kStreets[] = {"Main St", "High Street", "A12",   "Ring Road",
                              "Elm Ave", "Station Rd",  "B1042", "Harbour Way"};
    const char* kKinds[] = {"urban", "rural", "motorway", "ramp", ""};

    LinkData data;
    data.a.reserve(kRows);
    data.b.reserve(kRows);
    std::vector<FieldDefinition> fields;
    const char* numeric_names[] = {"lanes", "capacity", "speed",  "distance", "time",
                                   "toll",  "grade",    "volume", "cost",     "flag"};
    for (std::size_t i = 0; i < 10; ++i) {
        fields.push_back({numeric_names[i], i, FieldType::numeric, 0});
    }
    fields.push_back({"name", 10, FieldType::string, 20});
    fields.push_back({"kind", 11, FieldType::string, 10});

    std::vector<NumericValues> numbers(10);
    for (NumericValues& column : numbers) column.reserve(kRows);
    StringValues names;
    StringValues kinds;
    // Reserves space for the rows and for their text: 12 bytes a row covers the longest street
    // name, 11 bytes, and 8 below covers "motorway".
    names.reserve(kRows, 12 * kRows);
    kinds.reserve(kRows, 8 * kRows);
    for (std::size_t r = 0; r < kRows; ++r) {
        const int from = pick(1, 250'000);
        data.a.push_back(from);
        data.b.push_back(from + pick(1, 500));
        numbers[0].push_back(pick(1, 4));                   // integer
        numbers[1].push_back(pick(300, 2400));              // integer
        numbers[2].push_back(pick(20, 130));                // integer
        numbers[3].push_back(pick(1, 9999) / 10.0);         // tenths
        numbers[4].push_back(pick(1, 99999) / 100.0);       // hundredths
        numbers[5].push_back(uniform(0.0, 5.0));            // double
        numbers[6].push_back(uniform(-0.08, 0.08));         // double
        numbers[7].push_back(pick(0, 5000));                // integer
        numbers[8].push_back(uniform(0.0, 100.0));          // double
        numbers[9].push_back(pick(0, 3) == 0 ? 1.0 : 0.0);  // mostly default
        names.push_back(kStreets[pick(0, 7)]);
        kinds.push_back(kKinds[pick(0, 4)]);
    }
    // Columns must go in the order of the field list, the ten numbers, then name, then kind,
    // because the schema and the columns are built separately and joined by position.
    std::vector<Column> columns;
    for (NumericValues& column : numbers) columns.emplace_back(std::move(column));
    columns.emplace_back(std::move(names));
    columns.emplace_back(std::move(kinds));
    data.table = Table::from_parts(Schema(std::move(fields)), std::move(columns), kRows);
    return data;
}

// Keeps the least wall time, since other work on the machine can lengthen a run. The 1e300 start
// is above any real time, so the first run replaces it.
template <class F>
double best_seconds(F&& run) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

// MB and M rows are decimal millions: a run of 0.5 s over the million rows prints 500.0 ms and
// 2.00 M rows/s.
void report(const char* what, double seconds, std::size_t body_bytes) {
    std::printf("%-6s %8.1f ms  %8.1f MB/s  %8.2f M rows/s\n", what, seconds * 1e3,
                static_cast<double>(body_bytes) / seconds / 1e6,
                static_cast<double>(kRows) / seconds / 1e6);
}

}  // namespace

int main() {
    const LinkData links = make_links();
    const IdColumn* structural[] = {&links.a, &links.b};

    std::size_t written_size = 0;
    const double write_seconds = best_seconds([&] {
        auto written = encode_core_rows(kLnkTag, structural, links.table, 1);
        if (!written) {
            std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
            std::exit(1);
        }
        written_size = static_cast<std::size_t>(written->size);
    });
    // Declared outside the timed block because the last run's payload is needed afterwards, both
    // to measure the body and to build the reader's input.
    Bytes payload;
    const double oracle_seconds = best_seconds([&] {
        auto written = oracle::write_data_record(kLnkTag, structural, links.table);
        if (!written) {
            std::fprintf(stderr, "write failed: %s\n", written.error().message().c_str());
            std::exit(1);
        }
        payload = std::move(*written);
    });
    // Skips the four bytes ahead of the rows, which encode_core_rows leaves out of its size. This
    // is a view into payload, so payload must stay unchanged until the last report.
    const std::span<const std::uint8_t> body(payload.data() + 4, payload.size() - 4);
    // The record as it stands in a file: its length, which counts itself, then the payload.
    Bytes record(4);
    // The 4 added is the length field itself: a payload of 100 bytes is stored as 104, which is
    // also the final size of record.
    store_le32(record.data(), static_cast<std::uint32_t>(payload.size() + 4));
    record.insert(record.end(), payload.begin(), payload.end());
    ReadOptions options;
    options.threads = 1;

    std::size_t checksum = 0;
    const double read_seconds = best_seconds([&] {
        // Opens a new reader for each run, so that every run decodes the record from its start.
        // The source borrows record, which therefore has to outlive the reader.
        auto reader = RecordReader::open(ByteSource::borrowed(record));
        if (!reader) std::exit(1);
        auto decoded = read_data_rows(*reader, "LNK", kLnkTag, kLinkStructural,
                                      links.table.schema(), kRows, nullptr, options);
        if (!decoded) {
            std::fprintf(stderr, "read failed: %s\n", decoded.error().message().c_str());
            std::exit(1);
        }
        // Uses the decoded result so that the work can't be dropped as unused. A full decode adds
        // 1000000 ids and 12 columns, 1000012 a run, and the exit status depends on the sum.
        checksum += decoded->structural[1].size() + decoded->columns.size();
    });

    std::printf("link record: %zu rows, 10 numeric + 2 string fields, body %.1f MB (%.1f B/row)\n",
                kRows, static_cast<double>(body.size()) / 1e6,
                static_cast<double>(body.size()) / kRows);
    // A size mismatch ends the program before any rate is printed, since the rates divide the
    // oracle's body size by the writer's time as well.
    if (written_size != body.size()) {
        std::fprintf(stderr, "the writer and the oracle differ in size\n");
        return 1;
    }
    report("write", write_seconds, body.size());
    report("oracle", oracle_seconds, body.size());
    report("read", read_seconds, body.size());
    return checksum == 0 ? 1 : 0;
}
