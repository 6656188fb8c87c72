// How many threads the parallel parts of the core use.
#pragma once

#include "core/platform/platform.hpp"

namespace quorvale {

// The cores this process may run on (its CPU affinity), at least 1.
inline unsigned available_cores() {
    return platform::available_cores();
}

// The most threads one read or write starts, whatever it is asked for: past the cores of any
// machine this is meant for, more threads only cost memory and start-up time.
inline constexpr unsigned kMaxThreads = 64;

}  // namespace quorvale
