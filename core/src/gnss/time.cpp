/*
 * Converts Unix-second doubles into the forms the GNSS encoders write: GPS milliseconds with week
 * and time of week, whole seconds and nanoseconds, a civil date, and seconds of day.
 */
#include "time.hpp"

#include <cmath>

#include "../numeric.hpp"

namespace morvek_core::gnss {

double message_time(const message::Message& msg) noexcept {
  if (msg.packet && msg.packet->timestamp) return *msg.packet->timestamp;
  return message::now_timestamp();
}

GpsTime gps_time(double unix_seconds) noexcept {
  // e.g. 1700000000 gives (1700000000 - 315964800 + 18) * 1000 = 1384035218000 ms, which is week
  // 2288 and tow_ms 252818000.
  const double ms = std::round((unix_seconds - kGpsEpochUnix + kGpsLeapSeconds) * 1000.0);
  GpsTime g;
  g.ms = ms > 0 ? numeric::saturating_cast<std::uint64_t>(ms) : 0;  // NaN fails the test
  g.tow_ms = static_cast<std::uint32_t>(g.ms % kMsPerWeek);
  g.week = g.ms / kMsPerWeek;
  return g;
}

std::int64_t unix_floor(double unix_seconds) noexcept {
  return numeric::saturating_cast<std::int64_t>(std::floor(unix_seconds));
}

std::int32_t nanos_of(double unix_seconds) noexcept {
  return numeric::round_saturate<std::int32_t>((unix_seconds - std::floor(unix_seconds)) * 1e9);
}

Civil civil_from_unix(std::int64_t seconds) noexcept {
  // Floor division keeps the time of day in [0, 86400) before 1970 too.
  std::int64_t days = seconds / 86400;
  // e.g. -1 gives days 0 and rem -1, corrected to days -1 and rem 86399: 23:59:59 on 1969-12-31.
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  Civil c;
  c.hour = static_cast<std::uint32_t>(rem / 3600);
  c.minute = static_cast<std::uint32_t>(rem / 60 % 60);
  c.second = static_cast<std::uint32_t>(rem % 60);
  // Days to civil date in 400-year eras of 146097 days, March-based years; |days|
  // is below 2^47, so nothing here overflows.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  return c;
}

double seconds_of_day(double unix_seconds) noexcept {
  // fmod keeps the dividend's sign, so -10 gives -10, which becomes 86390.
  double s = std::fmod(unix_seconds, 86400.0);
  if (s < 0) s += 86400.0;
  return s;
}

}  // namespace morvek_core::gnss
