/*
 * Parses the textual values of a FIBEX file: decimal floats through from_chars, with the direction
 * of an overflow estimated by hand; unsigned integers with checked arithmetic; and XML Schema
 * durations summed in 128-bit nanoseconds. number, u32_child and cycle_time wrap these parsers
 * around XML elements. A missing element gives none, while text that does not parse gives an
 * Error::Fibex quoting that text. The parsers work on string_view; only the error paths build
 * strings.
 */
#include "syntax.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::fibex {
namespace {

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A magnitude that from_chars reports out of range: infinite when the value's
// decimal exponent is positive, zero when it lies below the smallest float. The
// text is already known to be decimal syntax.
double out_of_range(std::string_view s) noexcept {
  // Example: in "0.00012e-400" there are no integer digits and 3 leading fraction zeros, so the
  // magnitude is -400 - 3 = -403 and the result is zero. In "12e400" it is 2 + 400, so the result
  // is infinity.
  std::int64_t digits_before_point = 0;  // counted from the first nonzero digit
  std::int64_t leading_fraction_zeros = 0;
  bool seen_nonzero = false, after_point = false;
  std::size_t i = 0;
  for (; i < s.size() && (is_digit(s[i]) || s[i] == '.'); ++i) {
    if (s[i] == '.') {
      after_point = true;
    } else if (!seen_nonzero && s[i] == '0') {
      if (after_point) ++leading_fraction_zeros;
    } else {
      seen_nonzero = true;
      if (!after_point) ++digits_before_point;
    }
  }
  // A text of zeros only is zero, whatever its exponent.
  if (!seen_nonzero) return 0.0;
  std::int64_t exponent = 0;
  // Whatever stops the digit loop must be the exponent marker, because the text has already been
  // accepted as decimal syntax.
  if (i < s.size()) {  // 'e' or 'E'
    ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    for (; i < s.size(); ++i) {
      // The clamp keeps exponent * 10 and the sum below from overflowing int64 when the exponent
      // has very many digits.
      exponent = std::min<std::int64_t>(exponent * 10 + (s[i] - '0'), std::int64_t{1} << 40);
    }
    if (negative) exponent = -exponent;
  }
  const std::int64_t magnitude =
      exponent + (digits_before_point > 0 ? digits_before_point : -leading_fraction_zeros);
  return magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

}  // namespace

// The sign is stripped here, because from_chars rejects a leading '+'. The sign is then applied to
// the result, including the infinity or zero that out_of_range gives, so "-1e999" is negative
// infinity.
std::optional<double> decimal(std::string_view text) noexcept {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars takes a sign of its own and "nan(...)": neither belongs here.
  if (text.empty() || text.front() == '+' || text.front() == '-' || text.find('(') != std::string_view::npos) {
    return std::nullopt;
  }
  double v = 0.0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, std::chars_format::general);
  // Trailing characters reject the text, so "1.5x" gives none.
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    v = out_of_range(text);
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  return negative ? -v : v;
}

Result<double> number(xml::Element element, std::string_view what) {
  const std::string_view t = xml::text(element);
  if (auto v = decimal(t)) return *v;
  std::string msg(what);
  msg += ": ";
  text::append_quoted(msg, t);
  msg += " is not a number";
  return Error::fibex(std::move(msg));
}

// The hex prefix is checked before the plus sign. "0x+1F" therefore gives 31, while for "+0x1F"
// the 'x' fails as a decimal digit. Overflowing values such as "18446744073709551616" fail in the
// checked multiply or add.
std::optional<std::uint64_t> integer(std::string_view text) noexcept {
  unsigned base = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    const int d = base == 16 ? hex_digit(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0) return std::nullopt;
    auto m = numeric::checked_mul<std::uint64_t>(v, base);
    if (!m) return std::nullopt;
    auto a = numeric::checked_add<std::uint64_t>(*m, static_cast<std::uint64_t>(d));
    if (!a) return std::nullopt;
    v = *a;
  }
  return v;
}

namespace {

// One part of a duration: components "<number><designator>" with the designators
// in `order`, each at most once; adds the part's nanoseconds to `total`.
bool duration_part(std::string_view part, std::string_view order, numeric::u128& total) noexcept {
  // Each designator found moves next_designator past it, which refuses both repeats and wrong
  // order. With order "HMS", "1M2H" fails because H lies before M.
  std::size_t next_designator = 0;  // designators before this index are used up
  while (!part.empty()) {
    std::size_t n = 0;
    while (n < part.size() && (is_digit(part[n]) || part[n] == '.')) ++n;
    // A component needs digits and a designator after them. An empty part passes, so "P1D" has an
    // empty time part.
    if (n == 0 || n == part.size()) return false;
    const std::string_view num = part.substr(0, n);
    const char designator = part[n];
    part.remove_prefix(n + 1);
    const std::size_t at = order.find(designator, next_designator);
    if (at == std::string_view::npos) return false;
    next_designator = at + 1;

    const std::size_t point = num.find('.');
    // A point needs a digit before it, is allowed only on seconds, and may appear only once;
    // "PT.5S" and "PT1.5M" fail.
    if (point == 0) return false;
    std::string_view whole = num, fraction;
    if (point != std::string_view::npos) {
      if (designator != 'S' || num.find('.', point + 1) != std::string_view::npos) return false;
      whole = num.substr(0, point);
      fraction = num.substr(point + 1);
    }
    std::uint64_t count = 0;
    for (char c : whole) {
      auto m = numeric::checked_mul<std::uint64_t>(count, 10);
      if (!m) return false;
      auto a = numeric::checked_add<std::uint64_t>(*m, static_cast<std::uint64_t>(c - '0'));
      if (!a) return false;
      count = *a;
    }
    std::uint32_t nanos = 0;
    // Exactly nine fraction digits are taken, zero-padded or cut off. The fraction "01" gives
    // 010000000, which is 10,000,000 ns.
    for (std::size_t k = 0; k < 9; ++k) {
      nanos = nanos * 10 + (k < fraction.size() ? static_cast<std::uint32_t>(fraction[k] - '0') : 0);
    }
    const std::uint64_t unit = designator == 'D' ? 86400 : designator == 'H' ? 3600 : designator == 'M' ? 60 : 1;
    // At most 2^64 * 86400 * 10^9 < 2^127: no 128-bit product can wrap.
    const numeric::u128 add = numeric::u128{count} * unit * Duration::kNanosPerSec + nanos;
    total += add;
    // Checked after each component: the total may hold no more whole seconds than a uint64. Before
    // each add the total is far below 2^128, so it never wraps.
    if (total / Duration::kNanosPerSec > std::numeric_limits<std::uint64_t>::max()) return false;
  }
  return true;
}

}  // namespace

// The text is split at the first 'T'. "P1DT12H" gives 86400 + 12 * 3600 = 129600 seconds.
std::optional<Duration> xs_duration(std::string_view text) noexcept {
  if (text.size() < 2 || text.front() != 'P') return std::nullopt;
  text.remove_prefix(1);
  std::string_view date = text, time;
  const std::size_t t = text.find('T');
  if (t != std::string_view::npos) {
    date = text.substr(0, t);
    time = text.substr(t + 1);
    if (time.empty()) return std::nullopt;
  }
  numeric::u128 total = 0;
  if (!duration_part(date, "D", total) || !duration_part(time, "HMS", total)) return std::nullopt;
  return Duration::from_nanos(total);
}

// Takes the first CYCLIC-TIMING with a REPEATING-TIME-RANGE across all TIMINGS elements; later
// timings are ignored.
Result<std::optional<Duration>> cycle_time(xml::Element triggering, std::string_view id) {
  xml::Element range;
  for (xml::Element timings : xml::children(triggering, "TIMINGS")) {
    for (xml::Element cyclic : xml::children(timings, "CYCLIC-TIMING")) {
      range = xml::child(cyclic, "REPEATING-TIME-RANGE");
      if (range) break;
    }
    if (range) break;
  }
  if (!range) return std::optional<Duration>();
  const xml::Element value = xml::child(range, "VALUE");
  if (!value) return std::optional<Duration>();
  const std::string_view t = xml::text(value);
  const std::optional<Duration> d = xs_duration(t);
  if (!d) {
    std::string msg = "frame triggering ";
    msg += id;
    msg += ": cycle time ";
    text::append_quoted(msg, t);
    msg += " is not a duration of days, hours, minutes and seconds such as PT0.01S";
    return Error::fibex(std::move(msg));
  }
  // A zero period counts as no period.
  if (d->is_zero()) return std::optional<Duration>();
  return d;
}

std::optional<std::string_view> short_name(xml::Element element) noexcept {
  const std::string_view t = xml::text(xml::child(element, "SHORT-NAME"));
  if (t.empty()) return std::nullopt;
  return t;
}

Result<std::optional<std::uint32_t>> u32_child(xml::Element parent, std::string_view name, std::string_view context) {
  const xml::Element c = xml::child(parent, name);
  if (!c) return std::optional<std::uint32_t>();
  const std::string_view t = xml::text(c);
  const std::optional<std::uint64_t> v = integer(t);
  // A value above 4294967295 gets the same error text as unparsable text. An empty child fails
  // too, because integer() rejects empty text.
  if (!v || *v > std::numeric_limits<std::uint32_t>::max()) {
    std::string msg(context);
    msg += ": ";
    msg += name;
    msg += ' ';
    text::append_quoted(msg, t);
    msg += " is not an unsigned 32-bit integer";
    return Error::fibex(std::move(msg));
  }
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

}  // namespace morvek_core::fibex
