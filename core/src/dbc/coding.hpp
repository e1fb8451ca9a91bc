// Scale-based codings: the general conversion between raw and physical values of a
// signal, as network descriptions other than DBC files give it. A coding is a list
// of scales, each valid on a range of raw values and either a rational function of
// the raw value or a text. Inverting a scale is classified once, when the coding is
// built, so that encoding never samples a function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "../numeric.hpp"

namespace morvek_core::dbc {

// The raw value between a signal value and its bits: an exact integer (wide enough
// for every 64-bit pattern and the arithmetic around it) or a float.
struct RawValue {
  std::variant<numeric::i128, double> v;

  static RawValue integer(numeric::i128 r) { return RawValue{r}; }
  static RawValue real(double x) { return RawValue{x}; }
  bool is_int() const noexcept { return v.index() == 0; }
  const numeric::i128* if_int() const noexcept { return std::get_if<numeric::i128>(&v); }
  const double* if_float() const noexcept { return std::get_if<double>(&v); }
  // The nearest double.
  double as_f64() const noexcept;
};

namespace coding {

struct Limit {
  enum class Kind : std::uint8_t { Closed, Open, Infinite };
  Kind kind = Kind::Infinite;
  double value = 0.0;  // plays no part for Infinite

  static Limit closed(double v) noexcept { return {Kind::Closed, v}; }
  static Limit open(double v) noexcept { return {Kind::Open, v}; }
  static Limit infinite() noexcept { return {Kind::Infinite, 0.0}; }
};

// physical = N(x) / D(x); coefficients lowest power first.
struct Rational {
  std::vector<double> numerator;
  std::vector<double> denominator;
};

struct Conversion {
  std::variant<Rational, std::string> v;

  static Conversion rational(std::vector<double> numerator, std::vector<double> denominator) {
    return Conversion{Rational{std::move(numerator), std::move(denominator)}};
  }
  static Conversion text(std::string t) { return Conversion{std::move(t)}; }
  const Rational* if_rational() const noexcept { return std::get_if<Rational>(&v); }
  const std::string* if_text() const noexcept { return std::get_if<std::string>(&v); }
};

struct Scale {
  Limit lower;
  Limit upper;
  Conversion conversion;

  bool is_text() const noexcept { return conversion.if_text() != nullptr; }
  // Whether the raw value lies inside the limits. Integers compare exactly, so a
  // raw value beyond 2^53 is never rounded through a float.
  bool contains(const RawValue& raw) const noexcept;
  // A raw value inside the scale, if the limits allow one.
  std::optional<double> representative(bool integer) const noexcept;
};

struct Inverse {
  enum class Kind : std::uint8_t { Linear, Constant, Monotonic, None };
  Kind kind = Kind::None;
  // Linear: intercept a, slope b. Constant: value a. Monotonic: raw interval [a, b].
  double a = 0.0;
  double b = 0.0;
};

// Outcome of inverting a physical value: a raw value or the text of the failure.
struct Inverted {
  std::optional<double> raw;
  std::string failure;
};

class Coding {
 public:
  Coding() = default;

  // Classifies every scale. The raw range (the coded type's lowest and highest raw
  // value) bounds the scales while classifying and is not kept. Never fails.
  static Coding create(std::vector<Scale> scales, bool integer, double raw_min, double raw_max);

  const std::vector<Scale>& scales() const noexcept { return scales_; }
  const std::vector<Inverse>& inverses() const noexcept { return inverses_; }
  bool integer() const noexcept { return integer_; }

  // The value of the first numeric scale containing the raw value; none outside them.
  std::optional<double> physical(const RawValue& raw) const noexcept;
  // The raw value of a physical value, as a float; or the failure text.
  Inverted raw_of_physical(double physical) const;
  // The raw value of `p` on a monotonic scale over [lo, hi]; none when `p` lies
  // beyond the scale's values.
  std::optional<double> bisect(const Scale& scale, double lo, double hi, double p) const noexcept;

 private:
  std::vector<Scale> scales_;
  std::vector<Inverse> inverses_;
  bool integer_ = false;
};

// N(x) / D(x) of a rational conversion, by Horner's rule.
double evaluate(const Rational& r, double x) noexcept;

}  // namespace coding
}  // namespace morvek_core::dbc
