/*
 * Checks Duration conversion from seconds and its saturating arithmetic, Deadline construction,
 * slicing and expiry, and the numeric helpers for saturating, rounding, checked and clamping
 * conversions. The cases sit at the edges: NaN, infinities, negatives and values just inside or
 * just past a type's range.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "numeric.hpp"
#include "time.hpp"

using namespace morvek_core;
using namespace morvek_core::time;
using numeric::saturating_cast;

// Out-of-range input gives an empty optional instead of a clamped value. 0.9999999999 rounds to
// whole nanoseconds and carries into the seconds. 2^64 - 2048, the largest double below 2^64,
// still fits the seconds, while 2^64 itself does not.
TEST(Duration, FromSecsF64) {
  EXPECT_EQ(Duration::from_secs_f64(1.5), (Duration{1, 500'000'000}));
  EXPECT_EQ(Duration::from_secs_f64(0.0), Duration{});
  EXPECT_EQ(Duration::from_secs_f64(0.9999999999), (Duration{1, 0}));  // rounds up into the next second
  EXPECT_EQ(Duration::from_secs_f64(18446744073709549568.0), (Duration{18446744073709549568u, 0}));
  for (double bad : {-1e-9, -0.5, std::nan(""), double(INFINITY), 18446744073709551616.0}) {
    EXPECT_FALSE(Duration::from_secs_f64(bad).has_value()) << bad;
  }
}

// Overflow stays at max and a negative difference clamps to zero. Nanoseconds carry into seconds,
// so 1500 ms + 600 ms is 2 s and 100,000,000 ns. to_chrono of max must give a positive count, not
// a wrapped negative one.
TEST(Duration, ArithmeticSaturates) {
  Duration big = Duration::max();
  EXPECT_EQ(big + Duration::from_secs(5), Duration::max());
  EXPECT_EQ(Duration::from_secs(1) - Duration::from_secs(2), Duration{});
  EXPECT_EQ(Duration::from_millis(1500) + Duration::from_millis(600), (Duration{2, 100'000'000}));
  EXPECT_EQ(Duration::from_nanos(static_cast<numeric::u128>(UINT64_MAX) * 1'000'000'000 * 4), Duration::max());
  EXPECT_LE(big.to_chrono().count(), std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(big.to_chrono().count(), 0);
}

// after treats both max and nullopt as never. slice caps a wait at the given step, and a never
// deadline slices to the full step. The 25 ms sleep outlasts the 20 ms deadline, so remaining is
// zero.
TEST(Deadline, SaturatesAndSlices) {
  EXPECT_TRUE(Deadline::after(Duration::max()).is_never());
  EXPECT_TRUE(Deadline::after(std::nullopt).is_never());
  EXPECT_FALSE(Deadline::never().passed());
  Deadline d = Deadline::after(Duration::from_millis(20));
  EXPECT_FALSE(d.is_never());
  EXPECT_LE(d.slice(Duration::from_millis(5)), Duration::from_millis(5));
  sleep_for(Duration::from_millis(25));
  EXPECT_TRUE(d.passed());
  EXPECT_EQ(d.remaining(), Duration{});
  EXPECT_EQ(Deadline::never().slice(Duration::from_millis(50)), Duration::from_millis(50));
}

// saturating_cast truncates toward zero (-2.9 gives -2), clamps to the target's limits and maps
// NaN to 0. round_saturate rounds halves away from zero. 0.49999999999999994, the largest double
// below 0.5, must round to 0, whereas adding 0.5 and truncating would give 1.
TEST(Numeric, SaturatingCasts) {
  EXPECT_EQ(saturating_cast<std::int64_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int64_t>(1e300), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::int64_t>(-1e300), INT64_MIN);
  EXPECT_EQ(saturating_cast<std::int64_t>(9223372036854775807.0), INT64_MAX);
  EXPECT_EQ(saturating_cast<std::uint8_t>(-3.0), 0);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9), 255);
  EXPECT_EQ(saturating_cast<std::int32_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint64_t>(INFINITY), UINT64_MAX);
  EXPECT_EQ(saturating_cast<numeric::i128>(1e40), std::numeric_limits<numeric::i128>::max());
  EXPECT_EQ(numeric::round_saturate<std::int64_t>(2.5), 3);
  EXPECT_EQ(numeric::round_saturate<std::int64_t>(-2.5), -3);
  EXPECT_EQ(numeric::round_saturate<std::int64_t>(0.49999999999999994), 0);
  EXPECT_EQ(numeric::round_saturate<std::uint16_t>(70000.0), 65535);
}

// clamp_cast clamps across signedness: -1 into uint8 gives 0 and UINT64_MAX into int8 gives 127.
TEST(Numeric, CheckedAndSaturatingArithmetic) {
  EXPECT_FALSE(numeric::checked_add<std::int64_t>(INT64_MAX, 1).has_value());
  EXPECT_EQ(numeric::checked_mul<std::int64_t>(3, 4), 12);
  EXPECT_EQ(numeric::saturating_add<std::int64_t>(INT64_MAX, 5), INT64_MAX);
  EXPECT_EQ(numeric::saturating_sub<std::int64_t>(INT64_MIN, 5), INT64_MIN);
  EXPECT_EQ((numeric::clamp_cast<std::uint8_t, int>(-1)), 0);
  EXPECT_EQ((numeric::clamp_cast<std::int8_t, std::uint64_t>(UINT64_MAX)), 127);
}
