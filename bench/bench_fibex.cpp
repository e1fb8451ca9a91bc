// Loading a large FIBEX network in C++ alone: one CAN channel of the file turned
// into its signal database. The file is the one bench/test_bench_fibex.py
// generates (and times canmatrix on), named in MORVEK_FIBEX_BENCH_FILE:
//   python3 -c "import sys; sys.path.insert(0, 'tests'); import fibex_gen;
//     open('/tmp/large.xml', 'w').write(fibex_gen.network(5000, seed=3))"
// (one line).
//   MORVEK_FIBEX_BENCH_FILE=/tmp/large.xml build-bench/bench_fibex
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "fibex/channel.hpp"

namespace {

using namespace morvek_core;

void BM_LoadLargeFibex(benchmark::State& state) {
  const char* path = std::getenv("MORVEK_FIBEX_BENCH_FILE");
  if (!path) {
    state.SkipWithError("set MORVEK_FIBEX_BENCH_FILE to a generated network (see the top of this file)");
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    auto loaded = fibex::load_channel(path, std::nullopt, std::nullopt);
    if (!loaded.ok()) {
      state.SkipWithError(loaded.error().to_string().c_str());
      return;
    }
    frames = loaded->database.messages().size();
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_LoadLargeFibex)->Unit(benchmark::kMillisecond);

}  // namespace
