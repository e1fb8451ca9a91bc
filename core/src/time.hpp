// Durations and deadlines. A Duration holds what the API allows (up to 2^64 s, as
// seconds plus nanoseconds); deadlines saturate instead of overflowing, and every
// wait handed to the standard library is capped so it cannot overflow either.
#pragma once

#include <chrono>
#include <compare>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "numeric.hpp"

namespace morvek_core::time {

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;  // 0..999'999'999

  static constexpr std::uint32_t kNanosPerSec = 1'000'000'000;
  static constexpr std::uint64_t kMaxI64Secs = INT64_MAX / kNanosPerSec;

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
  // Nanoseconds as 64 bits; durations beyond about 292 years give INT64_MAX.
  constexpr std::int64_t as_nanos_i64() const noexcept {
    return secs >= kMaxI64Secs ? INT64_MAX : static_cast<std::int64_t>(secs) * kNanosPerSec + nanos;
  }
  static constexpr Duration from_nanos_i64(std::int64_t ns) noexcept {
    if (ns <= 0) return {};
    return {static_cast<std::uint64_t>(ns / kNanosPerSec), static_cast<std::uint32_t>(ns % kNanosPerSec)};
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

// The monotonic clock in nanoseconds (the clock MonoClock reads).
std::int64_t mono_ns() noexcept;

// A point on the monotonic clock in 64-bit nanoseconds, or never. Built from a
// Duration it saturates: a timeout of 2^64 s is a deadline that never comes.
class Deadline {
 public:
  static constexpr std::int64_t kNever = INT64_MAX;

  static Deadline never() noexcept { return Deadline(); }
  static Deadline after(Duration d) noexcept;
  static Deadline after(std::optional<Duration> d) noexcept { return d ? after(*d) : never(); }
  static Deadline at(MonoClock::time_point tp) noexcept {
    return at_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count());
  }
  static Deadline at_ns(std::int64_t ns) noexcept { Deadline d; d.ns_ = ns; return d; }
  bool is_never() const noexcept { return ns_ == kNever; }
  bool passed() const noexcept { return !is_never() && mono_ns() >= ns_; }
  // Time left (zero once passed); none for never.
  std::optional<Duration> remaining() const noexcept;
  // Time left, capped at `slice`: the wait of one slice of a sliced wait.
  Duration slice(Duration slice) const noexcept;
  std::optional<MonoClock::time_point> time_point() const noexcept {
    if (is_never()) return std::nullopt;
    return MonoClock::time_point(std::chrono::duration_cast<MonoClock::duration>(std::chrono::nanoseconds(ns_)));
  }
  std::int64_t ns() const noexcept { return ns_; }

 private:
  std::int64_t ns_ = kNever;
};

// Sleeps for a duration capped so the standard library cannot overflow.
void sleep_for(Duration d);

// Asked now and then by a wait that may last without end: true ends the wait
// with the Interrupted I/O error (or stops an advance). The Python module runs
// its signal handlers here, taking the interpreter lock, so a wait asks at most
// once per kInterruptCheckMs.
using Interrupt = std::function<bool()>;
inline constexpr std::int64_t kInterruptCheckMs = 50;

// Waits on `cv` (with `lock` held) until `done()`, asking `interrupt` once per
// kInterruptCheckMs with `lock` released, since it calls out; without an
// interrupt it waits without limit. True when the interrupt said stop first.
// Should the interrupt throw, `lock` is left unlocked.
template <class Done>
bool wait_unless_interrupted(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Done done,
                             const Interrupt& interrupt) {
  const auto slice = std::chrono::milliseconds(kInterruptCheckMs);
  while (!done()) {
    if (!interrupt) {
      cv.wait(lock);
      continue;
    }
    if (cv.wait_for(lock, slice) == std::cv_status::no_timeout) continue;
    lock.unlock();
    const bool stop = interrupt();
    lock.lock();
    if (stop) return true;
  }
  return false;
}

}  // namespace morvek_core::time
