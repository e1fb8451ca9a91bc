/*
 * Pins down the value model: the text form that to_text prints for each kind, equality that
 * compares kind as well as content, deep copying of nested lists and maps, and the typed numeric
 * Array's conversion to doubles and its one-letter type codes. Tables run under SCOPED_TRACE with
 * the expected text, so a failing case is identified by what it should have printed.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "value.hpp"

using namespace morvek_core::value;

TEST(Value, TextForm) {
  Map m{{"speed", Value(12.5)}, {"gear", Value(std::int64_t{3})}, {"valid", Value(true)}};
  // Doubles always print with a decimal point ("1.0"), and strings print quoted with inner quotes
  // escaped. Map keys print unquoted and as-is, even when they contain ": ", in insertion order
  // with duplicates kept. Arrays print only their type code and element count, never their
  // elements, and the count word is not singularised ("<1 items>").
  const struct { Value v; const char* want; } cases[] = {
      {Value(), "null"},
      {Value(false), "false"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(1.0), "1.0"},
      {Value("a\"b"), R"("a\"b")"},
      {Value(m), "{speed: 12.5, gear: 3, valid: true}"},
      {Value(Map{}), "{}"},
      {Value(Map{{"a: b", Value(std::int64_t{1})}, {"a: b", Value(std::int64_t{2})}}), "{a: b: 1, a: b: 2}"},
      {Value(List{Value(std::int64_t{1}), Value(2.5), Value()}), "[1, 2.5, null]"},
      {Value(List{}), "[]"},
      {Value(List{Value(Map{{"a", Value(std::int64_t{1})}}), Value(Array(std::vector<float>{1, 2}))}),
       "[{a: 1}, array('f', <2 items>)]"},
      {Value(Array(std::vector<std::uint8_t>{1, 2, 3})), "array('B', <3 items>)"},
      {Value(Array(std::vector<double>{})), "array('d', <0 items>)"},
      {Value(Array(std::vector<std::int64_t>{5})), "array('q', <1 items>)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(to_text(c.v), c.want);
  }
}

// Equal text does not mean equal values: int64 5 and uint64 5 differ, as do int 1 and double 1.0,
// a List and an Array, and arrays of different element types. Doubles compare as IEEE numbers, so
// NaN differs from itself, even inside an Array, while 0.0 equals -0.0. Maps compare in order, so
// the same pairs in another order are unequal.
TEST(Value, EqualityIsByKindAndContent) {
  const double nan = std::nan("");
  EXPECT_NE(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  EXPECT_EQ(to_text(Value(std::int64_t{5})), to_text(Value(std::uint64_t{5})));
  EXPECT_NE(Value(std::int64_t{1}), Value(1.0));
  EXPECT_NE(Value(nan), Value(nan));
  EXPECT_EQ(Value(0.0), Value(-0.0));
  EXPECT_NE(Value(Array(std::vector<double>{nan})), Value(Array(std::vector<double>{nan})));
  EXPECT_NE(Value(Array(std::vector<std::int32_t>{1, 2})), Value(Array(std::vector<std::int64_t>{1, 2})));
  Map ab{{"a", Value(true)}, {"b", Value(false)}}, ba{{"b", Value(false)}, {"a", Value(true)}};
  EXPECT_NE(Value(ab), Value(ba));
  EXPECT_EQ(Value(ab), Value(Map(ab)));
  EXPECT_NE(Value(List{Value(std::int64_t{1})}), Value(Array(std::vector<std::int64_t>{1})));
  EXPECT_EQ(Value(), Value());
}

TEST(Value, CopyIsDeep) {
  // b is changed through its nested list and map; a printing its original text shows the copy
  // shares no inner storage.
  Value a(List{Value(Map{{"x", Value("text")}})});
  Value b = a;
  (*b.if_list())[0].if_map()->front().second = Value(std::int64_t{1});
  EXPECT_EQ(to_text(a), R"([{x: "text"}])");
  EXPECT_EQ(to_text(b), "[{x: 1}]");
}

TEST(Array, ToF64) {
  // 2^53 + 1 = 9007199254740993 has no exact double, so the conversion yields the nearest one,
  // 9007199254740992.
  EXPECT_EQ(Array(std::vector<std::int64_t>{(1LL << 53) + 1}).to_f64(), std::vector<double>{9007199254740992.0});
  EXPECT_TRUE(Array(std::vector<std::uint16_t>{}).to_f64().empty());
  EXPECT_EQ(Array(std::vector<float>{0.5f, -1.0f}).to_f64(), (std::vector<double>{0.5, -1.0}));
  // The largest uint32 value fits exactly in a double's 53-bit mantissa.
  EXPECT_EQ(Array(std::vector<std::uint32_t>{4294967295u}).to_f64(), std::vector<double>{4294967295.0});
}

TEST(Array, TypeCodes) {
  // Each element type has its own letter, with unsigned types in upper case and signed ones in
  // lower case.
  EXPECT_EQ(Array(std::vector<std::uint8_t>{}).type_code(), 'B');
  EXPECT_EQ(Array(std::vector<std::uint16_t>{}).type_code(), 'H');
  EXPECT_EQ(Array(std::vector<std::uint32_t>{}).type_code(), 'I');
  EXPECT_EQ(Array(std::vector<std::int32_t>{}).type_code(), 'i');
  EXPECT_EQ(Array(std::vector<std::int64_t>{}).type_code(), 'q');
  EXPECT_EQ(Array(std::vector<float>{}).type_code(), 'f');
  EXPECT_EQ(Array(std::vector<double>{}).type_code(), 'd');
}
