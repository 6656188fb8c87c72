/*
 * Serves large buffers from mapped pages and keeps freed mappings briefly, so that a later request
 * of similar size takes one back instead of mapping anew. The namespace functions forward to one
 * process-wide pool, where a mapping moves from the live map to the held list on free and back
 * again on a matching allocate. One mutex guards both collections, the byte count and the limit.
 * Expired mappings go during allocate and free, since no timer runs. Under AddressSanitizer the
 * same functions wrap malloc and hold nothing.
 */
#include "page_pool.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"

#if defined(__SANITIZE_ADDRESS__)
#define QV_POOL_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The test is nested because a preprocessor without __has_feature could not parse a call to it,
// even behind a defined() check.
#define QV_POOL_FROM_MALLOC 1
#endif
#endif

namespace quorvale::pages {

#if defined(QV_POOL_FROM_MALLOC)

void* allocate(std::size_t size) noexcept {
    // malloc(0) may return null, which callers would read as out of memory, so at least one byte
    // is requested.
    return std::malloc(size == 0 ? 1 : size);
}
void free(void* data) noexcept {
    std::free(data);
}
void shrink(void* /*data*/, std::size_t /*keep*/) noexcept {}
std::size_t held_bytes() noexcept {
    return 0;
}
void release_held() noexcept {}
std::size_t held_limit() noexcept {
    return 0;
}
std::size_t set_held_limit(std::size_t /*bytes*/) noexcept {
    return 0;
}

#else

namespace {

using Clock = std::chrono::steady_clock;

// With 16 GiB of memory the limit is 2 GiB; with 1 GiB the eighth, 128 MiB, is raised to 256 MiB.
// The SIZE_MAX / 2 bound keeps the cast from truncating where size_t has 32 bits.
std::size_t default_limit() noexcept {
    constexpr std::uint64_t kLeast = std::uint64_t{256} << 20;
    constexpr std::uint64_t kMost = std::uint64_t{4} << 30;
    const std::uint64_t eighth = platform::physical_memory() / 8;
    return static_cast<std::size_t>(
        std::min(std::max(eighth, kLeast), std::min<std::uint64_t>(kMost, SIZE_MAX / 2)));
}

struct Held {
    void* data;
    std::size_t size;  // as mapped
    Clock::time_point since;
};

// Public methods take the mutex themselves, while the private helpers expect it to be held
// already; the mutex is not recursive, so a helper must not call a public method.
class Pool {
  public:
    Pool() { platform::on_fork(&lock_for_fork, &unlock_after_fork); }

    void* allocate(std::size_t size) noexcept {
        std::lock_guard lock(mutex_);
        const Clock::time_point now = Clock::now();
        drop_older_than(now - kHeldFor);
        // The smallest held mapping that fits, if it is not more than twice the size.
        std::size_t best = held_.size();
        for (std::size_t i = 0; i < held_.size(); ++i) {
            const std::size_t have = held_[i].size;
            // Halving the held size avoids overflow from doubling the request. A 1 MiB request may
            // take a 2 MiB mapping but not a 3 MiB one, whose half is 1.5 MiB.
            if (have >= size && have / 2 <= size &&
                (best == held_.size() || have < held_[best].size))
                best = i;
        }
        void* data = nullptr;
        std::size_t mapped = 0;
        if (best != held_.size()) {
            data = held_[best].data;
            mapped = held_[best].size;
            held_bytes_ -= mapped;
            // Filling the gap with the last entry makes removal cheap; the list's order carries no
            // meaning, as ages are compared by their timestamps.
            held_[best] = held_.back();
            held_.pop_back();
        } else {
            data = platform::map_pages(size, mapped);
            if (data == nullptr) return nullptr;
        }
        try {
            live_.emplace(data, mapped);
        } catch (...) {
            // Without a live entry, free could not recognise the buffer or learn its size, so the
            // mapping is given up whether it was new or reused. Its bytes have already left the
            // held count.
            platform::unmap_pages(data, mapped);
            return nullptr;
        }
        return data;
    }

    void free(void* data) noexcept {
        if (data == nullptr) return;
        std::lock_guard lock(mutex_);
        const auto found = live_.find(data);
        if (found == live_.end()) return;  // not a buffer of this pool: nothing to give back
        const std::size_t size = found->second;
        live_.erase(found);
        const Clock::time_point now = Clock::now();
        drop_older_than(now - kHeldFor);
        // A mapping larger than the whole limit is unmapped at once; holding it would push out the
        // others and then itself.
        if (size > limit_ || !try_hold(data, size, now)) {
            platform::unmap_pages(data, size);
            return;
        }
        // The oldest go first when the pool would hold too much.
        while (held_bytes_ > limit_) drop_oldest();
    }

    void shrink(void* data, std::size_t keep) noexcept {
        // The recorded size stays the full mapped size after a shrink, because a later free must
        // hold or unmap the entire range.
        std::size_t size = 0;
        {
            std::lock_guard lock(mutex_);
            const auto found = live_.find(data);
            if (found == live_.end()) return;
            size = found->second;
        }
        // Whole 2 MiB pieces only, from the mapping's start (which large mappings align to
        // them): giving back part of a huge page splits it, and a buffer later made of the
        // mapping would take a fault for each of its small pages.
        constexpr std::size_t kPiece = std::size_t{2} << 20;
        // Rounds up to the next piece: keeping 3 MiB of an 8 MiB mapping discards from 4 MiB
        // onwards, and keeping exactly 4 MiB discards the same range.
        const std::size_t from = (keep + kPiece - 1) / kPiece * kPiece;
        if (from < size)
            platform::discard_pages(static_cast<char*>(data) + from, size - from, false);
    }

    std::size_t held_bytes() noexcept {
        std::lock_guard lock(mutex_);
        return held_bytes_;
    }

    void release_held() noexcept {
        std::lock_guard lock(mutex_);
        drop_older_than(Clock::time_point::max());
    }

    std::size_t limit() noexcept {
        std::lock_guard lock(mutex_);
        return limit_;
    }

    std::size_t set_limit(std::size_t bytes) noexcept {
        std::lock_guard lock(mutex_);
        // The new limit is in place before the loop, so lowering it evicts immediately.
        const std::size_t before = std::exchange(limit_, bytes);
        while (held_bytes_ > limit_) drop_oldest();
        return before;
    }

  private:
    bool try_hold(void* data, std::size_t size, Clock::time_point now) noexcept {
        try {
            // The insertion comes first because it may throw; on failure the byte count is
            // untouched and the caller still has the mapping to unmap.
            held_.push_back(Held{data, size, now});
        } catch (...) {
            return false;
        }
        held_bytes_ += size;
        // Left as they are, the pages count as this process's until they are used again; marked
        // free, the system takes them back if it needs them first.
        platform::discard_pages(data, size, true);
        return true;
    }

    void drop_older_than(Clock::time_point limit) noexcept {
        // Walking backwards makes the swap removal sound: the entry moved into slot i comes from
        // the end and has already been checked.
        for (std::size_t i = held_.size(); i-- > 0;) {
            if (held_[i].since >= limit) continue;
            platform::unmap_pages(held_[i].data, held_[i].size);
            held_bytes_ -= held_[i].size;
            held_[i] = held_.back();
            held_.pop_back();
        }
    }

    // Needs a non-empty list, which both callers ensure by calling only while the held bytes
    // exceed the limit.
    void drop_oldest() noexcept {
        std::size_t oldest = 0;
        for (std::size_t i = 1; i < held_.size(); ++i) {
            if (held_[i].since < held_[oldest].since) oldest = i;
        }
        platform::unmap_pages(held_[oldest].data, held_[oldest].size);
        held_bytes_ -= held_[oldest].size;
        held_[oldest] = held_.back();
        held_.pop_back();
    }

    static void lock_for_fork();
    static void unlock_after_fork();

    std::mutex mutex_;
    // Mapped size of each buffer handed out, keyed by its address, since free and shrink receive
    // only the pointer.
    std::unordered_map<void*, std::size_t> live_;
    std::vector<Held> held_;
    std::size_t held_bytes_ = 0;
    std::size_t limit_ = default_limit();
};

// Never destroyed: buffers may be freed by whatever outlives static destruction.
Pool& pool() {
    static Pool* const instance = new Pool();
    return *instance;
}

// Holding the mutex across a fork keeps the child from inheriting it locked by a thread that does
// not exist there, or the lists half changed.
void Pool::lock_for_fork() {
    pool().mutex_.lock();
}
void Pool::unlock_after_fork() {
    pool().mutex_.unlock();
}

}  // namespace

void* allocate(std::size_t size) noexcept {
    return pool().allocate(size);
}
void free(void* data) noexcept {
    pool().free(data);
}
void shrink(void* data, std::size_t keep) noexcept {
    pool().shrink(data, keep);
}
std::size_t held_bytes() noexcept {
    return pool().held_bytes();
}
void release_held() noexcept {
    pool().release_held();
}
std::size_t held_limit() noexcept {
    return pool().limit();
}
std::size_t set_held_limit(std::size_t bytes) noexcept {
    return pool().set_limit(bytes);
}

#endif

}  // namespace quorvale::pages
