// Reading and writing CAN logs through the CAN log transport, per frame, in the
// core alone (the Python benchmark bench/test_bench_canlog.py compares the
// whole path with python-can).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "channel.hpp"
#include "transport/can_log.hpp"
#include "vehicle_frames.hpp"

using namespace morvek_core;
using namespace morvek_core::transport::can_log;

namespace {

constexpr int kFrames = 100000;

std::string path_for(Format f) {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/morvek-bench-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return std::string(d ? d : "/tmp");
  }();
  return dir + (f == Format::Candump ? "/b.log" : f == Format::Blf ? "/b.blf" : "/b.asc");
}

message::Packet frame(int i) {
  message::Packet p;
  p.data.assign(8, static_cast<std::uint8_t>(i));
  p.can = message::CanHeader{static_cast<std::uint32_t>(i % 0x7FF), false, false, false};
  p.timestamp = 1700000000.0 + i * 1e-4;
  return p;
}

void write_log(Format f) {
  auto log = CanLog::open(path_for(f), f, true, false, std::nullopt, std::nullopt);
  if (!log) std::abort();
  for (int i = 0; i < kFrames; ++i)
    if (!(*log)->send(frame(i))) std::abort();
  (*log)->close();
}

void BM_Write(benchmark::State& state) {
  const auto f = static_cast<Format>(state.range(0));
  for (auto _ : state) write_log(f);
  state.SetItemsProcessed(state.iterations() * kFrames);
}

void BM_Read(benchmark::State& state) {
  const auto f = static_cast<Format>(state.range(0));
  write_log(f);
  for (auto _ : state) {
    auto log = CanLog::open(path_for(f), f, false, false, std::nullopt, std::nullopt);
    if (!log) std::abort();
    int n = 0;
    for (;;) {
      auto r = (*log)->recv(std::nullopt);
      if (!r) break;
      benchmark::DoNotOptimize(r);
      ++n;
    }
    if (n != kFrames) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// The same logs through a file:// channel with the raw codec, each receive with
// the 50 ms slice the Python binding passes: the log read plus the channel's
// receive (decode into reused storage, the message moved out once).
void BM_ChannelRead(benchmark::State& state) {
  const auto f = static_cast<Format>(state.range(0));
  write_log(f);
  const std::string url = "file://" + path_for(f) + (f == Format::Candump ? "?format=candump" : "");
  message::Message m;
  for (auto _ : state) {
    auto ch = channel::Channel::open_on(url, "raw", {}, std::nullopt);
    if (!ch) std::abort();
    int n = 0;
    for (;;) {
      auto r = ch->recv_into(m, time::Duration::from_millis(50));
      if (!r) break;
      benchmark::DoNotOptimize(m);
      ++n;
    }
    if (n != kFrames) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

// A BLF log of the four unmultiplexed messages of tests/data/dbc/vehicle.dbc in
// turn (random payloads, as bench/test_bench_dbc.py writes them), read through
// a file:// channel with the dbc codec. The message received into is emptied
// between frames as the binding's fresh message object is, its payload storage
// kept as the binding's spare storage is.
void BM_ChannelReadDbc(benchmark::State& state) {
  const std::string path = path_for(Format::Blf) + ".dbc.blf";
  {
    auto log = CanLog::open(path, Format::Blf, true, false, std::nullopt, std::nullopt);
    if (!log) std::abort();
    morvek_bench::VehicleFrames frames;
    for (int i = 0; i < kFrames; ++i) {
      message::Packet p = frames.next();
      p.timestamp = 1700000000.0 + i * 1e-4;
      if (!(*log)->send(p)) std::abort();
    }
    (*log)->close();
  }
  const std::string url = "file://" + path;
  const std::string codec = "dbc:" MORVEK_SOURCE_DIR "/tests/data/dbc/vehicle.dbc";
  message::Message m;
  for (auto _ : state) {
    auto ch = channel::Channel::open_on(url, codec, {}, std::nullopt);
    if (!ch) std::abort();
    int n = 0;
    for (;;) {
      auto r = ch->recv_into(m, time::Duration::from_millis(50));
      if (!r || !*r) break;
      if (!m.name) std::abort();
      benchmark::DoNotOptimize(m);
      ++n;
      m.name.reset();
      m.fields = message::Fields();
      m.packet->data.clear();
    }
    if (n != kFrames) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}

}  // namespace

// 0 candump, 1 BLF, 2 ASC
BENCHMARK(BM_Write)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelRead)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChannelReadDbc)->Unit(benchmark::kMillisecond);
