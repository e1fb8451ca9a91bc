// The encoders' working copy of a message's fields (ubx, nmea, sbf). An encoder
// reads the fields it knows by name, each at most once, and whatever is left when
// the body is built is a field the type does not have: refusing it catches a
// misspelt name instead of sending a default in its place.
//
// Rules shared by every GNSS encoder:
//   - `take` removes the FIRST field of that exact name (byte-wise) and gives its
//     value; a later field of the same name stays, so a repeated field is refused
//     by `finish`.
//   - a `Null` value is removed like any other but counts as absent.
//   - `f64` reads booleans and all numbers as numbers; anything else fails with
//     "field {}: {} is not a number".
//   - `finish` fails with "{} has no field {:?}" naming the first field left.
// All failures are Error::Encode. The copy refers to the message's fields, which
// must outlive it; nothing is copied.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../message.hpp"
#include "../result.hpp"

namespace morvek_core::gnss {

class Fields {
 public:
  explicit Fields(std::span<const message::Field> fields);

  // The value of the first field named `name`, removed; none when there is no such
  // field or its value is Null.
  const value::Value* take(std::string_view name);
  // Removes every field named `name`, whatever its value.
  void remove_all(std::string_view name);

  // `take`, then Bool as 0.0 or 1.0, Int and UInt converted, Float as is.
  Result<std::optional<double>> f64(std::string_view name);
  // `take`, then a Str as its text; anything else fails with "field {}: {} is not a string".
  Result<std::optional<std::string_view>> str(std::string_view name);

  // Fails with "{type_name} has no field {:?}" when a field is left.
  Status finish(std::string_view type_name) const;

  // The error texts, for readers the encoders add on top of `take`: the value in
  // its text form, and "field {}: {} is out of range" with the value shown as the
  // caller words it (a Value's text form, or a plain decimal number).
  static Error not_a_number(std::string_view name, const value::Value& v);
  static Error out_of_range(std::string_view name, std::string_view shown);

 private:
  bool taken(std::size_t i) const noexcept { return i < 64 ? (small_ >> i) & 1u : big_[i - 64]; }
  void mark(std::size_t i);

  std::span<const message::Field> fields_;
  // Taken flags: the first 64 in a word, any beyond in a vector (rare).
  std::uint64_t small_ = 0;
  std::vector<bool> big_;
  std::size_t first_left_ = 0;  // no field before it is left
};

}  // namespace morvek_core::gnss
