/*
 * Implements the model's lookups, field registration and the linking pass that readers run last.
 * add_field stores each field once behind a shared pointer and points its accessor entries at that
 * object. link sorts parameters by position and fills in their names. It also resolves datatype
 * and coding names to pointers into the model's own maps, recording each unresolved name as a
 * warning.
 */
#include "model.hpp"

#include <algorithm>
#include <array>

namespace morvek_core::someip {

const DatatypeDef* ServiceModel::datatype(std::string_view id) const {
  auto it = datatypes.find(id);
  // Null for an unknown ID. A returned pointer survives later inserts, because rehashing does not
  // move unordered_map elements.
  return it == datatypes.end() ? nullptr : &it->second;
}

const CodingDef* ServiceModel::coding(std::string_view id) const {
  auto it = codings.find(id);
  return it == codings.end() ? nullptr : &it->second;
}

std::string param_name(const ServiceParam& p) {
  return p.short_name ? *p.short_name : std::to_string(p.position);
}

namespace {

void sort_by_position(std::vector<ServiceParam>& params) {
  // Stable, so parameters with equal positions keep the reader's order.
  std::stable_sort(params.begin(), params.end(),
                   [](const ServiceParam& a, const ServiceParam& b) { return a.position < b.position; });
}

}  // namespace

void ServiceInterface::add_field(ServiceParam field) {
  // One shared object serves both the fields list and every accessor entry, so linking it once
  // covers them all.
  auto shared = std::make_shared<ServiceParam>(std::move(field));
  const std::pair<std::optional<std::uint16_t>, MethodKind> accessors[] = {
      {shared->getter, MethodKind::Getter}, {shared->setter, MethodKind::Setter},
      {shared->notifier, MethodKind::Notifier}};
  for (const auto& [id, kind] : accessors) {
    if (!id) continue;
    MethodEntry entry;
    entry.kind = kind;
    entry.field = shared;
    methods.insert_or_assign(*id, std::move(entry));
  }
  fields.push_back(std::move(shared));
}

void ServiceModel::link() {
  auto link_param = [this](ServiceParam& p, std::string_view owner) {
    p.name = param_name(p);
    p.datatype = datatype(p.datatype_ref);
    if (!p.datatype) {
      warnings.push_back(std::string(owner) + ": parameter " + p.id + " refers to the unknown datatype " +
                         p.datatype_ref);
    }
    if (p.utilization && p.utilization->coding_ref) {
      p.utilization->coding = coding(*p.utilization->coding_ref);
      if (!p.utilization->coding) {
        warnings.push_back(std::string(owner) + ": parameter " + p.id + " refers to the unknown coding " +
                           *p.utilization->coding_ref);
      }
    }
    // Dimensions are put in ascending order, outermost (1) first.
    std::stable_sort(p.array_dimensions.begin(), p.array_dimensions.end(),
                     [](const ArrayDim& a, const ArrayDim& b) { return a.dimension < b.dimension; });
  };
  for (auto& [id, dt] : datatypes) {
    if (dt.kind == DatatypeDef::Kind::Complex) {
      // Sorting does not change any name: a name is the short name or the position, not the index
      // in the list.
      sort_by_position(dt.members);
      for (auto& m : dt.members) link_param(m, dt.id);
    } else {
      // Coded and enumeration datatypes have no members to link; they resolve their coding_ref
      // instead.
      dt.coding = coding(dt.coding_ref);
      if (!dt.coding) warnings.push_back("datatype " + dt.id + " refers to the unknown coding " + dt.coding_ref);
    }
  }
  for (auto& [key, interfaces] : services) {
    for (auto& iface : interfaces) {
      // Fields are linked through their shared object. Accessor entries hold an empty method, so
      // the loops below do nothing for them.
      for (auto& f : iface.fields) link_param(*f, iface.id);
      for (auto& [mid, entry] : iface.methods) {
        sort_by_position(entry.method.input_params);
        sort_by_position(entry.method.return_params);
        for (auto& p : entry.method.input_params) link_param(p, iface.id);
        for (auto& p : entry.method.return_params) link_param(p, iface.id);
      }
    }
  }
}

}  // namespace morvek_core::someip
