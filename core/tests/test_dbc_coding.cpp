/*
 * Tests the codings that map a signal's raw values to physical values in piecewise scales. Each
 * `Scale` pairs raw limits with a rational or text conversion. `Coding::create` takes the scales,
 * whether raw values are integers, and the raw range, and classifies each scale's inverse once.
 * `raw_of_physical` uses those inverses to encode, trying the scales in turn. Other tests cover
 * range checks, the representative raw value of a scale, and a signal whose coding mixes text
 * labels with numeric scaling.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dbc/coding.hpp"
#include "dbc/mod.hpp"
#include "dbc_fixtures.hpp"

namespace {

using namespace morvek_core::dbc;
using namespace morvek_core::dbc::coding;
using dbc_fixtures::error_text;

constexpr double kInf = std::numeric_limits<double>::infinity();

// Coefficients run from the constant term up: {10, 2} is 10 + 2x, and {0, 0, 1} is x squared.
Scale rational(Limit lo, Limit hi, std::vector<double> num, std::vector<double> den = {1}) {
  return Scale{lo, hi, Conversion::rational(std::move(num), std::move(den))};
}
Scale texted(Limit lo, Limit hi, std::string t) { return Scale{lo, hi, Conversion::text(std::move(t))}; }

TEST(DbcCoding, ClassifiesEachScaleOnce) {
  struct Case {
    const char* what;
    Scale scale;
    bool integer;
    Inverse::Kind kind;
    double a, b;
  };
  // For a Linear inverse, `a` and `b` are the offset and factor of physical = a + b·raw, so (10 +
  // 2x + 0x²)/(4 + 0x) reduces to 2.5 + 0.5x. For Monotonic they are the raw interval searched.
  // Open limits of an integer coding shrink to 1..9, a float coding keeps them as given, and
  // infinite limits fall back to the raw range -128..127. A zero denominator, a pole inside the
  // interval, a bowl shape, an empty interval and text all give None.
  const std::vector<Case> cases = {
      {"linear", rational(Limit::infinite(), Limit::infinite(), {10, 2}), false, Inverse::Kind::Linear, 10, 2},
      {"linear over a denominator", rational(Limit::infinite(), Limit::infinite(), {10, 2, 0}, {4, 0}), false,
       Inverse::Kind::Linear, 2.5, 0.5},
      {"constant", rational(Limit::infinite(), Limit::infinite(), {7}), false, Inverse::Kind::Constant, 7, 0},
      {"empty numerator is constant zero", rational(Limit::infinite(), Limit::infinite(), {}), false,
       Inverse::Kind::Constant, 0, 0},
      {"division by zero", rational(Limit::infinite(), Limit::infinite(), {1, 1}, {0}), false, Inverse::Kind::None, 0, 0},
      {"square on -2..2 not monotonic", rational(Limit::closed(-2), Limit::closed(2), {0, 0, 1}), true,
       Inverse::Kind::None, 0, 0},
      {"square on 0..10", rational(Limit::closed(0), Limit::closed(10), {0, 0, 1}), true, Inverse::Kind::Monotonic, 0, 10},
      {"square on -2..0 of a float coding", rational(Limit::closed(-2), Limit::open(0), {0, 0, 1}), false,
       Inverse::Kind::Monotonic, -2, 0},
      {"open limits of an integer coding", rational(Limit::open(0.5), Limit::open(10), {0, 0, 1}), true,
       Inverse::Kind::Monotonic, 1, 9},
      {"bounded by the raw range", rational(Limit::infinite(), Limit::infinite(), {0, 0, 0, 1}), true,
       Inverse::Kind::Monotonic, -128, 127},
      {"pole inside", rational(Limit::closed(-1), Limit::closed(1), {1}, {0, 1}), false, Inverse::Kind::None, 0, 0},
      {"single point", rational(Limit::closed(4), Limit::closed(4), {0, 0, 1}), true, Inverse::Kind::Monotonic, 4, 4},
      {"empty interval", rational(Limit::closed(5), Limit::closed(4), {0, 0, 1}), true, Inverse::Kind::None, 0, 0},
      {"text", texted(Limit::closed(0), Limit::closed(0), "zero"), true, Inverse::Kind::None, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The last two arguments are the raw range, which bounds scales with infinite limits.
    const Coding coding = Coding::create({c.scale}, c.integer, -128, 127);
    ASSERT_EQ(coding.inverses().size(), 1u);
    const Inverse inv = coding.inverses()[0];
    EXPECT_EQ(inv.kind, c.kind);
    // `a` is checked whenever an inverse exists; `b` is not checked for Constant.
    if (inv.kind != Inverse::Kind::None) {
      EXPECT_EQ(inv.a, c.a);
      if (inv.kind != Inverse::Kind::Constant) {
        EXPECT_EQ(inv.b, c.b);
      }
    }
  }
}

TEST(DbcCoding, RawOfPhysical) {
  const Coding linear_int = Coding::create({rational(Limit::closed(0), Limit::closed(100), {10, 2})}, true, 0, 255);
  const Coding two_scales = Coding::create(
      {rational(Limit::closed(0), Limit::closed(9), {10, 2}), rational(Limit::closed(10), Limit::closed(20), {0, 3})},
      true, 0, 255);
  const Coding constant = Coding::create({rational(Limit::closed(3), Limit::closed(4), {7})}, true, 0, 255);
  const Coding square_int = Coding::create({rational(Limit::closed(0), Limit::closed(10), {0, 0, 1})}, true, 0, 255);
  const Coding square_float = Coding::create({rational(Limit::closed(0), Limit::closed(10), {0, 0, 1})}, false, 0, 255);
  const Coding falling = Coding::create({rational(Limit::closed(0), Limit::closed(10), {100, 0, -1})}, true, 0, 255);
  const Coding bowl = Coding::create({rational(Limit::closed(-2), Limit::closed(2), {0, 0, 1})}, true, -128, 127);
  struct Case {
    const char* what;
    const Coding* coding;
    double physical;
    std::optional<double> raw;
    std::string failure;
  };
  // Scales are tried in order. Physical 45 would need raw 17.5 on the first scale, outside 0..9,
  // so the second gives 45/3 = 15. Physical 62 fits neither: raw 26 or about 20.7. A constant
  // scale takes its lower limit 3 when the value is within tolerance. x² finds 7 for 50, and a tie
  // at 56.5 (49 and 64 are both 7.5 away) goes down. Beyond the end, half the last step, (100 −
  // 81)/2 = 9.5, is allowed, so 109.4 gives 10 and 110 fails.
  const std::vector<Case> cases = {
      {"linear", &linear_int, 20, 5, ""},
      {"linear rounds away from zero", &linear_int, 21, 6, ""},
      {"linear result inside the first scale", &two_scales, 19, 5, ""},
      {"linear result outside moves on", &two_scales, 45, 15, ""},
      {"outside every scale", &two_scales, 62, std::nullopt, "62 is outside every scale of its coding"},
      {"constant within tolerance", &constant, 7.000000001, 3, ""},
      {"constant outside tolerance", &constant, 7.1, std::nullopt, "7.1 is outside every scale of its coding"},
      {"bisection to the nearest integer", &square_int, 50, 7, ""},
      {"a tie goes to the lower raw", &square_int, 56.5, 7, ""},
      {"half a step beyond the end", &square_int, 109.4, 10, ""},
      {"beyond half a step", &square_int, 110, std::nullopt, "110 is outside every scale of its coding"},
      {"falling function", &falling, 51, 7, ""},
      {"not monotonic", &bowl, 1, std::nullopt,
       "1 is outside the invertible scales of its coding (a scale whose function is not monotonic over its raw "
       "values cannot be encoded)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Inverted r = c.coding->raw_of_physical(c.physical);
    if (!c.failure.empty()) {
      EXPECT_FALSE(r.raw.has_value());
      EXPECT_EQ(r.failure, c.failure);
    } else {
      ASSERT_TRUE(r.raw.has_value()) << r.failure;
      EXPECT_EQ(r.raw, c.raw);
    }
  }
  // A float coding gives the upper end of the last bracket.
  const Inverted f = square_float.raw_of_physical(2);
  ASSERT_TRUE(f.raw);
  EXPECT_GE(*f.raw, std::sqrt(2.0));
  EXPECT_NEAR(*f.raw, std::sqrt(2.0), 1e-12);
  EXPECT_GE(*f.raw * *f.raw, 2.0);
  // Decoding still works on a scale that cannot be inverted.
  EXPECT_EQ(bowl.physical(RawValue::integer(-2)), 4.0);
}

TEST(DbcCoding, ContainmentAndRepresentatives) {
  // The integer limits are compared exactly in 128 bits, so 2^60 + 1 falls outside. As a double,
  // 2^60 + 1 rounds to 2^60 and so counts as inside.
  const Scale upto_2_60 = rational(Limit::infinite(), Limit::closed(1152921504606846976.0), {0, 1});
  EXPECT_TRUE(upto_2_60.contains(RawValue::integer(morvek_core::numeric::i128(1) << 60)));
  EXPECT_FALSE(upto_2_60.contains(RawValue::integer((morvek_core::numeric::i128(1) << 60) + 1)));
  EXPECT_TRUE(upto_2_60.contains(RawValue::real(1152921504606846977.0)));  // the same double

  const Scale open_half = rational(Limit::open(0.5), Limit::open(3.5), {0, 1});
  EXPECT_FALSE(open_half.contains(RawValue::integer(0)));
  EXPECT_TRUE(open_half.contains(RawValue::integer(1)));
  EXPECT_TRUE(open_half.contains(RawValue::integer(3)));
  EXPECT_FALSE(open_half.contains(RawValue::integer(4)));

  struct Case {
    const char* what;
    Scale scale;
    bool integer;
    std::optional<double> want;
  };
  // An integer representative rounds a closed lower limit up (2.5 to 3) and steps past an open one
  // (2 to 3). A float open interval with two finite limits gives the midpoint. Open at 0 with no
  // upper limit gives the smallest positive double. With only an upper limit, the highest value
  // inside is used. Both limits infinite, or an open (2, 3) with no integer inside, give none.
  const std::vector<Case> cases = {
      {"closed lower", texted(Limit::closed(2.5), Limit::closed(9), "t"), false, 2.5},
      {"closed lower, integer", texted(Limit::closed(2.5), Limit::closed(9), "t"), true, 3},
      {"open lower, integer", texted(Limit::open(2), Limit::closed(9), "t"), true, 3},
      {"open lower, float midpoint", texted(Limit::open(2), Limit::open(4), "t"), false, 3},
      {"open lower 0 unbounded", texted(Limit::open(0), Limit::infinite(), "t"), false, 5e-324},
      {"infinite lower, closed upper", texted(Limit::infinite(), Limit::closed(4.5), "t"), true, 4},
      {"infinite lower, open upper, integer", texted(Limit::infinite(), Limit::open(4), "t"), true, 3},
      {"infinite lower, open upper, float", texted(Limit::infinite(), Limit::open(1), "t"), false,
       std::nextafter(1.0, 0.0)},
      {"both infinite", texted(Limit::infinite(), Limit::infinite(), "t"), false, std::nullopt},
      {"empty integer interval", texted(Limit::open(2), Limit::open(3), "t"), true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.scale.representative(c.integer), c.want);
  }
}

// A signal carrying a coding: text scales are labels, numeric scales scale.
TEST(DbcCoding, SignalsWithACoding) {
  Signal s = dbc_fixtures::sig("c", 0, 8);
  s.factor = 0.5;
  s.min = 0;
  s.max = 50;
  // The raw value 0 is labelled off, 1..200 scale by 0.5, and 250 upward are labelled fault. The
  // signal's own range is 0..50 physical.
  s.coding = Coding::create({texted(Limit::closed(0), Limit::closed(0), "off"),
                             rational(Limit::closed(1), Limit::closed(200), {0, 0.5}),
                             texted(Limit::closed(250), Limit::infinite(), "fault")},
                            true, 0, 255);
  const Message m = dbc_fixtures::msg("C", 1, {s});
  const EncodeOptions strict{true, true};
  struct Case {
    Value value;
    EncodeOptions options;
    std::string want;  // hex byte or error text
  };
  // A label encodes as its scale's representative: off as 0 and fault as 250 (0xFA). Physical
  // 10.25 needs raw 20.5, which rounds to 21 (0x15). With the second option off, the maximum is
  // not checked, so 100.5 reaches the coding as raw 201, past 200. With the first off, an integer
  // is taken as raw: 120 shows as physical 60 in the range error, and 42 encodes as 0x2A.
  const std::vector<Case> cases = {
      {Value::text("off"), strict, "00"},
      {Value::text("fault"), strict, "FA"},
      {Value::text("nope"), strict, "encode error: \"nope\" is not a value of signal c (choices: off, fault)"},
      {Value::real(10.25), strict, "15"},
      {Value::real(150), strict, "encode error: signal c: 150 is above the maximum 50"},
      {Value::real(100.5), {true, false}, "encode error: signal c: 100.5 is outside every scale of its coding"},
      {Value::integer(120), {false, true}, "encode error: signal c: 60 is above the maximum 50"},
      {Value::integer(42), {false, false}, "2A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    auto r = m.encode(std::vector<NamedValue>{{"c", c.value}}, c.options);
    if (r.ok()) {
      char hex[3];
      // The single encoded byte is compared as two uppercase hex digits, so the same `want` string
      // serves for bytes and for error text.
      std::snprintf(hex, sizeof hex, "%02X", r->at(0));
      EXPECT_EQ(hex, c.want);
    } else {
      EXPECT_EQ(r.error().to_string(), c.want);
    }
  }
  struct DecodeCase { std::uint8_t byte; DecodeOptions options; Value want; };
  // Raw 0 decodes to "off" only while the first decode option is on. Raw 21 is 10.5 when scaled
  // and 21 when the second option is off. Raw 251 is past 250, so it takes the fault label.
  const std::vector<DecodeCase> decodes = {
      {0, {true, true, false}, Value::text("off")},
      {0, {false, true, false}, Value::integer(0)},
      {21, {true, true, false}, Value::real(10.5)},
      {21, {true, false, false}, Value::integer(21)},
      {251, {true, true, false}, Value::text("fault")},
      {251, {false, true, false}, Value::integer(251)},
  };
  for (const auto& d : decodes) {
    SCOPED_TRACE(static_cast<int>(d.byte));
    std::vector<std::uint8_t> frame{d.byte};
    auto r = m.decode(frame, d.options);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->front().second, d.want);
  }
}

}  // namespace
