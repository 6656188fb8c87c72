// A named pipe for the tests: a source that tells no size up front.  A thread of its own writes
// the bytes given into it once a reader has opened it, then closes its end, which the reader sees
// as the end of the input.  A FIFO on POSIX systems, a named pipe (\\.\pipe\...) on Windows.
#pragma once

#include <memory>
#include <string>

#include "core/header_records.hpp"

namespace quorvale::pipe_test {

class TestPipe {
  public:
    TestPipe();
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    ~TestPipe();  // waits for the writer

    // The path a reader opens, as the core takes it.
    const std::string& path() const;
    // Starts the writer; it blocks until a reader opens the pipe.
    void feed(Bytes bytes);
    // Waits until the writer has written everything and closed its end.
    void wait();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvale::pipe_test
