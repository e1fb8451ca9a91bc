/*
 * Checks conversion between the library's Value type and JSON. It covers how to_json picks
 * integer, unsigned, float or null for numbers and orders map keys, and how from_json packs JSON
 * arrays into typed Arrays or mixed Lists. It also shows which types survive a round trip. Finally
 * it checks that OrderedJson keeps insertion order and that lookups stay right through erase,
 * insert, copy and clear.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "json.hpp"

using namespace morvek_core::value;

TEST(Json, ToJsonFloatsAndIntegers) {
  // Whole doubles become integers, non-negative ones unsigned, so 3.0 equals Json(3u) and -0.0
  // prints as 0. 8999999999999999.0 still converts, but 9e15 and larger stay floats. NaN and
  // infinity become null.
  EXPECT_TRUE(to_json(Value(3.0)).is_number_unsigned());
  EXPECT_EQ(to_json(Value(3.0)), Json(3u));
  EXPECT_EQ(to_json(Value(-0.0)).dump(), "0");
  EXPECT_EQ(to_json(Value(-2.0)).dump(), "-2");
  EXPECT_TRUE(to_json(Value(8999999999999999.0)).is_number_integer());
  EXPECT_TRUE(to_json(Value(9e15)).is_number_float());
  EXPECT_TRUE(to_json(Value(1e300)).is_number_float());
  EXPECT_TRUE(to_json(Value(0.5)).is_number_float());
  EXPECT_TRUE(to_json(Value(std::nan(""))).is_null());
  EXPECT_TRUE(to_json(Value(INFINITY)).is_null());
  EXPECT_TRUE(to_json(Value(std::int64_t{5})).is_number_unsigned());
  EXPECT_EQ(to_json(Value(std::int64_t{-5})).get<std::int64_t>(), -5);
}

TEST(Json, ToJsonMapsSortAndLastWins) {
  // Key b appears twice: output is sorted by key, and the later value 3 replaces 1.
  Map m{{"b", Value(std::int64_t{1})}, {"a", Value(std::int64_t{2})}, {"b", Value(std::int64_t{3})}};
  EXPECT_EQ(to_json(Value(m)).dump(), R"({"a":2,"b":3})");
}

TEST(Json, ToJsonArrays) {
  // Array elements keep their type: float and double print with a decimal point even when whole,
  // unlike scalar doubles, and NaN inside an array is null too.
  EXPECT_EQ(to_json(Value(Array(std::vector<double>{1.0, std::nan("")}))).dump(), "[1.0,null]");
  EXPECT_EQ(to_json(Value(Array(std::vector<std::int32_t>{-1}))).dump(), "[-1]");
  EXPECT_EQ(to_json(Value(Array(std::vector<float>{2.0f}))).dump(), "[2.0]");
  Json u = to_json(Value(Array(std::vector<std::uint32_t>{7})));
  EXPECT_TRUE(u[0].is_number_unsigned());
  EXPECT_EQ(to_json(Value(List{Value("x"), Value()})).dump(), R"(["x",null])");
}

TEST(Json, FromJson) {
  // An all-integer array becomes an int64 Array, and one float widens it to double. A value beyond
  // int64 also forces double. A non-number element or an empty array yields a List instead.
  Value v = from_json(Json::parse("[1, 2, 3]"));
  ASSERT_NE(v.if_array(), nullptr);
  EXPECT_EQ(*v.if_array(), Array(std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(*from_json(Json::parse("[1, 2.5]")).if_array(), Array(std::vector<double>{1.0, 2.5}));
  EXPECT_EQ(*from_json(Json::parse("[1, 18446744073709551615]")).if_array(),
            Array(std::vector<double>{1.0, 18446744073709551615.0}));
  EXPECT_EQ(from_json(Json::parse(R"([1, "a"])")), Value(List{Value(std::int64_t{1}), Value("a")}));
  EXPECT_EQ(from_json(Json::parse("[]")), Value(List{}));
  Value nested = from_json(Json::parse("[[1], [2]]"));
  ASSERT_NE(nested.if_list(), nullptr);
  EXPECT_EQ((*nested.if_list())[0], Value(Array(std::vector<std::int64_t>{1})));
  // Scalars above INT64_MAX come back as uint64, and those within range as int64.
  EXPECT_EQ(from_json(Json::parse("9223372036854775808")), Value(std::uint64_t{9223372036854775808u}));
  EXPECT_EQ(from_json(Json::parse("9223372036854775807")), Value(std::int64_t{9223372036854775807}));
  EXPECT_EQ(from_json(Json::parse("-3")), Value(std::int64_t{-3}));
  EXPECT_EQ(from_json(Json::parse(R"({"b": true, "a": null})")),
            Value(Map{{"a", Value()}, {"b", Value(true)}}));
}

TEST(Json, RoundTrips) {
  // Round trips lose the difference between whole doubles and integers, and between Lists of
  // numbers and Arrays. A map holding a non-whole float and a mixed list comes back equal.
  EXPECT_EQ(from_json(to_json(Value(2.0))), Value(std::int64_t{2}));
  EXPECT_EQ(from_json(to_json(Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}))),
            Value(Array(std::vector<std::int64_t>{1, 2})));
  Value rec(Map{{"lat", Value(47.5)}, {"sv", Value(List{Value("G01"), Value(std::int64_t{3})})}});
  EXPECT_EQ(from_json(to_json(rec)), rec);
}

// Objects that keep their names in the order they came: each name once, a
// repeated name in its first place with its last value, on both sides of the
// size where lookups switch from a scan to the index.
TEST(Json, OrderedObjectsKeepOrderAndTheLastValue) {
  // Builds names k(names-1) down to k0, each with value i, then repeats k(repeat_of) with the
  // string last. For 3 names that is k2, k1, k0, then k2 again.
  auto object_of = [](int names, int repeat_of) {
    std::string text = "{";
    for (int i = names - 1; i >= 0; --i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    return text + "\"k" + std::to_string(repeat_of) + "\": \"last\"}";
  };
  for (int names : {3, 8, 9, 40}) {
    SCOPED_TRACE(names);
    // Repeating the first name checks that the duplicate keeps its first position but takes the
    // last value.
    const int repeated = names - 1;
    OrderedJson j = OrderedJson::parse(object_of(names, repeated));
    ASSERT_EQ(j.size(), static_cast<std::size_t>(names));
    int expected = names - 1;
    for (const auto& [name, value] : j.items()) {
      EXPECT_EQ(name, "k" + std::to_string(expected));
      if (expected == repeated) {
        EXPECT_EQ(value, "last");
      } else {
        EXPECT_EQ(value, expected);
      }
      --expected;
    }
    for (int i = 0; i < names; ++i) EXPECT_TRUE(j.contains("k" + std::to_string(i)));
    EXPECT_FALSE(j.contains("k" + std::to_string(names)));
    EXPECT_EQ(j.find(std::string_view("k0"))->get<int>(), 0);
    EXPECT_EQ(j.at("k1"), 1);

    // Changes after parsing find what they changed: erasing, adding, copying.
    OrderedJson copy = j;
    EXPECT_EQ(j.erase("k0"), 1u);
    EXPECT_FALSE(j.contains("k0"));
    EXPECT_EQ(j["k1"], 1);
    // A re-added name goes to the end, after k1, while k(names-1) stays first.
    j["k0"] = "back";
    EXPECT_EQ(j.items().begin().key(), "k" + std::to_string(names - 1));
    EXPECT_EQ((--j.end()).key(), "k0");
    EXPECT_EQ(j["k0"], "back");
    EXPECT_EQ(copy["k0"], 0);
    // After clear, the object must not find k1 through anything left from before, and a fresh
    // insert is its only member.
    j.clear();
    EXPECT_FALSE(j.contains("k1"));
    j["k1"] = 2;
    EXPECT_EQ(j.dump(), R"({"k1":2})");
  }
}
