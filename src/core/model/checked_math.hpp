// Unsigned arithmetic that reports overflow instead of wrapping, in plain C++ for every compiler.
#pragma once

#include <concepts>
#include <limits>
#include <utility>

namespace quorvale {

// Stores a * b in `out` and returns false, or returns true when the product does not fit `out`.
template <std::unsigned_integral A, std::unsigned_integral B, std::unsigned_integral T>
[[nodiscard]] constexpr bool multiply_overflows(A a, B b, T& out) {
    if (a == 0 || b == 0) {
        out = 0;
        return false;
    }
    if (!std::in_range<T>(a) || !std::in_range<T>(b)) return true;
    const auto x = static_cast<T>(a);
    const auto y = static_cast<T>(b);
    if (x > std::numeric_limits<T>::max() / y) return true;
    out = static_cast<T>(x * y);
    return false;
}

// Stores a + b in `out` and returns false, or returns true when the sum does not fit `out`.
template <std::unsigned_integral A, std::unsigned_integral B, std::unsigned_integral T>
[[nodiscard]] constexpr bool add_overflows(A a, B b, T& out) {
    if (!std::in_range<T>(a) || !std::in_range<T>(b)) return true;
    const auto x = static_cast<T>(a);
    const auto y = static_cast<T>(b);
    if (x > std::numeric_limits<T>::max() - y) return true;
    out = static_cast<T>(x + y);
    return false;
}

}  // namespace quorvale
