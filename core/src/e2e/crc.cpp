/*
 * Builds one 256-entry lookup table per polynomial at compile time, plus the byte-at-a-time update
 * functions that index them. The 8- and 16-bit CRCs are not reflected: they shift left and index
 * by the register's top byte. The 32- and 64-bit CRCs are reflected: they shift right, index by
 * the low byte, and use tables built from the bit-reversed polynomial. Start value and final XOR
 * are left to the `Crc` template, so the update functions only advance the raw register.
 */
#include "crc.hpp"

#include <array>
#include <climits>

namespace morvek_core::e2e::crc {
namespace {

// MSB-first table: entry i is the register after shifting byte i through.
template <class Reg, Reg Poly>
constexpr std::array<Reg, 256> normal_table() {
  // Index of the register's highest bit: 7 for `uint8_t`, 15 for `uint16_t`.
  constexpr int top = sizeof(Reg) * CHAR_BIT - 1;
  std::array<Reg, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    // Puts byte i in the register's top eight bits; for a 16-bit register this is i << 8.
    Reg r = static_cast<Reg>(static_cast<Reg>(i) << (top - 7));
    // Each of the eight shifts XORs in the polynomial when the bit leaving the top was 1. The
    // implied top term of the polynomial is what falls off.
    for (int b = 0; b < 8; ++b)
      r = (r >> top) & 1 ? static_cast<Reg>((r << 1) ^ Poly) : static_cast<Reg>(r << 1);
    t[i] = r;
  }
  return t;
}

constexpr std::uint32_t reflect32(std::uint32_t v) {
  std::uint32_t r = 0;
  // Bit i moves to bit 31 - i, so 0x1 becomes 0x80000000.
  for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
  return r;
}
constexpr std::uint64_t reflect64(std::uint64_t v) {
  std::uint64_t r = 0;
  for (int i = 0; i < 64; ++i) r |= ((v >> i) & 1u) << (63 - i);
  return r;
}

// LSB-first table for a reflected CRC, from the reflected polynomial.
template <class Reg, Reg ReflectedPoly>
constexpr std::array<Reg, 256> reflected_table() {
  std::array<Reg, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    Reg r = static_cast<Reg>(i);
    // Mirror of the normal table: tests the low bit and shifts right.
    for (int b = 0; b < 8; ++b) r = (r & 1) ? static_cast<Reg>((r >> 1) ^ ReflectedPoly) : static_cast<Reg>(r >> 1);
    t[i] = r;
  }
  return t;
}

constexpr auto kCrc8 = normal_table<std::uint8_t, 0x1D>();
constexpr auto kCrc8H2F = normal_table<std::uint8_t, 0x2F>();
constexpr auto kCrc16 = normal_table<std::uint16_t, 0x1021>();
// The reversal runs at compile time, so the reflected polynomial can be a template argument.
constexpr auto kCrc32P4 = reflected_table<std::uint32_t, reflect32(0xF4ACFB13u)>();
constexpr auto kCrc64 = reflected_table<std::uint64_t, reflect64(0x42F0E1EBA9EA3693ull)>();

}  // namespace

std::uint8_t crc8_update(std::uint8_t reg, Bytes data) noexcept {
  // An 8-bit register is itself the index once the input byte is XORed in.
  for (std::uint8_t b : data) reg = kCrc8[reg ^ b];
  return reg;
}

std::uint8_t crc8h2f_update(std::uint8_t reg, Bytes data) noexcept {
  for (std::uint8_t b : data) reg = kCrc8H2F[reg ^ b];
  return reg;
}

std::uint16_t crc16_update(std::uint16_t reg, Bytes data) noexcept {
  // The high byte of the register XOR the input byte picks the entry. The low byte moves up to
  // make room for it.
  for (std::uint8_t b : data)
    reg = static_cast<std::uint16_t>((reg << 8) ^ kCrc16[static_cast<std::uint8_t>(reg >> 8) ^ b]);
  return reg;
}

std::uint32_t crc32p4_update(std::uint32_t reg, Bytes data) noexcept {
  // The low byte of the register XOR the input byte picks the entry; the rest of the register
  // shifts down by eight.
  for (std::uint8_t b : data) reg = (reg >> 8) ^ kCrc32P4[static_cast<std::uint8_t>(reg) ^ b];
  return reg;
}

std::uint64_t crc64_update(std::uint64_t reg, Bytes data) noexcept {
  for (std::uint8_t b : data) reg = (reg >> 8) ^ kCrc64[static_cast<std::uint8_t>(reg) ^ b];
  return reg;
}

}  // namespace morvek_core::e2e::crc
