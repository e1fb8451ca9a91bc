// The someip codec on three payload shapes of tests/data/someip/radio.json: a small
// structure, 1000 floats as a typed array, and nested structures with strings;
// decoding as the channel drives it (one datagram per message) and encoding.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "codec/someip.hpp"
#include "someip/load.hpp"

namespace {

using namespace morvek_core;
using codec::Message;
using codec::Packet;
using value::Array;
using value::List;
using value::Map;
using value::Value;

// Builds the codec from the radio.json model under the source directory; both results are
// dereferenced at once, so every benchmark here needs the load and the create to succeed.
std::unique_ptr<codec::someip::Someip> radio() {
  auto model = someip::load(MORVEK_SOURCE_DIR "/tests/data/someip/radio.json");
  return std::move(*codec::someip::Someip::create(std::move(*model), "radio.json", 0, true, std::nullopt));
}

// Picks the payload by the benchmark argument: 0 gives the small structure, 1 the float array, and
// any other value the catalog of nested structures.
Message shape(int which) {
  Message m;
  if (which == 0) {
    m.name = "Radio.status";
    m.fields.emplace_back("status", Value(Map{{"level", Value(std::int64_t{3})}, {"temp", Value(std::int64_t{-20})},
                                              {"volt", Value(12.5)}, {"on", Value(std::int64_t{1})}}));
  } else if (which == 1) {
    std::vector<float> f(1000);
    // Values 0, 0.5, 1.0 up to 499.5, each exact in a float.
    for (int i = 0; i < 1000; ++i) f[i] = 0.5f * i;
    m.name = "Radio.samples";
    m.fields.emplace_back("data", Value(Array(std::move(f))));
  } else {
    List entries;
    // Four entries, "station 0" to "station 3", each with its id and the same two tags.
    for (int i = 0; i < 4; ++i) {
      entries.emplace_back(Map{{"name", Value("station " + std::to_string(i))},
                               {"info", Value(Map{{"id", Value(std::int64_t{i})},
                                                  {"tags", Value(List{Value("news"), Value("music")})}})}});
    }
    m.name = "Radio.catalog";
    m.fields.emplace_back("entries", Value(std::move(entries)));
  }
  return m;
}

void BM_Decode(benchmark::State& state) {
  auto c = radio();
  std::vector<Packet> packets;
  (void)c->encode(shape(static_cast<int>(state.range(0))), packets);
  // Only the first packet is kept, since one message encodes to one datagram here.
  const Packet one = packets.at(0);
  std::vector<Message> out;
  for (auto _ : state) {
    out.clear();
    // A fresh copy each pass is needed because decode takes the packet by move; the copy's cost is
    // timed with it.
    Packet p = one;
    (void)c->decode(std::move(p), out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
  // Bytes counted are iterations times the one datagram's size.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * one.data.size()));
}
BENCHMARK(BM_Decode)->ArgName("shape")->Arg(0)->Arg(1)->Arg(2);

void BM_Encode(benchmark::State& state) {
  auto c = radio();
  const Message m = shape(static_cast<int>(state.range(0)));
  std::vector<Packet> out;
  for (auto _ : state) {
    // Cleared so packets from earlier passes do not pile up in `out`.
    out.clear();
    (void)c->encode(m, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Encode)->ArgName("shape")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
