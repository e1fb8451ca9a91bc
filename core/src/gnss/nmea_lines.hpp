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

#include "stream.hpp"

namespace morvek_core::gnss::nmea {

// Longest line a stream reader keeps while it waits for the line feed, counted
// from its start byte.
inline constexpr std::size_t kMaxPartialLine = 1024;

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
  // The next '$' and the next '!' are each searched for again only once passed,
  // and the search past a line's start finds the start of the line after it.
  std::size_t dollar = find_byte(bytes, 0, '$'), bang = find_byte(bytes, 0, '!');
  auto next_start = [&](std::size_t from) {
    if (dollar < from) dollar = find_byte(bytes, from, '$');  // npos is never below
    if (bang < from) bang = find_byte(bytes, from, '!');
    return dollar < bang ? dollar : bang;
  };
  // The last start byte before `end`, from the one at `start` on.
  auto last_before = [&](std::size_t start, std::size_t end) {
    for (std::size_t s; (s = next_start(start + 1)) < end;) start = s;
    return start;
  };
  std::size_t start = next_start(0);
  while (start != npos) {
    const std::size_t lf = find_byte(bytes, start + 1, '\n');
    if (lf == npos) {
      if (bytes.size() - start <= kMaxPartialLine) return start;
      start = last_before(start, bytes.size());
      return bytes.size() - start <= kMaxPartialLine ? start : bytes.size();
    }
    if (const std::size_t restart = last_before(start, lf); restart != start) {
      on_line(bytes.subspan(start, restart - start));
      start = restart;
    }
    on_line(bytes.subspan(start, lf + 1 - start));
    start = next_start(lf + 1);
  }
  return bytes.size();
}

}  // namespace morvek_core::gnss::nmea
