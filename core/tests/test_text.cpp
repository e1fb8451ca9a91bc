/*
 * Checks the text helpers against fixed expectations: float formatting in two styles, quoting with
 * escapes, hex of unsigned integers, UTF-8 validation and lossy repair, Unicode white-space
 * trimming, lowercasing, and encoding and decoding single code points. Table tests loop over their
 * rows under SCOPED_TRACE, so a failure names the row that broke.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text.hpp"

using namespace morvek_core::text;

// The rows pin where float_text switches to exponent form: 1e15 still prints in full with ".0" but
// 1e16 becomes "1e16", and 0.0001 stays decimal while 0.00001 becomes "1e-5". The sign of -0.0 is
// kept, NaN of either sign prints as "NaN", and the digits are the shortest that read back to the
// same double, as 0.1 + 0.2 shows.
TEST(FloatText, ShortestFormWithFraction) {
  const struct { double v; const char* want; } cases[] = {
      {1.0, "1.0"}, {100.0, "100.0"}, {150.0, "150.0"}, {1e15, "1000000000000000.0"}, {1e16, "1e16"},
      {0.0001, "0.0001"}, {0.00001, "1e-5"}, {1.5e-5, "1.5e-5"}, {0.0, "0.0"}, {-0.0, "-0.0"},
      {0.1 + 0.2, "0.30000000000000004"}, {-1.5, "-1.5"}, {2.5e20, "2.5e20"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"}, {0.1, "0.1"}, {1.0 / 3, "0.3333333333333333"},
      {9999999999999998.0, "9999999999999998.0"}, {123456.789, "123456.789"},
      {std::nan(""), "NaN"}, {-std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"}, {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(float_text(c.v), c.want);
  }
}

// plain drops the ".0" of whole numbers and never switches to an exponent, so 1e20 prints all 21
// digits and 1.5e-5 prints six decimals; NaN and the infinities print as float_text prints them.
TEST(FloatText, PlainDecimalNeverUsesExponent) {
  const struct { double v; const char* want; } cases[] = {
      {2.0, "2"}, {0.5, "0.5"}, {-3.25, "-3.25"}, {1e20, "100000000000000000000"}, {1.5e-5, "0.000015"},
      {0.0, "0"}, {0.1, "0.1"}, {std::nan(""), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"},
      {9e9, "9000000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plain(c.v), c.want);
  }
}

TEST(QuotedText, Escapes) {
  const struct { std::string in; const char* want; } cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed\ttab\rcr", R"("line\nfeed\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b", R"("esc\u{1b}")"},
      {"it's", R"("it's")"},                          // single quote stays
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},               // printable non-ASCII stays
      {"e\xcc\x81", R"("e\u{301}")"},                  // combining acute: grapheme extend
      {"nb\xc2\xa0sp", R"("nb\u{a0}sp")"},             // no-break space is Zs
      {"zw\xe2\x80\x8bsp", R"("zw\u{200b}sp")"},       // zero-width space is Cf
      {"ls\xe2\x80\xa8", R"("ls\u{2028}")"},           // line separator
      {"del\x7f", R"("del\u{7f}")"},
      {"sp ace", R"("sp ace")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},     // emoji is printable
      {"bad\xff", R"("bad\u{fffd}")"},                 // invalid UTF-8 never passes through
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(morvek_core::text::quoted(c.in), c.want);
  }
}

// Hex digits come without leading zeros or a prefix, zero gives a single "0", and the full 64-bit
// range is covered.
TEST(Hex, UpperAndLower) {
  EXPECT_EQ(hex_upper(0), "0");
  EXPECT_EQ(hex_upper(0x1FFFFFFF), "1FFFFFFF");
  EXPECT_EQ(hex_lower(0xABCDEFu), "abcdef");
  EXPECT_EQ(hex_upper(UINT64_MAX), "FFFFFFFFFFFFFFFF");
}

// is_utf8 must refuse each form that a decoder may not accept, not only bytes that cannot appear
// in UTF-8 at all.
TEST(Utf8, Validation) {
  EXPECT_TRUE(is_utf8("plain"));
  EXPECT_TRUE(is_utf8("\xef\xbf\xbd"));          // U+FFFD itself is valid
  EXPECT_FALSE(is_utf8("\xc0\x80"));             // overlong
  EXPECT_FALSE(is_utf8("\xed\xa0\x80"));         // surrogate
  EXPECT_FALSE(is_utf8("\xf4\x90\x80\x80"));     // above U+10FFFF
  EXPECT_FALSE(is_utf8("\xe2\x82"));             // truncated
}

// One U+FFFD is written per maximal subpart. A valid start cut short, as E2 82, gives one
// replacement even when a byte follows it. A lead byte no sequence may use, as C0, or a sequence
// broken by a disallowed second byte, as the surrogate and the value above U+10FFFF, gives one
// replacement per byte.
TEST(Utf8, LossyReplacesEachMaximalSubpart) {
  const struct { std::string_view in, want; } cases[] = {
      {"plain \xc3\xa9", "plain \xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"\xe2\x82", "\xef\xbf\xbd"},                          // truncated: one replacement
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},             // overlong lead: byte by byte
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(quoted(c.in));
    // Starting from ">" shows that the function appends to what out already holds; the substring
    // from index 1 is the part it added.
    std::string out = ">";
    append_utf8_lossy(out, c.in);
    EXPECT_EQ(out.substr(1), c.want);
    EXPECT_EQ(out[0], '>');  // appended, not replaced
    EXPECT_TRUE(is_utf8(out));
  }
}

// Trimming recognises Unicode white space, not only ASCII: ideographic and no-break spaces are
// stripped, inner spaces stay, an all-blank string becomes empty and a multibyte letter is left as
// it is.
TEST(WhiteSpace, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space(" \t2.5\n "), "2.5");
  EXPECT_EQ(trim_white_space("\xe3\x80\x80x\xc2\xa0"), "x");  // ideographic space, no-break space
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space("a b"), "a b");
  EXPECT_EQ(trim_white_space("\xc3\xa9"), "\xc3\xa9");
}

TEST(LowerCase, FullUnicodeMapping) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"PANDAR 40P", "pandar 40p"},
      {"\xc3\x84\xc3\x96\xc3\x9c", "\xc3\xa4\xc3\xb6\xc3\xbc"},  // ÄÖÜ
      {"\xce\xa3", "\xcf\x83"},                                  // capital sigma
      {"\xc4\xb0", "i\xcc\x87"},                                 // dotted capital I grows to two code points
      {"\xe1\xba\x9e", "\xc3\x9f"},                              // capital sharp s
      {"\xff" "A", "\xff" "a"},                                  // invalid bytes pass through
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(morvek_core::text::to_lower(c.in), c.out);
  }
}

TEST(Utf8, CodePointsBothWays) {
  using morvek_core::text::append_utf8;
  using morvek_core::text::next_code_point;
  // One of each sequence length, then the largest code point.
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600', U'\U0010FFFF'}) {
    SCOPED_TRACE(static_cast<unsigned>(c));
    std::string s;
    // append_utf8 appends, so s starts empty for each value and its size afterwards is the
    // sequence length next_code_point must consume.
    append_utf8(s, c);
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(s, i), c);
    EXPECT_EQ(i, s.size());
  }
  // Invalid sequences give U+FFFD and move one byte: a lone continuation byte,
  // a cut-off sequence, an overlong form and an encoded surrogate.
  for (std::string_view bad : {"\x80", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80"}) {
    // The index moves by exactly one byte even for the two-byte cut-off sequence, so a caller
    // resumes at the very next byte.
    std::size_t i = 0;
    EXPECT_EQ(next_code_point(bad, i), U'\uFFFD');
    EXPECT_EQ(i, 1u);
  }
}
