// The rtcm codec on an MSM7 frame of 10 satellites with 2 signals each: decoding
// one frame per packet, decoding a stream read in large blocks (a file:// channel
// hands the codec some 300 frames at once, all alive until they are received),
// and encoding the decoded message back into a frame.
#include <benchmark/benchmark.h>

#include "codec/rtcm.hpp"

namespace {

using namespace morvek_core;
using value::List;
using value::Map;
using value::Value;

Value I(std::int64_t v) { return Value(v); }
Value D(double v) { return Value(v); }

message::Message msm7() {
  List sats, cells;
  for (int s = 0; s < 10; ++s) {
    const auto id = static_cast<std::int64_t>(3 + s * 3);
    sats.emplace_back(Map{{"satellite_id", I(id)}, {"gnss_satellite_rough_range_integer_ms", I(70 + s)},
                          {"reserved_8_4", I(0)}, {"gnss_satellite_rough_range_mod1ms_ms", D(0.25)},
                          {"gnss_satellite_rough_phaserange_rates_m_s", I(-300 + s)}});
    for (const char* sig : {"C", "L"}) {
      cells.emplace_back(Map{{"satellite_id", I(id)},
                             {"signal_id", Value(List{I(sig[0] == 'C' ? 1 : 2), Value(sig)})},
                             {"gnss_signal_fine_pseudorange_ext_ms", D(1000 * 0x1p-29)},
                             {"gnss_signal_fine_phaserange_ext_ms", D(-2000 * 0x1p-31)},
                             {"gnss_phaserange_lock_time_ext_ind", I(500)}, {"half_cycle_ambiguity_ind", I(0)},
                             {"gnss_signal_cnr_ext_dbhz", D(45.5)},
                             {"gnss_signal_fine_phaserange_rate_m_s", D(0.125)}});
    }
  }
  message::Message m;
  m.name = "1077";
  m.fields = {{"reference_station_id", I(1)}, {"gps_epoch_time_ms", I(345600000)},
              {"msm_multiple_message_flag", I(0)}, {"issue_of_data_station", I(0)}, {"reserved_58_7", I(0)},
              {"clock_steering_ind", I(0)}, {"external_clock_ind", I(0)}, {"gnss_smoothing_type_ind", I(0)},
              {"gnss_smoothing_interval_index", I(0)},
              {"data_segment", Value(Map{{"satellite_data", Value(sats)}, {"signal_data", Value(cells)}})}};
  return m;
}

std::unique_ptr<codec::Codec> rtcm() {
  return std::move(*codec::rtcm::Rtcm::open(url::CodecSpec{"rtcm", std::nullopt, {}}));
}

// Decodes packets of `frames` MSM7 frames each, as they come in one at a time or
// in a large block.
void decode_msm7(benchmark::State& state, int frames) {
  auto c = rtcm();
  std::vector<message::Packet> encoded;
  (void)c->encode(msm7(), encoded);
  const message::Bytes& frame = encoded.at(0).data;
  message::Bytes block;
  for (int i = 0; i < frames; ++i) block.insert(block.end(), frame.begin(), frame.end());
  std::vector<message::Message> out;
  for (auto _ : state) {
    message::Packet p;
    p.data = block;
    out.clear();
    (void)c->decode(std::move(p), out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * frames);
}

void BM_DecodeMsm7(benchmark::State& state) { decode_msm7(state, 1); }
BENCHMARK(BM_DecodeMsm7);

void BM_DecodeMsm7Stream(benchmark::State& state) { decode_msm7(state, 300); }
BENCHMARK(BM_DecodeMsm7Stream);

void BM_EncodeMsm7(benchmark::State& state) {
  auto c = rtcm();
  const message::Message m = msm7();
  std::vector<message::Packet> out;
  for (auto _ : state) {
    out.clear();
    (void)c->encode(m, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeMsm7);

}  // namespace
