/*
 * Turns the JSON form of a SOME/IP description into a ServiceModel. read_json parses the bytes and
 * seeds the model with the predefined coded types. A Reader then walks "datatypes" and
 * "interfaces" in file order, and the model is linked last. Reader writes straight into the model
 * it holds by reference: each datatype, interface, method, broadcast or attribute it cannot use is
 * skipped with one warning line rather than failing the read. The small lookup helpers return null
 * or none both for a missing key and for a value of the wrong JSON type, so a malformed item is
 * treated like an absent one.
 */
#include "json_reader.hpp"

#include <cmath>
#include <limits>
#include <string_view>

#include "../json.hpp"
#include "../numeric.hpp"

namespace morvek_core::someip {
namespace {

// Interfaces keep the file's order: under a shared key, the first one gets the
// plain operation names.
using Json = value::OrderedJson;

// Null when `obj` is not an object or lacks `key`; the other helpers build on this, so a wrong
// JSON type reads as absent.
const Json* find(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

const Json* find_object(const Json& obj, std::string_view key) {
  const Json* j = find(obj, key);
  return j && j->is_object() ? j : nullptr;
}

// None also when the key exists but holds something other than a string, such as a number.
std::optional<std::string> find_text(const Json& obj, std::string_view key) {
  const Json* j = find(obj, key);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

// A whole non-negative number (an integral float counts), else none.
std::optional<std::uint64_t> whole(const Json* j) {
  if (!j) return std::nullopt;
  // Unsigned is tested first so that values above INT64_MAX keep their exact value.
  if (j->is_number_unsigned()) return j->get<std::uint64_t>();
  if (j->is_number_integer()) {
    const auto v = j->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  if (j->is_number_float()) {
    const double d = j->get<double>();
    // A float counts only when it holds a whole value in [0, 2^64): 3.0 gives 3, while 3.5, -1.0
    // and 2^64 give none. The bound keeps the cast defined.
    if (!numeric::is_integral(d) || d < 0 || d >= 18446744073709551616.0) return std::nullopt;
    return static_cast<std::uint64_t>(d);
  }
  return std::nullopt;
}

// Bounds a value before a narrowing cast: with max 255, an input of 300 gives none rather than
// wrapping to 44.
std::optional<std::uint64_t> whole_upto(const Json* j, std::uint64_t max) {
  auto v = whole(j);
  if (!v || *v > max) return std::nullopt;
  return v;
}

// The object of a deployment's "network.someip" entry, which must hold exactly one entry.
const Json* someip_deployment(const Json& item) {
  const Json* dep = find_object(item, "deployment");
  if (!dep) return nullptr;
  const Json* net = find_object(*dep, "network.someip");
  // The single entry's key is not checked; its value is taken as the deployment object. Zero
  // entries or two or more count as no deployment.
  if (!net || net->size() != 1) return nullptr;
  const Json& inner = net->begin().value();
  return inner.is_object() ? &inner : nullptr;
}

// "be" in any letter case is big-endian; any other text little-endian.
std::optional<bool> endianness(const Json* dep, std::string_view key) {
  if (!dep) return std::nullopt;
  auto text = find_text(*dep, key);
  if (!text) return std::nullopt;
  // OR-ing 0x20 lowercases ASCII letters, so "BE", "Be" and "be" all give true, while "le" or
  // "big" give false. None comes only from a missing key or a non-string value.
  return text->size() == 2 && (((*text)[0] | 0x20) == 'b') && (((*text)[1] | 0x20) == 'e');
}

std::optional<std::string> description(const Json& item) {
  // A "description" string wins; otherwise a "tags" string, if there is one, stands in.
  if (auto d = find_text(item, "description")) return d;
  return find_text(item, "tags");
}

// Adds to the model it references and never fails; unusable items go through note into the
// warnings and are left out.
class Reader {
 public:
  explicit Reader(ServiceModel& model) : model_(model) {}

  void datatypes(const Json& all) {
    for (auto it = all.begin(); it != all.end(); ++it) datatype(it.key(), it.value());
  }

  void interfaces(const Json& all) {
    for (auto it = all.begin(); it != all.end(); ++it) interface(it.key(), it.value());
  }

 private:
  void note(std::string line) { model_.warnings.push_back(std::move(line)); }

  // A parameter object (also a datatype item or an attribute); none when unusable.
  // `endian_key` names the enclosing kind's endianness key; `inherited_order` is the
  // enclosing method's or broadcast's.
  std::optional<ServiceParam> param(const Json& obj, std::string id, std::int32_t position,
                                    std::string_view endian_key, std::optional<bool> inherited_order) {
    if (!obj.is_object()) return std::nullopt;
    ServiceParam p;
    p.id = std::move(id);
    p.position = position;
    p.short_name = find_text(obj, "name");
    p.desc = description(obj);
    auto type = find_text(obj, "datatype");
    // A parameter without a datatype name is dropped whole, so its owner's list simply lacks it.
    if (!type) {
      note(p.id + ": no datatype");
      return std::nullopt;
    }
    p.datatype_ref = std::move(*type);

    std::optional<ArrayDim> dim;
    if (const Json* size = find(obj, "array_size")) {
      // Both bounds must come from a two-element array of whole numbers up to UINT32_MAX. A wrong
      // shape fails the same way as a bad count, and the parameter is dropped.
      auto lo = size->is_array() && size->size() == 2 ? whole_upto(&(*size)[0], UINT32_MAX) : std::nullopt;
      auto hi = size->is_array() && size->size() == 2 ? whole_upto(&(*size)[1], UINT32_MAX) : std::nullopt;
      if (!lo || !hi) {
        note(p.id + ": array_size is not a pair of element counts");
        return std::nullopt;
      }
      // array_size always yields one dimension, numbered 1, with both bounds set; equal bounds
      // make it fixed (ArrayDim::fixed).
      dim = ArrayDim{1, static_cast<std::uint32_t>(*lo), static_cast<std::uint32_t>(*hi), std::nullopt};
    }

    ParamUsage usage;
    bool used = false;
    const Json* dep = someip_deployment(obj);
    if (dep) {
      if (auto bits = whole_upto(find(*dep, "SomeIpIntegerBitWidth"), UINT32_MAX)) {
        usage.bit_length = static_cast<std::uint32_t>(*bits);
        used = true;
      }
      if (auto width = whole_upto(find(*dep, "SomeIpArrayLengthWidth"), UINT32_MAX / 8)) {
        SerialAttributes attrs;
        // The width is given in bytes and stored in bits, so 2 becomes 16. Capping the input at
        // UINT32_MAX / 8 keeps the product within 32 bits.
        attrs.array_length_field_size = static_cast<std::uint32_t>(*width * 8);
        usage.serialization_attributes = attrs;
        used = true;
      }
      auto min = whole(find(*dep, "SomeIpArrayMinLength"));
      auto max = whole(find(*dep, "SomeIpArrayMaxLength"));
      // The min and max lengths are only checked against an array_size already read, and on their
      // own they set nothing. Either one differing drops the parameter: min 0 against array_size
      // [1, 4], for example.
      if ((min || max) && dim &&
          ((min && *min != dim->minimum_size.value_or(0)) || (max && *max != dim->maximum_size.value_or(0)))) {
        note(p.id + ": SomeIpArrayMinLength/SomeIpArrayMaxLength disagree with array_size");
        return std::nullopt;
      }
    }
    // The parameter's own deployment wins. The enclosing method's order fills in only when that
    // gives none, which also covers a missing deployment, since endianness accepts null.
    std::optional<bool> order = endianness(dep, endian_key);
    if (!order) order = inherited_order;
    if (order) {
      usage.is_high_low_byte_order = order;
      used = true;
    }
    // utilization stays empty unless a bit width, a length width or a byte order was found.
    if (used) p.utilization = std::move(usage);
    if (dim) p.array_dimensions.push_back(*dim);
    return p;
  }

  std::vector<ServiceParam> params(const Json* list, const std::string& owner, std::string_view which,
                                   std::string_view endian_key, std::optional<bool> order) {
    std::vector<ServiceParam> out;
    // A missing or non-array list gives no parameters, and no warning.
    if (!list || !list->is_array()) return out;
    for (std::size_t i = 0; i < list->size(); ++i) {
      const Json& item = (*list)[i];
      if (!item.is_object()) continue;
      // Position and id both use the index in the whole list, so skipped non-object items leave
      // gaps. With owner "set" and which "inputs", the third item is "set_inputs_2" at position 2.
      // Indexes above INT32_MAX are clamped.
      const auto position = static_cast<std::int32_t>(std::min<std::size_t>(i, INT32_MAX));
      std::string id = owner + "_" + std::string(which) + "_" + std::to_string(i);
      if (auto p = param(item, std::move(id), position, endian_key, order)) out.push_back(std::move(*p));
    }
    return out;
  }

  void datatype(const std::string& name, const Json& obj) {
    if (!obj.is_object()) {
      note("datatype " + name + ": not an object");
      return;
    }
    DatatypeDef dt;
    dt.id = name;
    dt.short_name = find_text(obj, "name");
    // Without a "name", the datatype's key serves as its short name.
    if (!dt.short_name) dt.short_name = name;
    dt.desc = description(obj);
    const auto type = find_text(obj, "type");
    if (type == "Struct" || type == "Union") {
      dt.kind = DatatypeDef::Kind::Complex;
      dt.complex_class = *type == "Struct" ? ComplexClass::Structure : ComplexClass::Union;
      // Struct and union members carry no endianness key and inherit no order.
      dt.members = params(find(obj, "items"), name, "items", {}, std::nullopt);
    } else if (type == "Array" || type == "TypeDef") {
      dt.kind = DatatypeDef::Kind::Complex;
      dt.complex_class = ComplexClass::Typedef;
      // The member is the datatype object itself read as a parameter: its
      // "datatype", and for an array its "array_size" and deployment.
      auto member = param(obj, name + "_member", 0, {}, std::nullopt);
      if (!member) {
        note("datatype " + name + ": unusable");
        return;
      }
      // The member takes no name of its own, and a TypeDef discards any array_size that was read.
      member->short_name.reset();
      if (*type == "TypeDef") {
        member->array_dimensions.clear();
      } else if (member->array_dimensions.empty()) {
        member->array_dimensions.push_back(ArrayDim{});  // no bounds: a dynamic array
      }
      dt.members.push_back(std::move(*member));
    } else if (type == "Enumeration") {
      dt.kind = DatatypeDef::Kind::Enumeration;
      const Json* dep = someip_deployment(obj);
      auto backing = dep ? find_text(*dep, "EnumBackingType") : std::nullopt;
      if (!backing) {
        note("datatype " + name + ": enumeration without EnumBackingType");
        return;
      }
      // The backing type name becomes the coding reference that link resolves.
      dt.coding_ref = std::move(*backing);
      if (const Json* items = find(obj, "items"); items && items->is_array()) {
        for (const Json& item : *items) {
          const Json* v = find(item, "value");
          // Items lacking an integer value are skipped with a warning; the rest of the enumeration
          // is kept.
          if (!v || !v->is_number_integer()) {
            note("datatype " + name + ": enumeration item without an integer value");
            continue;
          }
          EnumEntry e;
          // Read as unsigned when the library marks it so, which keeps values above INT64_MAX
          // exact in the 128-bit entry.
          e.value = v->is_number_unsigned() ? numeric::i128(v->get<std::uint64_t>())
                                            : numeric::i128(v->get<std::int64_t>());
          e.text = find_text(item, "name");
          dt.entries.push_back(std::move(e));
        }
      }
    } else {
      note("datatype " + name + ": unsupported type");
      return;
    }
    // A later datatype of the same name replaces an earlier one. Because read_json adds the
    // predefined types first, a file's own "UInt8" replaces the predefined one.
    model_.datatypes.insert_or_assign(name, std::move(dt));
  }

  void interface(const std::string& name, const Json& obj) {
    const Json* version = find_object(obj, "version");
    if (!version) {
      note("interface " + name + ": no version");
      return;
    }
    const Json* dep = someip_deployment(obj);
    if (!dep) {
      note("interface " + name + ": no SOME/IP deployment");
      return;
    }
    ServiceInterface iface;
    iface.id = name;
    iface.short_name = find_text(obj, "name");
    iface.desc = description(obj);
    // A missing or out-of-range major or minor version becomes 0, whereas a missing or
    // out-of-range service ID stays unset.
    iface.major_version = static_cast<std::uint8_t>(whole_upto(find(*version, "major"), 255).value_or(0));
    iface.minor_version = static_cast<std::uint8_t>(whole_upto(find(*version, "minor"), 255).value_or(0));
    if (auto sid = whole_upto(find(*dep, "SomeIpServiceID"), 0xFFFF)) iface.service_id = static_cast<std::uint16_t>(*sid);

    // Methods, then broadcasts, then attributes: all share the table keyed by identifier, so a
    // later kind replaces an earlier one on the same ID.
    if (const Json* methods = find_object(obj, "methods")) {
      for (auto it = methods->begin(); it != methods->end(); ++it) {
        method(iface, it.key(), it.value(), MethodKind::Method, "SomeIpMethodID", "SomeIpMethodEndianess");
      }
    }
    if (const Json* events = find_object(obj, "broadcasts")) {
      for (auto it = events->begin(); it != events->end(); ++it) {
        method(iface, it.key(), it.value(), MethodKind::Event, "SomeIpEventID", "SomeIpBroadcastEndianess");
      }
    }
    if (const Json* attrs = find_object(obj, "attributes")) {
      for (auto it = attrs->begin(); it != attrs->end(); ++it) field(iface, it.key(), it.value());
    }
    // Without a service ID the interface is filed under ID 0. Interfaces sharing a key are
    // appended in file order.
    const ServiceKey key{iface.service_id.value_or(0), iface.major_version};
    model_.services[key].push_back(std::move(iface));
  }

  void method(ServiceInterface& iface, const std::string& name, const Json& obj, MethodKind kind,
              std::string_view id_key, std::string_view endian_key) {
    const Json* dep = someip_deployment(obj);
    // An entry without an identifier that is a whole number up to 0xFFFF is skipped with a
    // warning.
    auto mid = dep ? whole_upto(find(*dep, id_key), 0xFFFF) : std::nullopt;
    if (!mid) {
      note(iface.id + "." + name + ": no " + std::string(id_key));
      return;
    }
    // This order becomes each parameter's fallback when its own deployment gives none.
    const std::optional<bool> order = endianness(dep, endian_key);
    MethodEntry entry;
    entry.kind = kind;
    ServiceMethod& m = entry.method;
    m.id = name;
    m.short_name = find_text(obj, "name");
    m.desc = description(obj);
    m.method_id = static_cast<std::uint16_t>(*mid);
    // A broadcast's "outputs" become the event's input_params; an event has no return parameters.
    if (kind == MethodKind::Method) {
      m.input_params = params(find(obj, "inputs"), name, "inputs", endian_key, order);
      m.return_params = params(find(obj, "outputs"), name, "outputs", endian_key, order);
    } else {
      m.input_params = params(find(obj, "outputs"), name, "outputs", endian_key, order);
    }
    // A second entry with the same identifier in the same interface replaces the first.
    iface.methods.insert_or_assign(m.method_id, std::move(entry));
  }

  void field(ServiceInterface& iface, const std::string& name, const Json& obj) {
    auto p = param(obj, name, 0, "SomeIpAttributeEndianess", std::nullopt);
    if (!p) {
      note(iface.id + "." + name + ": unusable attribute");
      return;
    }
    // The field's value travels under its name: without a "name" key that is the
    // attribute's own key, not its position.
    if (!p->short_name) p->short_name = name;
    if (const Json* dep = someip_deployment(obj)) {
      // Each accessor ID is optional. A missing or out-of-range one leaves that accessor unset,
      // and add_field then makes no method entry for it.
      auto id = [&](std::string_view key) -> std::optional<std::uint16_t> {
        if (auto v = whole_upto(find(*dep, key), 0xFFFF)) return static_cast<std::uint16_t>(*v);
        return std::nullopt;
      };
      p->getter = id("SomeIpGetterID");
      p->setter = id("SomeIpSetterID");
      p->notifier = id("SomeIpNotifierID");
    }
    iface.add_field(std::move(*p));
  }

  ServiceModel& model_;
};

void add_coded(ServiceModel& model, const char* name, BaseDataKind base, std::optional<std::uint32_t> bits,
               CodedCategory category, std::optional<CodedEncoding> encoding = std::nullopt,
               std::optional<Termination> termination = std::nullopt) {
  // Each predefined type becomes a coding and a coded datatype under the same name, and the
  // datatype names that coding for link to resolve.
  CodingDef coding;
  coding.id = name;
  coding.short_name = name;
  CodedTypeDef ct;
  ct.bit_length = bits;
  ct.category = category;
  ct.base_data_type = base;
  ct.encoding = encoding;
  ct.termination = termination;
  coding.coded_type = ct;
  model.codings.insert_or_assign(name, std::move(coding));
  DatatypeDef dt;
  dt.id = name;
  dt.short_name = name;
  dt.kind = DatatypeDef::Kind::Coded;
  dt.coding_ref = name;
  model.datatypes.insert_or_assign(name, std::move(dt));
}

}  // namespace

void add_predefined_types(ServiceModel& model) {
  using B = BaseDataKind;
  constexpr auto kStd = CodedCategory::StandardLengthType;
  add_coded(model, "UInt8", B::AUint8, 8, kStd);
  add_coded(model, "UInt16", B::AUint16, 16, kStd);
  add_coded(model, "UInt32", B::AUint32, 32, kStd);
  add_coded(model, "UInt64", B::AUint64, 64, kStd);
  add_coded(model, "Int8", B::AInt8, 8, kStd);
  add_coded(model, "Int16", B::AInt16, 16, kStd);
  add_coded(model, "Int32", B::AInt32, 32, kStd);
  add_coded(model, "Int64", B::AInt64, 64, kStd);
  add_coded(model, "Float", B::AFloat32, 32, kStd);
  add_coded(model, "Double", B::AFloat64, 64, kStd);
  // Boolean shares UInt8's 8-bit unsigned base type.
  add_coded(model, "Boolean", B::AUint8, 8, kStd);
  // String has no fixed bit length: it carries a leading length and UTF-8 text with zero
  // termination.
  add_coded(model, "String", B::AUnicode2String, std::nullopt, CodedCategory::LeadingLengthInfoType,
            CodedEncoding::Utf8, Termination::Zero);
}

Result<ServiceModel> read_json(std::span<const std::uint8_t> bytes) {
  // The library's parser keeps its own stack (no recursion on nesting), and its
  // exceptions stop here: a syntax error is this reader's outcome, not a throw.
  Json doc = Json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) {
    // Parsed again with exceptions only to learn where it failed.
    try {
      const Json again = Json::parse(bytes.begin(), bytes.end());
      (void)again;
    } catch (const Json::parse_error& e) {
      std::string_view what = e.what();
      // Drops the library's "[json.exception..." prefix, keeping the message after the first "] ".
      if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string_view::npos) {
        what.remove_prefix(pos + 2);
      }
      // What follows quotes the input, which need not be text.
      if (auto cut = what.find("; last read"); cut != std::string_view::npos) what = what.substr(0, cut);
      return Error::fibex("invalid JSON: " + std::string(what));
    } catch (const std::exception&) {
    }
    // Any other exception from the second parse, or no exception at all, ends in this bare
    // message.
    return Error::fibex("invalid JSON");
  }
  // This is the only failure for well-formed JSON; from here on, problems become warnings.
  if (!doc.is_object()) return Error::fibex("a SOME/IP service description in JSON must be an object");
  ServiceModel model;
  // Predefined types go in before the file's datatypes so that the file can override them.
  add_predefined_types(model);
  Reader reader(model);
  // Datatypes are read before interfaces. A section that is missing or not an object is simply
  // skipped.
  if (const Json* dts = find_object(doc, "datatypes")) reader.datatypes(*dts);
  if (const Json* ifs = find_object(doc, "interfaces")) reader.interfaces(*ifs);
  // link runs last, so references resolve whatever order the file names things in.
  model.link();
  return model;
}

}  // namespace morvek_core::someip
