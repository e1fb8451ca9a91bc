/*
 * Evaluates scale-based codings both ways. Coding::create runs classify on each scale and stores
 * the result at the same index, so raw_of_physical can pick a closed form, a bisection over an
 * interval already checked to be monotonic, or nothing, without sampling again. Decoding takes the
 * first rational scale whose limits contain the raw value; encoding tries the numeric scales in
 * that order and keeps the first raw value that lies inside its own scale.
 */
#include "coding.hpp"

#include <cmath>
#include <limits>

#include "../text.hpp"

namespace morvek_core::dbc {

double RawValue::as_f64() const noexcept {
  if (const auto* r = if_int()) return numeric::to_f64(*r);
  return *if_float();
}

namespace coding {
namespace {

using numeric::i128;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::size_t kSamples = 65536;

double horner(const std::vector<double>& c, double x) noexcept {
  double acc = 0.0;
  // Runs from the highest power down; an empty coefficient list evaluates to 0.
  for (auto it = c.rbegin(); it != c.rend(); ++it) acc = acc * x + *it;
  return acc;
}

std::vector<double> trimmed(const std::vector<double>& c) {
  std::vector<double> out = c;
  while (!out.empty() && out.back() == 0.0) out.pop_back();  // NaN is not zero
  return out;
}

bool above_lower(const Limit& l, double x) noexcept {
  switch (l.kind) {
    case Limit::Kind::Closed: return x >= l.value;
    case Limit::Kind::Open: return x > l.value;
    case Limit::Kind::Infinite: return true;
  }
  return false;
}

bool below_upper(const Limit& l, double x) noexcept {
  switch (l.kind) {
    case Limit::Kind::Closed: return x <= l.value;
    case Limit::Kind::Open: return x < l.value;
    case Limit::Kind::Infinite: return true;
  }
  return false;
}

i128 ceil_i128(double v) noexcept { return numeric::saturating_cast<i128>(std::ceil(v)); }
i128 floor_i128(double v) noexcept { return numeric::saturating_cast<i128>(std::floor(v)); }

Inverse classify(const Scale& scale, bool integer, double raw_min, double raw_max) {
  const Rational* r = scale.conversion.if_rational();
  if (!r) return {};
  const std::vector<double> num = trimmed(r->numerator);
  const std::vector<double> den = trimmed(r->denominator);
  // Constant denominator and a numerator of degree at most 1: numerator {10, 0.5} over {2} gives a
  // = 5, b = 0.25. A zero denominator makes a or b non-finite, hence None.
  if (den.size() == 1 && num.size() <= 2) {
    const double d = den[0];
    const double a = (num.empty() ? 0.0 : num[0]) / d;
    const double b = (num.size() < 2 ? 0.0 : num[1]) / d;
    if (!std::isfinite(a) || !std::isfinite(b)) return {};
    if (b != 0.0) return {Inverse::Kind::Linear, a, b};
    return {Inverse::Kind::Constant, a, 0.0};
  }

  // Otherwise the limits are clipped to the raw type's range; for integers an open lower limit
  // moves to the next whole number above it, so open 2 and open 2.5 both give 3.
  double lo = raw_min;
  switch (scale.lower.kind) {
    case Limit::Kind::Closed: lo = std::fmax(scale.lower.value, raw_min); break;
    case Limit::Kind::Open:
      lo = integer ? std::fmax(std::floor(scale.lower.value) + 1.0, raw_min)
                   : std::fmax(scale.lower.value, raw_min);
      break;
    case Limit::Kind::Infinite: break;
  }
  double hi = raw_max;
  switch (scale.upper.kind) {
    case Limit::Kind::Closed: hi = std::fmin(scale.upper.value, raw_max); break;
    case Limit::Kind::Open:
      hi = integer ? std::fmin(std::ceil(scale.upper.value) - 1.0, raw_max)
                   : std::fmin(scale.upper.value, raw_max);
      break;
    case Limit::Kind::Infinite: break;
  }
  if (integer) {
    lo = std::ceil(lo);
    hi = std::floor(hi);
  }
  if (!std::isfinite(lo) || !std::isfinite(hi) || lo > hi) return {};
  auto f = [&](double x) { return evaluate(*r, x); };
  if (lo == hi) {
    if (std::isfinite(f(lo))) return {Inverse::Kind::Monotonic, lo, hi};
    return {};
  }

  const double width = hi - lo;
  // A narrow integer range visits every whole value (width 10 gives 10 steps of 1); otherwise
  // there are kSamples even steps, the last exactly hi.
  const bool narrow = integer && width < static_cast<double>(kSamples);
  const std::size_t samples = narrow ? static_cast<std::size_t>(width) : kSamples;
  double previous = f(lo);
  int direction = 0;
  for (std::size_t j = 1; j <= samples; ++j) {
    double x = j == samples ? hi : lo + static_cast<double>(j) * width / static_cast<double>(samples);
    if (integer) x = numeric::round_half_away(x);
    const double value = f(x);
    if (!std::isfinite(value)) return {};
    const double diff = value - previous;
    const int sign = diff > 0.0 ? 1 : diff < 0.0 ? -1 : 0;
    // Values must strictly rise or strictly fall across all samples; a flat step or a turn gives
    // None.
    if (sign == 0 || (direction != 0 && sign != direction)) return {};
    direction = sign;
    previous = value;
  }

  // A pole could hide between spaced samples, so the denominator must keep the sign it has at lo
  // at every sample.
  if (!integer || width > static_cast<double>(kSamples)) {
    const double d_lo = horner(r->denominator, lo);
    for (std::size_t j = 0; j <= samples; ++j) {
      double x = j == samples ? hi : lo + static_cast<double>(j) * width / static_cast<double>(samples);
      if (!(d_lo * horner(r->denominator, x) > 0.0)) return {};
    }
  }
  return {Inverse::Kind::Monotonic, lo, hi};
}

}  // namespace

double evaluate(const Rational& r, double x) noexcept {
  return horner(r.numerator, x) / horner(r.denominator, x);
}

bool Scale::contains(const RawValue& raw) const noexcept {
  if (const double* x = raw.if_float()) return above_lower(lower, *x) && below_upper(upper, *x);
  const i128 r = *raw.if_int();
  switch (lower.kind) {
    // Limits are rounded inward to whole numbers: a closed lower 2.5 needs r >= 3, and an open
    // lower 2.5 needs r > 2.
    case Limit::Kind::Closed: if (!(r >= ceil_i128(lower.value))) return false; break;
    case Limit::Kind::Open: if (!(r > floor_i128(lower.value))) return false; break;
    case Limit::Kind::Infinite: break;
  }
  switch (upper.kind) {
    case Limit::Kind::Closed: return r <= floor_i128(upper.value);
    case Limit::Kind::Open: return r < ceil_i128(upper.value);
    case Limit::Kind::Infinite: return true;
  }
  return false;
}

std::optional<double> Scale::representative(bool integer) const noexcept {
  double candidate = 0.0;
  switch (lower.kind) {
    case Limit::Kind::Closed:
      candidate = integer ? std::ceil(lower.value) : lower.value;
      break;
    case Limit::Kind::Open:
      if (integer) {
        candidate = std::floor(lower.value) + 1.0;
      } else {
        // The midpoint is used when it lies strictly inside a bounded scale; otherwise, as when
        // the limits are too close together, the next double above the lower limit is used.
        const double mid = (upper.value - lower.value) * 0.5 + lower.value;
        const bool bounded = upper.kind != Limit::Kind::Infinite;
        candidate = bounded && mid > lower.value && mid < upper.value
                        ? mid
                        : std::nextafter(lower.value, kInf);
      }
      break;
    case Limit::Kind::Infinite:
      switch (upper.kind) {
        case Limit::Kind::Closed: candidate = integer ? std::floor(upper.value) : upper.value; break;
        case Limit::Kind::Open:
          candidate = integer ? std::ceil(upper.value) - 1.0 : std::nextafter(upper.value, -kInf);
          break;
        case Limit::Kind::Infinite: return std::nullopt;
      }
      break;
  }
  // An integer scale with no whole number inside, such as closed [2.2, 2.8] with candidate 3,
  // gives none.
  if (above_lower(lower, candidate) && below_upper(upper, candidate)) return candidate;
  return std::nullopt;
}

Coding Coding::create(std::vector<Scale> scales, bool integer, double raw_min, double raw_max) {
  Coding c;
  c.inverses_.reserve(scales.size());
  // Classified before scales is moved away; inverses_[i] belongs to scales_[i].
  for (const Scale& s : scales) c.inverses_.push_back(classify(s, integer, raw_min, raw_max));
  c.scales_ = std::move(scales);
  c.integer_ = integer;
  return c;
}

std::optional<double> Coding::physical(const RawValue& raw) const noexcept {
  for (const Scale& s : scales_) {
    const Rational* r = s.conversion.if_rational();
    // With overlapping ranges the first scale wins; text scales are skipped.
    if (r && s.contains(raw)) return evaluate(*r, raw.as_f64());
  }
  return std::nullopt;
}

Inverted Coding::raw_of_physical(double p) const {
  bool met_uninvertible = false;
  for (std::size_t i = 0; i < scales_.size(); ++i) {
    const Scale& s = scales_[i];
    if (s.is_text()) continue;
    const Inverse& inv = inverses_[i];
    switch (inv.kind) {
      case Inverse::Kind::Linear: {
        // Example: a = 5, b = 0.25 and p = 7.6 give 10.4, rounded to 10 for integer codings; a
        // result outside this scale falls through to the next scale.
        double r = (p - inv.a) / inv.b;
        if (integer_) r = numeric::round_half_away(r);
        if (s.contains(RawValue::real(r))) return {r, {}};
        break;
      }
      case Inverse::Kind::Constant:
        // Within a relative 1e-9 of the constant (absolute below magnitude 1), any raw value in
        // the scale will do.
        if (std::fabs(p - inv.a) <= std::fmax(std::fabs(inv.a), 1.0) * 1e-9) {
          if (auto rep = s.representative(integer_)) return {*rep, {}};
        }
        break;
      case Inverse::Kind::Monotonic:
        if (auto r = bisect(s, inv.a, inv.b, p)) return {*r, {}};
        break;
      case Inverse::Kind::None: met_uninvertible = true; break;
    }
  }
  std::string text = text::plain(p);
  text += met_uninvertible
              ? " is outside the invertible scales of its coding (a scale whose function is not "
                "monotonic over its raw values cannot be encoded)"
              : " is outside every scale of its coding";
  return {std::nullopt, std::move(text)};
}

std::optional<double> Coding::bisect(const Scale& scale, double lo, double hi, double p) const noexcept {
  const Rational* r = scale.conversion.if_rational();
  if (!r) return std::nullopt;
  // A falling function and its target are both negated so the search below can assume F rises.
  const bool rising = evaluate(*r, hi) > evaluate(*r, lo);
  const double t = rising ? p : -p;
  auto F = [&](double x) { return rising ? evaluate(*r, x) : -evaluate(*r, x); };
  auto tolerance = [&](double u, double w) {
    // A relative 1e-9 plus, for integer codings, half the change of F over the last raw step at
    // that end, so a value up to half a step past the scale still rounds to the end; floats use
    // step 0 and get only the relative part.
    return std::fmax(std::fabs(t), 1.0) * 1e-9 + std::fabs(F(w) - F(u)) * 0.5;
  };
  const double step = integer_ ? 1.0 : 0.0;
  const double f_lo = F(lo);
  const double f_hi = F(hi);
  if (t < f_lo - tolerance(lo, std::fmin(lo + step, hi))) return std::nullopt;
  if (t > f_hi + tolerance(std::fmax(hi - step, lo), hi)) return std::nullopt;
  if (t <= f_lo) return lo;
  if (t >= f_hi) return hi;
  double a = lo;
  double b = hi;
  if (integer_) {
    // Keeps F(a) < t <= F(b) while halving the whole-number bracket, and stops early when
    // precision leaves no whole number strictly between a and b.
    while (b - a > 1.0) {
      const double m = std::floor((b - a) * 0.5 + a);
      if (m <= a || m >= b) break;
      if (t > F(m)) a = m; else b = m;
    }
    // The nearer neighbour; a tie goes to a.
    return t - F(a) <= F(b) - t ? a : b;
  }
  // At most 200 halvings, ending sooner once a and b are adjacent doubles; b is returned, where F
  // is at least t.
  for (int i = 0; i < 200; ++i) {
    const double m = (b - a) * 0.5 + a;
    if (m <= a || m >= b) break;
    if (t > F(m)) a = m; else b = m;
  }
  return b;
}

}  // namespace coding
}  // namespace morvek_core::dbc
