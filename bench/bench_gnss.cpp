// The nmea and sbf codecs in the core alone, stage by stage, on the logs that
// bench/test_bench_gnss.py reads through file:// channels beside pynmea2 and
// sbf-parser: one sentence read into fields, one block framed and read into
// fields, and each codec's whole decode of the log in 64 KiB packets into an
// output vector reused between packets, so the C++ cost per message shows apart
// from the Python side's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "codec/nmea.hpp"
#include "codec/sbf.hpp"
#include "gnss/nmea_sentence.hpp"
#include "gnss/sbf_blocks.hpp"
#include "gnss/sbf_encode.hpp"

using namespace morvek_core;

namespace {

constexpr std::size_t kPacket = 65536;

std::string sentence(const std::string& body) {
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", sum);
  return "$" + body + tail;
}

// One receiver epoch, as the Python benchmark writes it.
std::vector<std::string> epoch(int i) {
  const int s = i % 86400;
  char t[16], lat[16];
  std::snprintf(t, sizeof t, "%02d%02d%02d.00", s / 3600, s / 60 % 60, s % 60);
  std::snprintf(lat, sizeof lat, "48%02d.%05d", i % 60, i % 100000);
  const std::string ts = t, la = lat;
  return {
      sentence("GPGGA," + ts + "," + la + ",N,01131.00000,E,4,12,0.90,545.400,M,46.900,M,1.0,0000"),
      sentence("GPRMC," + ts + ",A," + la + ",N,01131.00000,E,0.02,84.40,230394,3.1,W,A,V"),
      sentence("GNGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.80,0.90,1.50,1"),
      sentence("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00,1"),
      sentence("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00,1"),
      sentence("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,,,,,1"),
      sentence("GPVTG,84.40,T,,M,0.02,N,0.04,K,A"),
      sentence("GPZDA," + ts + ",23,03,1994,00,00"),
  };
}

constexpr int kEpochs = 2500;
constexpr int kSentencesPerEpoch = 8;

const std::vector<std::string>& nmea_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kEpochs; ++i)
      for (std::string& l : epoch(i)) out.push_back(std::move(l));
    return out;
  }();
  return lines;
}

std::vector<std::uint8_t> joined(const std::vector<std::vector<std::uint8_t>>& parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<std::uint8_t> nmea_log() {
  std::vector<std::uint8_t> out;
  for (const std::string& l : nmea_lines()) out.insert(out.end(), l.begin(), l.end());
  return out;
}

constexpr int kBlockPairs = 5000;

// The epoch-dependent part of the i-th PVTGeodetic and AttEuler blocks.
sbf::encode::PvtGeodetic pvt_at(int i) {
  sbf::encode::PvtGeodetic p;
  p.tow = static_cast<std::uint32_t>(i * 100);
  p.wnc = 2300;
  p.mode = 4;
  p.latitude = 0.84 + i * 1e-9;
  p.longitude = 0.2;
  p.height = 545.4;
  p.nr_sv = 17;
  return p;
}

sbf::encode::AttEuler att_at(int i) {
  sbf::encode::AttEuler a;
  a.tow = static_cast<std::uint32_t>(i * 100);
  a.wnc = 2300;
  a.nr_sv = 9;
  a.mode = 4;
  return a;
}

// PVTGeodetic and AttEuler blocks, alternating, as the Python benchmark's log.
std::vector<std::vector<std::uint8_t>> sbf_blocks() {
  std::vector<std::vector<std::uint8_t>> out;
  for (int i = 0; i < kBlockPairs; ++i) {
    sbf::encode::PvtGeodetic p = pvt_at(i);
    p.vn = 0.01;
    p.ve = -0.02;
    p.vu = 0.0;
    p.datum = 0;
    p.h_accuracy = 150;
    p.v_accuracy = 300;
    out.push_back(p.encode());
    sbf::encode::AttEuler a = att_at(i);
    a.heading = 84.4;
    a.pitch = 0.5;
    a.roll = -0.25;
    out.push_back(a.encode());
  }
  return out;
}

// A whole log through a codec's decode, in the packets a file:// channel reads.
template <class Make>
void decode_log(benchmark::State& state, Make make, const std::vector<std::uint8_t>& bytes, std::size_t expected) {
  std::vector<message::Message> out;
  std::size_t messages = 0;
  for (auto _ : state) {
    auto codec = make();
    for (std::size_t at = 0; at < bytes.size(); at += kPacket) {
      message::Packet p;
      p.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), at + kPacket)));
      out.clear();
      if (!codec.decode(std::move(p), out).ok()) state.SkipWithError("decode failed");
      messages += out.size();
      benchmark::DoNotOptimize(out.data());
    }
  }
  if (messages != static_cast<std::size_t>(state.iterations()) * expected) state.SkipWithError("wrong message count");
  state.SetItemsProcessed(static_cast<std::int64_t>(messages));
}

// ---- NMEA

// One sentence after another read into fields (checksum, split, values), the
// line end cut off as the codec does.
void BM_NmeaSentenceToFields(benchmark::State& state) {
  std::vector<std::string_view> lines;
  for (const std::string& l : nmea_lines()) lines.push_back(std::string_view(l).substr(0, l.size() - 2));
  message::Fields fields;
  std::size_t n = 0;
  for (auto _ : state) {
    for (std::string_view line : lines) {
      fields.clear();
      std::string_view type;
      if (!gnss::nmea::parse(line, type, fields)) state.SkipWithError("sentence refused");
      benchmark::DoNotOptimize(fields.data());
    }
    n += lines.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_NmeaSentenceToFields)->Unit(benchmark::kMillisecond);

// Framing, reading and the message of every sentence, with the line's bytes.
void BM_NmeaDecodeLog(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = nmea_log();
  decode_log(state, [] { return codec::nmea::Nmea("GP"); }, bytes, nmea_lines().size());
}
BENCHMARK(BM_NmeaDecodeLog)->Unit(benchmark::kMillisecond);

// ---- SBF

// The framing scan alone: sync search, length rules and CRC of every block.
void BM_SbfFrameScan(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = joined(sbf_blocks());
  std::size_t n = 0;
  for (auto _ : state) {
    std::size_t found = 0;
    const std::size_t used = sbf::scan_blocks(gnss::ByteView(bytes), [&](gnss::ByteView raw) {
      benchmark::DoNotOptimize(raw.data());
      ++found;
    });
    if (used != bytes.size() || found != 2u * kBlockPairs) state.SkipWithError("blocks lost");
    n += found;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}
BENCHMARK(BM_SbfFrameScan)->Unit(benchmark::kMillisecond);

// One framed block after another read into fields.
void blocks_to_fields(benchmark::State& state, const std::vector<std::vector<std::uint8_t>>& blocks) {
  message::Fields fields;
  std::size_t n = 0;
  for (auto _ : state) {
    for (const auto& raw : blocks) {
      fields.clear();
      bool has_fields = false;
      if (!sbf::interpret(gnss::ByteView(raw), fields, has_fields) || !has_fields)
        state.SkipWithError("block refused");
      benchmark::DoNotOptimize(fields.data());
    }
    n += blocks.size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
}

void BM_SbfBlockToFields(benchmark::State& state) {
  static const std::vector<std::vector<std::uint8_t>> blocks = sbf_blocks();
  blocks_to_fields(state, blocks);
}
BENCHMARK(BM_SbfBlockToFields)->Unit(benchmark::kMillisecond);


// The same blocks with every 32-bit float field holding a measured-looking value
// (a receiver's velocities, undulation, clock drift, attitude and its rates), as
// a live receiver sends them: the log above leaves most of them do-not-use.
std::vector<std::vector<std::uint8_t>> measured_sbf_blocks() {
  std::vector<std::vector<std::uint8_t>> out;
  std::uint32_t seed = 19;
  auto noisy = [&seed](double around) {
    seed = seed * 1664525u + 1013904223u;
    return around + static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
  };
  for (int i = 0; i < kBlockPairs; ++i) {
    sbf::encode::PvtGeodetic p = pvt_at(i);
    p.undulation = noisy(47.0);
    p.vn = noisy(0.0);
    p.ve = noisy(0.0);
    p.vu = noisy(0.0);
    p.cog = noisy(84.0);
    p.rx_clk_bias = noisy(0.3);
    p.rx_clk_drift = noisy(-0.1);
    out.push_back(p.encode());
    sbf::encode::AttEuler a = att_at(i);
    a.heading = noisy(84.4);
    a.pitch = noisy(0.5);
    a.roll = noisy(-0.25);
    a.pitch_dot = noisy(0.0);
    a.roll_dot = noisy(0.0);
    a.heading_dot = noisy(0.0);
    out.push_back(a.encode());
  }
  return out;
}

void BM_SbfMeasuredBlockToFields(benchmark::State& state) {
  static const std::vector<std::vector<std::uint8_t>> blocks = measured_sbf_blocks();
  blocks_to_fields(state, blocks);
}
BENCHMARK(BM_SbfMeasuredBlockToFields)->Unit(benchmark::kMillisecond);

// Framing, reading and the message of every block, with the block's bytes.
void BM_SbfDecodeLog(benchmark::State& state) {
  static const std::vector<std::uint8_t> bytes = joined(sbf_blocks());
  decode_log(state, [] { return codec::sbf::Sbf(); }, bytes, 2u * kBlockPairs);
}
BENCHMARK(BM_SbfDecodeLog)->Unit(benchmark::kMillisecond);

}  // namespace
