// Any bytes as an NMEA stream, cut in two packets at a place the first byte picks.
// Every message carries one line from '$' or '!' to its line feed, or the nameless
// part of one before its last start byte; every decoded GGA, RMC, VTG, HDT and ZDA
// sentence encodes again.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/mod.hpp"
#include "stream_split.hpp"

using namespace morvek_core;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  auto opened = codec::open("nmea", {});
  if (!opened.ok()) std::abort();
  codec::Codec& c = **opened;
  const std::vector<message::Message> out = fuzz::decode_in_two(c, data, size, true);
  for (const message::Message& m : out) {
    const auto& d = m.packet->data;
    if (d.empty() || (d[0] != '$' && d[0] != '!')) std::abort();
    if (d.back() != '\n' && (m.name || std::find(d.begin(), d.end(), '\n') != d.end())) std::abort();
    if (!m.name) continue;
    const std::string& n = *m.name;
    if (n == "GGA" || n == "RMC" || n == "VTG" || n == "HDT" || n == "ZDA") {
      message::Message again = m;
      again.packet.reset();
      std::vector<message::Packet> packets;
      if (!c.encode(again, packets).ok() || packets.size() != 1) std::abort();
    }
  }
  return 0;
}
