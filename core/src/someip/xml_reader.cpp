/*
 * Turns a FIBEX XML service description into a ServiceModel. read_xml walks every ELEMENTS child
 * of the root, reading service interfaces and then datatypes, then reads codings from every
 * PROCESSING-INFORMATION child, and links the model last. A file-local Reader fills that one model
 * by reference. It appends a warning for each interface, method, event, parameter, member or enum
 * entry it drops, and returns an error for a datatype or coding it cannot read, which ends the
 * load. The small helpers read child elements as optional text, bounded decimals, booleans and
 * ID-REF references, so a missing value and a malformed one both come back as none.
 */
#include "xml_reader.hpp"

#include <charconv>
#include <string_view>

#include "../fibex/coding.hpp"
#include "../fibex/document.hpp"
#include "../fibex/xml.hpp"
#include "../text.hpp"

namespace morvek_core::someip {
namespace {

namespace xml = fibex::xml;
using xml::Element;

// None only when the child is missing; a child with empty text still yields an empty string.
std::optional<std::string> text_of(Element parent, std::string_view name) {
  const Element e = xml::child(parent, name);
  if (!e) return std::nullopt;
  return std::string(xml::text(e));
}

// Decimal with an optional sign, within [lo, hi].
std::optional<std::int64_t> decimal(std::string_view t, std::int64_t lo, std::int64_t hi) {
  // One leading '+' is dropped because std::from_chars takes '-' but not '+'. A lone "+" becomes
  // empty and fails, and "++5" leaves "+5", which from_chars refuses.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Trailing characters, values too large for int64 and values outside [lo, hi] all give none; for
  // example "70000" against 0..0xFFFF.
  if (ec != std::errc() || end != t.data() + t.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// A missing child and an unreadable number both give none, so callers cannot tell them apart.
std::optional<std::int64_t> number_of(Element parent, std::string_view name, std::int64_t lo, std::int64_t hi) {
  const Element e = xml::child(parent, name);
  if (!e) return std::nullopt;
  return decimal(xml::text(e), lo, hi);
}

std::optional<std::uint32_t> u32_of(Element parent, std::string_view name) {
  // The whole uint32 range fits in int64, so the cast below cannot change the value, and "-1" is
  // refused instead of wrapping.
  auto v = number_of(parent, name, 0, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// Only the exact texts "true" and "false" count; "1" or "TRUE" give none.
std::optional<bool> bool_of(Element parent, std::string_view name) {
  const Element e = xml::child(parent, name);
  if (!e) return std::nullopt;
  const std::string_view t = xml::text(e);
  if (t == "true") return true;
  if (t == "false") return false;
  return std::nullopt;
}

// A child without an ID-REF attribute counts as no reference at all.
std::optional<std::string> ref_of(Element parent, std::string_view name) {
  const Element e = xml::child(parent, name);
  if (!e) return std::nullopt;
  auto id = xml::attribute(e, "ID-REF");
  if (!id) return std::nullopt;
  return std::string(*id);
}

// The value of an attribute such as xsi:type="fx:COMPLEX-DATATYPE-TYPE" without its prefix.
std::string_view local_value(std::string_view v) {
  // Only what follows the last colon is kept: "a:b:C" gives "C", and a value without a colon is
  // returned whole.
  const auto colon = v.rfind(':');
  return colon == std::string_view::npos ? v : v.substr(colon + 1);
}

std::optional<numeric::i128> i128_of(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // At most 38 digits keeps the value below 10^38. A sign alone, an empty text or any non-digit
  // gives none, and "-0" gives 0.
  if (t.empty() || t.size() > 38) return std::nullopt;
  numeric::i128 v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Each public walk visits every matching group and every item in it, so repeated groups add up
// instead of replacing each other.
class Reader {
 public:
  explicit Reader(ServiceModel& model) : model_(model) {}

  void interfaces(Element elements) {
    for (Element group : xml::children(elements, "SERVICE-INTERFACES")) {
      for (Element e : xml::children(group, "SERVICE-INTERFACE")) interface(e);
    }
  }

  // Stops at the first datatype that fails; read_xml then returns that error instead of the model.
  Status datatypes(Element elements) {
    for (Element group : xml::children(elements, "DATATYPES")) {
      for (Element e : xml::children(group, "DATATYPE")) MORVEK_TRY(datatype(e));
    }
    return {};
  }

  Status codings(Element processing) {
    for (Element group : xml::children(processing, "CODINGS")) {
      for (Element e : xml::children(group, "CODING")) MORVEK_TRY(coding(e));
    }
    return {};
  }

 private:
  void note(std::string line) { model_.warnings.push_back(std::move(line)); }

  // Returns none when the ID, the DATATYPE-REF or any dimension's DIMENSION is missing. One bad
  // dimension drops the whole parameter, not just that dimension.
  std::optional<ServiceParam> param(Element e) {
    auto id = xml::attribute(e, "ID");
    if (!id) {
      note(std::string(xml::local_name(e)) + " without an ID left out");
      return std::nullopt;
    }
    ServiceParam p;
    p.id = std::string(*id);
    auto type = ref_of(e, "DATATYPE-REF");
    if (!type) {
      note(p.id + ": no DATATYPE-REF, left out");
      return std::nullopt;
    }
    p.datatype_ref = std::move(*type);
    p.short_name = text_of(e, "SHORT-NAME");
    p.desc = text_of(e, "DESC");
    // A POSITION that is missing or outside the int32 range becomes 0.
    p.position = static_cast<std::int32_t>(number_of(e, "POSITION", INT32_MIN, INT32_MAX).value_or(0));
    p.mandatory = bool_of(e, "MANDATORY");
    // Dimensions are appended in document order, across all ARRAY-DECLARATION children.
    for (Element decl : xml::children(e, "ARRAY-DECLARATION")) {
      for (Element d : xml::children(decl, "ARRAY-DIMENSION")) {
        ArrayDim dim;
        auto n = u32_of(d, "DIMENSION");
        if (!n) {
          note(p.id + ": ARRAY-DIMENSION without a usable DIMENSION, left out");
          return std::nullopt;
        }
        dim.dimension = *n;
        dim.minimum_size = u32_of(d, "MINIMUM-SIZE");
        dim.maximum_size = u32_of(d, "MAXIMUM-SIZE");
        dim.bit_alignment = u32_of(d, "BIT-ALIGNMENT");
        p.array_dimensions.push_back(dim);
      }
    }
    if (Element u = xml::child(e, "UTILIZATION")) {
      ParamUsage usage;
      usage.coding_ref = ref_of(u, "CODING-REF");
      usage.bit_length = u32_of(u, "BIT-LENGTH");
      usage.min_bit_length = u32_of(u, "MIN-BIT-LENGTH");
      usage.max_bit_length = u32_of(u, "MAX-BIT-LENGTH");
      // Set only when the element exists. Unlike bool_of, any text other than "true" gives false
      // rather than none.
      if (Element order = xml::child(u, "IS-HIGH-LOW-BYTE-ORDER")) usage.is_high_low_byte_order = xml::text(order) == "true";
      // The attributes exist only when their element does, and each size in them stays none when
      // missing or unreadable.
      if (Element s = xml::child(u, "SERIALIZATION-ATTRIBUTES")) {
        SerialAttributes a;
        a.length_field_size = u32_of(s, "LENGTH-FIELD-SIZE");
        a.type_field_size = u32_of(s, "TYPE-FIELD-SIZE");
        a.array_length_field_size = u32_of(s, "ARRAY-LENGTH-FIELD-SIZE");
        a.bit_alignment = u32_of(s, "BIT-ALIGNMENT");
        a.pass_on_to_subelements = bool_of(s, "PASS-ON-TO-SUBELEMENTS");
        usage.serialization_attributes = a;
      }
      p.utilization = std::move(usage);
    }
    return p;
  }

  // Parameters keep document order across all groups; dropped ones are skipped after their
  // warning.
  std::vector<ServiceParam> params(Element parent, std::string_view group, std::string_view item) {
    std::vector<ServiceParam> out;
    for (Element g : xml::children(parent, group)) {
      for (Element e : xml::children(g, item)) {
        if (auto p = param(e)) out.push_back(std::move(*p));
      }
    }
    return out;
  }

  void interface(Element e) {
    auto id = xml::attribute(e, "ID");
    if (!id) {
      note("SERVICE-INTERFACE without an ID left out");
      return;
    }
    ServiceInterface iface;
    iface.id = std::string(*id);
    iface.short_name = text_of(e, "SHORT-NAME");
    iface.desc = text_of(e, "DESC");
    // A missing or out-of-range identifier leaves service_id unset, and the key below then files
    // the interface under 0.
    if (auto sid = number_of(e, "SERVICE-IDENTIFIER", 0, 0xFFFF)) iface.service_id = static_cast<std::uint16_t>(*sid);
    if (Element v = xml::child(e, "API-VERSION")) {
      // A MAJOR or MINOR that is missing or above 255 becomes 0.
      iface.major_version = static_cast<std::uint8_t>(number_of(v, "MAJOR", 0, 255).value_or(0));
      iface.minor_version = static_cast<std::uint8_t>(number_of(v, "MINOR", 0, 255).value_or(0));
    }
    for (Element g : xml::children(e, "METHODS")) {
      for (Element m : xml::children(g, "METHOD")) method(iface, m, MethodKind::Method);
    }
    for (Element g : xml::children(e, "EVENTS")) {
      for (Element m : xml::children(g, "EVENT")) method(iface, m, MethodKind::Event);
    }
    for (Element g : xml::children(e, "FIELDS")) {
      for (Element f : xml::children(g, "FIELD")) field(iface, f);
    }
    // Interfaces sharing a service identifier and major version are kept side by side in one list,
    // not merged.
    const ServiceKey key{iface.service_id.value_or(0), iface.major_version};
    model_.services[key].push_back(std::move(iface));
  }

  void method(ServiceInterface& iface, Element e, MethodKind kind) {
    auto id = xml::attribute(e, "ID");
    auto mid = number_of(e, "METHOD-IDENTIFIER", 0, 0xFFFF);
    // Both the ID and a METHOD-IDENTIFIER within 0..0xFFFF are required.
    if (!id || !mid) {
      note(iface.id + ": a " + std::string(xml::local_name(e)) + " without an ID or METHOD-IDENTIFIER left out");
      return;
    }
    MethodEntry entry;
    entry.kind = kind;
    ServiceMethod& m = entry.method;
    m.id = std::string(*id);
    m.short_name = text_of(e, "SHORT-NAME");
    m.desc = text_of(e, "DESC");
    m.method_id = static_cast<std::uint16_t>(*mid);
    m.input_params = params(e, "INPUT-PARAMETERS", "INPUT-PARAMETER");
    m.return_params = params(e, "RETURN-PARAMETERS", "RETURN-PARAMETER");
    // A later entry with the same identifier replaces the earlier one. Events are read after
    // methods, so an event replaces a method that has its identifier.
    iface.methods.insert_or_assign(m.method_id, std::move(entry));
  }

  // A field is read as a parameter first, so it is dropped for the same reasons a parameter is.
  void field(ServiceInterface& iface, Element e) {
    auto p = param(e);
    if (!p) return;
    // None when the accessor element is missing or its METHOD-IDENTIFIER cannot be read.
    auto accessor = [&](std::string_view name) -> std::optional<std::uint16_t> {
      const Element a = xml::child(e, name);
      if (!a) return std::nullopt;
      auto v = number_of(a, "METHOD-IDENTIFIER", 0, 0xFFFF);
      if (!v) return std::nullopt;
      return static_cast<std::uint16_t>(*v);
    };
    p->getter = accessor("GETTER");
    p->setter = accessor("SETTER");
    p->notifier = accessor("NOTIFIER");
    iface.add_field(std::move(*p));
  }

  Status datatype(Element e) {
    auto id = xml::attribute(e, "ID");
    if (!id) return Error::fibex("a DATATYPE has no ID");
    DatatypeDef dt;
    dt.id = std::string(*id);
    dt.short_name = text_of(e, "SHORT-NAME");
    dt.desc = text_of(e, "DESC");
    auto type = xml::attribute(e, "type");
    if (!type) return Error::fibex("datatype " + text::quoted(dt.id) + " has no type attribute");
    // The prefix is ignored in the comparison, but the error below quotes the full attribute.
    const std::string_view kind = local_value(*type);
    if (kind == "COMMON-DATATYPE-TYPE") {
      dt.kind = DatatypeDef::Kind::Coded;
      // A missing CODING-REF is stored as an empty string, not refused here.
      dt.coding_ref = ref_of(e, "CODING-REF").value_or("");
    } else if (kind == "COMPLEX-DATATYPE-TYPE") {
      dt.kind = DatatypeDef::Kind::Complex;
      // A missing class reads as "" and fails below like an unknown one.
      const std::string cls = text_of(e, "COMPLEX-DATATYPE-CLASS").value_or("");
      if (cls == "STRUCTURE") {
        dt.complex_class = ComplexClass::Structure;
      } else if (cls == "UNION") {
        dt.complex_class = ComplexClass::Union;
      } else if (cls == "TYPEDEF") {
        dt.complex_class = ComplexClass::Typedef;
      } else {
        return Error::fibex("datatype " + text::quoted(dt.id) + ": COMPLEX-DATATYPE-CLASS " + text::quoted(cls) +
                            " is not STRUCTURE, UNION or TYPEDEF");
      }
      dt.members = params(e, "MEMBERS", "MEMBER");
    } else if (kind == "ENUM-DATATYPE-TYPE") {
      dt.kind = DatatypeDef::Kind::Enumeration;
      dt.coding_ref = ref_of(e, "CODING-REF").value_or("");
      for (Element g : xml::children(e, "ENUMERATION-ELEMENTS")) {
        for (Element item : xml::children(g, "ENUM-ELEMENT")) {
          // A missing VALUE reads as "", which i128_of refuses, so the entry is dropped with a
          // warning.
          auto v = i128_of(text_of(item, "VALUE").value_or(""));
          if (!v) {
            note(dt.id + ": an ENUM-ELEMENT without a usable VALUE left out");
            continue;
          }
          dt.entries.push_back(EnumEntry{*v, text_of(item, "SYNONYM")});
        }
      }
    } else {
      return Error::fibex("datatype " + text::quoted(dt.id) + " has the unknown type " + text::quoted(*type));
    }
    // A later DATATYPE with the same ID replaces the earlier one.
    model_.datatypes.insert_or_assign(dt.id, std::move(dt));
    return {};
  }

  Status coding(Element e) {
    // An error from fibex::read_coding ends the load.
    MORVEK_ASSIGN(CodingDef c, fibex::read_coding(e));
    // The ID is copied first because the order in which arguments are evaluated is unspecified, so
    // c.id could otherwise be read after c was moved from.
    std::string id = c.id;
    model_.codings.insert_or_assign(std::move(id), std::move(c));
    return {};
  }

  ServiceModel& model_;
};

}  // namespace

Result<ServiceModel> read_xml(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The document lives only for this call; the model holds its own std::string copies of every
  // text it took.
  MORVEK_ASSIGN(const fibex::Document doc, fibex::Document::parse(text));
  return read_xml(doc);
}

Result<ServiceModel> read_xml(const fibex::Document& doc) {
  ServiceModel model;
  Reader reader(model);
  const Element root = doc.root();
  // Interface problems only add warnings, while a datatype error ends the walk at once.
  for (Element elements : xml::children(root, "ELEMENTS")) {
    reader.interfaces(elements);
    MORVEK_TRY(reader.datatypes(elements));
  }
  for (Element processing : xml::children(root, "PROCESSING-INFORMATION")) MORVEK_TRY(reader.codings(processing));
  // Runs only after every interface, datatype and coding from all groups is in the model.
  model.link();
  return model;
}

}  // namespace morvek_core::someip
