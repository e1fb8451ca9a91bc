// CAN FD lengths and data length codes, shared by the socket and the log formats.
#pragma once

#include <cstddef>
#include <cstdint>

namespace morvek_core::transport::can_length {

// The smallest CAN FD length (0-8, 12, 16, 20, 24, 32, 48, 64) holding `n` bytes; 64 above.
constexpr std::uint8_t fd_length(std::size_t n) noexcept {
  constexpr std::uint8_t kLens[] = {12, 16, 20, 24, 32, 48, 64};
  if (n <= 8) return static_cast<std::uint8_t>(n);
  for (std::uint8_t l : kLens)
    if (n <= l) return l;
  return 64;
}

// The data length code of `n` data bytes: n up to 8, then 9 (12 bytes) to 15 (64 bytes).
constexpr std::uint8_t dlc_code(std::size_t n) noexcept {
  constexpr std::uint8_t kLens[] = {12, 16, 20, 24, 32, 48};
  if (n <= 8) return static_cast<std::uint8_t>(n);
  std::uint8_t code = 9;
  for (std::uint8_t l : kLens) {
    if (n <= l) return code;
    ++code;
  }
  return 15;
}

}  // namespace morvek_core::transport::can_length
