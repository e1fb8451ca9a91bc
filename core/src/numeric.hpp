// Numeric conversions that outside input cannot turn into undefined behaviour:
// float-to-integer casts saturate (NaN gives 0), rounding is half away from zero.
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

namespace morvek_core::numeric {

using i128 = __int128;
using u128 = unsigned __int128;

// Saturating float-to-integer conversion, truncating toward zero; NaN gives 0.
template <class I>
  requires(std::integral<I> || std::same_as<I, i128> || std::same_as<I, u128>)
constexpr I saturating_cast(double v) noexcept {
  if (std::isnan(v)) return 0;
  constexpr I lo = std::numeric_limits<I>::min();
  constexpr I hi = std::numeric_limits<I>::max();
  // lo is a power of two (or 0) and exact as a double; hi + 1 is too.
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;  // hi rounds up to 2^n, so >= catches it
  return static_cast<I>(v);
}

// Rounds to the nearest integer, halves away from zero (std::round semantics).
inline double round_half_away(double v) noexcept { return std::round(v); }

// Rounds half away from zero, then saturates; NaN gives 0.
template <class I>
constexpr I round_saturate(double v) noexcept {
  return saturating_cast<I>(std::round(v));
}

// Saturating integer-to-integer conversion.
template <class To, class From>
  requires std::integral<From> && std::integral<To>
constexpr To clamp_cast(From v) noexcept {
  if (std::cmp_less(v, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
  if (std::cmp_greater(v, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
  return static_cast<To>(v);
}

// Checked arithmetic: none on overflow.
template <class I>
constexpr std::optional<I> checked_add(I a, I b) noexcept {
  I r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class I>
constexpr std::optional<I> checked_sub(I a, I b) noexcept {
  I r;
  if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
  return r;
}
template <class I>
constexpr std::optional<I> checked_mul(I a, I b) noexcept {
  I r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Saturating arithmetic.
template <class I>
constexpr I saturating_add(I a, I b) noexcept {
  I r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return (b < 0) ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}
template <class I>
constexpr I saturating_sub(I a, I b) noexcept {
  I r;
  if (!__builtin_sub_overflow(a, b, &r)) return r;
  return (b > 0) ? std::numeric_limits<I>::min() : std::numeric_limits<I>::max();
}

// The nearest double to a 128-bit integer (ties to even, as the hardware converts).
inline double to_f64(i128 v) noexcept { return static_cast<double>(v); }
inline double to_f64(u128 v) noexcept { return static_cast<double>(v); }

// Whether a finite double is integral.
inline bool is_integral(double v) noexcept { return std::isfinite(v) && v == std::trunc(v); }

}  // namespace morvek_core::numeric
