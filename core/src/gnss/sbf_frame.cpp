/*
 * Implements SBF framing: a table-driven CRC-16, header field extraction, a one-source stream
 * decoder built on Reassembly and scan_blocks, and frame_block, which builds blocks whose CRC
 * crc16 then accepts.
 */
#include "sbf_frame.hpp"

#include <array>
#include <string>

#include "../bytes.hpp"

namespace morvek_core::sbf {
namespace {

// kCrc[k][b]: the CRC of byte b followed by k zero bytes, so that eight bytes
// fold into the register with eight independent lookups instead of a chain of
// eight dependent ones.
constexpr std::array<std::array<std::uint16_t, 256>, 8> kCrc = [] {
  // t[0] is the MSB-first table for polynomial 0x1021: entry i is the register after byte i has
  // been shifted through eight times.
  std::array<std::array<std::uint16_t, 256>, 8> t{};
  for (unsigned i = 0; i < 256; ++i) {
    std::uint16_t c = static_cast<std::uint16_t>(i << 8);
    for (int k = 0; k < 8; ++k) c = static_cast<std::uint16_t>(c & 0x8000 ? (c << 1) ^ 0x1021 : c << 1);
    t[0][i] = c;
  }
  // Each further table appends one zero byte to the previous table's input: the 16-bit value
  // shifts left by 8, and its outgoing high byte folds back in through t[0].
  for (std::size_t k = 1; k < 8; ++k)
    for (unsigned i = 0; i < 256; ++i)
      t[k][i] = static_cast<std::uint16_t>((t[k - 1][i] << 8) ^ t[0][t[k - 1][i] >> 8]);
  return t;
}();

}  // namespace

std::uint16_t detail::load_u16(const std::uint8_t* p) noexcept { return bytes::load_le<std::uint16_t>(p); }

std::uint16_t crc16(ByteView data) noexcept {
  std::uint16_t crc = 0;
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  for (; n >= 8; n -= 8, p += 8) {
    // The register folds into the first two bytes.
    const unsigned hi = (crc >> 8) ^ p[0], lo = (crc & 0xFF) ^ p[1];
    // Each lookup gives one byte's effect followed by the bytes still left in the group, so
    // XOR-ing the eight lookups gives the register after all eight bytes.
    crc = static_cast<std::uint16_t>(kCrc[7][hi] ^ kCrc[6][lo] ^ kCrc[5][p[2]] ^ kCrc[4][p[3]] ^ kCrc[3][p[4]] ^
                                     kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]]);
  }
  // Fewer than 8 bytes left are taken one at a time; an empty input gives 0.
  for (; n > 0; --n, ++p) crc = static_cast<std::uint16_t>((crc << 8) ^ kCrc[0][(crc >> 8) ^ *p]);
  return crc;
}

Header header_of(ByteView raw) noexcept {
  Header h;
  const std::uint16_t id = bytes::load_le<std::uint16_t>(raw.data() + 4);
  h.number = id & 0x1FFF;
  h.revision = static_cast<std::uint8_t>(id >> 13);
  const std::size_t length = bytes::load_le<std::uint16_t>(raw.data() + 6);
  // TOW and WNc are read only when both the block's Length and the bytes given reach them.
  if (length >= 12 && raw.size() >= 12) {
    const auto tow = bytes::load_le<std::uint32_t>(raw.data() + 8);
    if (tow != kDnuU32) h.tow = tow;
  }
  if (length >= 14 && raw.size() >= 14) {
    const auto wnc = bytes::load_le<std::uint16_t>(raw.data() + 12);
    if (wnc != kDnuU16) h.wnc = wnc;
  }
  return h;
}

std::vector<Block> Decoder::feed(ByteView data) {
  std::vector<Block> out;
  // Each block is copied out because the reassembly buffer is trimmed after the scan.
  buffer_.feed(std::nullopt, data, [&](ByteView bytes) {
    return scan_blocks(bytes, [&](ByteView raw) {
      const Header h = header_of(raw);
      out.push_back(Block{Bytes(raw.begin(), raw.end()), h.number, h.revision, h.tow, h.wnc});
    });
  });
  return out;
}

Result<Bytes> frame_block(std::uint16_t number, std::uint8_t revision, ByteView body) {
  if (number >= 8192 || revision >= 8) {
    return Error::sbf("block number " + std::to_string(number) + " / revision " + std::to_string(revision) +
                      " out of range (13 / 3 bits)");
  }
  // Header plus body, rounded up to a multiple of 4; e.g. a 36-byte body gives 44 and an 87-byte
  // body gives 96.
  const std::size_t length = (body.size() + 8 + 3) / 4 * 4;
  if (length >= 65536) return Error::sbf("a " + std::to_string(length) + "-byte block exceeds 65535 bytes");
  Bytes block(length, 0);
  block[0] = '$';
  block[1] = '@';
  bytes::store_le<std::uint16_t>(block.data() + 4, static_cast<std::uint16_t>(number | revision << 13));
  bytes::store_le<std::uint16_t>(block.data() + 6, static_cast<std::uint16_t>(length));
  std::copy(body.begin(), body.end(), block.begin() + 8);
  // The CRC comes last, over the ID, Length, body and zero padding, which is exactly the span
  // scan_blocks checks.
  bytes::store_le<std::uint16_t>(block.data() + 2, crc16(ByteView(block).subspan(4)));
  return block;
}

}  // namespace morvek_core::sbf
