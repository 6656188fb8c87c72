/*
 * Counts the processors this process may run on, from its affinity mask on Linux, else from the
 * standard library, and returns at least 1.
 */
#include "parallel.hpp"

#if defined(__linux__)
#include <sched.h>
#endif

namespace quorvale {

unsigned available_cores() {
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    const unsigned reported = std::thread::hardware_concurrency();
    return reported == 0 ? 1 : reported;
}

}  // namespace quorvale
