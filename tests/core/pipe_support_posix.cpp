#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pipe_support.hpp"
#include "scratch_files.hpp"

namespace quorvale::pipe_test {

struct TestPipe::State {
    scratch::ScratchDir dir;
    std::string path = dir / "fifo";
    std::thread writer;
};

TestPipe::TestPipe() : state_(std::make_unique<State>()) {
    if (::mkfifo(state_->path.c_str(), 0600) != 0) state_->path.clear();
}

TestPipe::~TestPipe() {
    wait();
}

const std::string& TestPipe::path() const {
    return state_->path;
}

void TestPipe::feed(Bytes bytes) {
    state_->writer = std::thread([path = state_->path, bytes = std::move(bytes)] {
        const int fd = ::open(path.c_str(), O_WRONLY);
        std::size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        if (fd >= 0) ::close(fd);
    });
}

void TestPipe::wait() {
    if (state_->writer.joinable()) state_->writer.join();
}

}  // namespace quorvale::pipe_test
