// The buffers of the core: Bytes, the encoded form of records and files, and PodVector, a
// growable buffer of trivially copyable values on the C heap.  Columns live in PodVectors so that
// the Python layer can hand the memory to NumPy or Arrow as it is, with the function that frees it.
// A PodVector first sized at pages::kPooledMin bytes or more (a column of a read) takes its
// memory from the page pool, which keeps freed pages for the next read; smaller ones, and those
// that grow past that size, from malloc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/platform/platform.hpp"
#include "page_pool.hpp"

namespace quorvale {

// Encoded bytes: a record payload, a framed record, a whole file in memory.
using Bytes = std::vector<std::uint8_t>;

// A buffer given away by its PodVector: whoever holds it frees `data` with `free_fn`.
struct ReleasedBuffer {
    void* data = nullptr;
    std::size_t count = 0;
    std::size_t capacity = 0;
    void (*free_fn)(void*) = nullptr;
};

template <class T>
class PodVector {
    static_assert(std::is_trivially_copyable_v<T>);

  public:
    PodVector() = default;
    explicit PodVector(std::size_t count) { resize(count); }
    PodVector(std::initializer_list<T> values) {
        reserve(values.size());
        for (const T& v : values) push_back(v);
    }
    PodVector(const PodVector& other) { assign(other.data(), other.size()); }
    PodVector(PodVector&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          pooled_(std::exchange(other.pooled_, false)) {}
    PodVector& operator=(PodVector other) noexcept {
        swap(other);
        return *this;
    }
    ~PodVector() { free_data(); }

    void swap(PodVector& other) noexcept {
        std::swap(data_, other.data_);
        std::swap(size_, other.size_);
        std::swap(capacity_, other.capacity_);
        std::swap(pooled_, other.pooled_);
    }

    T* data() { return data_; }
    const T* data() const { return data_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    bool empty() const { return size_ == 0; }
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* begin() { return data_; }
    T* end() { return data_ + size_; }
    const T* begin() const { return data_; }
    const T* end() const { return data_ + size_; }
    operator std::span<const T>() const { return {data_, size_}; }
    std::span<const T> span() const { return {data_, size_}; }

    void reserve(std::size_t wanted) {
        if (wanted > capacity_) reallocate(wanted);
    }
    // New elements are left uninitialised; callers overwrite them.
    void resize(std::size_t count) {
        reserve(count);
        size_ = count;
    }
    // As resize, for a count the capacity is known to hold.
    void resize_within_capacity(std::size_t count) { size_ = count; }
    void clear() { size_ = 0; }
    void push_back(T value) {
        if (size_ == capacity_) [[unlikely]] {
            grow_by_doubling();
        }
        data_[size_++] = value;
    }
    void assign(const T* values, std::size_t count) {
        resize(count);
        if (count != 0) std::memcpy(data_, values, count * sizeof(T));
    }

    // Gives the memory away.  The buffer is never null, so an empty one is still a valid pointer.
    ReleasedBuffer release() {
        if (data_ == nullptr) reallocate(1);
        ReleasedBuffer out{data_, size_, capacity_, pooled_ ? &pages::free : &std::free};
        data_ = nullptr;
        size_ = capacity_ = 0;
        pooled_ = false;
        return out;
    }

  private:
    void reallocate(std::size_t capacity) {
        if (capacity > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_alloc();
        const std::size_t bytes = capacity * sizeof(T);
        if (pooled_ || (data_ == nullptr && bytes >= pages::kPooledMin)) {
            void* p = pages::allocate(bytes);
            if (p == nullptr) throw std::bad_alloc();
            if (size_ != 0) std::memcpy(p, data_, size_ * sizeof(T));
            free_data();
            data_ = static_cast<T*>(p);
            pooled_ = true;
        } else {
            void* p = std::realloc(data_, bytes);
            if (p == nullptr) throw std::bad_alloc();
            data_ = static_cast<T*>(p);
            platform::advise_huge_pages(p, bytes);
        }
        capacity_ = capacity;
    }

    // Out of line, so that push_back is a compare and a store where it is inlined.
    [[gnu::noinline]] void grow_by_doubling() { reallocate(capacity_ < 8 ? 8 : capacity_ * 2); }

    void free_data() {
        if (pooled_) {
            pages::free(data_);
        } else {
            std::free(data_);
        }
    }

    T* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool pooled_ = false;  // data_ is from the page pool, not malloc
};

}  // namespace quorvale
