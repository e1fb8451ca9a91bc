// SBF block framing: the sync mark, CRC and length rules that cut complete blocks
// out of a receiver's byte stream, and `frame_block`, which wraps a body into a
// block. Field interpretation lives in sbf_blocks.hpp.
//
// A block: "$@", CRC-16 (polynomial 0x1021, initial 0, no reflection, no final
// XOR) over everything from offset 4, the ID (block number in bits 0 to 12,
// revision in bits 13 to 15), the Length (whole block, a multiple of 4, at least
// 8), then the body padded to the length. All numbers little-endian.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "../result.hpp"
#include "stream.hpp"

namespace morvek_core::sbf {

using gnss::ByteView;
using gnss::Bytes;

inline constexpr std::uint32_t kDnuU32 = 4294967295u;
inline constexpr std::uint16_t kDnuU16 = 65535;
inline constexpr std::uint8_t kDnuU8 = 255;
inline constexpr double kDnuFloat = -2e10;  // 32-bit 0xD09502F9, 64-bit 0xC212A05F20000000

// CRC-16 as blocks carry it (the parameter set known as CRC-16/XMODEM).
std::uint16_t crc16(ByteView bytes) noexcept;

// The header of a complete block.
struct Header {
  std::uint16_t number = 0;   // ID bits 0 to 12
  std::uint8_t revision = 0;  // ID bits 13 to 15
  std::optional<std::uint32_t> tow;  // offset 8 when the block has it and it is not 4294967295
  std::optional<std::uint16_t> wnc;  // offset 12 when the block has it and it is not 65535
};
// `raw` holds at least the 8 header bytes.
Header header_of(ByteView raw) noexcept;

// One complete, CRC-checked block as the stream gave it, filler included.
struct Block {
  Bytes raw;
  std::uint16_t number = 0;
  std::uint8_t revision = 0;
  std::optional<std::uint32_t> tow;
  std::optional<std::uint16_t> wnc;
};

// The framing scan over a source's pending bytes (gnss::Reassembly's contract):
// calls `on_block(raw)` for every complete block with a matching CRC, in stream
// order, and returns how many leading bytes it is done with. A sync mark with an
// impossible length or a wrong CRC costs one byte, so a block that starts inside
// a rejected one is still found; a plausible length waits for its bytes.
template <class OnBlock>
std::size_t scan_blocks(ByteView bytes, OnBlock&& on_block);

// A stream decoder of its own for one source (tools and tests; the codec keeps
// its sources in a gnss::Reassembly).
class Decoder {
 public:
  // Appends the bytes and returns every block they complete, in order.
  std::vector<Block> feed(ByteView bytes);
  // The bytes kept for the next feed.
  std::size_t pending() const noexcept { return buffer_.pending(std::nullopt); }

 private:
  gnss::Reassembly buffer_;
};

// The complete block of a body: number below 8192, revision below 8, and at most
// 65535 bytes after padding; else Error::Sbf.
Result<Bytes> frame_block(std::uint16_t number, std::uint8_t revision, ByteView body);

// ---- implementation ----

namespace detail {
std::uint16_t load_u16(const std::uint8_t* p) noexcept;
}

template <class OnBlock>
std::size_t scan_blocks(ByteView bytes, OnBlock&& on_block) {
  std::size_t cursor = 0;
  while (bytes.size() - cursor >= 2) {
    const std::size_t p = gnss::find_pair(bytes, cursor, '$', '@');
    if (p == gnss::npos) break;
    if (bytes.size() - p < 8) return p;
    const std::size_t length = detail::load_u16(bytes.data() + p + 6);
    if (length % 4 != 0 || length < 8) {
      cursor = p + 1;
      continue;
    }
    if (bytes.size() - p < length) return p;
    if (crc16(bytes.subspan(p + 4, length - 4)) != detail::load_u16(bytes.data() + p + 2)) {
      cursor = p + 1;
      continue;
    }
    on_block(bytes.subspan(p, length));
    cursor = p + length;
  }
  return gnss::keep_sync_start(bytes, cursor, '$');
}

}  // namespace morvek_core::sbf
