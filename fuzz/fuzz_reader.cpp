// libFuzzer target: the fuzz input is a network file.  It goes through the information reader
// and the whole reader, with and without a field selection drawn from its last byte, and any
// network read is written back, to bytes and over an existing file, and read again; a broken rule
// aborts with its description.
//
// Memory is held to the input: the heap one input takes at its peak may not exceed a small
// multiple of its size plus what the network it declares can rightly hold (its declared rows,
// bounded by the input's size, times its fields) and what writing that network back takes.  A
// reader that kept rows beyond the declared count, or a writer that sized a buffer by a product of
// the two tables, ends here.  Inputs whose declared tables could rightly fill more than
// kMaxHeldBytes are read without their attribute fields, so that a valid but huge network does
// not exhaust the machine.
#include <sanitizer/allocator_interface.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>

#include "reader_checks.hpp"
#include "target_support.hpp"

namespace {

using quorvale::Bytes;
using quorvale::NetworkInfo;
using quorvale::Schema;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
constexpr std::uint64_t kMaxHeldBytes = 512 * kMiB;
// A text value holds at most 255 bytes, each of which may become a three-byte replacement
// character.
constexpr std::uint64_t kMaxTextBytes = 3 * 255;

// Heap bytes in use, and the most in use since the last reset, kept by the sanitizer's hooks.
std::atomic<std::int64_t> live_bytes{0};
std::atomic<std::int64_t> peak_bytes{0};

void on_malloc(const volatile void*, std::size_t size) {
    const std::int64_t now =
        live_bytes.fetch_add(static_cast<std::int64_t>(size), std::memory_order_relaxed) +
        static_cast<std::int64_t>(size);
    std::int64_t peak = peak_bytes.load(std::memory_order_relaxed);
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void on_free(const volatile void* ptr) {
    // Called before the block is released, so its size is still known.
    const std::size_t size = __sanitizer_get_allocated_size(const_cast<const void*>(ptr));
    live_bytes.fetch_sub(static_cast<std::int64_t>(size), std::memory_order_relaxed);
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t out;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The most one table's rows can rightly hold: each row takes at least one byte of the input, so
// the rows are at most the declared count and at most the input's size.  Each field holds
// 8 bytes per row; every text also starts at a byte of its own.
std::uint64_t table_bound(std::uint64_t declared_rows, const Schema& schema, std::size_t structural,
                          std::uint64_t input_size) {
    const std::uint64_t rows = std::min(declared_rows, input_size);
    std::uint64_t texts = 0;
    for (std::size_t i = 0; i < schema.size(); ++i) {
        if (schema[i].field_type == quorvale::FieldType::string) texts = saturating_add(texts, 1);
    }
    const std::uint64_t per_row = 4 * structural + 8 * std::uint64_t{schema.size()};
    const std::uint64_t text_values = std::min(saturating_mul(rows, texts), input_size);
    return saturating_add(saturating_mul(rows, per_row),
                          saturating_mul(text_values, kMaxTextBytes));
}

// What writing one table back can rightly take: its payload at three bytes per field and row
// besides the identifiers.
std::uint64_t write_bound(std::uint64_t declared_rows, const Schema& schema, std::size_t structural,
                          std::uint64_t input_size) {
    const std::uint64_t rows = std::min(declared_rows, input_size);
    return saturating_mul(rows, 3 * std::uint64_t{schema.size()} + 4 * structural + 2);
}

using quorvale::target_support::report;

std::string scratch_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free);
    scratch_path = quorvale::target_support::scratch_file("quorvale-fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes input(data, data + size);
    const std::uint8_t control = size == 0 ? 0 : data[size - 1];

    const std::int64_t base = live_bytes.load(std::memory_order_relaxed);
    peak_bytes.store(base, std::memory_order_relaxed);

    // The head alone tells how much the rows may rightly hold.
    std::uint64_t held = 0;
    std::uint64_t written = 0;
    std::uint64_t ids = 0;
    {
        auto info = quorvale::read_network_info(quorvale::ByteSource::buffer(input));
        if (info) {
            const quorvale::NetworkHeader& header = info->header;
            held = saturating_add(table_bound(header.node_recs, info->node_schema, 1, size),
                                  table_bound(header.links, info->link_schema, 2, size));
            written = saturating_add(write_bound(header.node_recs, info->node_schema, 1, size),
                                     write_bound(header.links, info->link_schema, 2, size));
            ids = 4 * std::min<std::uint64_t>(header.node_recs, size) +
                  8 * std::min<std::uint64_t>(header.links, size);
        }
    }

    std::uint64_t budget = saturating_add(64 * std::uint64_t{size}, kMiB);
    if (held > kMaxHeldBytes) {
        const std::string broken = quorvale::reader_checks::check_input_rows_only(input);
        if (!broken.empty()) report(broken);
        budget = saturating_add(budget, 4 * ids);
    } else {
        quorvale::reader_checks::InputFacts facts;
        const std::string broken =
            quorvale::reader_checks::check_input(input, control, {scratch_path}, &facts);
        if (!broken.empty()) report(broken);
        budget = saturating_add(budget, 4 * (held + written + facts.rewritten_size));
    }

    const std::int64_t peak = peak_bytes.load(std::memory_order_relaxed) - base;
    if (peak > 0 && static_cast<std::uint64_t>(peak) > budget) {
        report("heap out of proportion to the input: " + std::to_string(peak) +
               " bytes at the peak for " + std::to_string(size) + " input bytes, where at most " +
               std::to_string(budget) + " may be needed");
    }
    return 0;
}
