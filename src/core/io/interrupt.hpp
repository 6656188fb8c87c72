// Interruptible blocking calls.
//
// A system call that blocks (opening a FIFO that has no peer, reading a pipe that stays empty,
// writing a pipe that nobody drains) fails with EINTR when a signal arrives whose handler was
// installed without SA_RESTART, as Python installs its SIGINT handler.  The core does not decide
// on its own what a signal means: it asks the InterruptCheck that its caller supplied.  While the
// check says go on, the interrupted call is simply made again; once it says stop, the operation
// ends with the call's EINTR failure, which the core reports as an `io` error.  A signal can
// also cut a write short once part of it went through (a pipe that took some of it): the write
// then returns the count written instead of failing, so the core asks the check after a short
// write as well, before the rest can block again.
//
// The check carries no knowledge of Python: the binding gives one that runs the pending Python
// signal handlers and says stop when one of them raised (src/bindings/shared/signal_check.hpp).
//
// The platform layer (platform.hpp) asks the check for every call that can block; Windows
// calls are not interrupted by signals, so there it is never asked.
//
// A check may be asked from any thread, and more than once after it has said stop (it must go on
// saying stop).  A thread that waits for other threads rather than in a system call may also ask
// it between waits.
#pragma once

namespace quorvale {

class InterruptCheck {
  public:
    // Returns true to stop.  Must not throw; `context` is the pointer given with it.
    using Function = bool (*)(void* context) noexcept;

    // The check of a caller that has nothing to say: interrupted calls are always made again.
    constexpr InterruptCheck() noexcept = default;
    constexpr InterruptCheck(Function function, void* context) noexcept
        : function_(function), context_(context) {}

    // Asks the caller whether the interrupted operation should end now.
    [[nodiscard]] bool stop_requested() const noexcept {
        return function_ != nullptr && function_(context_);
    }

  private:
    Function function_ = nullptr;
    void* context_ = nullptr;
};

}  // namespace quorvale
