/*
 * Serves a named pipe on a thread that waits for the core to connect, then writes the given bytes
 * or collects what the core sends. The constructor creates the pipe, so its path can be opened
 * before feed or drain runs. Either of those takes the handle out of the shared state and its
 * thread closes it, so one object serves one transfer. wait joins the thread and must come before
 * received is read.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "pipe_support.hpp"
#include "scratch_files.hpp"

namespace quorvale::pipe_test {

struct TestPipe::State {
    std::string path = "\\\\.\\pipe\\" + scratch::unique_name("quorvale_test");
    HANDLE server = INVALID_HANDLE_VALUE;
    std::thread other_end;
    Bytes received;
};

TestPipe::TestPipe(Direction direction) : state_(std::make_unique<State>()) {
    const std::wstring name(state_->path.begin(), state_->path.end());  // ASCII
    // The access is seen from this end: bytes going into the core are outbound here.
    const DWORD access =
        direction == Direction::into_core ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND;
    state_->server = ::CreateNamedPipeW(name.c_str(), access, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536,
                                        65536, 0, nullptr);
    if (state_->server == INVALID_HANDLE_VALUE) state_->path.clear();
}

TestPipe::~TestPipe() {
    wait();
    // Still valid only when neither feed nor drain took the handle, so it is closed once.
    if (state_->server != INVALID_HANDLE_VALUE) ::CloseHandle(state_->server);
}

const std::string& TestPipe::path() const {
    return state_->path;
}

namespace {

bool connect(HANDLE server) {
    // A core that opened the pipe before this call makes it return zero with ERROR_PIPE_CONNECTED,
    // which is a connection too.
    return ::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
}

}  // namespace

void TestPipe::feed(Bytes bytes) {
    const HANDLE server = std::exchange(state_->server, INVALID_HANDLE_VALUE);
    state_->other_end = std::thread([server, bytes = std::move(bytes)] {
        if (server == INVALID_HANDLE_VALUE) return;
        const bool connected = connect(server);
        std::size_t done = 0;
        while (connected && done < bytes.size()) {
            DWORD put = 0;
            // WriteFile counts in a DWORD, so the size is capped before the cast: 150000 bytes are
            // offered as 65536, 65536 and 18928.
            const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
            if (!::WriteFile(server, bytes.data() + done, size, &put, nullptr) || put == 0) break;
            done += put;
        }
        // Closing this end after the reader has taken everything ends its input (a broken pipe).
        ::FlushFileBuffers(server);
        ::CloseHandle(server);
    });
}

void TestPipe::drain() {
    const HANDLE server = std::exchange(state_->server, INVALID_HANDLE_VALUE);
    state_->other_end = std::thread([server, state = state_.get()] {
        if (server == INVALID_HANDLE_VALUE) return;
        if (connect(server)) {
            std::uint8_t chunk[65536];
            DWORD got = 0;
            while (::ReadFile(server, chunk, sizeof chunk, &got, nullptr) && got > 0) {
                state->received.insert(state->received.end(), chunk, chunk + got);
            }
        }
        ::CloseHandle(server);
    });
}

void TestPipe::wait() {
    if (state_->other_end.joinable()) state_->other_end.join();
}

const Bytes& TestPipe::received() const {
    return state_->received;
}

}  // namespace quorvale::pipe_test
