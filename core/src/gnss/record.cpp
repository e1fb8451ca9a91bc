/*
 * Builds Values in the JSON-mapped form: a float that is not finite becomes Null on every way in,
 * Object collects key and value pairs that finish sorts by key with later duplicates winning, and
 * Seq collects elements that finish packs into the narrowest array form. Both finish calls are
 * rvalue-qualified, so a builder is used up once it is finished.
 */
#include "record.hpp"

#include <algorithm>
#include <cmath>

namespace morvek_core::gnss {

Value json_float(double d) { return std::isfinite(d) ? Value(d) : Value(); }

namespace {

Value normalised(Value v) {
  // Only Float values are checked; every other kind passes through unchanged.
  if (const double* d = v.if_float(); d && !std::isfinite(*d)) return Value();
  return v;
}

}  // namespace

void Object::put(std::string key, Value v) { entries_.emplace_back(std::move(key), normalised(std::move(v))); }

value::Map Object::finish() && {
  auto less = [](const value::Map::value_type& a, const value::Map::value_type& b) { return a.first < b.first; };
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < entries_.size() && strictly_sorted; ++i)
    strictly_sorted = entries_[i - 1].first < entries_[i].first;
  // Strictly increasing keys cannot hold duplicates, so the entries are returned as they are,
  // without a sort.
  if (strictly_sorted) return std::move(entries_);
  // A stable sort keeps equal keys in put order; the last of each run wins.
  std::stable_sort(entries_.begin(), entries_.end(), less);
  value::Map out;
  out.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // After the stable sort the last entry of an equal-key run is the last one put, so earlier
    // ones are skipped; for example, puts a=1, b=2, a=3 sort to a=1, a=3, b=2 and keep a=3, b=2.
    if (i + 1 < entries_.size() && entries_[i + 1].first == entries_[i].first) continue;
    out.push_back(std::move(entries_[i]));
  }
  return out;
}

void Seq::push(Value v) { items_.push_back(normalised(std::move(v))); }

Value Seq::finish() && {
  if (items_.empty()) return Value(value::List{});
  bool all_int = true, all_num = true;
  for (const Value& v : items_) {
    const Value::Kind k = v.kind();
    // A UInt fails all_int, so any UInt element sends the sequence to the F64 branch.
    all_int = all_int && k == Value::Kind::Int;
    all_num = all_num && (k == Value::Kind::Int || k == Value::Kind::UInt || k == Value::Kind::Float);
  }
  if (all_int) {
    std::vector<std::int64_t> out;
    out.reserve(items_.size());
    for (const Value& v : items_) out.push_back(*v.if_int());
    return Value(value::Array(std::move(out)));
  }
  if (all_num) {
    std::vector<double> out;
    out.reserve(items_.size());
    for (const Value& v : items_) {
      // Integers are widened to double, so magnitudes above 2^53 may round.
      if (const std::int64_t* i = v.if_int()) out.push_back(static_cast<double>(*i));
      else if (const std::uint64_t* u = v.if_uint()) out.push_back(static_cast<double>(*u));
      else out.push_back(*v.if_float());
    }
    return Value(value::Array(std::move(out)));
  }
  // Any text, bool, Null or nested value keeps the whole sequence as a List.
  return Value(std::move(items_));
}

// Bytes always fit in int64, so the result is an Array::I64, or an empty List for no bytes.
Value byte_array(std::span<const std::uint8_t> bytes) { return int_array(bytes); }

}  // namespace morvek_core::gnss
