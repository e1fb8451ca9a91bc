/*
 * Tests gnss::Fields, a view that consumes a list of named values: take and the typed getters
 * remove the first field of a name, a null value reads as absent, and finish fails naming the
 * first field left unconsumed. Typed conversions report errors that quote the offending value, and
 * consumption is tracked for well over a hundred fields.
 */
#include <gtest/gtest.h>

#include <string>

#include "gnss/fields.hpp"
#include "value.hpp"

using morvek_core::gnss::Fields;
using morvek_core::message::Field;
using morvek_core::value::List;
using morvek_core::value::Value;

// Duplicate names are consumed one per take, in list order; the null "b" is removed by its first
// take yet returns null; names match case-sensitively; remove_all drops every field with that
// name.
TEST(GnssFields, TakeRemovesTheFirstOfANameAndNullIsAbsent) {
  const std::vector<Field> fields = {{"a", Value(std::int64_t{1})}, {"b", Value()}, {"a", Value(std::int64_t{2})},
                                     {"c", Value("x")}};
  Fields f(fields);
  const Value* a = f.take("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, Value(std::int64_t{1}));
  EXPECT_EQ(f.take("b"), nullptr);  // removed, counts as absent
  EXPECT_EQ(f.take("b"), nullptr);
  EXPECT_EQ(f.take("A"), nullptr);  // names match exactly
  auto finish = f.finish("T");
  ASSERT_FALSE(finish.ok());
  EXPECT_EQ(finish.error().to_string(), "encode error: T has no field \"a\"");  // the second "a" is left
  ASSERT_NE(f.take("a"), nullptr);
  f.remove_all("c");
  EXPECT_TRUE(f.finish("T").ok());
}

TEST(GnssFields, NumbersAndTexts) {
  const std::vector<Field> fields = {
      {"t", Value(true)}, {"i", Value(std::int64_t{-3})}, {"u", Value(std::uint64_t{1} << 63)}, {"f", Value(0.5)},
      {"s", Value("x\"y")}, {"l", Value(List{Value(std::int64_t{1})})}, {"n", Value()}};
  Fields f(fields);
  // f64 accepts bools (true as 1.0), signed, unsigned and float values; null and absent both give
  // nullopt rather than an error.
  const struct { const char* name; std::optional<double> want; } numbers[] = {
      {"t", 1.0}, {"i", -3.0}, {"u", 9223372036854775808.0}, {"f", 0.5}, {"n", std::nullopt}, {"absent", std::nullopt}};
  for (const auto& c : numbers) {
    SCOPED_TRACE(c.name);
    auto r = f.f64(c.name);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  auto s = f.f64("s");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "encode error: field s: \"x\\\"y\" is not a number");
  auto l = f.str("l");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().to_string(), "encode error: field l: [1] is not a string");
  // The failed conversions of "s" and "l" still consumed those fields, so nothing is left over.
  EXPECT_TRUE(f.finish("T").ok());

  Fields g(fields);
  auto text = g.str("s");
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(**text, "x\"y");
  EXPECT_EQ(*g.str("n"), std::nullopt);
  EXPECT_EQ(Fields::out_of_range("lon", "1000").to_string(), "encode error: field lon: 1000 is out of range");
}

namespace {
std::string field_name(int i) {
  std::string name = "f";
  name += std::to_string(i);
  return name;
}
}  // namespace

// The 150 fields are taken from last to first, leaving only f0; a second take of f70 returns null
// because it is already consumed.
TEST(GnssFields, ManyFieldsAreTrackedBeyondTheFirstWord) {
  std::vector<Field> fields;
  for (int i = 0; i < 150; ++i) fields.emplace_back(field_name(i), Value(std::int64_t{i}));
  Fields f(fields);
  for (int i = 149; i >= 1; --i) ASSERT_NE(f.take(field_name(i)), nullptr) << i;
  EXPECT_EQ(f.finish("T").error().detail(), "T has no field \"f0\"");
  EXPECT_EQ(f.take("f70"), nullptr);
  ASSERT_NE(f.take("f0"), nullptr);
  EXPECT_TRUE(f.finish("T").ok());
}
