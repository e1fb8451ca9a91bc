// The stream layer of the GNSS codecs (ubx, nmea, rtcm, sbf): receivers write
// byte streams that transports cut anywhere, so each codec keeps the unfinished
// frame of every packet source until that source's next packet completes it.
//
// Contract for a codec:
//   - A codec's framing is a scan: `std::size_t scan(ByteView bytes)` walks a read
//     offset over `bytes`, emits every complete frame it finds (copying each frame
//     out once), and returns how many leading bytes it is done with. The bytes after
//     that count are kept, unchanged, and handed back in front of the source's next
//     packet. A scan must keep little: at most one unfinished frame (or a lone byte
//     that may start a sync mark), so a source's pending bytes stay bounded.
//   - `Reassembly::feed` runs the scan once per packet over the source's pending
//     bytes followed by the packet's, and drops the consumed prefix once per call,
//     never byte by byte.
//   - Sources are the optional `Packet::source`: an absent source is a key of its
//     own, not source 0.
//   - A source whose bytes are all consumed holds no buffer: the entry is removed, so
//     a listener whose clients come and go keeps state only for those with a frame
//     half received, and `drop` removes that too when a client's stream ends. A
//     packet whose source has nothing pending is scanned where it lies, without a
//     copy into a buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace morvek_core::gnss {

using ByteView = std::span<const std::uint8_t>;
using Bytes = std::vector<std::uint8_t>;
using Source = std::optional<std::uint64_t>;

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// The position of the first `b` at or after `from`, or npos.
inline std::size_t find_byte(ByteView bytes, std::size_t from, std::uint8_t b) noexcept {
  if (from >= bytes.size()) return npos;
  const void* hit = std::memchr(bytes.data() + from, b, bytes.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data()) : npos;
}

// The position of the first two-byte sync mark `a b` at or after `from`, or npos.
// A lone `a` as the very last byte is not a match (see `keep_sync_start`).
inline std::size_t find_pair(ByteView bytes, std::size_t from, std::uint8_t a, std::uint8_t b) noexcept {
  for (std::size_t at = find_byte(bytes, from, a); at != npos; at = find_byte(bytes, at + 1, a)) {
    if (at + 1 >= bytes.size()) return npos;
    if (bytes[at + 1] == b) return at;
  }
  return npos;
}

// What a scan that found no sync mark from `from` on returns: everything is
// consumed except a last byte equal to `a`, which may begin a mark whose second
// byte comes with the next packet.
inline std::size_t keep_sync_start(ByteView bytes, std::size_t from, std::uint8_t a) noexcept {
  if (from < bytes.size() && bytes.back() == a) return bytes.size() - 1;
  return bytes.size();
}

// The pending bytes of every source with an unfinished frame.
class Reassembly {
 public:
  // Scans the source's pending bytes followed by `data` (see the contract above).
  // `scan` is called exactly once; its result is clamped to the bytes it was given.
  template <class Scan>
  void feed(const Source& source, ByteView data, Scan&& scan) {
    auto it = pending_.empty() ? pending_.end() : pending_.find(source);
    if (it == pending_.end()) {
      const std::size_t used = scan(data);
      if (used < data.size()) pending_.emplace(source, Bytes(data.begin() + static_cast<std::ptrdiff_t>(used), data.end()));
      return;
    }
    Bytes& buffer = it->second;
    buffer.insert(buffer.end(), data.begin(), data.end());
    const std::size_t used = scan(ByteView(buffer));
    if (used >= buffer.size()) {
      pending_.erase(it);
    } else if (used > 0) {
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    }
  }

  // Forgets the source's pending bytes: its stream has ended, so nothing will
  // complete them. Harmless for a source that holds none.
  void drop(const Source& source) { pending_.erase(source); }

  // How many sources hold pending bytes, and how many a source holds (tests, tools).
  std::size_t sources() const noexcept { return pending_.size(); }
  std::size_t pending(const Source& source) const noexcept {
    auto it = pending_.find(source);
    return it == pending_.end() ? 0 : it->second.size();
  }

 private:
  std::unordered_map<Source, Bytes> pending_;
};

}  // namespace morvek_core::gnss
