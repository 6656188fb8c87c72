/*
 * Runs pending Python signal handlers for a thread that waits without the interpreter lock, and
 * keeps a raised exception until reraise hands it back.
 */
#include "signal_check.hpp"

#include "errors.hpp"

namespace quorvale::py {

bool SignalCheck::run(void* context) noexcept {
    auto* self = static_cast<SignalCheck*>(context);
    if (self->stopped_.load()) return true;
    GilEnsure gil;
    // Another thread may have stopped while this one waited for the lock.
    if (self->stopped_.load()) return true;
    if (PyErr_CheckSignals() == 0) return false;
    self->raised_ = TakenError::take();
    // Set after raised_ is filled, so whoever sees true finds the exception in place.
    self->stopped_.store(true);
    return true;
}

bool SignalCheck::reraise() {
    if (!stopped_.load()) return false;
    if (!raised_.type) {
        raise_internal_error("a signal handler failed without setting an exception");
        return true;
    }
    PyErr_Restore(raised_.type.release(), raised_.value.release(), raised_.traceback.release());
    return true;
}

}  // namespace quorvale::py
