// Runs a check in a child process whose address space may grow by a given number of bytes at
// most, so that a test can show an input is handled in bounded memory: an allocation past the
// limit ends the child with std::bad_alloc, and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#if defined(__linux__)
#include <sys/resource.h>
#include <unistd.h>
#endif

// The address sanitizer maps terabytes of shadow memory, so no address-space limit fits it.
#if defined(__SANITIZE_ADDRESS__)
#define QUORVALE_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUORVALE_TEST_ASAN 1
#endif
#endif

namespace quorvale::address_limit {

#if defined(__linux__) && !defined(QUORVALE_TEST_ASAN)
// Lets this process map at most `headroom` bytes beyond what it maps already, then runs `check`
// and exits with 0 when it returns an empty text; otherwise prints that text and exits with 1.
[[noreturn]] inline void exit_with_check(std::size_t headroom,
                                         const std::function<std::string()>& check) {
    std::uint64_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const auto limit = static_cast<rlim_t>(pages * sysconf(_SC_PAGESIZE) + headroom);
    const rlimit address_space{limit, limit};
    setrlimit(RLIMIT_AS, &address_space);
    const std::string failure = check();
    if (!failure.empty()) std::fprintf(stderr, "%s\n", failure.c_str());
    std::_Exit(failure.empty() ? 0 : 1);
}
#endif

}  // namespace quorvale::address_limit

// Expects `check` (a callable returning an empty text on success, else what went wrong) to pass
// in a child process that may map at most `headroom` more bytes; skipped where that cannot run.
#if defined(__linux__) && !defined(QUORVALE_TEST_ASAN)
#define EXPECT_WITHIN_ADDRESS_SPACE(headroom, check)                       \
    EXPECT_EXIT(quorvale::address_limit::exit_with_check(headroom, check), \
                testing::ExitedWithCode(0), "")
#else
// The arguments are still evaluated, so that what only they use counts as used.
#define EXPECT_WITHIN_ADDRESS_SPACE(headroom, check)                 \
    if (static_cast<void>(headroom), static_cast<void>(check), true) \
    GTEST_SKIP() << "needs an address-space limit, which this build cannot run under"
#endif
