/*
 * Finds and builds RTCM 3 frames. A frame is the preamble byte, a 10-bit length in the next two
 * bytes, the payload, then a CRC-24Q over header and payload. scan searches from an offset for the
 * first preamble whose frame checks and reports a frame, a partial frame to wait for, or nothing.
 * FrameBuilder reuses one buffer, clearing what the last build wrote before encoding the next
 * payload into it.
 */
#include "rtcm_frame.hpp"

#include <cstring>

#include "rtcm_bits.hpp"
#include "stream.hpp"

namespace morvek_core::gnss::rtcm {

Scan scan(std::span<const std::uint8_t> buf, std::size_t from) noexcept {
  const std::size_t n = buf.size();
  std::size_t p = from;
  while (p < n) {
    const std::size_t j = find_byte(buf, p, kPreamble);
    if (j == npos) return Scan{Scan::None, n, 0};
    // Six bytes are header plus CRC, so fewer cannot be judged yet; Partial at j lets the caller
    // keep the bytes from there.
    if (n - j < 6) return Scan{Scan::Partial, j, 0};
    const std::size_t len = ((static_cast<std::size_t>(buf[j + 1]) & 0x03) << 8) | buf[j + 2];
    // For example, len 19 needs 25 bytes from j.
    if (n - j < len + 6) return Scan{Scan::Partial, j, 0};
    const std::uint32_t crc = crc24q(buf.data() + j, len + 3);
    const std::uint32_t got = (static_cast<std::uint32_t>(buf[j + len + 3]) << 16) |
                              (static_cast<std::uint32_t>(buf[j + len + 4]) << 8) | buf[j + len + 5];
    if (crc == got) return Scan{Scan::Frame, j, len + 6};
    // A CRC mismatch means this preamble byte was payload or noise, so the search resumes at the
    // next byte.
    p = j + 1;
  }
  return Scan{Scan::None, n, 0};
}

int frame_number(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < 8) return -1;
  // The 12-bit message number is all of byte 3 and the high four bits of byte 4.
  return (static_cast<int>(frame[3]) << 4) | (frame[4] >> 4);
}

Result<std::span<const std::uint8_t>> FrameBuilder::build(std::uint16_t number, const value::Map& fields) {
  // Byte 0 is kept, and the rest of what the last build used is zeroed, so no stale bits remain.
  if (used_ > 1) std::memset(frame_.data() + 1, 0, used_ - 1);
  used_ = frame_.size();  // until we know better, a failure may have written anywhere
  MORVEK_ASSIGN(const std::size_t len, encode(number, fields, frame_.data() + 3));
  frame_[1] = static_cast<std::uint8_t>(len >> 8);
  frame_[2] = static_cast<std::uint8_t>(len & 0xFF);
  const std::uint32_t crc = crc24q(frame_.data(), len + 3);
  frame_[len + 3] = static_cast<std::uint8_t>(crc >> 16);
  frame_[len + 4] = static_cast<std::uint8_t>(crc >> 8);
  frame_[len + 5] = static_cast<std::uint8_t>(crc);
  // Only a successful build shrinks used_ to the frame size, so the next build clears just those
  // bytes.
  used_ = len + 6;
  return std::span<const std::uint8_t>(frame_.data(), used_);
}

}  // namespace morvek_core::gnss::rtcm
