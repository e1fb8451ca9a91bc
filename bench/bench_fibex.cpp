// What the fibex codec adds to a frame's decode: the LIN frame found by its
// identifier with the checksum verified, the FlexRay frame found by slot and
// cycle, against the dbc codec decoding the same database message from a CAN
// frame. The difference is the header lookup (and for LIN, the checksum).
#include <benchmark/benchmark.h>

#include <string>

#include "codec/dbc.hpp"
#include "codec/fibex.hpp"
#include "fibex/channel.hpp"

namespace {

using namespace morvek_core;

const std::string kBuses = std::string(MORVEK_TEST_DATA) + "/fibex/buses.xml";

codec::CodecBox fibex_codec(const char* channel) {
  value::Options o;
  o.insert("channel", value::Value(channel));
  return std::move(*codec::open("fibex:" + kBuses, std::move(o)));
}

// The dbc codec over the channel's own messages, found by identifier (the LIN
// identifier or the first FlexRay slot) from a CAN header.
codec::CodecBox dbc_codec(const char* channel) {
  auto loaded = fibex::load_channel(kBuses, std::string(channel), std::nullopt);
  std::vector<dbc::Message> messages = loaded->database.messages();
  auto db = dbc::Database::create("", {}, std::move(messages));
  return std::make_unique<codec::dbc::Dbc>(std::move(*codec::dbc::Dbc::create(std::move(*db), {})));
}

void run(benchmark::State& state, codec::Codec& c, const message::Packet& packet) {
  std::vector<message::Message> out;
  for (auto _ : state) {
    out.clear();
    message::Packet p = packet;
    auto r = c.decode(std::move(p), out);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  if (out.empty() || !out.front().name) state.SkipWithError("the frame did not decode to a named message");
}

void BM_LinDecode(benchmark::State& state) {
  auto c = fibex_codec("BodyLin");
  message::Packet p;
  p.data = {1, 2};
  p.lin = message::LinHeader{message::LinChecksum::Enhanced, 0x0A, 0x32};
  run(state, *c, p);
}
BENCHMARK(BM_LinDecode);

void BM_LinFrameThroughDbc(benchmark::State& state) {
  auto c = dbc_codec("BodyLin");
  message::Packet p;
  p.data = {1, 2};
  p.can = message::CanHeader{0x0A, false, false, false};
  run(state, *c, p);
}
BENCHMARK(BM_LinFrameThroughDbc);

void BM_FlexRayDecode(benchmark::State& state) {
  auto c = fibex_codec("ChassisFr");
  message::Packet p;
  p.data = {0xFE, 0xFF};
  p.flexray = message::FlexRayHeader{5, 61, message::FlexRayChannel::A};
  run(state, *c, p);
}
BENCHMARK(BM_FlexRayDecode);

void BM_FlexRayFrameThroughDbc(benchmark::State& state) {
  auto c = dbc_codec("ChassisFr");
  message::Packet p;
  p.data = {0xFE, 0xFF};
  p.can = message::CanHeader{5, false, false, false};
  run(state, *c, p);
}
BENCHMARK(BM_FlexRayFrameThroughDbc);

}  // namespace
