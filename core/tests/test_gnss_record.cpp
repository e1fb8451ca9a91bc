/*
 * Checks that the gnss record builders produce exactly the Value that the core's JSON mapping
 * gives for the same data. Fixed cases pin down key order, repeated keys, non-finite floats and
 * which typed array kind a list becomes; then a seeded generator builds each random tree twice,
 * once as JSON and once through the builders, and compares 2000 such pairs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include "gnss/record.hpp"
#include "json.hpp"

using namespace morvek_core::gnss;
using morvek_core::value::Array;
using morvek_core::value::Json;
using morvek_core::value::List;
using morvek_core::value::Map;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The reference: the JSON value of the record through the core's mapping.
Value via_json(Json j) { return morvek_core::value::from_json(std::move(j)); }

// One random JSON-like tree, built both as JSON and through the builders.
struct Twin {
  Json json;
  Value direct;
};

// Case 0 shifts by a random amount to vary the magnitude, and case 2 divides by 64 so each float
// is exact in binary. Non-finite floats have no JSON form, so their JSON twin is null, which
// json_float must match.
Twin random_scalar(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0: { auto i = static_cast<std::int64_t>(rng()) >> (rng() % 64); return {Json(i), json_int(i)}; }
    case 1: { std::uint64_t u = rng(); return {Json(u), json_uint(u)}; }
    case 2: { double d = static_cast<double>(static_cast<std::int32_t>(rng())) / 64; return {Json(d), json_float(d)}; }
    case 3: { double d = (rng() % 3 == 0) ? kNaN : (rng() % 2 ? kInf : -kInf);
              return {std::isfinite(d) ? Json(d) : Json(nullptr), json_float(d)}; }
    case 4: { bool b = rng() % 2; return {Json(b), Value(b)}; }
    case 5: return {Json(nullptr), Value()};
    default: { std::string s(1, static_cast<char>('a' + rng() % 3)); return {Json(s), Value(s)}; }
  }
}

// Depth 0 forces a scalar; otherwise half the picks are scalars, a quarter objects and a quarter
// arrays, each with 0 to 4 items.
Twin random_tree(std::mt19937_64& rng, int depth) {
  const int pick = depth == 0 ? 0 : static_cast<int>(rng() % 4);
  if (pick == 0 || pick == 1) return random_scalar(rng);
  const std::size_t n = rng() % 5;
  if (pick == 2) {
    Json j = Json::object();
    Object o;
    for (std::size_t i = 0; i < n; ++i) {
      // Few distinct keys, so repeats and every order occur.
      std::string key(1, static_cast<char>('a' + rng() % 4));
      Twin t = random_tree(rng, depth - 1);
      // Assigning a repeated key replaces its earlier value, which is the later-wins rule that put
      // must follow.
      j[key] = std::move(t.json);
      o.put(key, std::move(t.direct));
    }
    return {std::move(j), std::move(o).finish_value()};
  }
  Json j = Json::array();
  Seq s;
  // Lists of numbers only are common, so typed arrays occur often.
  const bool numbers = rng() % 2;
  for (std::size_t i = 0; i < n; ++i) {
    Twin t = numbers ? random_scalar(rng) : random_tree(rng, depth - 1);
    // In a numbers-only array a non-number is discarded and that slot is drawn again (i-- undoes
    // the loop's increment), so the array still ends with n numbers.
    if (numbers && !t.json.is_number()) { i--; continue; }
    j.push_back(std::move(t.json));
    s.push(std::move(t.direct));
  }
  return {std::move(j), std::move(s).finish()};
}

}  // namespace

// Keys sort byte-wise, so "B" comes before "a" and "b"; the second put of "b" replaces 1 with 4; a
// NaN float becomes null.
TEST(GnssRecord, ObjectsSortKeysByteWiseAndLaterKeysWin) {
  Object o;
  o.put_int("b", 1);
  o.put_int("\xC3\xA9", 2);  // a non-ASCII byte sorts after every ASCII one
  o.put_int("B", 3);
  o.put_int("b", 4);
  o.put_float("a", kNaN);
  const Map want = {{"B", Value(std::int64_t{3})}, {"a", Value()}, {"b", Value(std::int64_t{4})},
                    {"\xC3\xA9", Value(std::int64_t{2})}};
  const Map got = std::move(o).finish();
  EXPECT_EQ(got, want);
  EXPECT_EQ(Value(got), via_json(Json::parse(R"({"b":1,"\u00e9":2,"B":3,"b":4,"a":null})")));
}

TEST(GnssRecord, ArraysTakeTheKindsTheJsonMappingGives) {
  const std::uint64_t big = std::uint64_t{1} << 63;
  struct Case { const char* name; std::vector<Value> items; Json json; };
  const Case cases[] = {
      {"empty", {}, Json::array()},
      {"integers", {json_int(-1), json_uint(2)}, Json::array({-1, 2})},
      {"integers and a float", {json_int(1), json_float(2.5)}, Json::array({1, 2.5})},
      {"integral floats", {json_float(1.0), json_float(2.0)}, Json::array({1.0, 2.0})},
      {"beyond int64", {json_int(-1), json_uint(big)}, Json::array({-1, big})},
      {"a non-finite float", {json_float(1.5), json_float(kInf)}, Json::array({1.5, nullptr})},
      {"a text", {json_int(1), Value("x")}, Json::array({1, "x"})},
      {"a bool", {json_int(1), Value(true)}, Json::array({1, true})},
      {"nested", {Seq().finish(), json_int(1)}, Json::array({Json::array(), 1})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seq s;
    for (const Value& v : c.items) s.push(v);
    EXPECT_EQ(std::move(s).finish(), via_json(c.json));
  }
  const std::uint8_t bytes[] = {0, 255, 7};
  EXPECT_EQ(byte_array(bytes), via_json(Json::array({0, 255, 7})));
  EXPECT_EQ(byte_array({}), via_json(Json::array()));
  const std::uint64_t words[] = {1, big};
  EXPECT_EQ(int_array<std::uint64_t>(words), via_json(Json::array({1, big})));
  const std::uint32_t dwords[] = {0xFFFFFFFF};
  // uint32 values fit in int64, so the array is signed 64-bit and 0xFFFFFFFF stays a positive
  // value.
  EXPECT_EQ(int_array<std::uint32_t>(dwords), Value(Array(std::vector<std::int64_t>{0xFFFFFFFF})));
}

TEST(GnssRecord, RandomTreesMatchTheJsonMapping) {
  // The fixed seed makes every run build the same trees; each tree's JSON dump is traced, so a
  // mismatch shows the tree that caused it.
  std::mt19937_64 rng(15);
  for (int i = 0; i < 2000; ++i) {
    Twin t = random_tree(rng, 3);
    const std::string shown = t.json.dump();
    SCOPED_TRACE(shown);
    ASSERT_EQ(t.direct, via_json(std::move(t.json)));
  }
}
