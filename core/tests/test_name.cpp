/*
 * Checks Name, which stores short texts inline and longer ones on the heap, at lengths around the
 * kInline limit. Text must survive copies, moves, swaps and self-assignment for every pairing of
 * lengths. Comparison and hashing must behave like plain byte strings.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "name.hpp"

using morvek_core::value::Name;

namespace {

// Lengths around the inline limit, where a Name moves to the heap.
const std::size_t kLengths[] = {0, 1, 15, 16, Name::kInline - 1, Name::kInline, Name::kInline + 1, 300};

// Builds n letters cycling from a to z, so each length has distinct, predictable text.
std::string text_of(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

}  // namespace

TEST(Name, HoldsItsTextAcrossCopiesMovesAndSwaps) {
  for (std::size_t n : kLengths) {
    for (std::size_t m : kLengths) {
      SCOPED_TRACE(std::to_string(n) + " and " + std::to_string(m));
      const std::string a = text_of(n), b = std::string(m, 'z');
      Name x(a), y(b);
      Name copy(x);
      EXPECT_EQ(copy, a);
      EXPECT_EQ(x, a);
      Name moved(std::move(copy));
      EXPECT_EQ(moved, a);
      EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from Name is empty, and usable
      copy = y;
      EXPECT_EQ(copy, b);
      copy = std::move(moved);
      EXPECT_EQ(copy, a);
      x.swap(y);
      EXPECT_EQ(x, b);
      EXPECT_EQ(y, a);
      Name& same = y;  // self-assignment keeps the text
      y = same;
      EXPECT_EQ(y, a);
      y = std::move(same);
      EXPECT_EQ(y.view(), a);
      EXPECT_EQ(y.str(), a);
    }
  }
}

TEST(Name, ComparesWithTextsByteByByte) {
  const std::string long_a = text_of(60) + "a", long_b = text_of(60) + "b";
  EXPECT_EQ(Name("speed"), "speed");
  EXPECT_EQ(Name("speed"), std::string("speed"));
  EXPECT_EQ(Name("speed"), std::string_view("speed"));
  EXPECT_NE(Name("speed"), "speed2");
  EXPECT_NE(Name(long_a), long_b);
  EXPECT_LT(Name(long_a), Name(long_b));
  EXPECT_LT(Name("B"), Name("a"));  // bytes, not letters
  // An embedded zero byte counts as text: the one-byte name sorts after the empty one, and a\0b
  // has size 3.
  EXPECT_LT(Name(""), Name(std::string_view("\0", 1)));
  EXPECT_EQ(Name(std::string_view("a\0b", 3)).size(), 3u);
  // Hashing a Name gives the same value as hashing its text as a string_view.
  EXPECT_EQ(std::hash<Name>()(Name(long_a)), std::hash<std::string_view>()(long_a));
}
