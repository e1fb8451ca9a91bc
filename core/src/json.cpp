/*
 * Converts field values to nlohmann JSON and back. to_json visits the value's variant through
 * ToJson and recurses into maps and lists, while int_json and float_json decide how numbers land:
 * non-negative integers become JSON unsigned, and non-finite floats become null. from_json takes
 * its input by rvalue so texts and children move out instead of being copied. For arrays it picks
 * the narrowest field form: in-range integers give an I64 array, other all-number arrays give a
 * double array, and anything else gives a List of values.
 */
#include "json.hpp"

#include <cmath>

namespace morvek_core::value {
namespace {

// A non-negative integer always becomes the unsigned JSON kind, so 5 from an int64 and 5 from a
// uint64 produce the same kind of JSON number.
Json int_json(std::int64_t i) {
  return i >= 0 ? Json(static_cast<std::uint64_t>(i)) : Json(i);
}

Json float_json(double d) {
  if (!std::isfinite(d)) return Json(nullptr);
  return Json(d);
}

struct ToJson {
  Json operator()(const Value::Null&) const { return Json(nullptr); }
  Json operator()(bool b) const { return Json(b); }
  Json operator()(std::int64_t i) const { return int_json(i); }
  Json operator()(std::uint64_t u) const { return Json(u); }
  // 9e15 lies below 2^53, so every integral double in range converts to int64 exactly: 2.0 gives
  // 2, while 2.5 and 1e16 stay floats.
  Json operator()(double d) const {
    // Integral floats of moderate size read as integers; -0.0 becomes 0.
    if (std::isfinite(d) && std::fabs(d) < 9e15 && d - std::trunc(d) == 0)
      return int_json(static_cast<std::int64_t>(d));
    return float_json(d);
  }
  Json operator()(const std::string& s) const { return Json(s); }
  Json operator()(const Map& m) const {
    Json obj = Json::object();
    // std::map keeps names sorted; assigning in map order lets the last of equal names win.
    for (const auto& [name, v] : m) obj[name.str()] = to_json(v);
    return obj;
  }
  Json operator()(const Array& a) const {
    Json arr = Json::array();
    // Each element type of the typed array gets its own loop: floats go through float_json so NaN
    // becomes null, unsigned types widen to u64, and signed ones go through int_json.
    std::visit(
        [&arr](const auto& items) {
          using T = typename std::decay_t<decltype(items)>::value_type;
          arr.get_ref<Json::array_t&>().reserve(items.size());
          for (T x : items) {
            if constexpr (std::is_floating_point_v<T>) arr.push_back(float_json(static_cast<double>(x)));
            else if constexpr (std::is_unsigned_v<T>) arr.push_back(Json(static_cast<std::uint64_t>(x)));
            else arr.push_back(int_json(static_cast<std::int64_t>(x)));
          }
        },
        a.items());
    return arr;
  }
  Json operator()(const List& l) const {
    Json arr = Json::array();
    arr.get_ref<Json::array_t&>().reserve(l.size());
    for (const auto& v : l) arr.push_back(to_json(v));
    return arr;
  }
};

// A JSON integer that fits the signed 64-bit range.
bool fits_i64(const Json& j) {
  // An unsigned value counts only up to INT64_MAX, so an array holding 2^63 falls through to the
  // double form. Signed integers always count, and floats never do.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
  return j.is_number_integer();
}

}  // namespace

Json to_json(const Value& v) { return std::visit(ToJson{}, v.variant()); }

Value from_json(Json&& j) {
  switch (j.type()) {
    case Json::value_t::null:
    // A discarded value reads as null, like a JSON null.
    case Json::value_t::discarded: return Value();
    case Json::value_t::boolean: return Value(j.get<bool>());
    case Json::value_t::number_unsigned: return Value::from_u64(j.get<std::uint64_t>());
    case Json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case Json::value_t::number_float: return Value(j.get<double>());
    case Json::value_t::string: return Value(std::move(j.get_ref<Json::string_t&>()));
    case Json::value_t::binary: {
      const auto& b = j.get_binary();
      return Value(Array(std::vector<std::uint8_t>(b.begin(), b.end())));
    }
    case Json::value_t::object: {
      Map m;
      auto& obj = j.get_ref<Json::object_t&>();
      m.reserve(obj.size());
      // Children are moved out one by one, in the object's own order, which is sorted by name for
      // Json.
      for (auto& [name, child] : obj) m.emplace_back(name, from_json(std::move(child)));
      return Value(std::move(m));
    }
    case Json::value_t::array: {
      auto& arr = j.get_ref<Json::array_t&>();
      // An empty array becomes an empty List, since no element fixes a typed array's kind.
      if (arr.empty()) return Value(List{});
      // all_int implies all_num: [1, 2] gives I64, [1, 2.5] gives double, and [1, "a"] or [true]
      // gives a List.
      bool all_int = true, all_num = true;
      for (const auto& e : arr) {
        all_num = all_num && e.is_number();
        all_int = all_int && fits_i64(e);
      }
      if (all_int) {
        std::vector<std::int64_t> out;
        out.reserve(arr.size());
        for (const auto& e : arr)
          out.push_back(e.is_number_unsigned() ? static_cast<std::int64_t>(e.get<std::uint64_t>())
                                               : e.get<std::int64_t>());
        return Value(Array(std::move(out)));
      }
      if (all_num) {
        std::vector<double> out;
        out.reserve(arr.size());
        for (const auto& e : arr) {
          if (e.is_number_unsigned()) out.push_back(static_cast<double>(e.get<std::uint64_t>()));
          else if (e.is_number_integer()) out.push_back(static_cast<double>(e.get<std::int64_t>()));
          else out.push_back(e.get<double>());
        }
        return Value(Array(std::move(out)));
      }
      // Mixed or non-numeric elements each convert on their own, moved out of the array.
      List out;
      out.reserve(arr.size());
      for (auto& e : arr) out.push_back(from_json(std::move(e)));
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace morvek_core::value
