/*
 * Turns the COMPU-METHODS of a CODING into a Compu: the unit, the physical limits, and one list of
 * dbc scales gathered from the methods in document order. Compu::read classifies each method by
 * its CATEGORY text. It hands each COMPU-SCALE to convert, which applies the category's rules on
 * text and rational scales and reads the scale's limits through bound. Compu::plain then tries to
 * reduce those scales to one factor, one offset and a value table.
 */
#include "compu.hpp"

#include <algorithm>
#include <cmath>

#include "../numeric.hpp"
#include "../text.hpp"
#include "syntax.hpp"

namespace morvek_core::fibex {

using dbc::coding::Conversion;
using dbc::coding::Limit;
using dbc::coding::Scale;

namespace {

// Builds the context for number() errors. For example, id "c1" with child "LOWER-LIMIT" gives
// "coding c1 LOWER-LIMIT".
std::string described(std::string_view id, std::string_view child) {
  std::string s = "coding ";
  s.append(id).append(" ").append(child);
  return s;
}

enum class Category : std::uint8_t { Linear, ScaleLinear, RatFunc, ScaleRatFunc, TextTable };

// Text scales (a COMPU-CONST VT) are accepted only by the two scale categories and TEXTTABLE.
// Rational coefficients are accepted by all categories but TEXTTABLE.
bool allows_text(Category c) noexcept {
  return c == Category::ScaleLinear || c == Category::ScaleRatFunc || c == Category::TextTable;
}
bool allows_rational(Category c) noexcept { return c != Category::TextTable; }
bool is_linear(Category c) noexcept { return c == Category::Linear || c == Category::ScaleLinear; }

Result<Scale> convert(xml::Element scale, Category category, std::string_view category_text, std::string_view id) {
  const auto unsupported = [&] {
    return Error::fibex("coding " + std::string(id) + ": unsupported " + std::string(category_text) + " scale");
  };
  Scale s;
  const xml::Element vt = xml::child(xml::child(scale, "COMPU-CONST"), "VT");
  const xml::Element coeffs = xml::child(scale, "COMPU-RATIONAL-COEFFS");
  // A VT wins over coefficients when a scale has both. A scale with neither, or with coefficients
  // under TEXTTABLE, is unsupported.
  if (vt) {
    if (!allows_text(category)) return unsupported();
    s.conversion = Conversion::text(std::string(xml::text(vt)));
  } else if (coeffs && allows_rational(category)) {
    MORVEK_ASSIGN(std::vector<double> num, rational(coeffs, "COMPU-NUMERATOR", id));
    MORVEK_ASSIGN(std::vector<double> den, rational(coeffs, "COMPU-DENOMINATOR", id));
    // A missing denominator means 1, so a numerator alone is a polynomial. The denominator is an
    // error only when it lists values and all of them are zero.
    if (den.empty()) den.push_back(1.0);
    if (num.empty() || std::all_of(den.begin(), den.end(), [](double v) { return v == 0.0; })) {
      return Error::fibex("coding " + std::string(id) +
                          ": rational coefficients need a numerator and a non-zero denominator");
    }
    // Coefficients are lowest power first, so LINEAR allows at most an offset and a factor. For
    // example, numerator {2, 0.5} over {1} is 2 + 0.5·raw.
    if (is_linear(category) && (num.size() > 2 || den.size() > 1)) {
      return Error::fibex("coding " + std::string(id) +
                          ": linear coefficients are at most two numerator values over one non-zero denominator "
                          "(a rational function is RAT-FUNC)");
    }
    s.conversion = Conversion::rational(std::move(num), std::move(den));
  } else {
    return unsupported();
  }
  MORVEK_ASSIGN(s.lower, bound(scale, "LOWER-LIMIT", id));
  MORVEK_ASSIGN(s.upper, bound(scale, "UPPER-LIMIT", id));
  return s;
}

}  // namespace

// An INTERVAL-TYPE that is absent, or any text other than INFINITE and OPEN, reads as closed, and
// then the child's number is required.
Result<Limit> bound(xml::Element e, std::string_view child, std::string_view id) {
  const xml::Element c = xml::child(e, child);
  if (!c) return Limit::infinite();
  const auto type = xml::attribute(c, "INTERVAL-TYPE");
  if (type == "INFINITE") return Limit::infinite();
  MORVEK_ASSIGN(const double v, number(c, described(id, child)));
  return type == "OPEN" ? Limit::open(v) : Limit::closed(v);
}

Result<std::optional<double>> limit(xml::Element e, std::string_view child, std::string_view id) {
  const xml::Element c = xml::child(e, child);
  // Unlike bound, this gives just the value for both an open and a closed limit.
  if (!c || xml::attribute(c, "INTERVAL-TYPE") == "INFINITE") return std::optional<double>();
  MORVEK_ASSIGN(const double v, number(c, described(id, child)));
  return std::optional<double>(v);
}

Result<std::vector<double>> rational(xml::Element coeffs, std::string_view child, std::string_view id) {
  std::vector<double> out;
  const xml::Element c = xml::child(coeffs, child);
  const std::string what = described(id, child);
  // One V that is not a number fails the whole read.
  for (xml::Element v : xml::children(c, "V")) {
    MORVEK_ASSIGN(const double x, number(v, what));
    out.push_back(x);
  }
  return out;
}

Result<Compu> Compu::read(const Document& doc, xml::Element coding, std::string_view id) {
  Compu compu;
  const xml::Element methods = xml::child(coding, "COMPU-METHODS");
  for (xml::Element method : xml::children(methods, "COMPU-METHOD")) {
    const std::string_view category_text = xml::text(xml::child(method, "CATEGORY"));

    // Every method may set the unit, so a later method whose UNIT-REF resolves overwrites an
    // earlier one. DISPLAY-NAME is preferred over SHORT-NAME, and an unresolved reference leaves
    // the unit as it was.
    if (auto unit_ref = xml::attribute(xml::child(method, "UNIT-REF"), "ID-REF")) {
      if (const xml::Element unit = doc.find(*unit_ref)) {
        const xml::Element display = xml::child(unit, "DISPLAY-NAME");
        compu.unit = std::string(xml::text(display ? display : xml::child(unit, "SHORT-NAME")));
      }
    }

    if (const xml::Element constrs = xml::child(method, "PHYS-CONSTRS")) {
      for (xml::Element constr : xml::children(constrs, "SCALE-CONSTR")) {
        // Only the first SCALE-CONSTR with no VALIDITY, or with VALIDITY VALID, counts; the break
        // skips the rest. A limit it lacks keeps the value an earlier method set.
        const auto validity = xml::attribute(constr, "VALIDITY");
        if (validity && *validity != "VALID") continue;
        MORVEK_ASSIGN(const auto lo, limit(constr, "LOWER-LIMIT", id));
        MORVEK_ASSIGN(const auto hi, limit(constr, "UPPER-LIMIT", id));
        if (lo) compu.min = lo;
        if (hi) compu.max = hi;
        break;
      }
    }

    const xml::Element scales = xml::child(xml::child(method, "COMPU-INTERNAL-TO-PHYS"), "COMPU-SCALES");
    Category category;
    // IDENTICAL adds one unbounded scale of (0 + 1·raw) / 1 and skips its COMPU-SCALES. Its unit
    // and limits have already been read above.
    if (category_text == "IDENTICAL") {
      compu.scales.push_back(Scale{Limit::infinite(), Limit::infinite(), Conversion::rational({0.0, 1.0}, {1.0})});
      continue;
    } else if (category_text == "LINEAR") {
      category = Category::Linear;
    } else if (category_text == "SCALE-LINEAR") {
      category = Category::ScaleLinear;
    } else if (category_text == "RAT-FUNC") {
      category = Category::RatFunc;
    } else if (category_text == "SCALE-RAT-FUNC") {
      category = Category::ScaleRatFunc;
    } else if (category_text == "TEXTTABLE") {
      category = Category::TextTable;
    } else {
      // A single method of any other category fails the whole coding, even after earlier methods
      // were read.
      return Error::fibex("coding " + std::string(id) + ": unsupported compu method " + text::quoted(category_text) +
                          " (supported: IDENTICAL, LINEAR, SCALE-LINEAR, TEXTTABLE, RAT-FUNC, SCALE-RAT-FUNC)");
    }
    for (xml::Element scale : xml::children(scales, "COMPU-SCALE")) {
      MORVEK_ASSIGN(Scale s, convert(scale, category, category_text, id));
      compu.scales.push_back(std::move(s));
    }
  }
  return compu;
}

std::optional<Plain> Compu::plain() const {
  Plain p;
  bool have_rational = false;
  for (const Scale& s : scales) {
    // A text scale fits a value table only as a single raw value, with both limits closed and
    // equal; for example, [3, 3] gives choice 3. The 9e15 bound keeps the value among the integers
    // a double holds exactly, so the cast to int64 is exact.
    if (const std::string* t = s.conversion.if_text()) {
      if (s.lower.kind != Limit::Kind::Closed || s.upper.kind != Limit::Kind::Closed) return std::nullopt;
      const double v = s.lower.value;
      if (s.upper.value != v || !numeric::is_integral(v) || std::fabs(v) >= 9e15) return std::nullopt;
      p.choices.emplace_back(static_cast<std::int64_t>(v), *t);
      continue;
    }
    // Any scale that is not text is taken as rational here. Its limits are not consulted; only its
    // coefficients must form a linear function.
    const dbc::coding::Rational& r = *s.conversion.if_rational();
    if (r.numerator.size() != 2 || r.denominator.size() != 1) return std::nullopt;
    // For example, numerator {10, 2} over {4} gives factor 0.5 and offset 2.5. A zero factor or a
    // non-finite result rejects the reduction.
    const double factor = r.numerator[1] / r.denominator[0];
    const double offset = r.numerator[0] / r.denominator[0];
    if (!std::isfinite(factor) || factor == 0.0 || !std::isfinite(offset)) return std::nullopt;
    // The first rational scale sets the factor and offset, and each later one must equal them
    // exactly. With no rational scale, the factor stays 1 and the offset 0.
    if (!have_rational) {
      p.factor = factor;
      p.offset = offset;
      have_rational = true;
    } else if (factor != p.factor || offset != p.offset) {
      return std::nullopt;
    }
  }
  // The sort is stable, so choices with the same raw value keep the order of their scales.
  std::stable_sort(p.choices.begin(), p.choices.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}

}  // namespace morvek_core::fibex
