// Large buffers, the columns of a read above all, come from whole pages, and the pages of a
// buffer that is freed are kept a short while for the next buffer of about its size.  A loop of
// reads, or the partitions of many files, then reuses the pages of the last read instead of
// having the kernel map and zero fresh ones for every column, which otherwise costs a read a
// fifth of its time.
//
// The pages held are marked as free for the system, which takes them back when memory runs
// short.  The pool holds at most held_limit() bytes, and gives back at its next use whatever has
// been held longer than kHeldFor.  A buffer is served from a held one of up to twice its size.
//
// Builds with AddressSanitizer take these buffers from malloc instead, so that the sanitizer
// still sees every use of them.
#pragma once

#include <chrono>
#include <cstddef>

namespace quorvale::pages {

// Buffers of fewer bytes come from malloc.
inline constexpr std::size_t kPooledMin = std::size_t{256} << 10;
inline constexpr std::chrono::milliseconds kHeldFor{2000};

// The most the pool holds: an eighth of the machine's memory, 256 MiB at least and 4 GiB at most,
// so that the columns of a read of ten million links (about 1.2 GB) are reused whole by the next
// read wherever the machine has 10 GB.  set_held_limit replaces it (tests make it small) and
// returns the limit before.
std::size_t held_limit() noexcept;
std::size_t set_held_limit(std::size_t bytes) noexcept;

// A buffer of at least `size` bytes (kPooledMin or more is worth it), its contents undefined;
// null when there is no memory for it.
void* allocate(std::size_t size) noexcept;
// Gives back a buffer of allocate; null is ignored.
void free(void* data) noexcept;
// Hands the whole pages past the first `keep` bytes of a buffer of allocate back to the system
// now; the buffer may use only its first `keep` bytes from then on.
void shrink(void* data, std::size_t keep) noexcept;
// What the pool holds for reuse, in bytes.
std::size_t held_bytes() noexcept;
// Gives back everything the pool holds.
void release_held() noexcept;

}  // namespace quorvale::pages
