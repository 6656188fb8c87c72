// Python signal handlers for reads and writes that block without the interpreter lock.
//
// A read or write that waits in the operating system (opening a FIFO that has no peer, reading a
// pipe that stays empty, writing one that nobody drains) does so with the lock released.  When a
// signal such as SIGINT arrives, Python's own handler only notes it, and the waiting system call
// fails with EINTR (Python installs its handlers without SA_RESTART).  The core then asks the
// InterruptCheck it was given (core/interrupt.hpp); the one a SignalCheck hands out takes the
// lock, runs the pending Python signal handlers and, if one of them raised, keeps that exception
// and says stop.  The core ends the operation with an io error, and the entry point, holding the
// lock again, raises the handler's exception (KeyboardInterrupt on Ctrl-C) in its place, as
// Python's own I/O does.  A handler that returns normally lets the call be made again.
//
// Use in an entry point, around the unlocked work (the exception a handler raised comes before
// any core error):
//
//     SignalCheck signals;
//     source.interrupt = signals.check();
//     Result<Network> network =
//         without_gil([&] { return read_network(std::move(source), options); });
//     if (signals.reraise()) return nullptr;
//     if (!network) return raise_core_error(network.error());
//
// A write passes the check on: write_network_to_file(network, path, 1, signals.check()).
//
// Threads: the check may be asked from any thread, including threads that Python did not create,
// and by several threads at once (the interpreter lock orders them).  Python runs signal handlers
// on the main thread only, so the check of another thread says stop only once the main thread's
// check has; a thread that waits for workers rather than in a system call can ask the check
// itself between waits (check().stop_requested()) so that Ctrl-C reaches it.
#pragma once

#include <Python.h>

#include <atomic>

#include "core/io/interrupt.hpp"
#include "pyref.hpp"

namespace quorvale::py {

class SignalCheck {
  public:
    SignalCheck() = default;
    SignalCheck(const SignalCheck&) = delete;
    SignalCheck& operator=(const SignalCheck&) = delete;
    // Drops a kept exception: must be destroyed with the interpreter lock held.
    ~SignalCheck() = default;

    // The check to give the core; valid while this object lives.
    InterruptCheck check() noexcept { return InterruptCheck(&run, this); }

    // With the lock held: true, with the exception a signal handler raised set again as the
    // current exception, if the check said stop; false otherwise.
    bool reraise();

  private:
    static bool run(void* context) noexcept;

    std::atomic<bool> stopped_{false};
    // Written only by the check that says stop, with the lock held; read by reraise.
    TakenError raised_;
};

}  // namespace quorvale::py
