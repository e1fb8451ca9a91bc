/*
 * Text helpers over UTF-8 byte strings: decoding and encoding code points, quoting with escapes,
 * float and hex text, validation, lossy repair, lower-casing and white-space trimming.
 * next_code_point is the shared decoder. Quoting, validation, lower-casing and trimming all step
 * through text with it, and tell its U+FFFD for a bad byte from a genuine U+FFFD by how far it
 * advanced: one byte versus three. Both float forms go through shortest_digits, which splits
 * shortest round-trip scientific text into bare digits and an exponent, then place the point
 * themselves.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <iterator>

namespace morvek_core::text {
namespace {

// Inclusive code-point range; a table of these must be sorted by lo and free of overlaps, since
// in_ranges binary-searches it.
struct CodePointRange {
  char32_t lo, hi;
};
#include "unicode_tables.inc"

// Maps one code point to its lower-case UTF-8 text; append_lower binary-searches the table by
// from, so it must be sorted on that field.
struct LowerMapping {
  char32_t from;
  const char* to;
};
#include "unicode_lower.inc"

template <std::size_t N>
bool in_ranges(const CodePointRange (&table)[N], char32_t c) noexcept {
  // upper_bound finds the first range starting above c, so only the range just before it can hold
  // c; e.g. with ranges [10,20] and [30,40], c = 35 lands after the second, which holds it, and c
  // = 25 lands after the first, whose hi 20 is below it.
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodePointRange& r) { return v < r.lo; });
  return it != std::begin(table) && c <= std::prev(it)->hi;
}

// Shortest round-trip digits of a finite, non-zero |v| and the decimal exponent
// of the first digit: v = 0.d1d2d3... * 10^(exp+1).
struct Digits {
  char buf[32];
  int len = 0;
  int exp = 0;
};

// to_chars with no precision gives the shortest text that reads back as the same double; e.g.
// 0.015 gives 1.5e-02, the loop keeps 15 and drops the point, and the part after 'e' gives exp -2.
Digits shortest_digits(double v) noexcept {
  char tmp[64];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, std::fabs(v), std::chars_format::scientific);
  Digits d;
  const char* p = tmp;
  for (; p < r.ptr && *p != 'e'; ++p)
    if (*p != '.') d.buf[d.len++] = *p;
  // from_chars rejects a leading '+', so it is stepped over; a '-' is parsed with the number.
  if (p < r.ptr) std::from_chars(p + 1 + (p[1] == '+'), r.ptr, d.exp);
  while (d.len > 1 && d.buf[d.len - 1] == '0') --d.len;
  return d;
}

bool append_non_finite(std::string& out, double v) {
  if (std::isnan(v)) { out += "NaN"; return true; }
  if (std::isinf(v)) { out += v < 0 ? "-inf" : "inf"; return true; }
  return false;
}

// Writes digits with the point placed by the exponent; `min_frac` digits after it.
void append_positional(std::string& out, const Digits& d, int min_frac) {
  // A value below one: exp -2 with digits 15 writes "0.", one zero, then 15, giving 0.015; the
  // digits already form a fraction, so min_frac is not applied.
  if (d.exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.buf, d.len);
    return;
  }
  int int_digits = d.exp + 1;
  // Every digit falls before the point: 100 has digits 1 and exp 2, so two zeros pad it to 100,
  // then ".0" follows when min_frac is 1.
  if (d.len <= int_digits) {
    out.append(d.buf, d.len);
    out.append(static_cast<std::size_t>(int_digits - d.len), '0');
    if (min_frac > 0) { out += '.'; out.append(static_cast<std::size_t>(min_frac), '0'); }
  } else {
    // Otherwise the point splits the digits: 12.5 has digits 125 and exp 1, giving 12 then .5.
    out.append(d.buf, int_digits);
    out += '.';
    out.append(d.buf + int_digits, d.len - int_digits);
  }
}

void append_hex(std::string& out, std::uint64_t v, const char* digits) {
  char buf[16];
  int n = 0;
  // do-while so that 0 still writes one digit; digits are collected lowest first and reversed
  // below, e.g. 0x2f collects f then 2.
  do { buf[n++] = digits[v & 0xF]; v >>= 4; } while (v);
  while (n) out += buf[--n];
}

}  // namespace

char32_t next_code_point(std::string_view s, std::size_t& i) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c0 = b(i);
  if (c0 < 0x80) { ++i; return c0; }
  // Lead bytes 0x80..0xC1 are continuation bytes or would start an overlong two-byte form, so len
  // 0 marks them invalid.
  int len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
  // A lead above 0xF4 would encode past U+10FFFF, and a sequence running past the end is refused
  // too; each failure advances one byte so the caller resumes at the next.
  if (len == 0 || c0 > 0xF4 || i + len > s.size()) { ++i; return 0xFFFD; }
  // Keeps the lead byte's payload bits (0x1F, 0x0F or 0x07); e.g. C3 A9 gives 0x03, then (0x03 <<
  // 6) | 0x29 = 0xE9.
  char32_t cp = c0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    unsigned char ck = b(i + k);
    if ((ck & 0xC0) != 0x80) { ++i; return 0xFFFD; }
    cp = (cp << 6) | (ck & 0x3F);
  }
  // Two-byte overlongs are already excluded by the 0xC2 lower bound on leads.
  bool overlong = (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
  if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++i; return 0xFFFD; }
  i += len;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    // E.g. 0xE9 writes 0xC0 | 0x03 = 0xC3, then 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

void append_quoted(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    // Each bad byte decodes to U+FFFD on its own, so a run of broken bytes gives one escape per
    // byte.
    char32_t c = next_code_point(s, i);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (c >= 0x20 && c < 0x7F) { out += static_cast<char>(c); continue; }
    if (in_ranges(kEscapedRanges, c)) {
      out += "\\u{";
      append_hex(out, c, "0123456789abcdef");
      out += '}';
    } else if (c == 0xFFFD && !(i - start == 3 && s.substr(start, 3) == "\xEF\xBF\xBD")) {
      out += "\\u{fffd}";  // an invalid byte: never pass broken UTF-8 on
    } else {
      // Any other valid code point is copied as its original bytes.
      out.append(s.substr(start, i - start));
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

void append_float(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  // The sign is written before the zero test, so -0.0 prints as -0.0.
  if (std::signbit(v)) out += '-';
  if (v == 0) { out += "0.0"; return; }
  Digits d = shortest_digits(v);
  double a = std::fabs(v);
  // Outside [1e-4, 1e16) the exponent form is used: 1.5e-5 has digits 15 and exp -5, giving
  // 1.5e-5, with no plus sign or zero padding on the exponent.
  if (a >= 1e16 || a < 1e-4) {
    out += d.buf[0];
    if (d.len > 1) { out += '.'; out.append(d.buf + 1, d.len - 1); }
    out += 'e';
    char e[8];
    auto r = std::to_chars(e, e + sizeof e, d.exp);
    out.append(e, r.ptr);
    return;
  }
  append_positional(out, d, 1);
}

std::string float_text(double v) {
  std::string out;
  append_float(out, v);
  return out;
}

void append_plain(std::string& out, double v) {
  if (append_non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  // Here -0.0 prints as -0.
  if (v == 0) { out += '0'; return; }
  append_positional(out, shortest_digits(v), 0);
}

std::string plain(double v) {
  std::string out;
  append_plain(out, v);
  return out;
}

std::string hex_upper(std::uint64_t v) {
  std::string out;
  append_hex(out, v, "0123456789ABCDEF");
  return out;
}

std::string hex_lower(std::uint64_t v) {
  std::string out;
  append_hex(out, v, "0123456789abcdef");
  return out;
}

bool is_utf8(std::string_view s) noexcept {
  // Log lines and names are nearly always ASCII: skip it eight bytes at a time.
  std::size_t i = 0;
  // memcpy reads eight bytes with no alignment demand; any byte with its top bit set stops this
  // pass, and the byte loop below resumes from the start of that word.
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if (word & 0x8080808080808080ull) break;
  }
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t start = i;
    char32_t c = next_code_point(s, i);
    // A valid U+FFFD advances three bytes, while a decoding failure advances one, which is how the
    // two are told apart.
    if (c == 0xFFFD && i - start != 3) return false;
  }
  return true;
}

void append_lower(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      // ASCII letters are lowered by adding 32; other ASCII bytes are copied.
      out += static_cast<char>(c0 >= 'A' && c0 <= 'Z' ? c0 + 32 : c0);
      ++i;
      continue;
    }
    const std::size_t start = i;
    const char32_t c = next_code_point(s, i);
    auto it = std::lower_bound(std::begin(kLowerMappings), std::end(kLowerMappings), c,
                               [](const LowerMapping& m, char32_t v) { return m.from < v; });
    // A U+FFFD from one bad byte is never mapped, so that byte is copied as it is.
    if (it != std::end(kLowerMappings) && it->from == c && !(c == 0xFFFD && i - start != 3)) {
      out += it->to;
    } else {
      out.append(s.substr(start, i - start));
    }
  }
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_lower(out, s);
  return out;
}

void append_utf8_lossy(std::string& out, std::string_view s) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && b(run) < 0x80) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const unsigned char c0 = b(i);
    const int len = c0 >= 0xF0 ? 4 : c0 >= 0xE0 ? 3 : c0 >= 0xC2 ? 2 : 0;
    // The second byte's range rules out overlongs, surrogates and code points
    // above U+10FFFF; later bytes are plain continuation bytes.
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : c0 == 0xF4 ? 0x8F : 0xBF;
    std::size_t k = 1;
    // A rejected byte or a sequence cut off at the end leaves k at the bytes accepted so far; e.g.
    // E2 82 41 stops at k = 2, so E2 82 become one U+FFFD and 41 is read next.
    if (len != 0 && c0 <= 0xF4) {
      for (; k < static_cast<std::size_t>(len) && i + k < s.size(); ++k) {
        const unsigned char ck = b(i + k);
        if (k == 1 ? (ck < lo || ck > hi) : (ck & 0xC0) != 0x80) break;
      }
      if (k == static_cast<std::size_t>(len)) {
        out.append(s.data() + i, k);
        i += k;
        continue;
      }
    }
    // A bad lead (len 0 or above 0xF4) keeps k = 1 and is replaced alone; ED A0 80 gives three
    // replacements, since A0 exceeds ED's second-byte limit 0x9F.
    out += "\xEF\xBF\xBD";
    i += k;
  }
}

bool is_white_space(char32_t c) noexcept { return in_ranges(kWhiteSpaceRanges, c); }

std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t i = begin;
    if (!is_white_space(next_code_point(s, i))) break;
    begin = i;
  }
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    // The back step covers at most three continuation bytes; if decoding from there does not end
    // exactly at end, the tail is not one whole code point and trimming stops.
    std::size_t i = start;
    char32_t c = next_code_point(s, i);
    if (i != end || !is_white_space(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

}  // namespace morvek_core::text
