// Any bytes as an RTCM 3 stream, cut into packets of two sources: decoding never
// fails, and every decoded message encodes back to a frame that decodes to the
// same fields.
#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <vector>

#include "codec/rtcm.hpp"

using namespace morvek_core;
using namespace morvek_core::codec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto opened = rtcm::Rtcm::open(url::CodecSpec{"rtcm", std::nullopt, {}});
  if (!opened.ok()) __builtin_trap();
  Codec& codec = **opened;
  std::vector<Message> out;
  std::size_t at = 0;
  int n = 0;
  while (at < size) {
    // The first byte of each chunk gives its length, its low bit the source.
    const std::size_t len = std::min<std::size_t>(size - at, 1 + data[at] * 8u);
    Packet p;
    p.data.assign(data + at, data + at + len);
    p.source = (data[at] & 1) ? std::optional<std::uint64_t>(1) : std::nullopt;
    at += len;
    out.clear();
    if (!codec.decode(std::move(p), out).ok()) __builtin_trap();
    for (const Message& m : out) {
      if (m.fields.empty() || !m.name || *m.name == "NotSupported") continue;
      std::vector<Packet> frames;
      if (!codec.encode(m, frames).ok() || frames.size() != 1) __builtin_trap();
      std::vector<Message> back;
      auto fresh = rtcm::Rtcm::open(url::CodecSpec{"rtcm", std::nullopt, {}});
      if (!(*fresh)->decode(std::move(frames[0]), back).ok() || back.size() != 1) __builtin_trap();
      if (back[0].fields != m.fields) __builtin_trap();
    }
    if (++n > 4096) break;
  }
  return 0;
}
