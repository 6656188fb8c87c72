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
    std::thread writer;
};

TestPipe::TestPipe() : state_(std::make_unique<State>()) {
    const std::wstring name(state_->path.begin(), state_->path.end());  // ASCII
    state_->server = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_OUTBOUND,
                                        PIPE_TYPE_BYTE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
    if (state_->server == INVALID_HANDLE_VALUE) state_->path.clear();
}

TestPipe::~TestPipe() {
    wait();
    if (state_->server != INVALID_HANDLE_VALUE) ::CloseHandle(state_->server);
}

const std::string& TestPipe::path() const {
    return state_->path;
}

void TestPipe::feed(Bytes bytes) {
    const HANDLE server = std::exchange(state_->server, INVALID_HANDLE_VALUE);
    state_->writer = std::thread([server, bytes = std::move(bytes)] {
        if (server == INVALID_HANDLE_VALUE) return;
        const bool connected =
            ::ConnectNamedPipe(server, nullptr) || ::GetLastError() == ERROR_PIPE_CONNECTED;
        std::size_t done = 0;
        while (connected && done < bytes.size()) {
            DWORD put = 0;
            const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 65536));
            if (!::WriteFile(server, bytes.data() + done, size, &put, nullptr) || put == 0) break;
            done += put;
        }
        // Closing this end after the reader has taken everything ends its input (a broken pipe).
        ::FlushFileBuffers(server);
        ::CloseHandle(server);
    });
}

void TestPipe::wait() {
    if (state_->writer.joinable()) state_->writer.join();
}

}  // namespace quorvale::pipe_test
