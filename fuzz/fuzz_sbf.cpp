// Any bytes as an SBF stream, cut in two packets at a place the first byte picks.
// Every message carries one block with a matching CRC and its own length; every
// decoded PVTGeodetic and AttEuler block encodes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codec/mod.hpp"
#include "stream_split.hpp"
#include "gnss/sbf_frame.hpp"

using namespace morvek_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto opened = codec::open("sbf", {});
  if (!opened.ok()) std::abort();
  codec::Codec& c = **opened;
  const std::vector<message::Message> out = fuzz::decode_in_two(c, data, size, false);
  for (const message::Message& m : out) {
    const auto& d = m.packet->data;
    if (d.size() < 8 || d[0] != '$' || d[1] != '@') std::abort();
    std::uint16_t crc, length;
    std::memcpy(&crc, d.data() + 2, 2);
    std::memcpy(&length, d.data() + 6, 2);
    if (length != d.size() || sbf::crc16(sbf::ByteView(d).subspan(4)) != crc) std::abort();
    if (*m.name == "PVTGeodetic" || *m.name == "AttEuler") {
      std::vector<message::Packet> packets;
      if (!c.encode(m, packets).ok() || packets.size() != 1) std::abort();
    }
  }
  return 0;
}
