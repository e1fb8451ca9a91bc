// Payloads of any bytes through the decode plan and through the serializer, for
// every parameter list of a description with every datatype kind and of a JSON
// one with UTF-8 strings: the plan reads exactly what the serializer reads (the
// same values and the same bytes) and hands back exactly the payloads the
// serializer refuses.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "someip/json_reader.hpp"
#include "someip/payload.hpp"
#include "someip/xml_reader.hpp"
#include "someip_fixture.hpp"

namespace payload = morvek_core::someip::payload;
namespace sm = morvek_core::someip;
using morvek_core::value::Value;

namespace {

// UTF-8 strings, alone, in arrays and in nested structures.
constexpr const char kJson[] = R"({
  "datatypes": {
    "Info": {"type": "Struct", "items": [{"name": "id", "datatype": "UInt32"},
                                         {"name": "tags", "datatype": "String", "array_size": [0, 16]}]},
    "Entry": {"type": "Struct", "items": [{"name": "name", "datatype": "String"}, {"name": "info", "datatype": "Info"}]}
  },
  "interfaces": {"Radio": {"version": {"major": 1, "minor": 0},
    "deployment": {"network.someip": {"radio": {"SomeIpServiceID": 4660}}},
    "broadcasts": {
      "catalog": {"deployment": {"network.someip": {"radio": {"SomeIpEventID": 32771}}},
                  "outputs": [{"name": "entries", "datatype": "Entry", "array_size": [0, 64]}]},
      "text": {"deployment": {"network.someip": {"radio": {"SomeIpEventID": 32772}}},
               "outputs": [{"name": "text", "datatype": "String"}]}}}}
})";

// The lists hold pointers to parameters inside model, so the object is built once on the heap by
// describe and never copied or moved; the plan and the object stay allocated for the whole
// process.
struct Described {
  sm::ServiceModel model;
  payload::DecodePlan* plan = nullptr;
  std::vector<std::vector<const sm::ServiceParam*>> lists;
};

Described* describe(morvek_core::Result<sm::ServiceModel> model) {
  if (!model.ok()) __builtin_trap();
  // The model is moved into its final place before any pointer is taken, so the addresses stored
  // in lists stay valid.
  auto* f = new Described{std::move(*model), nullptr, {}};
  f->plan = new payload::DecodePlan(f->model, true);
  for (const auto& [key, interfaces] : f->model.services) {
    for (const auto& iface : interfaces) {
      for (const auto& [id, entry] : iface.methods) {
        // A field gives one list holding only itself. A method gives two lists, its inputs and its
        // returns, so a method without parameters adds empty lists, for which the fuzz loop checks
        // nothing.
        if (entry.field) {
          f->lists.push_back({entry.field.get()});
          continue;
        }
        for (const auto* params : {&entry.method.input_params, &entry.method.return_params}) {
          auto& list = f->lists.emplace_back();
          for (const auto& p : *params) list.push_back(&p);
        }
      }
    }
  }
  return f;
}

Described* xml() {
  return describe(sm::read_xml(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kSomeipFixture), sizeof kSomeipFixture - 1)));
}

Described* json() {
  return describe(sm::read_json(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kJson), sizeof kJson - 1)));
}

// Equal values, and floats equal to the bit (NaN payloads included).
bool same(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  // The kinds match here, so b.if_float() is not null; memcmp makes a NaN equal to a NaN with the
  // same bits and makes 0.0 differ from -0.0.
  if (const double* x = a.if_float()) return std::memcmp(x, b.if_float(), sizeof *x) == 0;
  if (const auto* m = a.if_map()) {
    const auto& n = *b.if_map();
    if (m->size() != n.size()) return false;
    for (std::size_t i = 0; i < m->size(); ++i) {
      // Entries are compared in order, so the same keys in another order count as different.
      if ((*m)[i].first != n[i].first || !same((*m)[i].second, n[i].second)) return false;
    }
    return true;
  }
  if (const auto* l = a.if_list()) {
    const auto& k = *b.if_list();
    if (l->size() != k.size()) return false;
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (!same((*l)[i], k[i])) return false;
    }
    return true;
  }
  if (const auto* x = a.if_array()) {
    const auto* y = b.if_array();
    // With equal element type and size, both arrays hold the same alternative of the items
    // variant. The empty check keeps memcmp off the data pointers of empty vectors.
    if (x->type() != y->type() || x->size() != y->size()) return false;
    return std::visit(
        [&](const auto& items) {
          const auto& other = std::get<std::decay_t<decltype(items)>>(y->items());
          return items.empty() || std::memcmp(items.data(), other.data(), items.size() * sizeof items[0]) == 0;
        },
        x->items());
  }
  // Every remaining kind falls back to the value's own equality.
  return a == b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built on the first input only; a fixture that fails to read traps there.
  static Described* described[] = {xml(), json()};
  if (size < 1) return 0;
  // The first byte picks the description (high bit) and the parameter list.
  const Described& d = *described[data[0] >> 7];
  const payload::Serializer ser(d.model, true);
  // Each description must yield at least one list, or this modulo divides by zero.
  const auto& list = d.lists[(data[0] & 0x7F) % d.lists.size()];
  // Two readers over the same bytes let each decoder keep its own position; the parameters of a
  // list are read one after another from where the previous one stopped.
  payload::Reader by_plan(std::span<const std::uint8_t>(data + 1, size - 1));
  payload::Reader by_ser(std::span<const std::uint8_t>(data + 1, size - 1));
  for (const sm::ServiceParam* p : list) {
    // A parameter the plan cannot compile counts as a failed plan decode, so the serializer must
    // then refuse it too.
    const payload::DecodePlan::Node* node = d.plan->compile(*p);
    Value a;
    const bool planned = node && payload::DecodePlan::decode(*node, by_plan, a);
    Value b;
    const bool serialized = ser.decode_param_into(*p, nullptr, std::nullopt, by_ser, payload::Path("x"), b).ok();
    if (planned != serialized) __builtin_trap();
    // After both fail, positions and partial values are not compared, and later parameters would
    // start from unrelated places, so the list ends here.
    if (!planned) break;
    if (!same(a, b) || by_plan.position() != by_ser.position()) __builtin_trap();
  }
  return 0;
}
