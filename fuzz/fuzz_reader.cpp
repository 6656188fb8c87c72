// libFuzzer target: the fuzz input is a network file.  It goes through the information reader
// and the whole reader, with and without a field selection drawn from its last byte, and any
// network read is written and read back; a broken rule aborts with its description.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "reader_checks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvale::Bytes input(data, data + size);
    const std::uint8_t control = size == 0 ? 0 : data[size - 1];
    const std::string broken = quorvale::reader_checks::check_input(input, control);
    if (!broken.empty()) {
        std::fprintf(stderr, "%s\n", broken.c_str());
        std::abort();
    }
    return 0;
}
