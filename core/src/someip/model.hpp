// The SOME/IP service description: services with their methods, events and
// fields, the parameters they carry, and the datatypes and codings that lay the
// parameters out in a payload. Loaded once (from FIBEX XML or JSON, load.hpp),
// then read-only and shared by the someip codec and its payload serializer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "../fibex/coding.hpp"
#include "../numeric.hpp"

namespace morvek_core::someip {

// Codings are read as the network half of the description reader reads them.
using fibex::BaseDataKind;
using fibex::CodedCategory;
using fibex::CodedEncoding;
using fibex::CodedTypeDef;
using fibex::CodingDef;
using fibex::Termination;

struct DatatypeDef;

struct SerialAttributes {
  std::optional<std::uint32_t> length_field_size;        // bits
  std::optional<std::uint32_t> type_field_size;          // bits
  std::optional<std::uint32_t> array_length_field_size;  // bits
  std::optional<std::uint32_t> bit_alignment;            // bits
  std::optional<bool> pass_on_to_subelements;
};

struct ParamUsage {
  std::optional<std::string> coding_ref;  // replaces the datatype's coding
  std::optional<std::uint32_t> bit_length;
  std::optional<std::uint32_t> min_bit_length;
  std::optional<std::uint32_t> max_bit_length;
  std::optional<bool> is_high_low_byte_order;  // true: big-endian
  std::optional<SerialAttributes> serialization_attributes;

  // Filled by ServiceModel::link: the coding `coding_ref` names, when the model has it.
  const CodingDef* coding = nullptr;
};

struct ArrayDim {
  std::uint32_t dimension = 1;  // counted from 1, outermost first
  std::optional<std::uint32_t> minimum_size;
  std::optional<std::uint32_t> maximum_size;
  std::optional<std::uint32_t> bit_alignment;

  // Minimum and maximum given and equal: that many elements, no length field.
  bool fixed() const noexcept { return minimum_size && maximum_size && *minimum_size == *maximum_size; }
};

// A method or event parameter, a field, or a member of a complex datatype.
struct ServiceParam {
  std::string id;
  std::optional<std::string> short_name;
  std::optional<std::string> desc;
  std::string datatype_ref;
  std::int32_t position = 0;
  std::optional<bool> mandatory;
  std::vector<ArrayDim> array_dimensions;
  std::optional<ParamUsage> utilization;
  // Fields only: the accessors' method identifiers.
  std::optional<std::uint16_t> getter;
  std::optional<std::uint16_t> setter;
  std::optional<std::uint16_t> notifier;

  // Filled by ServiceModel::link: the name values and error texts use (the
  // short name, else the position in decimal) and the datatype, when known.
  std::string name;
  const DatatypeDef* datatype = nullptr;
};

using ParamPtr = std::shared_ptr<ServiceParam>;

struct ServiceMethod {
  std::string id;
  std::optional<std::string> short_name;
  std::optional<std::string> desc;
  std::uint16_t method_id = 0;
  std::vector<ServiceParam> input_params;   // by position, ties in file order
  std::vector<ServiceParam> return_params;  // by position, ties in file order
};

enum class MethodKind : std::uint8_t { Method, Event, Getter, Setter, Notifier };

// One entry of a service's method table. Method and Event carry the method; the
// three accessors share the ServiceParam of their field.
struct MethodEntry {
  MethodKind kind = MethodKind::Method;
  ServiceMethod method;  // Method, Event
  ParamPtr field;        // Getter, Setter, Notifier
};

struct ServiceInterface {
  std::string id;
  std::optional<std::string> short_name;
  std::optional<std::string> desc;
  std::optional<std::uint16_t> service_id;
  std::uint8_t major_version = 0;
  std::uint8_t minor_version = 0;
  std::vector<ParamPtr> fields;
  std::map<std::uint16_t, MethodEntry> methods;  // one entry per identifier, ascending

  // Adds a field and an entry for each of its getter, setter and notifier; an
  // accessor replaces a method of the same identifier read before it.
  void add_field(ServiceParam field);
};

enum class ComplexClass : std::uint8_t { Structure, Union, Typedef };

struct EnumEntry {
  numeric::i128 value = 0;
  std::optional<std::string> text;
};

struct DatatypeDef {
  enum class Kind : std::uint8_t { Coded, Complex, Enumeration };

  std::string id;
  std::optional<std::string> short_name;
  std::optional<std::string> desc;
  Kind kind = Kind::Coded;
  std::string coding_ref;             // Coded, Enumeration
  ComplexClass complex_class = ComplexClass::Structure;  // Complex
  std::vector<ServiceParam> members;  // Complex: by position, ties in file order
  std::vector<EnumEntry> entries;     // Enumeration, in file order

  // Filled by ServiceModel::link: the coding `coding_ref` names, when known.
  const CodingDef* coding = nullptr;

  // The name error texts show: the short name, else the ID.
  const std::string& label() const noexcept { return short_name ? *short_name : id; }
};

// Lookups by string_view without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using TextMap = std::unordered_map<std::string, T, TextHash, std::equal_to<>>;

// A service's key: (service identifier, major version).
using ServiceKey = std::pair<std::uint16_t, std::uint8_t>;

class ServiceModel {
 public:
  ServiceModel() = default;
  // Links point into the maps' nodes, which a move keeps and a copy would not.
  ServiceModel(ServiceModel&&) noexcept = default;
  ServiceModel& operator=(ServiceModel&&) noexcept = default;
  ServiceModel(const ServiceModel&) = delete;
  ServiceModel& operator=(const ServiceModel&) = delete;

  std::map<ServiceKey, std::vector<ServiceInterface>> services;  // interfaces in file order
  TextMap<DatatypeDef> datatypes;
  TextMap<CodingDef> codings;
  // Items the reader left out or could not resolve, one line each.
  std::vector<std::string> warnings;

  const DatatypeDef* datatype(std::string_view id) const;
  const CodingDef* coding(std::string_view id) const;

  // Sorts parameters and members by position, names them, resolves datatype and
  // coding references and notes the unknown ones. Readers call it last.
  void link();
};

// A parameter's name: its short name when it has one (even an empty one),
// otherwise its position in decimal.
std::string param_name(const ServiceParam& p);

}  // namespace morvek_core::someip
