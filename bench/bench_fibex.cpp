// Loading a large FIBEX network: the file read and parsed, the network description
// and ECU ports built, every frame triggering of the channel turned into a database
// message, and the database indexed. The file is the one bench/test_bench_fibex.py
// generates (and times canmatrix on); it names it in MORVEK_FIBEX_BENCH_FILE.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "dbc/mod.hpp"
#include "fibex/network.hpp"
#include "fibex/syntax.hpp"

namespace {

using namespace morvek_core;

Result<dbc::Database> load(const std::string& path) {
  MORVEK_ASSIGN(fibex::Document doc, fibex::Document::load(path));
  MORVEK_ASSIGN(fibex::Network network, fibex::Network::create(doc));
  std::vector<dbc::Message> messages;
  for (fibex::xml::Element t : fibex::xml::descendants(doc.root())) {
    if (fibex::xml::local_name(t) != "FRAME-TRIGGERING") continue;
    const fibex::xml::Element value = fibex::xml::find_descendant(t, "IDENTIFIER-VALUE");
    if (!value) continue;
    fibex::Triggering tr;
    tr.id = fibex::xml::attribute(t, "ID").value_or("");
    tr.frame = fibex::xml::attribute(fibex::xml::child(t, "FRAME-REF"), "ID-REF").value_or("");
    tr.identifier = static_cast<std::uint32_t>(fibex::integer(fibex::xml::text(value)).value_or(0));
    tr.extended = fibex::xml::attribute(value, "EXTENDED-ADDRESSING") == "true";
    MORVEK_ASSIGN(tr.cycle_time, fibex::cycle_time(t, tr.id));
    MORVEK_ASSIGN(dbc::Message m, network.message(tr, fibex::BusKind::Can));
    messages.push_back(std::move(m));
  }
  std::vector<std::string> ecus(network.ecus().begin(), network.ecus().end());
  return dbc::Database::create("", std::move(ecus), std::move(messages));
}

void BM_LoadLargeFibex(benchmark::State& state) {
  const char* path = std::getenv("MORVEK_FIBEX_BENCH_FILE");
  if (!path) {
    state.SkipWithError("set MORVEK_FIBEX_BENCH_FILE (bench/test_bench_fibex.py does)");
    return;
  }
  std::size_t frames = 0;
  for (auto _ : state) {
    auto db = load(path);
    if (!db.ok()) {
      state.SkipWithError(db.error().to_string().c_str());
      return;
    }
    frames = db->messages().size();
    benchmark::DoNotOptimize(db);
  }
  state.counters["frames"] = static_cast<double>(frames);
}
BENCHMARK(BM_LoadLargeFibex)->Unit(benchmark::kMillisecond);

}  // namespace
