// Text forms shared by every error text and representation: the quoted text form,
// the float text form of values and the plain decimal form of floats.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace morvek_core::text {

// "a\"b\n" -> between double quotes, with \" \\ \t \r \n \0 and \u{hex} for every
// other non-printable or grapheme-extending character.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

// Shortest round-trip form with a fractional part: 1.0, 0.0001, 1e16, 1.5e-5, NaN, inf, -inf.
void append_float(std::string& out, double v);
std::string float_text(double v);

// Plain decimal form: shortest round-trip digits, never an exponent, integral
// values without a fraction (2, 0.5, 100000000000000000000), NaN, inf, -inf.
void append_plain(std::string& out, double v);
std::string plain(double v);

// Hexadecimal digits without prefix or padding.
std::string hex_upper(std::uint64_t v);
std::string hex_lower(std::uint64_t v);

// Whether `s` is valid UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_utf8(std::string_view s) noexcept;
// Appends `s` with each invalid sequence (a maximal subpart of one) replaced by
// U+FFFD, as decoders of outside text commonly read it.
void append_utf8_lossy(std::string& out, std::string_view s);

// Full Unicode lower-casing of UTF-8 text (one code point may become several,
// as U+0130 does); bytes that are not valid UTF-8 are kept as they are.
void append_lower(std::string& out, std::string_view s);
std::string to_lower(std::string_view s);
// Decodes the UTF-8 sequence at s[i] and advances i past it. An invalid
// sequence yields U+FFFD and advances by one byte. Needs i < s.size().
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
// Appends the UTF-8 form of a code point (at most U+10FFFF, not a surrogate).
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space.
bool is_white_space(char32_t c) noexcept;
// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_white_space(std::string_view s) noexcept;

}  // namespace morvek_core::text
