// Points per second of the lidar decoder for several sensors: one data packet
// decoded into reused point columns (the model alone), and the same packets
// through the lidar codec per revolution, as a channel drives it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "codec/lidar.hpp"
#include "lidar/encoder.hpp"
#include "lidar/profiles.hpp"

namespace {

using namespace morvek_core;

// One revolution of packets of the sensor, every unit at a distance within range.
std::vector<message::Packet> revolution(const lidar::Model& m) {
  // The encoder is made with no optional settings, and `value()` is taken without a check.
  auto encoder = lidar::packet::Encoder::create(m, std::nullopt, std::nullopt).value();
  lidar::packet::Polar points;
  const auto& prof = m.profile();
  // This is a quarter of min plus max, e.g. min 1 and max 100 give 25.25.
  const double mid = (prof.min_range + prof.max_range) / 4;
  // Equal start and end azimuths are treated as a full circle of 360 degrees; otherwise the span
  // is end minus start, e.g. 0 to 120 gives 120.
  const double span = prof.azimuth_end == prof.azimuth_start ? 360 : prof.azimuth_end - prof.azimuth_start;
  // There are 2000 firings across the span, each one step of span/2000 further. Every channel adds
  // its own azimuth offset and a distance 0.01 larger than the channel before it.
  for (int f = 0; f < 2000; ++f) {
    for (std::size_t c = 0; c < m.channels.size(); ++c) {
      points.distance.push_back(mid + 0.01 * static_cast<double>(c));
      points.azimuth.push_back(prof.azimuth_start + span * f / 2000.0 + prof.channels[c].azimuth_offset);
      points.channel.push_back(static_cast<double>(c));
    }
  }
  std::vector<message::Packet> out;
  // Packets are appended to `out` at timestamp 1.7e9, and a refused encode aborts the run.
  if (!encoder.encode(m, points, nullptr, 1.7e9, out).ok()) std::abort();
  return out;
}

// The profile is looked up by name and the model built from it, with `value()` taken on both
// results.
lidar::Model model(const std::string& name) {
  return lidar::Model::create(std::move(lidar::find(name, {})).value()).value();
}

// Packets are decoded round-robin into one reused `DecodedPacket`. The points/packet counter is
// the total cloud size over all iterations divided by the iteration count.
void BM_DecodePacket(benchmark::State& state, const std::string& name) {
  const lidar::Model m = model(name);
  const auto packets = revolution(m);
  lidar::packet::DecodedPacket out;
  std::size_t points = 0, i = 0;
  for (auto _ : state) {
    const auto& p = packets[i++ % packets.size()];
    auto r = m.decode_into(p.data, p.timestamp, out);
    benchmark::DoNotOptimize(r);
    points += out.cloud.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
  state.counters["points/packet"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}

// Each iteration copies a packet, because `decode` takes it by move. Points are counted only from
// messages the codec emits, so iterations that emit none add zero.
void BM_CodecRevolutions(benchmark::State& state, const std::string& name) {
  const lidar::Model m = model(name);
  const auto packets = revolution(m);
  auto codec = std::move(codec::open("lidar:" + name, {})).value();
  std::vector<message::Message> out;
  std::size_t points = 0, i = 0;
  for (auto _ : state) {
    message::Packet p = packets[i++ % packets.size()];
    out.clear();
    auto r = codec->decode(std::move(p), out);
    benchmark::DoNotOptimize(r);
    // Each emitted message is read as holding an array field "x" whose length is its point count.
    for (const auto& msg : out) points += msg.field("x")->if_array()->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(points));
}

}  // namespace

BENCHMARK_CAPTURE(BM_DecodePacket, vlp16, std::string("vlp16"));
BENCHMARK_CAPTURE(BM_DecodePacket, hdl32e, std::string("hdl32e"));
BENCHMARK_CAPTURE(BM_DecodePacket, hdl64e, std::string("hdl64e"));
BENCHMARK_CAPTURE(BM_DecodePacket, vls128, std::string("vls128"));
BENCHMARK_CAPTURE(BM_DecodePacket, pandar_40p, std::string("pandar_40p"));
BENCHMARK_CAPTURE(BM_DecodePacket, pandar_128e3x, std::string("pandar_128e3x"));
BENCHMARK_CAPTURE(BM_DecodePacket, pandar_at128, std::string("pandar_at128"));
// Only two of the sensors also run through the codec.
BENCHMARK_CAPTURE(BM_CodecRevolutions, vlp16, std::string("vlp16"));
BENCHMARK_CAPTURE(BM_CodecRevolutions, pandar_128e3x, std::string("pandar_128e3x"));
