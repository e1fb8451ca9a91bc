// Numbers in the text of CAN logs and of their options: hex digits for the
// readers; digits in a base, an optional leading "+", a ceiling; nothing else
// (no blanks, no sign, no prefix).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace morvek_core::transport::log_text {

// Hex digit values, -1 for every other byte: one load per digit in the readers'
// per-frame paths.
inline constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Digits 0-9 and letters in `base` (2 to 36), in either letter case, at most `max`.
constexpr std::optional<std::uint64_t> parse_unsigned(std::string_view s, unsigned base, std::uint64_t max) noexcept {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'z') d = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'Z') d = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(v, std::uint64_t{base}, &v) || __builtin_add_overflow(v, std::uint64_t{d}, &v) ||
        v > max)
      return std::nullopt;
  }
  return v;
}

}  // namespace morvek_core::transport::log_text
