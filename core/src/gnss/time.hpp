// Time for the GNSS encoders: the moment a message stands for, GPS time of week
// and the UTC calendar. Receivers count GPS time from 1980-01-06 without leap
// seconds; the encoders use the fixed GPS-minus-UTC offset of 18 s.
#pragma once

#include <cstdint>

#include "../message.hpp"

namespace morvek_core::gnss {

// 1980-01-06T00:00:00Z in Unix seconds, and GPS minus UTC in seconds.
inline constexpr double kGpsEpochUnix = 315964800.0;
inline constexpr double kGpsLeapSeconds = 18.0;
inline constexpr std::uint64_t kMsPerWeek = 604800000;

// The encode time in Unix seconds: the timestamp of the message's packet when it
// has one (a channel with a clock stamps named messages so), else the wall clock.
double message_time(const message::Message& msg) noexcept;

struct GpsTime {
  std::uint64_t ms = 0;       // since the GPS epoch
  std::uint32_t tow_ms = 0;   // ms % 604800000
  std::uint64_t week = 0;     // ms / 604800000 (full, not wrapped: callers keep the bits they send)
};
// round((t - 315964800 + 18) * 1000) half away from zero; NaN and times before the
// GPS epoch give 0, times beyond 2^64 ms saturate.
GpsTime gps_time(double unix_seconds) noexcept;

// floor(t) as whole Unix seconds, saturating; NaN gives 0.
std::int64_t unix_floor(double unix_seconds) noexcept;
// round((t - floor(t)) * 1e9): the nanoseconds past the whole second, 0 for NaN and
// infinities. At most 1e9 (a fraction that rounds up to the next second).
std::int32_t nanos_of(double unix_seconds) noexcept;

struct Civil {
  std::int64_t year = 1970;
  std::uint32_t month = 1;   // 1..12
  std::uint32_t day = 1;     // 1..31
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  std::uint32_t second = 0;
};
// The proleptic Gregorian UTC date and time of day of whole Unix seconds (floor
// division, so times before 1970 work). Valid over the whole 64-bit range.
Civil civil_from_unix(std::int64_t seconds) noexcept;
// Seconds since midnight UTC: fmod(t, 86400), plus 86400 when negative (so a tiny
// negative remainder gives 86400.0 itself).
double seconds_of_day(double unix_seconds) noexcept;

}  // namespace morvek_core::gnss
