// Process-wide objects made once, on first use, by whichever thread gets there first.
#pragma once

#include <Python.h>

#include <atomic>
#include <mutex>

#include "pyref.hpp"

namespace quorvale::py {

// The value is created with the interpreter lock held.  A thread that finds another one creating
// waits for it with the lock released, so the creator can run Python code meanwhile, and then
// uses the same value.  A failed creation leaves its exception set and is tried again next time.
// Values are never released: they live until the process ends.
template <class T>
class ProcessOnce {
  public:
    // `create` returns the new value, or null with a Python exception set.
    template <class Create>
    T* get(Create&& create) {
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // Never block on the mutex while holding the interpreter lock: the creator may need it.
            GilRelease released;
            lock.lock();
        }
        if (T* value = value_.load(std::memory_order_acquire)) return value;
        T* value = create();
        if (value != nullptr) value_.store(value, std::memory_order_release);
        return value;
    }

    T* peek() const { return value_.load(std::memory_order_acquire); }

  private:
    std::atomic<T*> value_{nullptr};
    std::mutex mutex_;
};

}  // namespace quorvale::py
