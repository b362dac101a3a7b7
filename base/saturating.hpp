#pragma once
// Integer arithmetic that stops at the type's ends instead of wrapping:
// for times and counters taken from outside (a wall clock far off, a file's
// values) where wrapping would turn "very late" into "very early".

#include <chrono>
#include <concepts>
#include <limits>

namespace halvern::base {

template <std::integral T>
[[nodiscard]] constexpr T saturating_add(T a, T b) {
    T out{};
    if (__builtin_add_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
    return out;
}

template <std::integral T>
[[nodiscard]] constexpr T saturating_sub(T a, T b) {
    T out{};
    if (__builtin_sub_overflow(a, b, &out)) return b > 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    return out;
}

template <std::integral T>
[[nodiscard]] constexpr T saturating_inc(T v) {
    return saturating_add(v, T{1});
}

// A count of milliseconds (a wall time in Unix ms) moved by a duration.
template <std::integral T, class Rep, class Period>
[[nodiscard]] constexpr T saturating_add(T ms, std::chrono::duration<Rep, Period> d) {
    return saturating_add(ms, static_cast<T>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}
template <std::integral T, class Rep, class Period>
[[nodiscard]] constexpr T saturating_sub(T ms, std::chrono::duration<Rep, Period> d) {
    return saturating_sub(ms, static_cast<T>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
}

}  // namespace halvern::base
