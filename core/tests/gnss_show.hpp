// A compact text of decoded GNSS fields for test tables: floats that a 32-bit
// float holds exactly print in their 32-bit shortest form with an "f" suffix, so a
// table shows which values were held as 32-bit floats; typed arrays show their
// elements.
#pragma once

#include <charconv>
#include <cmath>
#include <string>

#include "message.hpp"
#include "text.hpp"
#include "value.hpp"

namespace morvek_test {

inline void show_value(std::string& out, const morvek_core::value::Value& v) {
  using morvek_core::value::Value;
  if (const double* d = v.if_float()) {
    const float f = static_cast<float>(*d);
    if (std::isfinite(*d) && static_cast<double>(f) == *d && *d != std::trunc(*d)) {
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, f);
      out.append(buf, r.ptr);
      out += 'f';
    } else {
      morvek_core::text::append_float(out, *d);
    }
  } else if (const std::uint64_t* u = v.if_uint()) {
    out += std::to_string(*u) + "u";
  } else if (const auto* m = v.if_map()) {
    out += '{';
    for (std::size_t i = 0; i < m->size(); ++i) {
      if (i) out += ", ";
      out += (*m)[i].first.view();
      out += ": ";
      show_value(out, (*m)[i].second);
    }
    out += '}';
  } else if (const auto* l = v.if_list()) {
    out += '[';
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += ", ";
      show_value(out, (*l)[i]);
    }
    out += ']';
  } else if (const auto* a = v.if_array()) {
    out += "array('";
    out += a->type_code();
    out += "', [";
    const auto items = a->to_f64();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      morvek_core::text::append_plain(out, items[i]);
    }
    out += "])";
  } else {
    morvek_core::value::append_text(out, v);
  }
}

inline std::string show(const morvek_core::value::Value& v) {
  std::string out;
  show_value(out, v);
  return out;
}

// "name=value; name=value" in field order.
inline std::string show(const morvek_core::message::Fields& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) out += "; ";
    out += fields[i].first.view();
    out += "=";
    show_value(out, fields[i].second);
  }
  return out;
}

}  // namespace morvek_test
