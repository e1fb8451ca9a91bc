// The in-process bus in the core alone: packets per second from one sender to
// one and to several receivers, and the same through channels (raw codec), so
// that changes to the queue, the bus or the channel can be compared. The Python
// benchmark bench/test_bench_mem.py compares the whole path with python-can.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "channel.hpp"
#include "transport/mod.hpp"

using namespace morvek_core;

namespace {

// Sends and receives in batches below the queue bound, so nothing is dropped.
constexpr int kBatch = 1000;

message::Packet can_frame(std::size_t len) {
  message::Packet p;
  p.data.assign(len, 0x5A);
  p.can = message::CanHeader{0x123, false, len > 8, false};
  return p;
}

std::string bus_name(const char* what) {
  static int n = 0;
  return std::string("mem://bench-") + what + std::to_string(++n);
}

transport::TransportPtr open_or_skip(benchmark::State& state, const std::string& url) {
  auto r = transport::open(url);
  if (!r.ok()) state.SkipWithError(r.error().to_string().c_str());
  return r.ok() ? *r : nullptr;
}

// One sender, state.range(0) receivers, frames of state.range(1) bytes.
void BM_MemTransport(benchmark::State& state) {
  const std::string url = bus_name("t");
  auto tx = open_or_skip(state, url);
  std::vector<transport::TransportPtr> rx;
  for (int i = 0; i < state.range(0); ++i) rx.push_back(open_or_skip(state, url));
  if (!tx) return;
  const message::Packet frame = can_frame(static_cast<std::size_t>(state.range(1)));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!tx->send(frame).ok()) state.SkipWithError("send failed");
    }
    for (auto& r : rx) {
      for (int i = 0; i < kBatch; ++i) {
        auto p = r->recv(time::Duration::zero());
        if (!p.ok() || !p->has_value()) state.SkipWithError("frame lost");
        benchmark::DoNotOptimize(p);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);  // packets sent
  state.counters["deliveries/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBatch * static_cast<double>(state.range(0)),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemTransport)->ArgNames({"receivers", "bytes"})->Args({1, 8})->Args({4, 8})->Args({16, 8})->Args({1, 64});

// A filtered receiver among unfiltered ones: the cost of the acceptance rule.
void BM_MemTransportFiltered(benchmark::State& state) {
  const std::string url = bus_name("f");
  auto tx = open_or_skip(state, url);
  auto pass = open_or_skip(state, url + "?filter=0x100:0x700,0x123");
  auto block = open_or_skip(state, url + "?filter=0x200,0x300,0x400,0x500");
  if (!tx || !pass || !block) return;
  const message::Packet frame = can_frame(8);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) (void)tx->send(frame);
    for (int i = 0; i < kBatch; ++i) benchmark::DoNotOptimize(pass->recv(time::Duration::zero()));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_MemTransportFiltered);

// Through channels with the raw codec: nameless messages out, messages in.
void BM_ChannelOverMem(benchmark::State& state) {
  const std::string url = bus_name("c");
  auto tx = channel::Channel::open_on(url, "raw", {}, std::nullopt);
  std::vector<channel::Channel> rx;
  for (int i = 0; i < state.range(0); ++i) {
    auto r = channel::Channel::open_on(url, "raw", {}, std::nullopt);
    if (!r.ok()) {
      state.SkipWithError(r.error().to_string().c_str());
      return;
    }
    rx.push_back(*r);
  }
  if (!tx.ok()) {
    state.SkipWithError(tx.error().to_string().c_str());
    return;
  }
  message::Message m;
  m.packet = can_frame(8);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      if (!tx->send(m).ok()) state.SkipWithError("send failed");
    }
    for (auto& r : rx) {
      for (int i = 0; i < kBatch; ++i) {
        auto got = r.recv(time::Duration::zero());
        if (!got.ok() || !got->has_value()) state.SkipWithError("message lost");
        benchmark::DoNotOptimize(got);
      }
    }
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_ChannelOverMem)->ArgName("receivers")->Arg(1)->Arg(4);

}  // namespace
