// Building SBF blocks in tests: a body written at block offsets (the body starts
// at offset 8), framed with its CRC.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "gnss/sbf_frame.hpp"

namespace morvek_test {

struct SbfBody {
  std::vector<std::uint8_t> bytes;
  explicit SbfBody(std::size_t body_size, std::uint8_t fill = 0) : bytes(body_size, fill) {}

  template <class T>
  SbfBody& at(std::size_t block_offset, T v) {
    std::memcpy(bytes.data() + block_offset - 8, &v, sizeof v);
    return *this;
  }
  SbfBody& u8(std::size_t o, std::uint8_t v) { return at(o, v); }
  SbfBody& i8(std::size_t o, std::int8_t v) { return at(o, v); }
  SbfBody& u16(std::size_t o, std::uint16_t v) { return at(o, v); }
  SbfBody& u32(std::size_t o, std::uint32_t v) { return at(o, v); }
  SbfBody& f32(std::size_t o, float v) { return at(o, v); }
  SbfBody& f64(std::size_t o, double v) { return at(o, v); }

  std::vector<std::uint8_t> block(std::uint16_t number, std::uint8_t revision = 0) const {
    return std::move(morvek_core::sbf::frame_block(number, revision, bytes)).value();
  }
};

// A block with a given Length field whatever its body, CRC made to match.
inline std::vector<std::uint8_t> sbf_raw(std::uint16_t id, std::uint16_t length, std::size_t size) {
  std::vector<std::uint8_t> b(size, 0);
  b[0] = '$';
  b[1] = '@';
  std::memcpy(b.data() + 4, &id, 2);
  std::memcpy(b.data() + 6, &length, 2);
  if (size >= 4) {
    const std::uint16_t crc = morvek_core::sbf::crc16(std::span<const std::uint8_t>(b).subspan(4));
    std::memcpy(b.data() + 2, &crc, 2);
  }
  return b;
}

inline std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

}  // namespace morvek_test
