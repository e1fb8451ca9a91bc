// Arbitrary bytes as data packets of every built-in sensor, per packet and per
// revolution through the lidar codec, and as the points of a scan to encode.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/lidar.hpp"
#include "lidar/profiles.hpp"

namespace {

struct Codecs {
  std::vector<morvek_core::codec::CodecBox> per_revolution, per_packet;
  Codecs() {
    for (const auto& name : morvek_core::lidar::names()) {
      per_revolution.push_back(std::move(morvek_core::codec::open("lidar:" + name, {})).value());
      morvek_core::value::Options o;
      o.insert("frame", morvek_core::value::Value("packet"));
      per_packet.push_back(std::move(morvek_core::codec::open("lidar:" + name, std::move(o))).value());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvek_core;
  static Codecs codecs;  // revolutions carry on from input to input, as on a wire
  if (size == 0) return 0;
  // The first byte picks the sensor; the rest is the packet, padded with its
  // own bytes so most inputs reach the point loop.
  const std::size_t which = data[0] % codecs.per_packet.size();
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  std::vector<message::Message> out;
  for (auto* list : {&codecs.per_packet, &codecs.per_revolution}) {
    for (std::size_t grow : {std::size_t{0}, std::size_t{1262}}) {
      message::Packet p;
      p.data = bytes;
      if (p.data.size() < grow && !bytes.empty()) {
        while (p.data.size() < grow) p.data.push_back(bytes[p.data.size() % bytes.size()]);
      }
      p.timestamp = 1.7e9;
      p.source = data[0] & 1;
      out.clear();
      (void)(*list)[which]->decode(std::move(p), out);
    }
  }
  // The bytes as float columns of a scan; a whole revolution of packets is
  // slow to build, so only one input in eight gets there.
  if ((data[0] & 0xE0) != 0) return 0;
  const std::size_t n = bytes.size() / 24;
  std::vector<float> cols[3];
  for (std::size_t i = 0; i < n && i < 256; ++i)
    for (int c = 0; c < 3; ++c) {
      double v;
      std::memcpy(&v, bytes.data() + i * 24 + c * 8, 8);
      cols[c].push_back(static_cast<float>(v));
    }
  message::Message scan;
  scan.name = "scan";
  scan.fields.emplace_back("timestamp", value::Value(1.7e9));
  const char* names[] = {"x", "y", "z"};
  for (int c = 0; c < 3; ++c) scan.fields.emplace_back(names[c], value::Value(value::Array(std::move(cols[c]))));
  std::vector<message::Packet> packets;
  (void)codecs.per_revolution[which]->encode(scan, packets);
  return 0;
}
