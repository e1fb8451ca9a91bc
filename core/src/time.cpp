/*
 * Out-of-line parts of Duration and Deadline: converting float seconds, capping waits for
 * std::chrono, reading the monotonic clock and building or measuring deadlines against it.
 * Deadlines and their remaining times are all read against mono_ns, and kMaxWaitSecs is the one
 * cap that to_chrono and after both apply.
 */
#include "time.hpp"

#include <time.h>

#include <cmath>
#include <thread>

namespace morvek_core::time {
namespace {

// Waits and deadlines beyond a century are treated as "never": the standard
// library's nanosecond clocks overflow past about 292 years.
constexpr std::uint64_t kMaxWaitSecs = 100ull * 365 * 24 * 3600;

}  // namespace

std::optional<Duration> Duration::from_secs_f64(double s) noexcept {
  // !(s >= 0) is also true for NaN; 2^64 is the first whole second count that does not fit in 64
  // bits.
  if (!(s >= 0) || !std::isfinite(s) || s >= 18446744073709551616.0) return std::nullopt;
  double whole = std::floor(s);
  auto secs = static_cast<std::uint64_t>(whole);
  auto nanos = static_cast<std::uint64_t>(std::round((s - whole) * 1e9));
  // Rounding can reach a whole second: 0.9999999999 gives 999999999.9 ns, rounded to 1e9, which is
  // carried as 1 s and 0 ns.
  if (nanos >= kNanosPerSec) {
    if (secs == UINT64_MAX) return std::nullopt;
    ++secs;
    nanos -= kNanosPerSec;
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::chrono::nanoseconds Duration::to_chrono() const noexcept {
  if (secs >= kMaxWaitSecs) return std::chrono::seconds(kMaxWaitSecs);
  return std::chrono::seconds(secs) + std::chrono::nanoseconds(nanos);
}

std::int64_t mono_ns() noexcept {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * Duration::kNanosPerSec + ts.tv_nsec;
}

Deadline Deadline::after(Duration d) noexcept {
  // A century or more is treated as never rather than as a far-off point.
  if (d.secs >= kMaxWaitSecs) return never();
  return at_ns(mono_ns() + d.as_nanos_i64());
}

std::optional<Duration> Deadline::remaining() const noexcept {
  if (is_never()) return std::nullopt;
  // from_nanos_i64 turns the negative difference of a passed deadline into zero.
  return Duration::from_nanos_i64(ns_ - mono_ns());
}

Duration Deadline::slice(Duration slice) const noexcept {
  if (is_never()) return slice;
  return Duration::from_nanos_i64(ns_ - mono_ns()).min(slice);
}

void sleep_for(Duration d) { std::this_thread::sleep_for(d.to_chrono()); }

}  // namespace morvek_core::time
