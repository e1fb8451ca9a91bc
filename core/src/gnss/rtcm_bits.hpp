// RTCM 3 bit fields and the frame check: big-endian fields of up to 64 bits,
// two's complement and sign-magnitude, and CRC-24Q.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../bytes.hpp"

namespace morvek_core::gnss::rtcm {

// The n (at most 64) bits of a field as a two's complement number.
inline std::int64_t twos_complement(std::uint64_t v, unsigned n) noexcept {
  if (n == 0 || n >= 64) return static_cast<std::int64_t>(v);
  const std::uint64_t sign = std::uint64_t{1} << (n - 1);
  return static_cast<std::int64_t>((v ^ sign) - sign);
}

// The n (at most 64) bits of a field as a sign bit, then the magnitude.
inline std::int64_t sign_magnitude(std::uint64_t v, unsigned n) noexcept {
  if (n == 0) return 0;
  const auto mag = static_cast<std::int64_t>(v & ((std::uint64_t{1} << (n - 1)) - 1));
  return (v >> (n - 1)) != 0 ? -mag : mag;
}

// CRC-24Q (polynomial 0x864CFB, initial 0, no reflection, no final xor).
std::uint32_t crc24q(const std::uint8_t* data, std::size_t len) noexcept;

// Reads bit fields from a byte range. Reading past the end gives zeros and
// marks the reader as overrun, so a record decoder checks once at the end.
class BitReader {
 public:
  BitReader(const std::uint8_t* data, std::size_t len) noexcept : data_(data), bits_(len * 8) {}

  std::uint64_t u(unsigned n) noexcept {
    // The common case inline: a field of 1 to 57 bits with a whole word from its
    // first byte on (a 57-bit field at any offset lies within 8 bytes).
    const std::size_t first = pos_ >> 3;
    if (n - 1 < 57 && (bits_ >> 3) >= first + 8) {
      const auto word = bytes::load_be<std::uint64_t>(data_ + first);
      const auto off = static_cast<unsigned>(pos_ & 7);
      pos_ += n;
      return (word << off) >> (64 - n);
    }
    return u_rest(n);
  }
  // `count` fields of n bits in a row, as `count` calls of u(n) would read them;
  // the bounds are checked once when the whole run lies well inside the data.
  void u_run(unsigned n, std::size_t count, std::uint64_t* out) noexcept {
    if (n - 1 < 57 && count <= bits_ && pos_ + count * n + 64 <= bits_) {
      std::size_t pos = pos_;
      for (std::size_t i = 0; i < count; ++i, pos += n) {
        const auto word = bytes::load_be<std::uint64_t>(data_ + (pos >> 3));
        out[i] = (word << (pos & 7)) >> (64 - n);
      }
      pos_ = pos;
      return;
    }
    for (std::size_t i = 0; i < count; ++i) out[i] = u(n);
  }
  // Two's complement.
  std::int64_t s(unsigned n) noexcept { return twos_complement(u(n), n); }
  // Sign bit, then the magnitude.
  std::int64_t sm(unsigned n) noexcept { return sign_magnitude(u(n), n); }
  void skip(std::size_t n) noexcept;

  std::size_t pos() const noexcept { return pos_; }
  std::size_t left() const noexcept { return pos_ < bits_ ? bits_ - pos_ : 0; }
  bool overrun() const noexcept { return overrun_; }

 private:
  std::uint64_t u_rest(unsigned n) noexcept;  // near the end, wider than 57 bits, or none

  const std::uint8_t* data_;
  std::size_t bits_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

// Writes bit fields into a zeroed byte range. Writing past the end drops the
// bits and marks the writer as overflowed.
class BitWriter {
 public:
  BitWriter(std::uint8_t* data, std::size_t len) noexcept : data_(data), bits_(len * 8) {}

  // The low n bits of v.
  void u(unsigned n, std::uint64_t v) noexcept;
  void s(unsigned n, std::int64_t v) noexcept { u(n, static_cast<std::uint64_t>(v)); }
  void sm(unsigned n, std::int64_t v) noexcept;
  void bytes(const std::uint8_t* p, std::size_t len) noexcept;

  std::size_t pos() const noexcept { return pos_; }
  bool overflow() const noexcept { return overflow_; }

 private:
  std::uint8_t* data_;
  std::size_t bits_;
  std::size_t pos_ = 0;
  bool overflow_ = false;
};

}  // namespace morvek_core::gnss::rtcm
