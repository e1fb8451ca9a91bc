// Field values of decoded GNSS records, built directly in the form the core's JSON
// mapping gives (value::from_json of the record's JSON value), without making JSON
// text or a JSON tree per frame. Decoders describe a record as JSON would hold it
// (objects of named values, arrays, numbers, texts) and get exactly the Values that
// users of the JSON-mapped codecs see:
//   - an object's keys come sorted byte by byte; a key put twice keeps the later
//     value (in its sorted place);
//   - a JSON integer is an Int, or a UInt above the signed 64-bit range;
//   - a JSON float is a Float, and a float that is not finite is Null;
//   - an array is an empty List when empty; an Array::I64 when every element is an
//     integer within the signed 64-bit range; an Array::F64 when every element is a
//     number but not all such integers; else a List of its elements.
// Put values through these helpers (or nested Objects and Seqs): a raw Value(NaN)
// put directly is mapped to Null as well, but anything else is taken as it is.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "../value.hpp"

namespace morvek_core::gnss {

using value::Value;

// The Value of a JSON number.
inline Value json_int(std::int64_t i) { return Value(i); }
inline Value json_uint(std::uint64_t u) { return Value::from_u64(u); }
Value json_float(double d);

// A JSON object in the making.
class Object {
 public:
  Object() = default;
  explicit Object(std::size_t expected) { entries_.reserve(expected); }

  void put(std::string key, Value v);
  void put_int(std::string key, std::int64_t i) { entries_.emplace_back(std::move(key), Value(i)); }
  void put_uint(std::string key, std::uint64_t u) { entries_.emplace_back(std::move(key), Value::from_u64(u)); }
  void put_float(std::string key, double d) { entries_.emplace_back(std::move(key), json_float(d)); }
  void put_bool(std::string key, bool b) { entries_.emplace_back(std::move(key), Value(b)); }
  void put_str(std::string key, std::string s) { entries_.emplace_back(std::move(key), Value(std::move(s))); }
  void put_null(std::string key) { entries_.emplace_back(std::move(key), Value()); }

  bool empty() const noexcept { return entries_.empty(); }
  std::size_t size() const noexcept { return entries_.size(); }

  // The entries sorted by key, later duplicates winning. Entries already put in
  // strictly increasing key order are taken as they are, without a sort.
  value::Map finish() &&;
  Value finish_value() && { return Value(std::move(*this).finish()); }

 private:
  value::Map entries_;
};

// A JSON array in the making.
class Seq {
 public:
  Seq() = default;
  explicit Seq(std::size_t expected) { items_.reserve(expected); }

  void push(Value v);
  void push_int(std::int64_t i) { items_.emplace_back(i); }
  void push_uint(std::uint64_t u) { items_.push_back(Value::from_u64(u)); }
  void push_float(double d) { items_.push_back(json_float(d)); }

  bool empty() const noexcept { return items_.empty(); }
  std::size_t size() const noexcept { return items_.size(); }

  Value finish() &&;

 private:
  value::List items_;
};

// An array of integers (byte lists, reserved bytes, data words): an Array::I64, or
// an empty List. Elements above the signed 64-bit range make it an Array::F64, as a
// JSON array of such numbers would.
template <class T>
Value int_array(std::span<const T> items) {
  if (items.empty()) return Value(value::List{});
  if constexpr (std::is_same_v<T, std::uint64_t>) {
    bool fits = true;
    for (T x : items) fits = fits && x <= static_cast<std::uint64_t>(INT64_MAX);
    if (!fits) return Value(value::Array(std::vector<double>(items.begin(), items.end())));
  }
  std::vector<std::int64_t> out(items.begin(), items.end());
  return Value(value::Array(std::move(out)));
}
Value byte_array(std::span<const std::uint8_t> bytes);

}  // namespace morvek_core::gnss
