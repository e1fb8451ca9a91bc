// The ubx codec in the core alone: a mixed receiver stream (one epoch of NAV-PVT,
// NAV-SAT with 24 satellites, RXM-RAWX with 16 measurements, MON-HW and ACK-ACK,
// repeated) decoded in 64 KiB packets as a file:// channel reads it, and NAV-PVT
// encoding. bench/test_bench_ubx.py compares the whole path with pyubx2.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "codec/ubx.hpp"
#include "gnss/ubx_frame.hpp"

using namespace morvek_core;

namespace {

// 4000 epochs of 5 frames make 20000 messages per pass, the count checked after the loop.
constexpr int kEpochs = 4000;
constexpr int kPerEpoch = 5;

// Writes v's bytes at offset `at` in the machine's byte order; memcpy needs no alignment, but at +
// sizeof v must stay within p.
template <class T>
void put(std::vector<std::uint8_t>& p, std::size_t at, T v) {
  std::memcpy(p.data() + at, &v, sizeof v);
}

std::vector<std::uint8_t> stream() {
  // A fixed seed, so every run builds the same byte stream.
  std::mt19937 rng(15);
  std::vector<std::uint8_t> out;
  auto add = [&out](std::uint8_t cls, std::uint8_t id, const std::vector<std::uint8_t>& payload) {
    const auto f = gnss::ubx::frame(cls, id, payload);
    out.insert(out.end(), f.begin(), f.end());
  };
  for (int i = 0; i < kEpochs; ++i) {
    // Payloads are filled with random bytes, then the fields the decoder relies on are
    // overwritten; the NAV-SAT size is 8 + 24 × 12 and the RXM-RAWX size is 16 + 16 × 32 = 528.
    std::vector<std::uint8_t> pvt(92), sat(8 + 24 * 12), rawx(16 + 16 * 32), hw(60);
    for (auto* p : {&pvt, &sat, &rawx, &hw})
      for (auto& b : *p) b = static_cast<std::uint8_t>(rng());
    put<std::uint32_t>(pvt, 0, 345600000u + 1000u * static_cast<std::uint32_t>(i));
    // The count bytes are set to 24 and 16 so that they agree with the number of repeated blocks
    // in each payload.
    sat[5] = 24;
    rawx[11] = 16;
    // Measurement m starts at 16 + 32m; its two doubles sit at block offsets 0 and 8 and its float
    // at 16.
    for (int m = 0; m < 16; ++m) {
      put<double>(rawx, 16 + 32 * m, 2.2e7 + m);
      put<double>(rawx, 24 + 32 * m, -1.5e6 * m);
      put<float>(rawx, 32 + 32 * m, 1200.5f);
    }
    add(0x01, 0x07, pvt);
    add(0x01, 0x35, sat);
    add(0x02, 0x15, rawx);
    add(0x0A, 0x09, hw);
    add(0x05, 0x01, {0x06, 0x01});
  }
  return out;
}

void BM_DecodeMixedStream(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = stream();
  std::vector<message::Message> out;
  std::size_t messages = 0;
  for (auto _ : state) {
    // A new codec per pass, so no partial frame carries over from the previous pass.
    codec::ubx::Ubx codec;
    // 64 KiB slices, the last one cut short by std::min; frames straddle slice ends, so the codec
    // must keep the tail of one packet for the next.
    for (std::size_t at = 0; at < bytes.size(); at += 65536) {
      message::Packet p;
      p.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + 65536)));
      out.clear();
      if (!codec.decode(std::move(p), out).ok()) state.SkipWithError("decode failed");
      messages += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  // The total covers every pass, so it must equal iterations × 20000 exactly.
  if (messages != static_cast<std::size_t>(state.iterations()) * kEpochs * kPerEpoch)
    state.SkipWithError("wrong message count");
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}
BENCHMARK(BM_DecodeMixedStream)->Unit(benchmark::kMillisecond);

void BM_EncodeNavPvt(benchmark::State& state) {
  message::Message m;
  m.name = "NAV-PVT";
  m.fields = {{"lat", value::Value(48.1173)}, {"lon", value::Value(11.5166667)}, {"height", value::Value(545.4)},
              {"num_satellites", value::Value(std::int64_t{12})}};
  // Gives the message a packet, so the encoder sees a timestamp.
  m.packet.emplace().timestamp = 1700000000.25;
  codec::ubx::Ubx codec;
  std::vector<message::Packet> out;
  for (auto _ : state) {
    out.clear();
    if (!codec.encode(m, out).ok()) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeNavPvt);

}  // namespace
