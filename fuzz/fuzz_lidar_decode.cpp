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
  std::vector<morvek_core::codec::CodecBox> per_packet;
  Codecs() {
    for (const auto& name : morvek_core::lidar::names()) {
      morvek_core::value::Options o;
      o.insert("frame", morvek_core::value::Value("packet"));
      per_packet.push_back(std::move(morvek_core::codec::open("lidar:" + name, std::move(o))).value());
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvek_core;
  static Codecs codecs;
  if (size == 0) return 0;
  // The first byte picks the sensor; the rest is the packet, padded with its
  // own bytes so most inputs reach the point loop. A fresh codec per input
  // assembles revolutions: a run of inputs that never wraps would otherwise
  // pile up points from input to input.
  const std::size_t which = data[0] % codecs.per_packet.size();
  const std::vector<std::string> names = morvek_core::lidar::names();
  auto revolution = std::move(codec::open("lidar:" + names[which], {})).value();
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  std::vector<message::Message> out;
  for (codec::Codec* c : {codecs.per_packet[which].get(), revolution.get()}) {
    for (std::size_t grow : {std::size_t{0}, std::size_t{1262}, std::size_t{0}}) {
      message::Packet p;
      p.data = bytes;
      if (p.data.size() < grow && !bytes.empty()) {
        while (p.data.size() < grow) p.data.push_back(bytes[p.data.size() % bytes.size()]);
      }
      p.timestamp = 1.7e9;
      p.source = data[0] & 1;
      out.clear();
      (void)c->decode(std::move(p), out);
    }
  }
  // The bytes as float columns of a scan; a whole revolution of packets is
  // slow to build, so only one input in eight gets there.
  if ((data[0] & 0xE0) != 0xE0) return 0;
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
  const char* columns[] = {"x", "y", "z"};
  for (int c = 0; c < 3; ++c) scan.fields.emplace_back(columns[c], value::Value(value::Array(std::move(cols[c]))));
  std::vector<message::Packet> packets;
  (void)revolution->encode(scan, packets);
  return 0;
}
