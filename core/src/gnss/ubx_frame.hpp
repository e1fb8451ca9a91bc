// UBX framing: B5 62, class, id, little-endian payload length, payload, and an
// 8-bit Fletcher checksum over class to the end of the payload.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "stream.hpp"

namespace morvek_core::gnss::ubx {

inline constexpr std::uint8_t kSync1 = 0xB5;
inline constexpr std::uint8_t kSync2 = 0x62;
inline constexpr std::size_t kHeader = 6;   // sync, class, id, length
inline constexpr std::size_t kOverhead = 8; // header and checksum
// The longest payload the framer accepts; longer length fields are false syncs.
inline constexpr std::size_t kMaxPayload = 8192;

// CK_A and CK_B over `bytes`.
std::pair<std::uint8_t, std::uint8_t> checksum(ByteView bytes) noexcept;

// A complete frame around `payload` (at most 65535 bytes: the length field's range).
Bytes frame(std::uint8_t cls, std::uint8_t id, ByteView payload);

// The framing scan of the stream layer (see stream.hpp): calls `on_frame` with each
// complete frame whose checksum holds, in order, and returns the count of leading
// bytes it is done with. Bytes before a sync mark, a length above kMaxPayload and a
// checksum mismatch each cost the scan one step past the mark's first byte, so a
// frame that starts inside a damaged one is still found. What it leaves is an
// unfinished frame from its sync mark on, or a lone trailing B5.
template <class OnFrame>
std::size_t scan(ByteView b, OnFrame&& on_frame) {
  std::size_t at = 0;
  for (;;) {
    const std::size_t p = find_pair(b, at, kSync1, kSync2);
    if (p == npos) return keep_sync_start(b, at, kSync1);
    const std::size_t left = b.size() - p;
    if (left < kHeader) return p;
    const std::size_t len = b[p + 4] | std::size_t{b[p + 5]} << 8;
    if (len > kMaxPayload) {
      at = p + 1;
      continue;
    }
    if (left < len + kOverhead) return p;
    const auto [ck_a, ck_b] = checksum(b.subspan(p + 2, len + 4));
    if (ck_a != b[p + kHeader + len] || ck_b != b[p + kHeader + len + 1]) {
      at = p + 1;
      continue;
    }
    on_frame(b.subspan(p, len + kOverhead));
    at = p + len + kOverhead;
  }
}

}  // namespace morvek_core::gnss::ubx
