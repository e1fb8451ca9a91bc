// RTCM 3 framing: 0xD3, 6 reserved bits, a 10-bit payload length, the payload,
// and CRC-24Q over everything before it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "../result.hpp"
#include "../value.hpp"
#include "rtcm_message.hpp"

namespace morvek_core::gnss::rtcm {

inline constexpr std::uint8_t kPreamble = 0xD3;

struct Scan {
  enum Kind : std::uint8_t {
    None,     // no 0xD3 from `from` on: everything is consumed
    Partial,  // a candidate at `start` that needs more bytes
    Frame,    // a checked frame of `len` bytes at `start`
  } kind;
  std::size_t start;
  std::size_t len;
};

// The next frame at or after `from`. Candidates whose CRC fails are skipped
// one byte at a time, so a frame that begins inside one is still found.
Scan scan(std::span<const std::uint8_t> buf, std::size_t from) noexcept;

// The message number of a frame (payload of at least 2 bytes), else -1.
int frame_number(std::span<const std::uint8_t> frame) noexcept;

// Builds frames into one reused working frame.
class FrameBuilder {
 public:
  // The frame of message `number` from its fields; the span is valid until
  // the next build.
  Result<std::span<const std::uint8_t>> build(std::uint16_t number, const value::Map& fields);

 private:
  std::array<std::uint8_t, kMaxFrame> frame_{kPreamble};
  std::size_t used_ = 0;  // bytes of the last frame, cleared before the next
};

}  // namespace morvek_core::gnss::rtcm
