// The binding's last stage of a receive, with the interpreter embedded: the
// Message object a frame becomes, and `Message.fields` of decoded messages of
// three shapes (seven signals, a navigation block of 27 numbers, nested
// records; keys kept per message name against new keys for every field), so that a
// slowdown of the Python side shows apart from the core's stages
// (bench_canlog: log read and channel receive; bench_dbc: codec decode).
#include <benchmark/benchmark.h>

#include <string>

#include "convert.hpp"

using namespace _morvek;

namespace {

void ensure_interpreter() {
  static const bool started = [] {
    Py_InitializeEx(0);
    return true;
  }();
  (void)started;
}

// A message as the dbc codec decodes one: seven signals, one of them a label.
convert::CoreMessage decoded() {
  convert::CoreMessage m;
  m.name = "EngineStatus";
  const char* names[] = {"EngineSpeed", "CoolantTemperature", "ThrottlePosition", "OilPressure",
                         "EngineLoad", "FuelRate", "EngineState"};
  for (int i = 0; i < 6; ++i) m.fields.emplace_back(names[i], morvek_core::value::Value(i * 1.5 + 0.25));
  m.fields.emplace_back(names[6], morvek_core::value::Value(std::string("running")));
  m.packet.emplace();
  m.packet->data.assign(8, 0x5A);
  return m;
}

// A receiver's navigation block as the sbf codec decodes one: 27 numbers.
convert::CoreMessage navigation_block() {
  convert::CoreMessage m;
  m.name = "PVTGeodetic";
  for (int i = 0; i < 27; ++i) {
    std::string name = "field_" + std::to_string(i);
    if (i % 3 == 0) {
      m.fields.emplace_back(name, morvek_core::value::Value(static_cast<std::uint64_t>(i * 7)));
    } else {
      m.fields.emplace_back(name, morvek_core::value::Value(i * 0.125 + 0.1));
    }
  }
  return m;
}

// A message of nested records, as the someip codec decodes a catalogue: a list
// of four entries, each with a text and a record holding a number and a list
// of texts.
convert::CoreMessage catalogue() {
  using morvek_core::value::List;
  using morvek_core::value::Map;
  using morvek_core::value::Value;
  List entries;
  for (int i = 0; i < 4; ++i) {
    Map info;
    info.emplace_back("id", Value(static_cast<std::uint64_t>(i)));
    info.emplace_back("tags", Value(List{Value(std::string("news")), Value(std::string("music"))}));
    Map entry;
    entry.emplace_back("name", Value("station " + std::to_string(i)));
    entry.emplace_back("info", Value(std::move(info)));
    entries.emplace_back(std::move(entry));
  }
  convert::CoreMessage m;
  m.name = "Radio.catalog";
  m.fields.emplace_back("entries", Value(std::move(entries)));
  return m;
}

// `Message.fields` of a message made by `make`, keys cached per message name.
void BM_MessageFields(benchmark::State& state, convert::CoreMessage (*make)()) {
  ensure_interpreter();
  const convert::CoreMessage m = make();
  for (auto _ : state) {
    PyObject* d = convert::message_fields_to_py(m);
    if (d == nullptr) state.SkipWithError("conversion failed");
    Py_XDECREF(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_MessageFields, dbc_signals, decoded);
BENCHMARK_CAPTURE(BM_MessageFields, sbf_block, navigation_block);
BENCHMARK_CAPTURE(BM_MessageFields, someip_nested, catalogue);

// The same fields with a new key string per field, as a nested map converts.
void BM_FieldsFreshKeys(benchmark::State& state) {
  ensure_interpreter();
  const convert::CoreMessage m = decoded();
  for (auto _ : state) {
    PyObject* d = convert::fields_to_py(m.fields);
    if (d == nullptr) state.SkipWithError("conversion failed");
    Py_XDECREF(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FieldsFreshKeys);

// One received frame's object: made empty, filled by a move, dropped.
void BM_MessageObject(benchmark::State& state) {
  ensure_interpreter();
  convert::CoreMessage frame;
  frame.packet.emplace();
  frame.packet->can = morvek_core::message::CanHeader{0x123, false, false, false};
  for (auto _ : state) {
    PyObject* obj = convert::new_message();
    if (obj == nullptr) state.SkipWithError("allocation failed");
    convert::CoreMessage& slot = convert::message_slot(obj);
    slot.packet.emplace();
    slot.packet->data.assign(8, 0x11);
    slot.packet->can = frame.packet->can;
    Py_DECREF(obj);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MessageObject);

}  // namespace
