#include "rtcm_bits.hpp"

#include <algorithm>
#include <array>

namespace morvek_core::gnss::rtcm {

namespace {

constexpr std::array<std::uint32_t, 256> make_crc_table() {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i << 16;
    for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ 0x864CFB) : (c << 1);
    t[i] = c & 0xFFFFFF;
  }
  return t;
}

constexpr auto kCrcTable = make_crc_table();

}  // namespace

std::uint32_t crc24q(const std::uint8_t* data, std::size_t len) noexcept {
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < len; ++i) crc = ((crc << 8) & 0xFFFFFF) ^ kCrcTable[((crc >> 16) ^ data[i]) & 0xFF];
  return crc;
}

std::uint64_t BitReader::u(unsigned n) noexcept {
  if (n == 0) return 0;
  if (n > bits_ - std::min(pos_, bits_)) {
    overrun_ = true;
    pos_ = bits_;
    return 0;
  }
  std::uint64_t v = 0;
  std::size_t p = pos_;
  unsigned left = n;
  // Whole bytes once aligned; partial bytes at either end.
  while (left > 0) {
    const unsigned off = static_cast<unsigned>(p & 7);
    const std::uint8_t byte = data_[p >> 3];
    if (off == 0 && left >= 8) {
      v = (v << 8) | byte;
      left -= 8;
      p += 8;
      continue;
    }
    const unsigned avail = 8 - off;
    const unsigned take = left < avail ? left : avail;
    const unsigned bits = (static_cast<unsigned>(byte) >> (avail - take)) & ((1u << take) - 1);
    v = (v << take) | bits;
    left -= take;
    p += take;
  }
  pos_ = p;
  return v;
}

std::int64_t BitReader::s(unsigned n) noexcept {
  const std::uint64_t v = u(n);
  if (n == 0 || n >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (n - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

std::int64_t BitReader::sm(unsigned n) noexcept {
  if (n == 0) return 0;
  const bool negative = u(1) != 0;
  const auto mag = static_cast<std::int64_t>(u(n - 1));
  return negative ? -mag : mag;
}

void BitReader::skip(std::size_t n) noexcept {
  if (n > bits_ - std::min(pos_, bits_)) {
    overrun_ = true;
    pos_ = bits_;
    return;
  }
  pos_ += n;
}

void BitWriter::u(unsigned n, std::uint64_t v) noexcept {
  if (n == 0) return;
  if (n > bits_ - std::min(pos_, bits_)) {
    overflow_ = true;
    pos_ = bits_;
    return;
  }
  if (n < 64) v &= (std::uint64_t{1} << n) - 1;
  unsigned left = n;
  std::size_t p = pos_;
  while (left > 0) {
    const unsigned off = static_cast<unsigned>(p & 7);
    const unsigned avail = 8 - off;
    const unsigned take = left < avail ? left : avail;
    const unsigned bits = static_cast<unsigned>(v >> (left - take)) & ((1u << take) - 1);
    data_[p >> 3] = static_cast<std::uint8_t>(data_[p >> 3] | (bits << (avail - take)));
    left -= take;
    p += take;
  }
  pos_ = p;
}

void BitWriter::sm(unsigned n, std::int64_t v) noexcept {
  if (n == 0) return;
  const bool negative = v < 0;
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  u(1, negative ? 1 : 0);
  u(n - 1, mag);
}

void BitWriter::bytes(const std::uint8_t* p, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len; ++i) u(8, p[i]);
}

}  // namespace morvek_core::gnss::rtcm
