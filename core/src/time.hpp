// Durations and deadlines. A Duration holds what the API allows (up to 2^64 s, as
// seconds plus nanoseconds); deadlines saturate instead of overflowing, and every
// wait handed to the standard library is capped so it cannot overflow either.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>

#include "numeric.hpp"

namespace morvek_core::time {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

  static constexpr Duration from_secs(std::uint64_t s) noexcept { return {s, 0}; }
  static constexpr Duration from_millis(std::uint64_t ms) noexcept {
    return {ms / 1000, static_cast<std::uint32_t>(ms % 1000) * 1'000'000u};
  }
  static constexpr Duration from_nanos(numeric::u128 ns) noexcept {
    numeric::u128 s = ns / kNanosPerSec;
    if (s > UINT64_MAX) return max();
    return {static_cast<std::uint64_t>(s), static_cast<std::uint32_t>(ns % kNanosPerSec)};
  }
  // Float seconds, rounded to the nearest nanosecond; none for negative, NaN,
  // infinite or too large values.
  static std::optional<Duration> from_secs_f64(double s) noexcept;
  static constexpr Duration max() noexcept { return {UINT64_MAX, kNanosPerSec - 1}; }
  static constexpr Duration zero() noexcept { return {}; }

  constexpr numeric::u128 as_nanos() const noexcept {
    return static_cast<numeric::u128>(secs) * kNanosPerSec + nanos;
  }
  double as_secs_f64() const noexcept { return static_cast<double>(secs) + nanos / 1e9; }
  constexpr bool is_zero() const noexcept { return secs == 0 && nanos == 0; }

  // Saturating arithmetic.
  constexpr Duration operator+(Duration o) const noexcept { return from_nanos(sat_add(as_nanos(), o.as_nanos())); }
  constexpr Duration operator-(Duration o) const noexcept {
    return as_nanos() > o.as_nanos() ? from_nanos(as_nanos() - o.as_nanos()) : Duration{};
  }
  constexpr Duration min(Duration o) const noexcept { return *this < o ? *this : o; }

  // Capped at the largest count std::chrono handles without overflow in waits.
  std::chrono::nanoseconds to_chrono() const noexcept;

  friend constexpr auto operator<=>(const Duration&, const Duration&) = default;

 private:
  static constexpr numeric::u128 sat_add(numeric::u128 a, numeric::u128 b) noexcept {
    numeric::u128 r = a + b;
    return r < a ? ~numeric::u128{0} : r;
  }
};

using MonoClock = std::chrono::steady_clock;

// A point on the monotonic clock, or never. Built from a Duration it saturates:
// a timeout of 2^64 s is a deadline that never comes.
class Deadline {
 public:
  static Deadline never() noexcept { return Deadline(); }
  static Deadline after(Duration d) noexcept;
  static Deadline after(std::optional<Duration> d) noexcept { return d ? after(*d) : never(); }
  static Deadline at(MonoClock::time_point tp) noexcept { Deadline d; d.tp_ = tp; return d; }

  bool is_never() const noexcept { return !tp_.has_value(); }
  bool passed() const noexcept { return tp_ && MonoClock::now() >= *tp_; }
  // Time left (zero once passed); none for never.
  std::optional<Duration> remaining() const noexcept;
  // Time left, capped at `slice`: the wait of one slice of a sliced wait.
  Duration slice(Duration slice) const noexcept;
  std::optional<MonoClock::time_point> time_point() const noexcept { return tp_; }

 private:
  std::optional<MonoClock::time_point> tp_;
};

// Sleeps for a duration capped so the standard library cannot overflow.
void sleep_for(Duration d);

}  // namespace morvek_core::time
