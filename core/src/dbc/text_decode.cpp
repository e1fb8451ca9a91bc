/*
 * Decodes the raw bytes of a DBC file into a UTF-8 `std::string`. It tries four decodings in a
 * fixed order, and the first that applies decides the result. The anonymous `utf16` helper handles
 * both byte orders, joins surrogate pairs and appends each code point through `text::append_utf8`.
 * The Windows-1252 fallback is the only path that cannot fail.
 */
#include "text_decode.hpp"

#include <string_view>

#include "../text.hpp"

namespace morvek_core::dbc {
namespace {

// Windows-1252 at 0x80..0x9F. The five bytes the code page leaves undefined map to
// the C1 controls of the same value, so that every byte has a character.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Returns none on an odd byte count, a lone low surrogate, or a high surrogate that is last or not
// followed by a low one. For example, the units 0xD83D 0xDE00 give 0x10000 + (0x3D << 10) + 0x200
// = 0x1F600.
std::optional<std::string> utf16(std::span<const std::uint8_t> b, bool little) {
  if (b.size() % 2 != 0) return std::nullopt;
  std::string out;
  // Only a starting size: a two-byte unit below 0x10000 can take three bytes in UTF-8, so the
  // string may still grow.
  out.reserve(b.size());
  auto unit = [&](std::size_t i) -> char32_t {
    return little ? static_cast<char32_t>(b[i] | (b[i + 1] << 8)) : static_cast<char32_t>((b[i] << 8) | b[i + 1]);
  };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    char32_t c = unit(i);
    if (c >= 0xDC00 && c <= 0xDFFF) return std::nullopt;
    if (c >= 0xD800 && c <= 0xDBFF) {
      // Fewer than four bytes remain from i, so the low unit cannot be there.
      if (i + 3 >= b.size()) return std::nullopt;
      const char32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
      // Skips the low unit; the loop step skips the high one.
      i += 2;
    }
    text::append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes) {
  const std::string_view as_text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Empty input passes here and gives an empty string. The bytes 0xFF and 0xFE never occur in
  // UTF-8, so input with a UTF-16 mark always reaches its own branch below.
  if (text::is_utf8(as_text)) return std::string(as_text);
  // Input that opens with the UTF-8 mark never falls through to Windows-1252; it yields the text
  // after the mark or none.
  if (bytes.size() > 2 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) {
    if (!text::is_utf8(as_text.substr(3))) return std::nullopt;
    return std::string(as_text.substr(3));
  }
  // A bare two-byte mark decodes to an empty string; an odd remainder is refused inside `utf16`.
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xFE) return utf16(bytes.subspan(2), true);
  if (bytes.size() >= 2 && bytes[0] == 0xFE && bytes[1] == 0xFF) return utf16(bytes.subspan(2), false);
  std::string out;
  // Bytes from 0x80 up need two or three UTF-8 bytes, so a quarter more is reserved as a guess.
  out.reserve(bytes.size() + bytes.size() / 4);
  for (std::uint8_t b : bytes) {
    // Only 0x80..0x9F go through the table (for example, byte 0x93 reads `kHigh[0x13]`). Every
    // other byte keeps its own value as its code point.
    text::append_utf8(out, b >= 0x80 && b < 0xA0 ? kHigh[b - 0x80] : char32_t{b});
  }
  return out;
}

}  // namespace morvek_core::dbc
