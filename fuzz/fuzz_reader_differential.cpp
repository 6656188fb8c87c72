// libFuzzer target: the fuzz input is a network file, read by the reader in every way it can run
// (one thread or several, blocks of one row or many, chunks of a byte or many, streamed or in
// place, whole or table by table in batches, with a selection drawn from its last byte or
// without); each must give the network or the error that the sequential oracle gives, or the
// target aborts with the difference.  A network that reads is then written by the columnar
// writer, from views over its own columns, to bytes and to a file: both must hold what the
// network writer writes, or fail as it fails.
#include <cstdint>
#include <string>

#include "columnar_checks.hpp"
#include "core/io/reader.hpp"
#include "differential_checks.hpp"
#include "target_support.hpp"

namespace {

using quorvale::target_support::report;

std::string scratch_path;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    scratch_path = quorvale::target_support::scratch_file("quorvale-fuzz-columnar");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const quorvale::Bytes input(data, data + size);
    const std::uint8_t control = size == 0 ? 0 : data[size - 1];
    if (std::string broken = quorvale::differential_checks::check_input(input, control);
        !broken.empty())
        report(broken);
    if (auto network = quorvale::read_network(quorvale::ByteSource::buffer(input))) {
        if (std::string broken =
                quorvale::columnar_checks::check_network(*network, control, scratch_path);
            !broken.empty())
            report(broken);
    }
    return 0;
}
