/*
 * Plays the far end of a FIFO made in a scratch directory, on a thread that blocks in open until
 * the core opens its side. feed sends its own copy of the bytes, drain appends what it reads to
 * the shared state, and wait joins either. The received bytes may be read only after wait, as
 * nothing else orders them with the reader thread. A second feed or drain needs a wait before it,
 * since assigning over a joinable std::thread ends the process.
 */
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "pipe_support.hpp"
#include "scratch_files.hpp"

namespace quorvale::pipe_test {

struct TestPipe::State {
    Direction direction;
    scratch::ScratchDir dir;
    // Built from dir, so dir must stay declared above it.
    std::string path = dir / "fifo";
    std::thread other_end;
    Bytes received;
};

TestPipe::TestPipe(Direction direction) : state_(std::make_unique<State>()) {
    state_->direction = direction;
    if (::mkfifo(state_->path.c_str(), 0600) != 0) state_->path.clear();
}

TestPipe::~TestPipe() {
    // Joins before the state goes, since drain's thread holds a bare pointer into it.
    wait();
}

const std::string& TestPipe::path() const {
    return state_->path;
}

void TestPipe::feed(Bytes bytes) {
    state_->other_end = std::thread([path = state_->path, bytes = std::move(bytes)] {
        // A reader that closes early makes the write fail with EPIPE; the signal that comes with
        // it is held back in this thread instead of ending the process.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        const int fd = ::open(path.c_str(), O_WRONLY);
        std::size_t done = 0;
        // write may take only a part: after 4000 of 10000 bytes the next call starts at byte 4000.
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0) break;
            done += static_cast<std::size_t>(put);
        }
        if (fd >= 0) ::close(fd);
    });
}

void TestPipe::drain() {
    state_->other_end = std::thread([state = state_.get()] {
        const int fd = ::open(state->path.c_str(), O_RDONLY);
        std::uint8_t chunk[65536];
        for (ssize_t got; fd >= 0 && (got = ::read(fd, chunk, sizeof chunk)) > 0;) {
            state->received.insert(state->received.end(), chunk, chunk + got);
        }
        if (fd >= 0) ::close(fd);
    });
}

void TestPipe::wait() {
    if (state_->other_end.joinable()) state_->other_end.join();
}

const Bytes& TestPipe::received() const {
    return state_->received;
}

}  // namespace quorvale::pipe_test
