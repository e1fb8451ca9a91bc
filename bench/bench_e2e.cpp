// Protecting and checking one frame per profile, and the CRCs over a CAN FD frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "codec/e2e.hpp"
#include "e2e/crc.hpp"
#include "value.hpp"

namespace {

using morvek_core::codec::e2e::Protection;
using morvek_core::value::Array;
using morvek_core::value::Map;
using morvek_core::value::Value;

// Builds a protection pair named "Bench" for frames of `size` bytes and aborts when the
// configuration is refused, so every benchmark after it can use the sender and receiver without
// checking again.
Protection make(std::size_t size, Map config) {
  auto r = Protection::create("Bench", size, Value(std::move(config)));
  if (!r.ok()) std::abort();
  return std::move(r).value();
}

// Every profile gets the same counter limit of 14, so profiles differ only in their own number
// and, for profile 22, a data ID list.
Map config_of(int profile) {
  Map m{{"profile", Value(std::int64_t{profile})}, {"max_delta_counter", Value(std::int64_t{14})}};
  if (profile == 22) {
    // Sixteen IDs, all 7, are the list given to profile 22.
    std::vector<std::int64_t> ids(16, 7);
    m.emplace_back("data_id_list", Value(Array(ids)));
  }
  return m;
}

// `state.range(0)` is the profile and `state.range(1)` the frame length. Each iteration protects
// the frame in place and then checks that same frame, so one buffer is passed over twice.
void BM_ProtectAndCheck(benchmark::State& state) {
  const int profile = static_cast<int>(state.range(0));
  const std::size_t size = static_cast<std::size_t>(state.range(1));
  Protection p = make(size, config_of(profile));
  // The buffer is reused across iterations, so each protect writes over what the previous one left
  // in it.
  std::vector<std::uint8_t> frame(size, 0x5A);
  for (auto _ : state) {
    if (!p.sender->protect(frame).ok()) state.SkipWithError("protect failed");
    auto s = p.receiver->check(frame);
    benchmark::DoNotOptimize(s);
  }
  // Bytes are counted twice per iteration, one pass for protect and one for check: 10 iterations
  // of a 64-byte frame report 1280 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size) * 2);
}
// Each profile runs at one small frame length of its own and at 64 bytes.
BENCHMARK(BM_ProtectAndCheck)
    ->ArgNames({"profile", "bytes"})
    ->Args({4, 16})->Args({4, 64})
    ->Args({5, 8})->Args({5, 64})
    ->Args({6, 8})->Args({6, 64})
    ->Args({7, 24})->Args({7, 64})
    ->Args({8, 20})->Args({8, 64})
    ->Args({11, 8})->Args({11, 30})
    ->Args({22, 8})->Args({22, 64});

template <class F>
void crc_bench(benchmark::State& state, F f) {
  std::vector<std::uint8_t> data(64);
  // Values are i*31 truncated to 8 bits, e.g. i = 9 gives 279, stored as 23 (0x17).
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
  for (auto _ : state) benchmark::DoNotOptimize(f(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 64);
}
void BM_Crc8(benchmark::State& s) { crc_bench(s, [](auto& d) { return morvek_core::e2e::crc::crc8(d); }); }
void BM_Crc16(benchmark::State& s) { crc_bench(s, [](auto& d) { return morvek_core::e2e::crc::crc16(d); }); }
void BM_Crc32P4(benchmark::State& s) { crc_bench(s, [](auto& d) { return morvek_core::e2e::crc::crc32p4(d); }); }
void BM_Crc64(benchmark::State& s) { crc_bench(s, [](auto& d) { return morvek_core::e2e::crc::crc64(d); }); }
BENCHMARK(BM_Crc8);
BENCHMARK(BM_Crc16);
BENCHMARK(BM_Crc32P4);
BENCHMARK(BM_Crc64);

}  // namespace
