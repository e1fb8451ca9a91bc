// Signal encoding and decoding of one 8-byte message with 10 signals (both byte
// orders, signed, scaled, a value table), through the database message and through
// the dbc codec as a channel drives it; and reading a large DBC text.
#include <benchmark/benchmark.h>

#include <string>

#include "codec/dbc.hpp"
#include "dbc/mod.hpp"
#include "vehicle_frames.hpp"

namespace {

using namespace morvek_core;

constexpr const char* kTen = R"(BO_ 291 Ten: 8 Ecu
 SG_ A : 0|8@1+ (1,0) [0|0] "" Rx
 SG_ B : 8|4@1+ (1,0) [0|0] "" Rx
 SG_ C : 12|4@1- (1,0) [0|0] "" Rx
 SG_ D : 16|12@1+ (0.1,0) [0|0] "" Rx
 SG_ E : 28|4@1+ (1,0) [0|0] "" Rx
 SG_ F : 39|8@0- (0.5,-10) [0|0] "" Rx
 SG_ G : 47|6@0+ (1,0) [0|0] "" Rx
 SG_ H : 41|2@0+ (1,0) [0|0] "" Rx
 SG_ I : 55|12@0+ (0.25,100) [0|0] "" Rx
 SG_ J : 59|4@0+ (1,0) [0|0] "" Rx
VAL_ 291 E 0 "off" 1 "on" 2 "error" ;
)";

const std::vector<std::uint8_t> kFrame = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

dbc::Database ten() { return *dbc::Database::parse(kTen); }

void BM_DecodeTenSignals(benchmark::State& state) {
  const dbc::Database db = ten();
  const dbc::Message& m = db.messages()[0];
  std::vector<dbc::NamedValue> out;
  for (auto _ : state) {
    auto r = m.decode_into(kFrame, {}, out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_DecodeTenSignals);

void BM_EncodeTenSignals(benchmark::State& state) {
  const dbc::Database db = ten();
  const dbc::Message& m = db.messages()[0];
  std::vector<dbc::NamedValue> in;
  if (!m.decode_into(kFrame, {}, in).ok()) state.SkipWithError("decode failed");
  for (auto _ : state) {
    auto r = m.encode(in, {});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_EncodeTenSignals);

void BM_CodecDecodeTenSignals(benchmark::State& state) {
  auto codec = codec::dbc::Dbc::create(ten(), {});
  message::Packet p;
  p.can = message::CanHeader{291, false, false, false};
  p.data = kFrame;
  for (auto _ : state) {
    auto r = codec::decode_all(*codec, p);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CodecDecodeTenSignals);

void BM_CodecEncodeTenSignals(benchmark::State& state) {
  auto codec = codec::dbc::Dbc::create(ten(), {});
  message::Packet p;
  p.can = message::CanHeader{291, false, false, false};
  p.data = kFrame;
  const message::Message msg = std::move((*codec::decode_all(*codec, p)).front());
  for (auto _ : state) {
    auto r = codec::encode_all(*codec, msg);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CodecEncodeTenSignals);

// What a channel's receive asks of the codec for each frame of a log of the four
// unmultiplexed messages of tests/data/dbc/vehicle.dbc in turn (the Python
// benchmark's log): the message's name and its fields, decoded into the list the
// channel reuses.
void BM_CodecDecodeOneVehicle(benchmark::State& state) {
  auto codec = codec::dbc::Dbc::open(url::CodecSpec{"dbc", MORVEK_SOURCE_DIR "/tests/data/dbc/vehicle.dbc", {}});
  if (!codec) {
    state.SkipWithError("no codec");
    return;
  }
  morvek_bench::VehicleFrames made;
  std::vector<message::Packet> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(made.next());
  message::Fields fields;
  std::size_t i = 0;
  for (auto _ : state) {
    auto name = (*codec)->decode_single(frames[i++ % frames.size()], fields);
    benchmark::DoNotOptimize(name);
    benchmark::DoNotOptimize(fields.data());
    fields.clear();
  }
}
BENCHMARK(BM_CodecDecodeOneVehicle);

// A generated file of `messages` messages with 16 signals each and their comments,
// attributes and value tables.
std::string large_dbc(int messages) {
  std::string s = "VERSION \"big\"\n\nNS_ :\n\tCM_\n\nBS_:\n\nBU_: A B C\n\n";
  for (int i = 0; i < messages; ++i) {
    s += "BO_ " + std::to_string(i + 1) + " Msg" + std::to_string(i) + ": 8 A\n";
    for (int k = 0; k < 16; ++k) {
      s += " SG_ S" + std::to_string(k) + " : " + std::to_string(k * 4) + "|4@1+ (0.5,1) [0|8.5] \"u\" B,C\n";
    }
  }
  s += "BA_DEF_ BO_ \"GenMsgCycleTime\" INT 0 10000;\nBA_DEF_DEF_ \"GenMsgCycleTime\" 0;\n";
  for (int i = 0; i < messages; ++i) {
    const std::string id = std::to_string(i + 1);
    s += "CM_ BO_ " + id + " \"message " + id + "\";\n";
    s += "BA_ \"GenMsgCycleTime\" BO_ " + id + " 100;\n";
    s += "VAL_ " + id + " S0 0 \"zero\" 1 \"one\" 2 \"two\" ;\n";
  }
  return s;
}

void BM_ReadLargeDbc(benchmark::State& state) {
  const std::string text = large_dbc(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = dbc::Database::parse(text);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadLargeDbc)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
