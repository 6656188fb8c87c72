// Throughput of the row encoder over column views: a million link rows of ten numbers and two
// short texts, held as Arrow lays them out, encoded with one thread and with every core, beside
// the same values in core columns, through the writer on one thread and through the sequential
// oracle.  Prints the best of a few runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "core/format/data_records.hpp"
#include "core/io/parallel.hpp"
#include "core/io/writer.hpp"
#include "tests/oracle/sequential_writer.hpp"

using namespace quorvale;

namespace {

// Builds one set of pseudo-random link rows and times three encoders on it, leaving with status 1
// if an encoder fails or the later ones give a different length. make_links fills plain vectors,
// number_view and text_view describe them as column views, and a ColumnarTable points at those
// views for encode_rows. main then rebuilds the same values as core columns for the oracle and
// encode_core_rows. The encode_rows timings must come first, because they set the body size that
// the later checks and the printed rates use.
constexpr std::size_t kRows = 1'000'000;
constexpr int kRuns = 7;

// A string column as Arrow holds it: 32-bit offsets and the bytes.
struct Texts {
    // Starts with a 0 so that text r lies between offsets[r] and offsets[r + 1]; there is one more
    // offset than there are texts.
    std::vector<std::int32_t> offsets{0};
    std::string bytes;
    void push_back(std::string_view text) {
        bytes += text;
        // Records the end of the text just added, so the bytes must be appended first. Adding
        // "A12" and then "" gives offsets 0, 3, 3, the equal pair marking the empty text.
        offsets.push_back(static_cast<std::int32_t>(bytes.size()));
    }
};

struct Links {
    std::vector<std::int32_t> a, b;
    // Ten empty columns exist from the start, so make_links can index n[0] to n[9] without adding
    // any.
    std::vector<std::vector<double>> numbers = std::vector<std::vector<double>>(10);
    Texts names, kinds;
};

Links make_links() {
    // The fixed seed repeats the same engine sequence on each run. Every draw advances this one
    // engine, so reordering or adding draws changes all the values after them.
    std::mt19937_64 rng(7);
    auto uniform = [&rng](double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(rng);
    };
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const char* kStreets[] = {"Main St", "High Street", "A12",   "Ring Road",
                              "Elm Ave", "Station Rd",  "B1042", "Harbour Way"};
    const char* kKinds[] = {"urban", "rural", "motorway", "ramp", ""};
    Links links;
    for (std::size_t r = 0; r < kRows; ++r) {
        const int from = pick(1, 250'000);
        links.a.push_back(from);
        // Adding at least 1 keeps b above a, so no link joins a node to itself; from = 250000
        // gives b between 250001 and 250500.
        links.b.push_back(from + pick(1, 500));
        auto& n = links.numbers;
        n[0].push_back(pick(1, 4));
        n[1].push_back(pick(300, 2400));
        n[2].push_back(pick(20, 130));
        n[3].push_back(pick(1, 9999) / 10.0);
        n[4].push_back(pick(1, 99999) / 100.0);
        n[5].push_back(uniform(0.0, 5.0));
        n[6].push_back(uniform(-0.08, 0.08));
        n[7].push_back(pick(0, 5000));
        n[8].push_back(uniform(0.0, 100.0));
        n[9].push_back(pick(0, 3) == 0 ? 1.0 : 0.0);
        links.names.push_back(kStreets[pick(0, 7)]);
        links.kinds.push_back(kKinds[pick(0, 4)]);
    }
    return links;
}

// The type must match what the untyped pointer refers to, since nothing here checks it. The
// storage has to hold kRows values and stay in place while the view is in use.
ColumnView number_view(const void* values, NumberType type) {
    ColumnChunk chunk;
    chunk.type = type;
    chunk.values = values;
    chunk.length = kRows;
    ColumnView view;
    view.add(chunk);
    return view;
}

ColumnView text_view(const Texts& texts) {
    ColumnChunk chunk;
    chunk.form = ChunkForm::texts;
    chunk.texts.index = texts.offsets.data();
    chunk.texts.data = texts.bytes.data();
    chunk.length = kRows;
    ColumnView view;
    view.add(chunk);
    return view;
}

double cpu_now() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The best wall time of a few runs, and the processor time (all threads together) of that run:
// on a shared machine the second says what the work costs, whatever else runs.
struct Timing {
    double wall = 1e300;
    double cpu = 0;
};

// The starting wall time of 1e300 lets the first run replace it. The processor time belongs to the
// run with the least wall time, so it need not be the smallest seen, and with several threads it
// can exceed the wall time. Whatever the callable creates and destroys is timed too.
template <class F>
Timing best_seconds(F&& run) {
    Timing best;
    for (int i = 0; i < kRuns; ++i) {
        const double cpu_start = cpu_now();
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (took.count() < best.wall) best = {took.count(), cpu_now() - cpu_start};
    }
    return best;
}

void report(const char* what, Timing t, std::uint64_t bytes) {
    std::printf("%-34s %8.1f ms  %8.1f MB/s  (processor time %.1f ms)\n", what, t.wall * 1e3,
                static_cast<double>(bytes) / t.wall / 1e6, t.cpu * 1e3);
}

}  // namespace

int main() {
    const Links links = make_links();
    std::vector<ColumnView> views;
    // The table below keeps pointers to elements of this vector. Room for all 14 views (2 id, 10
    // number, 2 text) means that no push_back moves them.
    views.reserve(14);
    views.push_back(number_view(links.a.data(), NumberType::int32));
    views.push_back(number_view(links.b.data(), NumberType::int32));
    for (const auto& column : links.numbers) {
        views.push_back(number_view(column.data(), NumberType::float64));
    }
    views.push_back(text_view(links.names));
    views.push_back(text_view(links.kinds));

    ColumnarTable table;
    table.rows = kRows;
    table.structural = {&views[0], &views[1]};
    for (std::size_t f = 0; f < 10; ++f) table.fields.push_back({&views[2 + f]});
    // 11 and 8 are the byte lengths of the longest texts in the two columns, "High Street" or
    // "Harbour Way" and "motorway". A longer text in make_links needs a larger number here.
    table.fields.push_back({&views[12], FieldType::string, 11});
    table.fields.push_back({&views[13], FieldType::string, 8});

    // Set by each encode_rows run and read by the checks further down, which compare the other
    // encoders' lengths with it.
    std::uint64_t size = 0;
    auto encode = [&](unsigned threads) {
        return best_seconds([&] {
            auto rows = encode_rows(kLnkTag, table, threads);
            if (!rows) {
                std::fprintf(stderr, "encode failed: %s\n", rows.error().message().c_str());
                std::exit(1);
            }
            size = rows->size;
        });
    };
    const Timing one = encode(1);
    const unsigned cores = available_cores();
    const Timing all = encode(cores);

    // The same values in core columns, through the network writer's record encoder.
    std::vector<FieldDefinition> fields;
    std::vector<Column> columns;
    for (std::size_t f = 0; f < 10; ++f) {
        fields.push_back({"v" + std::to_string(f), f, FieldType::numeric, 0});
        NumericValues values;
        values.assign(links.numbers[f].data(), kRows);
        columns.emplace_back(std::move(values));
    }
    for (const Texts* texts : {&links.names, &links.kinds}) {
        StringValues values;
        for (std::size_t r = 0; r < kRows; ++r) {
            // Cuts text r out of the joined bytes by its two offsets: with offsets 0, 7, 18, row 1
            // starts at byte 7 and is 11 bytes long.
            values.push_back(
                std::string_view(texts->bytes)
                    .substr(static_cast<std::size_t>(texts->offsets[r]),
                            static_cast<std::size_t>(texts->offsets[r + 1] - texts->offsets[r])));
        }
        // fields.size() is read before the new entry goes in, so it gives the next free position:
        // 10 for "name" and 11 for "kind", after the ten numbers.
        fields.push_back(
            {texts == &links.names ? "name" : "kind", fields.size(), FieldType::string, 20});
        columns.emplace_back(std::move(values));
    }
    const Table core_table =
        Table::from_parts(Schema(std::move(fields)), std::move(columns), kRows);
    IdColumn a, b;
    a.assign(links.a.data(), kRows);
    b.assign(links.b.data(), kRows);
    const IdColumn* structural[] = {&a, &b};
    const Timing record = best_seconds([&] {
        auto payload = oracle::write_data_record(kLnkTag, structural, core_table);
        // The oracle's payload has four bytes ahead of the rows, which size leaves out. The
        // comparison is of lengths, not of contents, and testing payload first avoids reading a
        // result that holds an error.
        if (!payload || payload->size() != size + 4) {
            std::fprintf(stderr, "the oracle's write_data_record differs\n");
            std::exit(1);
        }
    });
    const Timing core_rows = best_seconds([&] {
        auto rows = encode_core_rows(kLnkTag, structural, core_table, 1);
        if (!rows || rows->size != size) {
            std::fprintf(stderr, "encode_core_rows differs\n");
            std::exit(1);
        }
    });

    std::printf("link rows: %zu, 10 numeric + 2 string fields, body %.1f MB\n", kRows,
                static_cast<double>(size) / 1e6);
    report("encode_rows, 1 thread", one, size);
    std::string label = "encode_rows, " + std::to_string(cores) + " threads";
    report(label.c_str(), all, size);
    report("encode_core_rows, 1 thread (core columns)", core_rows, size);
    report("oracle write_data_record (core columns)", record, size);
    // A ratio of wall times, so 4.00 means that the run on all cores took a quarter of the time.
    std::printf("1 thread / %u threads: %.2f\n", cores, one.wall / all.wall);
    return 0;
}
