/*
 * Tracks which of a message's fields the encoder has consumed, one flag per field: a 64-bit word
 * for the first 64 and a vector for any beyond, plus first_left_, the lowest index not yet taken.
 * take and remove_all scan from first_left_ and mark each match. mark moves first_left_ past every
 * taken field that directly follows it, so finish only needs to look at that one index.
 */
#include "fields.hpp"

#include "../text.hpp"

namespace morvek_core::gnss {

Fields::Fields(std::span<const message::Field> fields) : fields_(fields) {
  // big_ is sized only for fields past the 64th, so taken() and mark() never index it out of range
  // for i below fields_.size().
  if (fields_.size() > 64) big_.assign(fields_.size() - 64, false);
}

void Fields::mark(std::size_t i) {
  // Example: with fields 0 and 2 taken, first_left_ stays 1; taking field 1 then moves it to 3.
  if (i < 64) small_ |= std::uint64_t{1} << i;
  else big_[i - 64] = true;
  while (first_left_ < fields_.size() && taken(first_left_)) ++first_left_;
}

const value::Value* Fields::take(std::string_view name) {
  for (std::size_t i = first_left_; i < fields_.size(); ++i) {
    if (taken(i) || fields_[i].first != name) continue;
    mark(i);
    const value::Value& v = fields_[i].second;
    // A Null value is still marked taken, so a repeated Null field is not refused by finish, yet
    // the caller sees no value.
    return v.is_null() ? nullptr : &v;
  }
  return nullptr;
}

void Fields::remove_all(std::string_view name) {
  for (std::size_t i = first_left_; i < fields_.size(); ++i)
    if (!taken(i) && fields_[i].first == name) mark(i);
}

Result<std::optional<double>> Fields::f64(std::string_view name) {
  const value::Value* v = take(name);
  if (!v) return std::optional<double>();
  if (const bool* b = v->if_bool()) return std::optional<double>(*b ? 1.0 : 0.0);
  if (const std::int64_t* i = v->if_int()) return std::optional<double>(static_cast<double>(*i));
  if (const std::uint64_t* u = v->if_uint()) return std::optional<double>(static_cast<double>(*u));
  if (const double* d = v->if_float()) return std::optional<double>(*d);
  return not_a_number(name, *v);
}

Result<std::optional<std::string_view>> Fields::str(std::string_view name) {
  const value::Value* v = take(name);
  if (!v) return std::optional<std::string_view>();
  if (const std::string* s = v->if_str()) return std::optional<std::string_view>(*s);
  std::string text = "field ";
  text += name;
  text += ": ";
  value::append_text(text, *v);
  text += " is not a string";
  return Error::encode(text);
}

Status Fields::finish(std::string_view type_name) const {
  // first_left_ is the lowest index left, so it names the first leftover field in message order.
  if (first_left_ >= fields_.size()) return {};
  std::string text(type_name);
  text += " has no field ";
  text::append_quoted(text, fields_[first_left_].first);
  return Error::encode(text);
}

Error Fields::not_a_number(std::string_view name, const value::Value& v) {
  std::string text = "field ";
  text += name;
  text += ": ";
  value::append_text(text, v);
  text += " is not a number";
  return Error::encode(text);
}

Error Fields::out_of_range(std::string_view name, std::string_view shown) {
  std::string text = "field ";
  text += name;
  text += ": ";
  text += shown;
  text += " is out of range";
  return Error::encode(text);
}

}  // namespace morvek_core::gnss
