// Field values: the dynamic values of message fields, codec options and decoded
// records, with typed numeric arrays, value equality and the text form that error
// texts embed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "name.hpp"

namespace morvek_core::value {

class Value;

// A record: pairs in insertion order; names may repeat.
using Map = std::vector<std::pair<Name, Value>>;
// A heterogeneous sequence.
using List = std::vector<Value>;

// A typed numeric array. The alternatives are in the order of the type codes
// "B", "H", "I", "i", "q", "f", "d".
class Array {
 public:
  enum class Type : std::uint8_t { U8, U16, U32, I32, I64, F32, F64 };
  using Variant = std::variant<std::vector<std::uint8_t>, std::vector<std::uint16_t>,
                               std::vector<std::uint32_t>, std::vector<std::int32_t>,
                               std::vector<std::int64_t>, std::vector<float>, std::vector<double>>;

  Array() = default;
  template <class T>
    requires std::is_constructible_v<Variant, std::vector<T>&&>
  explicit Array(std::vector<T> items) : v_(std::move(items)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  char type_code() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }
  // Every element as a 64-bit float (64-bit integers round to nearest, ties to even).
  std::vector<double> to_f64() const;

  const Variant& items() const noexcept { return v_; }
  Variant& items() noexcept { return v_; }
  template <class T> const std::vector<T>* get_if() const noexcept { return std::get_if<std::vector<T>>(&v_); }

  friend bool operator==(const Array& a, const Array& b) noexcept;

 private:
  Variant v_;
};

char type_code(Array::Type type) noexcept;

// A field value. There is no numeric equality across kinds: Int 1, UInt 1 and
// Float 1.0 all differ. Values have equality but no ordering and no hash.
class Value {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Float, Str, Map, Array, List };
  struct Null {
    friend bool operator==(Null, Null) noexcept { return true; }
  };
  using Variant = std::variant<Null, bool, std::int64_t, std::uint64_t, double, std::string,
                               value::Map, value::Array, value::List>;

  Value() = default;  // Null
  // Exact-type constructors; integers of other widths go through the named makers
  // so that an int literal never picks bool or double by accident.
  Value(bool b) : v_(b) {}                                 // NOLINT
  Value(std::int64_t i) : v_(i) {}                         // NOLINT
  Value(std::uint64_t u) : v_(u) {}                        // NOLINT
  Value(double d) : v_(d) {}                               // NOLINT
  Value(std::string s) : v_(std::move(s)) {}               // NOLINT
  // Texts are built in their place: a short one copied once, not twice.
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}  // NOLINT
  Value(const char* s) : v_(std::in_place_type<std::string>, s) {}       // NOLINT
  Value(value::Map m) : v_(std::move(m)) {}                // NOLINT
  Value(value::Array a) : v_(std::move(a)) {}              // NOLINT
  Value(value::List l) : v_(std::move(l)) {}               // NOLINT

  static Value null() { return Value(); }
  static Value from_bool(bool b) { return Value(b); }
  static Value from_int(std::int64_t i) { return Value(i); }
  static Value from_uint(std::uint64_t u) { return Value(u); }
  static Value from_float(double d) { return Value(d); }
  // An unsigned integer as Int when it fits the signed range, else UInt.
  static Value from_u64(std::uint64_t u) {
    return u <= static_cast<std::uint64_t>(INT64_MAX) ? Value(static_cast<std::int64_t>(u)) : Value(u);
  }

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  const bool* if_bool() const noexcept { return std::get_if<bool>(&v_); }
  const std::int64_t* if_int() const noexcept { return std::get_if<std::int64_t>(&v_); }
  const std::uint64_t* if_uint() const noexcept { return std::get_if<std::uint64_t>(&v_); }
  const double* if_float() const noexcept { return std::get_if<double>(&v_); }
  const std::string* if_str() const noexcept { return std::get_if<std::string>(&v_); }
  const value::Map* if_map() const noexcept { return std::get_if<value::Map>(&v_); }
  const value::Array* if_array() const noexcept { return std::get_if<value::Array>(&v_); }
  const value::List* if_list() const noexcept { return std::get_if<value::List>(&v_); }
  value::Map* if_map() noexcept { return std::get_if<value::Map>(&v_); }
  value::List* if_list() noexcept { return std::get_if<value::List>(&v_); }
  value::Array* if_array() noexcept { return std::get_if<value::Array>(&v_); }
  std::string* if_str() noexcept { return std::get_if<std::string>(&v_); }

  const Variant& variant() const noexcept { return v_; }
  Variant& variant() noexcept { return v_; }

  friend bool operator==(const Value& a, const Value& b) noexcept;

 private:
  Variant v_;
};

// The text form: null, true, 5, 1.0, 1e16, "quoted\n", {a: 1}, [1, 2.5], array('B', <3 items>).
void append_text(std::string& out, const Value& v);
std::string to_text(const Value& v);

}  // namespace morvek_core::value
