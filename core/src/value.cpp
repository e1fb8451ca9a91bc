/*
 * Implements the out-of-line parts of Array and Value: type codes, element counts, conversion to
 * doubles, equality and the text form. The text form is written by a visitor over Value's variant,
 * which reaches nested maps and lists back through append_text.
 */
#include "value.hpp"

#include <charconv>

#include "text.hpp"

namespace morvek_core::value {

char type_code(Array::Type type) noexcept {
  // Indexed by the enum, whose order matches both this table and the variant's alternatives.
  static constexpr char kCodes[] = {'B', 'H', 'I', 'i', 'q', 'f', 'd'};
  return kCodes[static_cast<std::size_t>(type)];
}

char Array::type_code() const noexcept { return value::type_code(type()); }

std::size_t Array::size() const noexcept {
  return std::visit([](const auto& items) { return items.size(); }, v_);
}

std::vector<double> Array::to_f64() const {
  return std::visit(
      [](const auto& items) {
        std::vector<double> out;
        out.reserve(items.size());
        for (auto x : items) out.push_back(static_cast<double>(x));
        return out;
      },
      v_);
}

// Variant equality: the alternatives must match and so must every element, so vectors of different
// element types differ, and a NaN differs even from itself.
bool operator==(const Array& a, const Array& b) noexcept { return a.v_ == b.v_; }
bool operator==(const Value& a, const Value& b) noexcept { return a.v_ == b.v_; }

namespace {

void append_int(std::string& out, auto v) {
  // 24 characters hold any 64-bit integer in decimal, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

struct TextWriter {
  std::string& out;
  void operator()(const Value::Null&) const { out += "null"; }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(std::int64_t i) const { append_int(out, i); }
  void operator()(std::uint64_t u) const { append_int(out, u); }
  void operator()(double d) const { text::append_float(out, d); }
  void operator()(const std::string& s) const { text::append_quoted(out, s); }
  void operator()(const Map& m) const {
    out += '{';
    bool first = true;
    for (const auto& [name, v] : m) {
      if (!first) out += ", ";
      first = false;
      // Names are written bare, while string values are quoted.
      out += name;
      out += ": ";
      append_text(out, v);
    }
    out += '}';
  }
  void operator()(const Array& a) const {
    // Only the type code and the count are shown, never the elements: three bytes show as
    // array('B', <3 items>).
    out += "array('";
    out += a.type_code();
    out += "', <";
    append_int(out, a.size());
    out += " items>)";
  }
  void operator()(const List& l) const {
    out += '[';
    bool first = true;
    for (const auto& v : l) {
      if (!first) out += ", ";
      first = false;
      append_text(out, v);
    }
    out += ']';
  }
};

}  // namespace

void append_text(std::string& out, const Value& v) { std::visit(TextWriter{out}, v.variant()); }

std::string to_text(const Value& v) {
  std::string out;
  append_text(out, v);
  return out;
}

}  // namespace morvek_core::value
