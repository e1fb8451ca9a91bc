#include "network.hpp"

#include <algorithm>

#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

void push_unique(std::vector<std::string_view>& names, std::string_view name) {
  if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
}

}  // namespace

Ecus ecus(const Document& doc) {
  Ecus out;
  for (xml::Element ecu : xml::descendants(doc.root())) {
    if (xml::local_name(ecu) != "ECU" || xml::local_name(ecu.parent()) != "ECUS") continue;
    std::optional<std::string_view> name = short_name(ecu);
    if (!name) name = xml::attribute(ecu, "ID");
    if (!name) continue;
    push_unique(out.names, *name);
    for (xml::Element port : xml::descendants(ecu)) {
      const std::string_view kind = xml::local_name(port);
      const bool input = kind == "INPUT-PORT";
      if (!input && kind != "OUTPUT-PORT") continue;
      for (xml::Element ref : xml::children(port, "FRAME-TRIGGERING-REF")) {
        const auto id = xml::attribute(ref, "ID-REF");
        if (!id) continue;
        Ports& ports = out.ports[*id];
        push_unique(input ? ports.inputs : ports.outputs, *name);
      }
    }
  }
  return out;
}

Result<Network> Network::create(const Document& doc) {
  Network n;
  n.doc_ = &doc;
  MORVEK_ASSIGN(n.fibex_, Description::read(doc));
  n.ecus_ = fibex::ecus(doc);
  return n;
}

}  // namespace morvek_core::fibex
