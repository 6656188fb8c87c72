// Running independent tasks on a few threads: the calling thread and threads - 1 helpers take
// task numbers from one counter until none is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cores.hpp"

namespace quorvale {

// Runs task(0) .. task(count - 1), each exactly once, on at most `threads` threads; with one
// thread (or one task) they run in order on the calling thread and no thread is started.
// Returns once every task has finished.  An exception thrown by a task (only bad_alloc is
// expected) stops the hand-out of further tasks and is rethrown here.
template <class Task>
void run_tasks(unsigned threads, std::size_t count, Task&& task) {
    if (threads <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) task(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto work = [&]() noexcept {
        try {
            for (std::size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) task(i);
        } catch (...) {
            next.store(count);
            const std::lock_guard<std::mutex> lock(failure_lock);
            if (!failure) failure = std::current_exception();
        }
    };
    const std::size_t helpers = std::min<std::size_t>(threads, count) - 1;
    std::vector<std::thread> started;
    started.reserve(helpers);
    try {
        for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
    } catch (...) {
        // No thread to be had: the ones started and this one share the tasks.
    }
    work();
    for (std::thread& t : started) t.join();
    if (failure) std::rethrow_exception(failure);
}

// As run_tasks, except that the calling thread runs lead() first while the helpers start on
// the tasks, and then takes tasks too; the tasks not yet begun are skipped once `stop` is set
// (by lead, by a task, or by an exception, which is rethrown here once every thread is done).
// With one thread, lead() and then the tasks run in order on the calling thread.
template <class Lead, class Task>
void run_tasks_with_lead(unsigned threads, std::size_t count, std::atomic<bool>& stop, Lead&& lead,
                         Task&& task) {
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::mutex failure_lock;
    auto failed = [&]() noexcept {
        stop.store(true);
        const std::lock_guard<std::mutex> lock(failure_lock);
        if (!failure) failure = std::current_exception();
    };
    auto work = [&]() noexcept {
        try {
            for (std::size_t i = next.fetch_add(1); i < count && !stop.load();
                 i = next.fetch_add(1)) {
                task(i);
            }
        } catch (...) {
            failed();
        }
    };
    std::vector<std::thread> started;
    if (threads > 1 && count > 0) {
        const std::size_t helpers = std::min<std::size_t>(threads - 1, count);
        started.reserve(helpers);
        try {
            for (std::size_t i = 0; i < helpers; ++i) started.emplace_back(work);
        } catch (...) {
            // No thread to be had: the ones started and this one share the tasks.
        }
    }
    try {
        lead();
    } catch (...) {
        failed();
    }
    work();
    for (std::thread& t : started) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvale
