/*
 * Checks the FIBEX text parsers. number reads an element's text as a double; integer reads a plain
 * string as an unsigned 64-bit value in decimal or hex; xs_duration reads the day-to-second subset
 * of xs:duration into a Duration of seconds and nanoseconds; cycle_time finds the first repeating
 * cycle time under an element's TIMINGS. Holder wraps each input in a small FIBEX document so
 * number and cycle_time get a real element, and their error texts carry a caller-given context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "fibex/document.hpp"
#include "fibex/syntax.hpp"

using namespace morvek_core;
using namespace morvek_core::fibex;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// The element <X> of a small document holding `inner` as its content.
struct Holder {
  // Tests assert doc.ok() before calling x(), which reads the root of doc.
  explicit Holder(const std::string& inner)
      : doc(Document::parse("<FIBEX><X>" + inner + "</X></FIBEX>")) {}
  xml::Element x() const { return xml::child(doc->root(), "X"); }
  Result<Document> doc;
};

}  // namespace

TEST(FibexNumber, Syntax) {
  // Decimal only, with optional sign, fraction, exponent and surrounding white space, plus inf,
  // infinity and nan spelt as in these rows. Out-of-range values round to infinity or zero instead
  // of failing. Hex, commas, inner blanks, lone signs or dots and exponents with no digits are
  // refused.
  const struct { const char* in; std::optional<double> want; } cases[] = {
      {"  1e3 ", 1000.0}, {"1", 1.0}, {"+1.5", 1.5}, {"-0.25", -0.25}, {".5", 0.5}, {"5.", 5.0},
      {"1E-2", 0.01}, {"1e+2", 100.0}, {"Inf", kInf}, {"-infinity", -kInf}, {"INFINITY", kInf},
      {"1e400", kInf}, {"-1e400", -kInf}, {"1e-400", 0.0}, {"0.0000001e-330", 0.0}, {"123456789e99999999999999999", kInf},
      {"0x10", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt}, {"--1", std::nullopt}, {"+-1", std::nullopt},
      {"nan(1)", std::nullopt}, {"1e", std::nullopt}, {".", std::nullopt}, {"1,5", std::nullopt},
      {"1 000", std::nullopt}, {"e5", std::nullopt}, {"in", std::nullopt}, {"1.2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Holder h(c.in);
    ASSERT_TRUE(h.doc.ok());
    auto r = number(h.x(), "what");
    if (!c.want) {
      ASSERT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, *c.want);
    // EXPECT_EQ treats 0.0 and -0.0 as equal, so the sign is checked on its own.
    EXPECT_EQ(std::signbit(*r), std::signbit(*c.want));
  }
  // NaN never equals itself, so these are checked with isnan instead of the table.
  for (const char* nan : {"nan", "NaN", "-nan"}) {
    Holder h(nan);
    auto r = number(h.x(), "what");
    ASSERT_TRUE(r.ok()) << nan;
    EXPECT_TRUE(std::isnan(*r));
  }
}

TEST(FibexNumber, ErrorQuotesTheTrimmedText) {
  // The message is the FIBEX error prefix, the context, then the trimmed text in quotes, with
  // inner quotes left as they are. Text is read only when the first child is text, so a leading
  // comment, processing instruction or element leaves it empty.
  const struct { const char* inner; const char* want; } cases[] = {
      {" 0x10 ", R"(FIBEX error: FlexRay cluster CYCLE: "0x10" is not a number)"},
      // The first child is the comment, so the element has no text.
      {"<!--c-->5", R"(FIBEX error: FlexRay cluster CYCLE: "" is not a number)"},
      {"<?pi x?>5", R"(FIBEX error: FlexRay cluster CYCLE: "" is not a number)"},
      {"<Y>5</Y>", R"(FIBEX error: FlexRay cluster CYCLE: "" is not a number)"},
      {"a\"b", R"(FIBEX error: FlexRay cluster CYCLE: "a\"b" is not a number)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Holder h(c.inner);
    ASSERT_TRUE(h.doc.ok());
    auto r = number(h.x(), "FlexRay cluster CYCLE");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.want);
  }
  Holder cdata("<![CDATA[ 7 ]]>");
  // CDATA counts as text and is trimmed like any other.
  EXPECT_EQ(*number(cdata.x(), "x"), 7.0);
}

TEST(FibexInteger, Syntax) {
  // integer takes the raw string with no trimming: decimal with leading zeros, or a 0x or 0X
  // prefix whose digits may follow one plus sign. The range ends at UINT64_MAX, and one more in
  // either base is refused, as are minus signs and anything after the digits.
  const struct { const char* in; std::optional<std::uint64_t> want; } cases[] = {
      {"0x1F", 31}, {"0X+1f", 31}, {"+7", 7}, {"0", 0}, {"007", 7}, {"0x0", 0},
      {"18446744073709551615", UINT64_MAX}, {"0xFFFFFFFFFFFFFFFF", UINT64_MAX},
      {"-7", std::nullopt}, {"7 ", std::nullopt}, {" 7", std::nullopt}, {"0x", std::nullopt}, {"0X", std::nullopt},
      {"+", std::nullopt}, {"", std::nullopt}, {"18446744073709551616", std::nullopt},
      {"0x10000000000000000", std::nullopt}, {"++7", std::nullopt}, {"1_000", std::nullopt}, {"0x+", std::nullopt},
      {"1.0", std::nullopt}, {"x1", std::nullopt}, {"0b1", std::nullopt}, {"0xg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(integer(c.in), c.want);
  }
}

TEST(FibexDuration, Syntax) {
  using D = Duration;
  // Parts must come as D, then T with H, M and S in that order, each at most once, with a fraction
  // only on seconds; fraction digits past nanoseconds are cut, so 0.0000000019 s gives 1 ns. E.g.
  // PT1H2M3.5S = 3600 + 120 + 3 = 3723 s and 500000000 ns; P1DT12H = 86400 + 43200 = 129600 s.
  // Years, months, weeks, a sign, lower case and an empty T are refused.
  const struct { const char* in; std::optional<D> want; } cases[] = {
      {"PT0.01S", D{0, 10'000'000}}, {"PT1H2M3.5S", D{3723, 500'000'000}}, {"P1D", D{86400, 0}},
      {"P0D", D{}}, {"PT0S", D{}}, {"PT0.0000000019S", D{0, 1}}, {"P1DT12H", D{129600, 0}},
      {"PT5.S", D{5, 0}}, {"PT1.5S", D{1, 500'000'000}}, {"PT5S", D{5, 0}}, {"PT90M", D{5400, 0}},
      {"PT18446744073709551615S", D{UINT64_MAX, 0}}, {"PT18446744073709551615.999999999S", D{UINT64_MAX, 999'999'999}},
      {"PT1M1H", std::nullopt}, {"PT1S1S", std::nullopt}, {"P1H", std::nullopt}, {"pt1s", std::nullopt},
      {"-PT1S", std::nullopt}, {"PT", std::nullopt}, {"P", std::nullopt}, {"PT.5S", std::nullopt},
      {"P1.5D", std::nullopt}, {"", std::nullopt}, {"P1DT", std::nullopt}, {"PT1.5M", std::nullopt},
      {"P1Y", std::nullopt}, {"P1W", std::nullopt}, {"P1M", std::nullopt}, {"PT1S ", std::nullopt},
      {"PT1..5S", std::nullopt}, {"PT1.5.S", std::nullopt}, {"PTS", std::nullopt}, {"PT1", std::nullopt},
      {"PT18446744073709551616S", std::nullopt}, {"PT18446744073709551615S1", std::nullopt},
      {"P213503982334601DT", std::nullopt}, {"P213503982334602D", std::nullopt}, {"PT1s", std::nullopt},
      {"P1DT1D", std::nullopt}, {"PT+1S", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(xs_duration(c.in), c.want);
  }
  // The sum itself may overflow the range although each component fits.
  EXPECT_EQ(xs_duration("P213503982334601DT7H"), (Duration{18446744073709551600u, 0}));
  // P213503982334601D is 18446744073709526400 s; 7 hours add 25200 and stay under UINT64_MAX,
  // while 8 hours add 28800 and pass it.
  EXPECT_EQ(xs_duration("P213503982334601DT8H"), std::nullopt);
}

TEST(FibexCycleTime, FirstRepeatingRange) {
  // The inner result is an optional Duration: no TIMINGS, a first range with no VALUE or a zero
  // duration give nullopt, while an unreadable VALUE is an error naming the triggering. Elements
  // match by local name, so the fx: prefix makes no difference.
  const struct { const char* inner; std::optional<Duration> want; const char* error; } cases[] = {
      {"<TIMINGS><CYCLIC-TIMING><REPEATING-TIME-RANGE><VALUE> PT0.1S </VALUE></REPEATING-TIME-RANGE></CYCLIC-TIMING></TIMINGS>",
       Duration{0, 100'000'000}, nullptr},
      {"", std::nullopt, nullptr},
      // The first CYCLIC-TIMING without a range is passed over.
      {"<TIMINGS><CYCLIC-TIMING/></TIMINGS><TIMINGS><CYCLIC-TIMING><REPEATING-TIME-RANGE><VALUE>PT1S</VALUE>"
       "</REPEATING-TIME-RANGE></CYCLIC-TIMING></TIMINGS>",
       Duration{1, 0}, nullptr},
      // The first range without VALUE ends the search.
      {"<TIMINGS><CYCLIC-TIMING><REPEATING-TIME-RANGE/></CYCLIC-TIMING><CYCLIC-TIMING><REPEATING-TIME-RANGE>"
       "<VALUE>PT1S</VALUE></REPEATING-TIME-RANGE></CYCLIC-TIMING></TIMINGS>",
       std::nullopt, nullptr},
      {"<TIMINGS><CYCLIC-TIMING><REPEATING-TIME-RANGE><VALUE>PT0S</VALUE></REPEATING-TIME-RANGE></CYCLIC-TIMING></TIMINGS>",
       std::nullopt, nullptr},
      {"<fx:TIMINGS xmlns:fx='u'><fx:CYCLIC-TIMING><fx:REPEATING-TIME-RANGE><fx:VALUE>PTxS</fx:VALUE>"
       "</fx:REPEATING-TIME-RANGE></fx:CYCLIC-TIMING></fx:TIMINGS>",
       std::nullopt,
       R"(FIBEX error: frame triggering FT_1: cycle time "PTxS" is not a duration of days, hours, minutes and seconds such as PT0.01S)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inner);
    Holder h(c.inner);
    ASSERT_TRUE(h.doc.ok()) << h.doc.error().to_string();
    // FT_1 is the triggering name quoted in the error text.
    auto r = cycle_time(h.x(), "FT_1");
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
}
