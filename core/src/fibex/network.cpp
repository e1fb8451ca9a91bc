#include "network.hpp"

#include <unordered_set>

#include "../someip/xml_reader.hpp"
#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

// Each list gets a name once; the sets make that constant time however many
// ECUs and ports a file declares.
struct PairHash {
  std::size_t operator()(const std::pair<const void*, std::string_view>& p) const noexcept {
    return std::hash<const void*>{}(p.first) * 31 + std::hash<std::string_view>{}(p.second);
  }
};

bool is_ecu(xml::Element e) noexcept {
  return xml::local_name(e) == "ECU" && xml::local_name(e.parent()) == "ECUS";
}

}  // namespace

Ecus ecus(const Document& doc) {
  Ecus out;
  std::unordered_set<std::string_view> named;
  std::unordered_set<std::pair<const void*, std::string_view>, PairHash> listed;
  const auto add = [&](std::vector<std::string_view>& list, std::string_view name) {
    if (listed.emplace(&list, name).second) list.push_back(name);
  };

  // One walk with the ECUs we are inside of: a port counts for the nearest. (Real
  // files never nest ECUs; this keeps a file that does from costing quadratic time.)
  struct Open {
    xml::Element element;
    std::optional<std::string_view> name;  // none: an ECU without SHORT-NAME or ID
  };
  std::vector<Open> open;
  const xml::Element root = doc.root();
  xml::Element n = root.first_child();
  while (n) {
    if (n.type() == pugi::node_element) {
      if (is_ecu(n)) {
        std::optional<std::string_view> name = short_name(n);
        if (!name) name = xml::attribute(n, "ID");
        if (name && named.insert(*name).second) out.names.push_back(*name);
        open.push_back({n, name});
      } else if (!open.empty() && open.back().name) {
        const std::string_view kind = xml::local_name(n);
        const bool input = kind == "INPUT-PORT";
        if (input || kind == "OUTPUT-PORT") {
          for (xml::Element ref : xml::children(n, "FRAME-TRIGGERING-REF")) {
            const auto id = xml::attribute(ref, "ID-REF");
            if (!id) continue;
            Ports& ports = out.ports[*id];
            add(input ? ports.inputs : ports.outputs, *open.back().name);
          }
        }
      }
      if (xml::Element c = n.first_child()) {
        n = c;
        continue;
      }
    }
    // Leave finished subtrees, closing the ECUs they were.
    while (n && n != root && !n.next_sibling()) {
      if (!open.empty() && open.back().element == n) open.pop_back();
      n = n.parent();
    }
    if (!n || n == root) break;
    if (!open.empty() && open.back().element == n) open.pop_back();
    n = n.next_sibling();
  }
  return out;
}

Result<Network> Network::create(const Document& doc) {
  // One description model for both codecs: a datatype or coding that the service
  // reader cannot read refuses the file here as it does for someip, though no
  // network signal may use it. The halves share the document and the codings.
  MORVEK_ASSIGN(someip::ServiceModel services, someip::read_xml(doc));
  Network n;
  n.doc_ = &doc;
  MORVEK_ASSIGN(n.fibex_, Description::read(doc, std::move(services.codings)));
  n.ecus_ = fibex::ecus(doc);
  return n;
}

}  // namespace morvek_core::fibex
