/*
 * Checks the GNSS time helpers against fixed cases. It covers Unix seconds to GPS milliseconds,
 * week and time of week; Unix seconds to a calendar date; splitting seconds into a floor and
 * nanoseconds; and choosing a message's time. Each table runs every row under SCOPED_TRACE, so a
 * failure names its input. NaN, infinities, times before the epoch and the ends of int64 are
 * expected to clamp to a value rather than fail.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "gnss/time.hpp"

using namespace morvek_core::gnss;
using morvek_core::message::Message;
using morvek_core::message::Packet;

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
}  // namespace

TEST(GnssTime, GpsMillisecondsWeekAndTimeOfWeek) {
  // Unix seconds at which the GPS millisecond count is zero; every row below is built as an offset
  // from it.
  const double epoch = 315964800.0 - 18;
  // tow and week are ms modulo and divided by 604800000, the milliseconds in a week. 604799999.4
  // ms rounds down and stays in week 0, while 604799999.6 rounds up to 604800000, giving week 1
  // and tow 0. NaN, -inf and earlier times clamp to 0, and +inf clamps to UINT64_MAX.
  const struct { double t; std::uint64_t ms; std::uint32_t tow; std::uint64_t week; } cases[] = {
      {epoch, 0, 0, 0},
      {epoch + 604800, 604800000, 0, 1},
      {epoch + 604800 - 0.0006, 604799999, 604799999, 0},   // rounds to the nearest ms
      {epoch + 604800 - 0.0004, 604800000, 0, 1},
      {epoch - 1, 0, 0, 0},                                 // before the GPS epoch
      {kNaN, 0, 0, 0},
      {-kInf, 0, 0, 0},
      {1700000000.0, 1384035218000, 1384035218000 % 604800000, 1384035218000 / 604800000},
      {kInf, UINT64_MAX, UINT64_MAX % 604800000, UINT64_MAX / 604800000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const GpsTime g = gps_time(c.t);
    EXPECT_EQ(g.ms, c.ms);
    EXPECT_EQ(g.tow_ms, c.tow);
    EXPECT_EQ(g.week, c.week);
  }
}

TEST(GnssTime, CivilDatesBeforeAndAfterTheEpoch) {
  // Covers 2000, which has Feb 29, and 2100, which does not. It also covers the step from year 1
  // back to year 0, so years run with no gap before year 1.
  const struct { std::int64_t s; Civil want; } cases[] = {
      {0, {1970, 1, 1, 0, 0, 0}},
      {-1, {1969, 12, 31, 23, 59, 59}},
      {951782400, {2000, 2, 29, 0, 0, 0}},
      {951868799, {2000, 2, 29, 23, 59, 59}},
      {4107542399, {2100, 2, 28, 23, 59, 59}},
      {4107542400, {2100, 3, 1, 0, 0, 0}},
      {-62135596800, {1, 1, 1, 0, 0, 0}},
      {-62135596801, {0, 12, 31, 23, 59, 59}},
      {1700000000, {2023, 11, 14, 22, 13, 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    const Civil got = civil_from_unix(c.s);
    EXPECT_EQ(got.year, c.want.year);
    EXPECT_EQ(got.month, c.want.month);
    EXPECT_EQ(got.day, c.want.day);
    EXPECT_EQ(got.hour, c.want.hour);
    EXPECT_EQ(got.minute, c.want.minute);
    EXPECT_EQ(got.second, c.want.second);
  }
  // The ends of the range give dates, not overflow.
  for (std::int64_t s : {INT64_MIN, INT64_MAX}) {
    const Civil c = civil_from_unix(s);
    EXPECT_GE(c.month, 1u);
    EXPECT_LE(c.month, 12u);
    EXPECT_GE(c.day, 1u);
    EXPECT_LE(c.day, 31u);
    EXPECT_LT(c.hour, 24u);
  }
}

TEST(GnssTime, WholeSecondsAndFraction) {
  const struct { double t; std::int64_t floor; std::int32_t nanos; } cases[] = {
      {1.5, 1, 500000000},  {-0.25, -1, 750000000}, {2.0, 2, 0},
      {kNaN, 0, 0},          {kInf, INT64_MAX, 0},   {-kInf, INT64_MIN, 0},
      {1e30, INT64_MAX, 0},  {0.9999999999, 0, 1000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    // -0.25 floors to -1 and leaves 750000000 nanos, so nanos counts up from the floor.
    // 0.9999999999 keeps floor 0 with 1000000000 nanos; the rounding is not carried into the
    // seconds.
    EXPECT_EQ(unix_floor(c.t), c.floor);
    EXPECT_EQ(nanos_of(c.t), c.nanos);
  }
  EXPECT_EQ(seconds_of_day(86400.0 * 3 + 45319.5), 45319.5);
  // A negative time wraps into the previous day, so -1 s is 86399 s into it.
  EXPECT_EQ(seconds_of_day(-1.0), 86399.0);
}

TEST(GnssTime, MessageTimeIsThePacketTimestampElseTheWallClock) {
  Message m;
  m.packet = Packet{};
  m.packet->timestamp = 12.5;
  EXPECT_EQ(message_time(m), 12.5);
  m.packet->timestamp.reset();
  // The wall-clock fallback can only be bounded, by two now_timestamp readings taken around the
  // call.
  const double before = morvek_core::message::now_timestamp();
  const double t = message_time(m);
  EXPECT_GE(t, before);
  EXPECT_LE(t, morvek_core::message::now_timestamp());
  m.packet.reset();
  EXPECT_GE(message_time(m), before);
}
