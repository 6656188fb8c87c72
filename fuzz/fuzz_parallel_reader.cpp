// libFuzzer target: the fuzz input is a network file, read by the parallel reader in every way
// it can run (one thread or several, blocks of one row or many, chunks of a byte or many,
// streamed or in place, whole or with a selection drawn from its last byte); each must give the
// network or the error that the sequential reader gives, or the target aborts with the
// difference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "parallel_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvale::Bytes input(data, data + size);
    const std::uint8_t control = size == 0 ? 0 : data[size - 1];
    const std::string broken = quorvale::parallel_checks::check_input(input, control);
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
