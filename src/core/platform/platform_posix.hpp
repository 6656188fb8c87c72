// The POSIX side of the platform layer, for platform_posix.cpp and the POSIX tests.
#pragma once

#include <errno.h>

#include "core/io/interrupt.hpp"

namespace quorvale::platform {

// Makes `call` (a system call that returns a negative value and sets errno when it fails) again
// for as long as it fails with EINTR and `check` says go on.  Returns the first result that is not
// such a failure, or the interrupted failure itself, with errno EINTR, once `check` says stop.
template <class Call>
[[nodiscard]] auto retry_interrupted(const InterruptCheck& check, Call&& call) {
    for (;;) {
        auto result = call();
        if (result >= 0 || errno != EINTR) return result;
        // The check may run code (a signal handler) that leaves errno changed.
        const bool stop = check.stop_requested();
        errno = EINTR;
        if (stop) return result;
    }
}

}  // namespace quorvale::platform
