// NMEA 0183 line framing, the scan of the stream layer (stream.hpp): a line runs
// from '$' or '!' to its line feed.
//
// '$' and '!' are reserved: they start a sentence and stand inside none. A
// receiver's usual output mixes sentences with binary frames, whose bytes hold
// them by chance; such a byte begins a line that would run to the next line feed
// and take the sentence behind it down. So a line restarts at the last start
// byte before its line feed, and what ran from its first start byte to there is
// a line of its own, without a line feed, which no sentence reader accepts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream.hpp"

namespace morvek_core::gnss::nmea {

// Longest line a stream reader keeps while it waits for the line feed, counted
// from its start byte.
inline constexpr std::size_t kMaxPartialLine = 1024;

namespace detail {

inline bool is_start(std::uint8_t b) noexcept { return b == '$' || b == '!'; }

// The position of the last `b` in [from, to), or npos.
inline std::size_t last_byte(ByteView bytes, std::size_t from, std::size_t to, std::uint8_t b) noexcept {
  const void* hit = ::memrchr(bytes.data() + from, b, to - from);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data()) : npos;
}

// The position of the last start byte in [from, to), or npos.
inline std::size_t last_start(ByteView bytes, std::size_t from, std::size_t to) noexcept {
  if (from >= to) return npos;
  const std::size_t dollar = last_byte(bytes, from, to, '$'), bang = last_byte(bytes, from, to, '!');
  if (dollar == npos) return bang;
  return bang == npos || dollar > bang ? dollar : bang;
}

}  // namespace detail

// Calls `on_line` with each line the bytes complete, in order: the part from a
// line's first start byte to its last, if it has more than one, then the line
// from its last start byte to its line feed. Returns the count of leading bytes
// it is done with: what it leaves is one line still waiting for its line feed,
// from its first start byte, at most kMaxPartialLine bytes long; of a longer one
// only what follows its last start byte can still be a sentence, and is kept if
// it is within the cap. Each byte is looked at a bounded number of times, however
// many start bytes a line holds.
template <class OnLine>
std::size_t scan_lines(ByteView bytes, OnLine&& on_line) {
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t start = pos;
    while (start < bytes.size() && !detail::is_start(bytes[start])) ++start;
    if (start == bytes.size()) return bytes.size();
    const std::size_t lf = find_byte(bytes, start + 1, '\n');
    if (lf == npos) {
      if (bytes.size() - start <= kMaxPartialLine) return start;
      const std::size_t restart = detail::last_start(bytes, start + 1, bytes.size());
      return restart != npos && bytes.size() - restart <= kMaxPartialLine ? restart : bytes.size();
    }
    if (const std::size_t restart = detail::last_start(bytes, start + 1, lf); restart != npos) {
      on_line(bytes.subspan(start, restart - start));
      start = restart;
    }
    on_line(bytes.subspan(start, lf + 1 - start));
    pos = lf + 1;
  }
  return pos;
}

}  // namespace morvek_core::gnss::nmea
