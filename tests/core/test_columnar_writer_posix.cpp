// The columnar writer on what POSIX systems alone offer: a FIFO that the test reads from, and a
// file size limit that makes a write fail part way.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "columnar_network_support.hpp"
#include "core/io/writer.hpp"
#include "head_test_support.hpp"
#include "tests/oracle/sequential_writer.hpp"

namespace quorvale {
namespace {

using column_test::Columnar;
using column_test::many_links;
using head_test::TempFile;

// Both tests hold write_columnar_network to the sequential oracle writer: the same bytes when the
// write succeeds, the same error message when it fails. The oracle works from the Network itself,
// the writer under test from the Columnar built on it.
TEST(ColumnarWriter, APipeTakesTheBytesInOrder) {
    const Network network = many_links(40'000);
    auto expected = oracle::write_network_to_bytes(network);
    ASSERT_TRUE(expected);
    const Columnar columnar(network);
    char dir[] = "/tmp/quorvale_fifo_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    for (unsigned threads : {1u, 3u}) {
        Bytes received;
        // Opening a FIFO blocks until its other end is opened too, and a pipe buffers little, so
        // the reader must run alongside the write.
        std::thread reader([&] {
            const int fd = ::open(path.c_str(), O_RDONLY);
            std::uint8_t chunk[65536];
            // read returns 0 once the writer has closed its end, which ends the loop.
            for (ssize_t got; (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
                received.insert(received.end(), chunk, chunk + got);
            }
            ::close(fd);
        });
        const Status written = write_columnar_network(columnar.network(), path, threads);
        // The join comes before the ASSERT: leaving the test with a joinable thread would
        // terminate the process, and `received` is complete only now.
        reader.join();
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(received, *expected);
    }
    ::unlink(path.c_str());
    ::rmdir(dir);
}

TEST(ColumnarWriter, AWriteThatFailsWhileRowsStreamIsAnIoError) {
    const Network network = many_links(100'000);
    const Columnar columnar(network);
    // A file size limit makes writes past it fail (EFBIG) instead of signalling the process.
    struct rlimit old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit;
    // Only the soft limit drops, so the old one can be set again without privileges.
    limit.rlim_cur = 300'000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    TempFile file;
    const Status expected = oracle::write_network_to_file(network, file.path());
    const Status streamed = write_columnar_network(columnar.network(), file.path(), 2);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    std::signal(SIGXFSZ, old_handler);
    // Limit and signal handler are process-wide, and a failed ASSERT returns at once, so both are
    // restored first.
    ASSERT_FALSE(expected);
    ASSERT_FALSE(streamed);
    EXPECT_EQ(streamed.error().kind(), ErrorKind::io);
    EXPECT_EQ(streamed.error().message(), expected.error().message());
}

}  // namespace
}  // namespace quorvale
