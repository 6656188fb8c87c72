// How many threads the parallel parts of the core use.
#pragma once

#include <algorithm>

#include "core/platform/platform.hpp"

namespace quorvale {

// The cores this process may run on (its CPU affinity), at least 1.
inline unsigned available_cores() {
    return platform::available_cores();
}

// The most threads one read or write starts, whatever it is asked for: past the cores of any
// machine this is meant for, more threads only cost memory and start-up time.
inline constexpr unsigned kMaxThreads = 64;

// The thread count a write takes when it is given none: every core the process may use.  Each
// write uses no more threads than it has pieces of work for.
inline constexpr unsigned kAllCores = 0;

// The threads a request for `threads` gets: kAllCores as every available core, and never more
// than kMaxThreads.
inline unsigned thread_count(unsigned threads) {
    return std::min(threads == kAllCores ? available_cores() : threads, kMaxThreads);
}

}  // namespace quorvale
