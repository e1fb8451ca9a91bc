/*
 * Turns the values of an Options map into numbers, strings and booleans. Each take removes its
 * entry before converting, so finish() reports only the names that no factory consumed. A string
 * becomes a number only when it matches a strict decimal grammar, and it is then parsed in the C
 * locale. Every conversion error names the option and shows its value.
 */
#include "options.hpp"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "text.hpp"

namespace morvek_core::value {
namespace {

std::string option_error(std::string_view name, const Value& v, std::string_view what) {
  std::string s = "option ";
  s += name;
  s += ": ";
  append_text(s, v);
  s += " is not a ";
  s += what;
  return s;
}

// Only `a` is lowercased, so `b` must already be lowercase; ieq("TRUE", "true") matches, but
// ieq("true", "TRUE") does not.
bool ieq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool digit(char c) { return c >= '0' && c <= '9'; }

// Decimal numbers only: [+-] (digits [. digits] | . digits) [e [+-] digits],
// or inf, infinity, nan in any letter case. No hex, no separators.
bool is_decimal_number(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  std::string_view rest = s.substr(i);
  // The sign is skipped first, so "-inf" and "+NaN" are accepted too.
  if (ieq(rest, "inf") || ieq(rest, "infinity") || ieq(rest, "nan")) return true;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && digit(s[i])) ++i, ++frac_digits;
  }
  // An empty string or a lone "." fails here, while "5." and ".5" both pass.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

// The nearest double, ties to even; overflow gives an infinity, underflow zero.
// strtod in the "C" locale, so the process locale cannot change the decimal point.
double parse_decimal(std::string_view s) {
  // The C locale object is created once and reused. The copy into `z` gives strtod_l the
  // NUL-terminated text it needs, because a string_view carries no terminator.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  std::string z(s);
  return strtod_l(z.c_str(), nullptr, c_locale);
}

}  // namespace

void Options::insert(std::string name, Value value) {
  entries_.insert_or_assign(std::move(name), std::move(value));
}

std::optional<Value> Options::remove(std::string_view name) {
  auto it = entries_.find(name);
  if (it == entries_.end()) return std::nullopt;
  Value v = std::move(it->second);
  entries_.erase(it);
  return v;
}

Result<std::optional<double>> Options::take_f64(std::string_view name) {
  std::optional<Value> v = remove(name);
  // An absent option is not an error; the caller gets an empty optional and applies its own
  // default.
  if (!v) return std::optional<double>();
  switch (v->kind()) {
    case Value::Kind::Str: {
      // Surrounding white space is trimmed before the check, so " 2.5 " is accepted, but the error
      // message shows the untrimmed value.
      std::string_view t = text::trim_white_space(*v->if_str());
      if (!is_decimal_number(t)) return Error::invalid(option_error(name, *v, "number"));
      return std::optional<double>(parse_decimal(t));
    }
    case Value::Kind::Bool: return std::optional<double>(*v->if_bool() ? 1.0 : 0.0);
    // Integers beyond 2^53 round to the nearest double.
    case Value::Kind::Int: return std::optional<double>(static_cast<double>(*v->if_int()));
    case Value::Kind::UInt: return std::optional<double>(static_cast<double>(*v->if_uint()));
    case Value::Kind::Float: return std::optional<double>(*v->if_float());
    default: return Error::invalid(option_error(name, *v, "number"));
  }
}

Result<std::optional<std::string>> Options::take_str(std::string_view name) {
  std::optional<Value> v = remove(name);
  if (!v) return std::optional<std::string>();
  if (std::string* s = v->if_str()) return std::optional<std::string>(std::move(*s));
  // Only signed integers are turned into text, so 42 becomes "42"; a UInt, Float or Bool option is
  // an error.
  if (const std::int64_t* i = v->if_int()) return std::optional<std::string>(std::to_string(*i));
  return Error::invalid(option_error(name, *v, "string"));
}

Result<bool> Options::take_bool(std::string_view name, bool default_value) {
  std::optional<Value> v = remove(name);
  if (!v) return default_value;
  if (const bool* b = v->if_bool()) return *b;
  if (const std::int64_t* i = v->if_int()) return *i != 0;
  if (const std::string* s = v->if_str()) {
    // An empty string counts as true, so an option given without a value acts as a flag.
    if (s->empty()) return true;
    // The match ignores letter case, so "Yes" and "ON" give true; any other text falls through to
    // the error.
    for (std::string_view t : {"1", "true", "yes", "on"})
      if (ieq(*s, t)) return true;
    for (std::string_view f : {"0", "false", "no", "off"})
      if (ieq(*s, f)) return false;
  }
  return Error::invalid(option_error(name, *v, "boolean"));
}

Result<void> Options::finish(std::string_view label) && {
  if (entries_.empty()) return {};
  std::string s(label);
  s += " does not take the option(s) ";
  bool first = true;
  // The map is ordered, so the leftover names are listed in byte order, as in "x does not take the
  // option(s) a, b".
  for (const auto& [name, v] : entries_) {
    if (!first) s += ", ";
    first = false;
    s += name;
  }
  // The entries are cleared so that the consumed object is left empty even though finish fails.
  entries_.clear();
  return Error::invalid(std::move(s));
}

}  // namespace morvek_core::value
