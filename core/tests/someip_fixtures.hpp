// Service models built by hand for the SOME/IP tests, and hex byte strings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "someip/json_reader.hpp"
#include "someip/model.hpp"

namespace morvek_test {

namespace sm = morvek_core::someip;

// "00 0a FF" -> bytes; blanks are ignored.
inline std::vector<std::uint8_t> hex(std::string_view s) {
  // Each hex digit found becomes a nibble and every second one completes a byte; all other
  // characters are skipped, so "0a:FF" gives {0x0A, 0xFF}, and a lone trailing digit is dropped.
  std::vector<std::uint8_t> out;
  int hi = -1;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// Upper-case digit pairs joined by single spaces; an empty vector gives an empty string.
inline std::string hex_of(const std::vector<std::uint8_t>& b) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (auto x : b) {
    if (!out.empty()) out += ' ';
    out += d[x >> 4];
    out += d[x & 15];
  }
  return out;
}

// A model with the JSON form's predefined types ("UInt8" ... "String") and more.
class ModelBuilder {
 public:
  // Predefined types go in first, so later calls that reuse one of their IDs replace it through
  // insert_or_assign.
  ModelBuilder() { sm::add_predefined_types(model); }

  // Registers only a coding; a later call with the same ID replaces it whole.
  ModelBuilder& coding(const std::string& id, sm::BaseDataKind base, std::optional<std::uint32_t> bits,
                       sm::CodedCategory category = sm::CodedCategory::StandardLengthType,
                       std::optional<sm::CodedEncoding> encoding = std::nullopt,
                       std::optional<sm::Termination> termination = std::nullopt) {
    sm::CodingDef c;
    c.id = id;
    sm::CodedTypeDef ct;
    ct.base_data_type = base;
    ct.bit_length = bits;
    ct.category = category;
    ct.encoding = encoding;
    ct.termination = termination;
    c.coded_type = ct;
    model.codings.insert_or_assign(id, std::move(c));
    return *this;
  }
  // A coded datatype over a coding of the same ID.
  ModelBuilder& coded(const std::string& id, sm::BaseDataKind base, std::optional<std::uint32_t> bits,
                      sm::CodedCategory category = sm::CodedCategory::StandardLengthType,
                      std::optional<sm::CodedEncoding> encoding = std::nullopt,
                      std::optional<sm::Termination> termination = std::nullopt) {
    // The coding and the datatype share the ID, so coding_ref resolves to the coding just written.
    coding(id, base, bits, category, encoding, termination);
    sm::DatatypeDef dt;
    dt.id = id;
    dt.kind = sm::DatatypeDef::Kind::Coded;
    dt.coding_ref = id;
    model.datatypes.insert_or_assign(id, std::move(dt));
    return *this;
  }
  ModelBuilder& complex(const std::string& id, sm::ComplexClass cls, std::vector<sm::ServiceParam> members) {
    sm::DatatypeDef dt;
    dt.id = id;
    // Complex types also get a short name equal to the ID; coded and enumeration types built here
    // do not.
    dt.short_name = id;
    dt.kind = sm::DatatypeDef::Kind::Complex;
    dt.complex_class = cls;
    dt.members = std::move(members);
    model.datatypes.insert_or_assign(id, std::move(dt));
    return *this;
  }
  ModelBuilder& enumeration(const std::string& id, const std::string& coding, std::vector<sm::EnumEntry> entries) {
    sm::DatatypeDef dt;
    dt.id = id;
    dt.kind = sm::DatatypeDef::Kind::Enumeration;
    // The coding is referenced by ID only, and nothing here checks that a coding with that ID
    // exists.
    dt.coding_ref = coding;
    dt.entries = std::move(entries);
    model.datatypes.insert_or_assign(id, std::move(dt));
    return *this;
  }

  sm::ServiceModel model;
};

inline sm::ServiceParam param(std::string name, std::string type, std::int32_t position = 0) {
  sm::ServiceParam p;
  // An empty name yields an ID built from the position and leaves short_name unset: param("",
  // "UInt8", 2) has ID "p2".
  p.id = name.empty() ? "p" + std::to_string(position) : name;
  if (!name.empty()) p.short_name = std::move(name);
  p.datatype_ref = std::move(type);
  p.position = position;
  return p;
}

inline sm::ServiceParam with_dims(sm::ServiceParam p, std::vector<sm::ArrayDim> dims) {
  p.array_dimensions = std::move(dims);
  return p;
}

inline sm::ServiceParam with_usage(sm::ServiceParam p, sm::ParamUsage u) {
  p.utilization = std::move(u);
  return p;
}

// Fixed dimensions set minimum and maximum to the same count; dynamic ones leave either bound open
// when it is not given.
inline sm::ArrayDim fixed_dim(std::uint32_t n, std::uint32_t dimension = 1) { return {dimension, n, n, std::nullopt}; }
inline sm::ArrayDim dynamic_dim(std::optional<std::uint32_t> min = std::nullopt,
                                std::optional<std::uint32_t> max = std::nullopt, std::uint32_t dimension = 1) {
  return {dimension, min, max, std::nullopt};
}

inline sm::ParamUsage little_endian() {
  sm::ParamUsage u;
  // Only the byte order is set; every other usage field keeps its default.
  u.is_high_low_byte_order = false;
  return u;
}

inline sm::ParamUsage attrs(sm::SerialAttributes a) {
  sm::ParamUsage u;
  u.serialization_attributes = a;
  return u;
}

}  // namespace morvek_test
