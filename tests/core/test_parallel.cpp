#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

#include "core/io/parallel.hpp"

namespace quorvale {
namespace {

// The writer's one-thread path (the only one _quorvale takes) rests on this: every piece of
// work runs on the calling thread, in order, and no thread is started.
TEST(Parallel, OneThreadRunsEverythingInOrderOnTheCallingThread) {
    const std::thread::id caller = std::this_thread::get_id();
    std::vector<std::size_t> order;
    bool elsewhere = false;
    auto task = [&](std::size_t i) {
        elsewhere |= std::this_thread::get_id() != caller;
        order.push_back(i);
    };
    run_tasks(1, 5, task);
    std::atomic<bool> stop{false};
    run_tasks_with_lead(
        1, 3, stop,
        [&] {
            elsewhere |= std::this_thread::get_id() != caller;
            order.push_back(100);
        },
        task);
    EXPECT_FALSE(elsewhere);
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4, 100, 0, 1, 2}));
}

}  // namespace
}  // namespace quorvale
