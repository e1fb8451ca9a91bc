#include <gtest/gtest.h>

#include <cmath>

#include "json.hpp"

using namespace morvek_core::value;

TEST(Json, ToJsonFloatsAndIntegers) {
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
  Map m{{"b", Value(std::int64_t{1})}, {"a", Value(std::int64_t{2})}, {"b", Value(std::int64_t{3})}};
  EXPECT_EQ(to_json(Value(m)).dump(), R"({"a":2,"b":3})");
}

TEST(Json, ToJsonArrays) {
  EXPECT_EQ(to_json(Value(Array(std::vector<double>{1.0, std::nan("")}))).dump(), "[1.0,null]");
  EXPECT_EQ(to_json(Value(Array(std::vector<std::int32_t>{-1}))).dump(), "[-1]");
  EXPECT_EQ(to_json(Value(Array(std::vector<float>{2.0f}))).dump(), "[2.0]");
  Json u = to_json(Value(Array(std::vector<std::uint32_t>{7})));
  EXPECT_TRUE(u[0].is_number_unsigned());
  EXPECT_EQ(to_json(Value(List{Value("x"), Value()})).dump(), R"(["x",null])");
}

TEST(Json, FromJson) {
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
  EXPECT_EQ(from_json(Json::parse("9223372036854775808")), Value(std::uint64_t{9223372036854775808u}));
  EXPECT_EQ(from_json(Json::parse("9223372036854775807")), Value(std::int64_t{9223372036854775807}));
  EXPECT_EQ(from_json(Json::parse("-3")), Value(std::int64_t{-3}));
  EXPECT_EQ(from_json(Json::parse(R"({"b": true, "a": null})")),
            Value(Map{{"a", Value()}, {"b", Value(true)}}));
}

TEST(Json, RoundTrips) {
  EXPECT_EQ(from_json(to_json(Value(2.0))), Value(std::int64_t{2}));
  EXPECT_EQ(from_json(to_json(Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}))),
            Value(Array(std::vector<std::int64_t>{1, 2})));
  Value rec(Map{{"lat", Value(47.5)}, {"sv", Value(List{Value("G01"), Value(std::int64_t{3})})}});
  EXPECT_EQ(from_json(to_json(rec)), rec);
}
