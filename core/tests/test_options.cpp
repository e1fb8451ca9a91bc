/*
 * Tests for Options, a set of named Values read back through typed take_* calls. Each take removes
 * its entry whether or not the conversion succeeds, and returns an empty optional when the name is
 * absent. finish consumes the set and reports any names still left, while insert, remove and
 * iteration keep the entries ordered by name.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "options.hpp"

using namespace morvek_core;
using namespace morvek_core::value;

namespace {
// Builds a set holding only the given option, so a successful take must leave it empty.
Options one(const char* name, Value v) {
  Options o;
  o.insert(name, std::move(v));
  return o;
}
}  // namespace

TEST(Options, TakeF64) {
  // Accepted inputs: whitespace around a number, exponents, missing leading or trailing digits and
  // a plus sign. Overflow gives infinity and underflow gives zero. Bools become 1 and 0, and
  // integers are converted; the largest uint64 rounds to 2^64 as a double.
  const struct { Value v; double want; } ok[] = {
      {Value(" 2.5 "), 2.5}, {Value("1e3"), 1000.0}, {Value("-.5"), -0.5}, {Value("5."), 5.0},
      {Value("+7"), 7.0}, {Value("\xc2\xa0" "3\xe3\x80\x80"), 3.0}, {Value("1e999"), INFINITY},
      {Value("1e-999"), 0.0}, {Value(true), 1.0}, {Value(false), 0.0}, {Value(std::int64_t{-3}), -3.0},
      {Value(std::uint64_t{18446744073709551615u}), 18446744073709551616.0}, {Value(0.25), 0.25},
      {Value("inf"), INFINITY}, {Value("-Infinity"), -INFINITY},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(to_text(c.v));
    Options o = one("rate", c.v);
    auto r = o.take_f64("rate");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // The result wraps an optional, so two dereferences reach the double.
    EXPECT_EQ(**r, c.want);
    EXPECT_TRUE(o.empty());
  }
  // NaN is checked apart from the table because NaN never compares equal, even to itself.
  Options n = one("x", Value("NaN"));
  EXPECT_TRUE(std::isnan(**n.take_f64("x")));

  // Each error quotes the original text unchanged. Non-string values are shown in their printed
  // form, such as [1, 2] or null.
  const struct { Value v; const char* want; } bad[] = {
      {Value("2,5"), R"(option rate: "2,5" is not a number)"},
      {Value(""), R"(option rate: "" is not a number)"},
      {Value(" 0x10 "), R"(option rate: " 0x10 " is not a number)"},
      {Value("1_000"), R"(option rate: "1_000" is not a number)"},
      {Value("."), R"(option rate: "." is not a number)"},
      {Value("1e"), R"(option rate: "1e" is not a number)"},
      {Value("nan(1)"), R"x(option rate: "nan(1)" is not a number)x"},
      {Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}), "option rate: [1, 2] is not a number"},
      {Value(), "option rate: null is not a number"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.want);
    Options o = one("rate", c.v);
    // The extra option shows that a failed take removes only the name it was asked for.
    o.insert("other", Value(true));
    auto r = o.take_f64("rate");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
    EXPECT_EQ(r.error().to_string(), c.want);
    EXPECT_FALSE(o.contains("rate"));  // removed even on failure
    EXPECT_TRUE(o.contains("other"));
  }
  Options empty;
  // An absent option is not an error: the result is ok and holds an empty optional.
  EXPECT_FALSE(empty.take_f64("rate")->has_value());
}

// Signed integers are given back as decimal text and strings are kept exactly, spaces included.
// Floats, bools and the unsigned value 2^63 are refused.
TEST(Options, TakeStr) {
  Options o;
  o.insert("a", Value(std::int64_t{-7}));
  o.insert("b", Value(" x "));
  o.insert("c", Value(5.0));
  o.insert("d", Value(true));
  o.insert("e", Value(std::uint64_t{1} << 63));
  EXPECT_EQ(**o.take_str("a"), "-7");
  EXPECT_EQ(**o.take_str("b"), " x ");
  EXPECT_EQ(o.take_str("c").error().to_string(), "option c: 5.0 is not a string");
  EXPECT_EQ(o.take_str("d").error().to_string(), "option d: true is not a string");
  EXPECT_EQ(o.take_str("e").error().to_string(), "option e: 9223372036854775808 is not a string");
  // "a" was removed by the first take, so it now reads as absent.
  EXPECT_FALSE(o.take_str("a")->has_value());  // taken already
}

TEST(Options, TakeBool) {
  const struct { Value v; bool want; } ok[] = {
      {Value(""), true}, {Value("TRUE"), true}, {Value("On"), true}, {Value("yes"), true}, {Value("1"), true},
      {Value("OFF"), false}, {Value("no"), false}, {Value("0"), false}, {Value("False"), false},
      {Value(std::int64_t{2}), true}, {Value(std::int64_t{0}), false}, {Value(true), true},
  };
  for (const auto& c : ok) {
    SCOPED_TRACE(to_text(c.v));
    Options o = one("echo", c.v);
    // Passing the opposite of the expected value as the default proves that the result came from
    // the option, not from the fallback.
    auto r = o.take_bool("echo", !c.want);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, c.want);
  }
  // Unlike take_f64, surrounding spaces are not trimmed here.
  const struct { Value v; const char* want; } bad[] = {
      {Value(" yes"), R"(option echo: " yes" is not a boolean)"},
      {Value("Maybe"), R"(option echo: "Maybe" is not a boolean)"},
      {Value(1.0), "option echo: 1.0 is not a boolean"},
      {Value(std::uint64_t{1} << 63), "option echo: 9223372036854775808 is not a boolean"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.want);
    Options o = one("echo", c.v);
    EXPECT_EQ(o.take_bool("echo", false).error().to_string(), c.want);
  }
  Options none;
  // With the option absent, take_bool returns the default it was given.
  EXPECT_TRUE(*none.take_bool("echo", true));
  EXPECT_FALSE(*none.take_bool("echo", false));
}

TEST(Options, FinishListsEveryLeftoverInNameOrder) {
  Options o;
  o.insert("zeta", Value());
  o.insert("Alpha", Value());
  o.insert("beta", Value());
  // Leftover names are listed in byte order, so uppercase "Alpha" comes before "beta".
  EXPECT_EQ(std::move(o).finish("the raw codec").error().to_string(),
            "the raw codec does not take the option(s) Alpha, beta, zeta");
  Options single = one("x", Value());
  EXPECT_EQ(std::move(single).finish("mem://").error().to_string(), "mem:// does not take the option(s) x");
  // With nothing left over, finish succeeds.
  EXPECT_TRUE(Options().finish("mem://").ok());
}

TEST(Options, InsertReplacesAndOrdersByBytes) {
  Options o;
  o.insert("rate", Value(std::int64_t{1}));
  // Inserting an existing name replaces its value, so size() counts 3 distinct names.
  o.insert("rate", Value(std::int64_t{2}));
  o.insert("ra", Value());
  o.insert("Z", Value());
  ASSERT_EQ(o.size(), 3u);
  EXPECT_EQ(*o.entries().at("rate").if_int(), 2);
  std::vector<std::string> order;
  for (const auto& [k, v] : o) order.push_back(k);
  // Byte order puts uppercase 'Z' before lowercase letters, and the prefix "ra" before "rate".
  EXPECT_EQ(order, (std::vector<std::string>{"Z", "ra", "rate"}));
  // remove hands back the removed value, here a null Value; a second remove finds nothing.
  EXPECT_EQ(o.remove("ra"), Value());
  EXPECT_FALSE(o.remove("ra").has_value());
}
