/*
 * Computes CRC-24Q and reads and writes most-significant-bit-first fields. crc24q folds eight
 * bytes per step through the precomputed tables, then one byte per step for the tail.
 * BitReader::u_rest and skip handle what the inline reader leaves: fields near the end, fields
 * wider than 57 bits, or zero-width fields. They set the overrun flag instead of reading past the
 * data. BitWriter ORs bits into its buffer, so each bit position is meant to be written once into
 * zeroed bytes.
 */
#include "rtcm_bits.hpp"

#include <algorithm>
#include <array>

namespace morvek_core::gnss::rtcm {

namespace {

// kCrc[k][b]: the CRC of byte b followed by k zero bytes, so eight bytes fold
// into the register with eight independent look-ups instead of eight dependent
// steps.
constexpr std::array<std::array<std::uint32_t, 256>, 8> make_crc_tables() {
  std::array<std::array<std::uint32_t, 256>, 8> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    // The byte enters the top of the 24-bit register; eight shift-and-xor steps with the
    // polynomial give its entry.
    std::uint32_t c = i << 16;
    for (int b = 0; b < 8; ++b) c = (c & 0x800000) ? ((c << 1) ^ 0x864CFB) : (c << 1);
    t[0][i] = c & 0xFFFFFF;
  }
  for (std::size_t k = 1; k < 8; ++k) {
    for (std::uint32_t i = 0; i < 256; ++i) {
      const std::uint32_t c = t[k - 1][i];
      // Appending one zero byte to a message whose CRC is c shifts c left by eight and folds its
      // top byte back through t[0].
      t[k][i] = ((c << 8) & 0xFFFFFF) ^ t[0][c >> 16];
    }
  }
  return t;
}

constexpr auto kCrc = make_crc_tables();

}  // namespace

std::uint32_t crc24q(const std::uint8_t* data, std::size_t len) noexcept {
  std::uint32_t crc = 0;
  std::size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    std::uint64_t v = bytes::load_be<std::uint64_t>(data + i);
    // The 24-bit register lines up with the top three of the eight bytes, as the bytewise loop
    // would xor it into the next three bytes.
    v ^= static_cast<std::uint64_t>(crc) << 40;
    crc = kCrc[7][v >> 56] ^ kCrc[6][(v >> 48) & 0xFF] ^ kCrc[5][(v >> 40) & 0xFF] ^ kCrc[4][(v >> 32) & 0xFF] ^
          kCrc[3][(v >> 24) & 0xFF] ^ kCrc[2][(v >> 16) & 0xFF] ^ kCrc[1][(v >> 8) & 0xFF] ^ kCrc[0][v & 0xFF];
  }
  // For the tail of fewer than eight bytes, each byte takes one table step.
  for (; i < len; ++i) crc = ((crc << 8) & 0xFFFFFF) ^ kCrc[0][((crc >> 16) ^ data[i]) & 0xFF];
  return crc;
}

std::uint64_t BitReader::u_rest(unsigned n) noexcept {
  if (n == 0) return 0;
  // The min keeps a position past the end from wrapping; on overrun the position goes to the end,
  // so every later read also overruns.
  if (n > bits_ - std::min(pos_, bits_)) {
    overrun_ = true;
    pos_ = bits_;
    return 0;
  }
  // A field of up to 57 bits lies within the 8 bytes from its first one: one
  // big-endian word (zero-padded past the end), shifted into place.
  if (n > 57) {
    // A wider field is split into two reads through u, which checks bounds; for example, n=64
    // reads 32 high bits, then 32 low bits.
    const std::uint64_t high = u(n - 32);
    return (high << 32) | u(32);
  }
  const std::size_t first = pos_ >> 3;
  const std::size_t len = (bits_ + 7) >> 3;
  std::uint64_t word = 0;
  if (len - first >= 8) {
    word = bytes::load_be<std::uint64_t>(data_ + first);
  } else {
    for (std::size_t i = 0; i < 8; ++i) word = (word << 8) | (first + i < len ? data_[first + i] : 0u);
  }
  const auto off = static_cast<unsigned>(pos_ & 7);
  pos_ += n;
  // The left shift drops the bits before the field and the right shift keeps n bits; for example,
  // pos_=13 and n=5 give off=5 and bits 5 to 9 of the word.
  return (word << off) >> (64 - n);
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
  // Masking keeps a negative value from s to its low n bits.
  if (n < 64) v &= (std::uint64_t{1} << n) - 1;
  unsigned left = n;
  std::size_t p = pos_;
  while (left > 0) {
    const unsigned off = static_cast<unsigned>(p & 7);
    const unsigned avail = 8 - off;
    const unsigned take = left < avail ? left : avail;
    const unsigned bits = static_cast<unsigned>(v >> (left - take)) & ((1u << take) - 1);
    // Each pass takes as many of the remaining high bits as fit in the current byte and places
    // them under its free high positions.
    data_[p >> 3] = static_cast<std::uint8_t>(data_[p >> 3] | (bits << (avail - take)));
    left -= take;
    p += take;
  }
  pos_ = p;
}

void BitWriter::sm(unsigned n, std::int64_t v) noexcept {
  if (n == 0) return;
  const bool negative = v < 0;
  // Unsigned negation gives the magnitude even for INT64_MIN; u then keeps only its low n-1 bits.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  u(1, negative ? 1 : 0);
  u(n - 1, mag);
}

void BitWriter::bytes(const std::uint8_t* p, std::size_t len) noexcept {
  for (std::size_t i = 0; i < len; ++i) u(8, p[i]);
}

}  // namespace morvek_core::gnss::rtcm
