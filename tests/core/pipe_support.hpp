// A named pipe for the tests: a source or a target that tells no size.  A thread of its own is
// the other end: it writes the bytes given into the pipe once the core has opened it and then
// closes its end, which the core sees as the end of the input; or it reads everything the core
// writes until the core closes its end.  A FIFO on POSIX systems, a named pipe (\\.\pipe\...) on
// Windows.
#pragma once

#include <memory>
#include <string>

#include "core/format/header_records.hpp"

namespace quorvale::pipe_test {

class TestPipe {
  public:
    enum class Direction { into_core, out_of_core };

    explicit TestPipe(Direction direction = Direction::into_core);
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;
    ~TestPipe();  // waits for the other end

    // The path the core opens; empty when no pipe could be made.
    const std::string& path() const;
    // into_core: starts the writer, which blocks until the core opens the pipe.  A core that
    // stops reading early ends the writer's work, not the process.
    void feed(Bytes bytes);
    // out_of_core: starts the reader, which blocks until the core opens the pipe.
    void drain();
    // Waits until the other end is done.
    void wait();
    // out_of_core: what the core wrote, after wait().
    const Bytes& received() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace quorvale::pipe_test
