// Work shared between the calling thread and a few helper threads: the helpers themselves, and
// independent tasks that the calling thread and threads - 1 helpers take by number from one
// counter until none is left.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "cores.hpp"

namespace quorvale {

// Helper threads, each running the function it was started with until that returns; joined by
// join() or on destruction.  A thread that cannot be started is done without: the work is
// shared among the threads that did start and the one that started them.
class HelperThreads {
  public:
    HelperThreads() = default;
    HelperThreads(const HelperThreads&) = delete;
    HelperThreads& operator=(const HelperThreads&) = delete;
    ~HelperThreads() { join(); }

    // Starts up to `count` threads, each running a copy of `body` (which must not throw).
    template <class Body>
    void start(std::size_t count, const Body& body) {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back(body);
            } catch (...) {
                return;  // no thread to be had
            }
        }
    }
    bool empty() const { return threads_.empty(); }
    // Waits for every thread to return.
    void join() {
        for (std::thread& thread : threads_) thread.join();
        threads_.clear();
    }

  private:
    std::vector<std::thread> threads_;
};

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
    HelperThreads helpers;
    helpers.start(std::min<std::size_t>(threads, count) - 1, work);
    work();
    helpers.join();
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
    HelperThreads helpers;
    if (threads > 1 && count > 0) helpers.start(std::min<std::size_t>(threads - 1, count), work);
    try {
        lead();
    } catch (...) {
        failed();
    }
    work();
    helpers.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace quorvale
