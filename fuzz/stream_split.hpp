// Stream decoders' fuzz input: the bytes after the first cut in two packets at a
// place the first byte picks, so that every split point of a stream is reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "codec/mod.hpp"

namespace fuzz {

// The messages of both packets; a decode that fails aborts. With `two_sources`
// the packets come from different sources, so neither may see the other's bytes.
inline std::vector<morvek_core::message::Message> decode_in_two(morvek_core::codec::Codec& c,
                                                                const std::uint8_t* data, std::size_t size,
                                                                bool two_sources) {
  const std::size_t cut = 1 + data[0] % size;
  std::vector<morvek_core::message::Message> out;
  for (auto [from, to] : {std::pair<std::size_t, std::size_t>{1, cut}, {cut, size}}) {
    morvek_core::message::Packet p;
    p.data.assign(data + from, data + to);
    if (two_sources) p.source = from;
    if (!c.decode(std::move(p), out).ok()) std::abort();
  }
  return out;
}

}  // namespace fuzz
