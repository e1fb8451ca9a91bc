// Profile files on arbitrary bytes, and every profile that survives the model's
// checks put to work: a packet decoded, a small scan encoded and decoded again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lidar/encoder.hpp"
#include "lidar/model.hpp"
#include "lidar/profiles.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvek_core::lidar;
  auto set = proto::ProfileSet::decode(std::span<const std::uint8_t>(data, size));
  if (!set.ok()) return 0;
  for (const auto& p : set->profiles) {
    (void)find(p.name, set->profiles);
    auto model = Model::create(std::make_shared<const Profile>(p));
    if (!model.ok()) continue;
    const Model& m = *model;
    if (m.min_length > m.packet_size) __builtin_trap();
    // The input itself, padded to the smallest decodable length, as a packet.
    if (m.min_length <= (1u << 16)) {
      std::vector<std::uint8_t> packet(data, data + size);
      if (packet.size() < m.min_length) packet.resize(m.min_length, 0xFF);
      (void)m.decode(packet, 1.0e9);
    }
    // Encoding allocates a cell per firing and channel: keep fuzzed grids small.
    double span = std::fmod(p.azimuth_end - p.azimuth_start, 360.0);
    if (span <= 0) span += 360;
    const double step = 6 * p.rpm * static_cast<double>(m.firing_period_ns) * 1e-9;
    const double fpp = static_cast<double>(m.block_count / m.banks * m.firings);
    const double cells = std::max(std::round(span / step / fpp) * fpp, fpp) * static_cast<double>(m.channels.size());
    if (!(cells <= 1e5) || m.packet_size > (1u << 16)) continue;
    auto encoder = packet::Encoder::create(m, std::nullopt, std::nullopt);
    if (!encoder.ok()) continue;
    packet::Polar points{{(p.min_range + p.max_range) / 2}, {p.azimuth_start + 1}, {0}};
    std::vector<morvek_core::message::Packet> out;
    if (!encoder->encode(m, points, nullptr, 1.7e9, out).ok()) continue;
    for (const auto& pk : out) {
      if (pk.data.size() != m.packet_size) __builtin_trap();
      (void)m.decode(pk.data, pk.timestamp);
    }
  }
  return 0;
}
