/*
 * Writes GGA, RMC, VTG, HDT and ZDA messages as NMEA 0183 sentences and reads sentence lines back
 * into messages for the shared StreamCodec. encode takes fields by name through gnss::Fields in a
 * per-sentence writer, lets finish check the fields left over, and then frames the body with '$',
 * the XOR checksum and CR LF. Times, dates, angles and numbers are formatted by the helpers here.
 * On decode, scan cuts lines out of the byte stream and read parses each line into a name and
 * fields.
 */
#include "nmea.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include "../gnss/fields.hpp"
#include "../gnss/nmea_lines.hpp"
#include "../gnss/nmea_sentence.hpp"
#include "../gnss/time.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::codec::nmea {
namespace {

using gnss::Fields;
using value::Value;

// Each name's index is the GGA fix quality digit it stands for, 0 to 8.
constexpr std::array<std::string_view, 9> kFixTypes = {
    "Invalid", "Gps", "DGps", "Pps", "Rtk", "FloatRtk", "Estimated", "Manual", "Simulation"};

// Only ASCII letters are folded; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Zero-padded to `width` digits, a minus sign counting in the width.
void append_padded(std::string& out, std::int64_t v, int width) {
  // The magnitude is taken in unsigned arithmetic so that the most negative int64 works too; -5
  // with width 3 gives "-05".
  char digits[24];
  const std::uint64_t mag = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  auto r = std::to_chars(digits, digits + sizeof digits, mag);
  const int len = static_cast<int>(r.ptr - digits);
  if (v < 0) {
    out += '-';
    --width;
  }
  for (int i = len; i < width; ++i) out += '0';
  out.append(digits, static_cast<std::size_t>(len));
}
void append_padded_u(std::string& out, std::uint64_t v, int width) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  const int len = static_cast<int>(r.ptr - digits);
  for (int i = len; i < width; ++i) out += '0';
  out.append(digits, static_cast<std::size_t>(len));
}

Error not_a_time(std::string_view text) { return Error::encode(text::quoted(text) + " is not a time (HH:MM:SS)"); }

// A decimal floating-point number as the standard conversion reads it: optional
// sign, fraction, exponent, inf and nan; nothing around it.
std::optional<double> read_number(std::string_view s) {
  // from_chars accepts no leading '+', so one is stripped here; "++1" and "+-1" are refused.
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ptr != s.data() + s.size()) return std::nullopt;
  // For example, "1e999" gives infinity, and "-1e-999" gives -0.0.
  if (r.ec == std::errc::result_out_of_range) {
    // Beyond the range: what a correctly rounding reader gives, an infinity or a
    // signed zero (a negative exponent).
    const std::size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s[e + 1] == '-';
    const bool neg = s[0] == '-';
    v = tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  } else if (r.ec != std::errc()) {
    return std::nullopt;
  }
  // from_chars also reads "nan(chars)"; the decimal forms do not include it.
  if (std::isnan(v) && s.find('(') != std::string_view::npos) return std::nullopt;
  return v;
}

// An integer with an optional leading '+' (and '-' when signed).
template <class I>
std::optional<I> read_integer(std::string_view s) {
  // For example, "+7" gives 7, and "-3" is refused for an unsigned type.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  else if (!s.empty() && s[0] == '-' && !std::is_signed_v<I>) return std::nullopt;
  if (s.empty() || s[0] == '+') return std::nullopt;
  I v;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

struct Date {
  std::int64_t year;
  std::uint32_t month, day;
};

// The text must split on '-' into exactly three integers: "2024-03-05" gives 2024, 3, 5, and a
// fourth part stops the loop and fails.
Result<Date> parse_date(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '-') continue;
    if (n == 3) { n = 4; break; }
    parts[n++] = text.substr(start, i - start);
    start = i + 1;
  }
  if (n == 3) {
    auto y = read_integer<std::int64_t>(parts[0]);
    auto m = read_integer<std::uint32_t>(parts[1]);
    auto d = read_integer<std::uint32_t>(parts[2]);
    if (y && m && d) return Date{*y, *m, *d};
  }
  return Error::encode(text::quoted(text) + " is not a date (YYYY-MM-DD)");
}

// The time of a sentence: a text field through parse_time, else the message time.
Result<std::string> time_field(Fields& f, std::string_view name, double t) {
  MORVEK_ASSIGN(auto text, f.str(name));
  if (!text) {
    // In [0, 86400], or NaN for a message time that is not finite: midnight then.
    const double s = gnss::seconds_of_day(t);
    // A value in [0, 86400] always formats, so the optional is read without a check.
    return *hhmmss(std::isnan(s) ? 0.0 : s);
  }
  // A time past a day wraps in hhmmss: "25:00:00" is written as 010000.00.
  MORVEK_ASSIGN(double seconds, parse_time(*text));
  auto s = hhmmss(seconds);
  if (!s) return not_a_time(*text);
  return std::move(*s);
}

// An absent fix_type gives 1. A name matches without regard to case ("rtk" gives 4); a boolean, an
// integer, or an integral float from 0 to 8 is taken as the digit, so 3.5 fails.
Result<int> fix_quality(Fields& f) {
  const Value* v = f.take("fix_type");
  if (!v) return 1;
  if (const std::string* s = v->if_str()) {
    for (std::size_t i = 0; i < kFixTypes.size(); ++i)
      if (ascii_iequal(*s, kFixTypes[i])) return static_cast<int>(i);
    std::string text = "field fix_type: " + text::quoted(*s) + " is not one of ";
    for (std::size_t i = 0; i < kFixTypes.size(); ++i) {
      if (i) text += ", ";
      text += kFixTypes[i];
    }
    return Error::encode(text);
  }
  std::optional<double> n;
  if (const bool* b = v->if_bool()) n = *b ? 1 : 0;
  else if (const std::int64_t* i = v->if_int()) n = static_cast<double>(*i);
  else if (const std::uint64_t* u = v->if_uint()) n = static_cast<double>(*u);
  else if (const double* d = v->if_float(); d && numeric::is_integral(*d)) n = *d;
  if (n && *n >= 0 && *n <= 8) return static_cast<int>(*n);
  return Error::encode("field fix_type: " + value::to_text(*v) + " is not a fix type");
}

Status gga(Fields& f, double t, std::string& body) {
  MORVEK_ASSIGN(std::string time, time_field(f, "fix_time", t));
  MORVEK_ASSIGN(int quality, fix_quality(f));
  MORVEK_ASSIGN(auto latitude, f.f64("latitude"));
  MORVEK_ASSIGN(auto longitude, f.f64("longitude"));
  MORVEK_ASSIGN(auto satellites, f.f64("fix_satellites"));
  MORVEK_ASSIGN(auto hdop, f.f64("hdop"));
  MORVEK_ASSIGN(auto altitude, f.f64("altitude"));
  MORVEK_ASSIGN(auto geoid, f.f64("geoid_separation"));
  body += "GGA,";
  body += time;
  body += ',';
  // Latitude takes two degree digits and longitude three, each followed by its hemisphere field.
  body += angle(latitude, 2, 'N', 'S');
  body += ',';
  body += angle(longitude, 3, 'E', 'W');
  body += ',';
  body += static_cast<char>('0' + quality);
  body += ',';
  // The satellite count is saturated into 32 bits and padded to two digits; when absent the field
  // stays empty.
  if (satellites) append_padded_u(body, numeric::saturating_cast<std::uint32_t>(*satellites), 2);
  body += ',';
  body += opt(hdop, 2);
  body += ',';
  body += opt(altitude, 3);
  body += ",M,";
  body += opt(geoid, 3);
  // This closes the geoid unit and leaves the two fields after it empty.
  body += ",M,,";
  return {};
}

Status rmc(Fields& f, double t, std::string& body) {
  MORVEK_ASSIGN(std::string time, time_field(f, "fix_time", t));
  MORVEK_ASSIGN(auto date_text, f.str("fix_date"));
  Date date;
  if (date_text) {
    MORVEK_ASSIGN(date, parse_date(*date_text));
  } else {
    // With no fix_date, the date is the UTC civil date of the message time.
    const gnss::Civil c = gnss::civil_from_unix(gnss::unix_floor(t));
    date = {c.year, c.month, c.day};
  }
  MORVEK_ASSIGN(auto status, f.str("status_of_fix"));
  // The status and mode letters as the writer has always sent them; D as a
  // status letter is what receivers of its messages rely on.
  char status_letter = 'A', mode_letter = 'A';
  if (status && *status == "Differential") {
    status_letter = mode_letter = 'D';
  } else if (status && *status == "Invalid") {
    status_letter = 'V';
    mode_letter = 'N';
  } else if (status && *status != "Autonomous") {
    return Error::encode("field status_of_fix: " + text::quoted(*status) +
                         " is not Autonomous, Differential or Invalid");
  }
  MORVEK_ASSIGN(auto lat, f.f64("lat"));
  MORVEK_ASSIGN(auto lon, f.f64("lon"));
  MORVEK_ASSIGN(auto speed, f.f64("speed_over_ground"));
  MORVEK_ASSIGN(auto course, f.f64("true_course"));
  MORVEK_ASSIGN(auto variation, f.f64("magnetic_variation"));
  // These are taken so that finish accepts them; RMC writes neither.
  f.take("faa_mode");
  f.take("nav_status");
  body += "RMC,";
  body += time;
  body += ',';
  body += status_letter;
  body += ',';
  body += angle(lat, 2, 'N', 'S');
  body += ',';
  body += angle(lon, 3, 'E', 'W');
  body += ',';
  body += opt(speed, 2);
  body += ',';
  body += opt(course, 2);
  body += ',';
  append_padded_u(body, date.day, 2);
  append_padded_u(body, date.month, 2);
  // Only the last two digits are written, and the double modulo keeps them non-negative: 2024
  // gives 24, and -1 gives 99.
  append_padded_u(body, static_cast<std::uint64_t>((date.year % 100 + 100) % 100), 2);
  body += ',';
  // Variation is written as a magnitude with E or W; when absent, both fields stay empty.
  if (variation) {
    body += opt(std::fabs(*variation), 1);
    body += ',';
    body += *variation < 0 ? 'W' : 'E';
  } else {
    body += ',';
  }
  body += ',';
  body += mode_letter;
  return {};
}

Status vtg(Fields& f, std::string& body) {
  MORVEK_ASSIGN(auto course, f.f64("true_course"));
  MORVEK_ASSIGN(auto speed, f.f64("speed_over_ground"));
  body += "VTG,";
  body += opt(course, 2);
  body += ",T,,M,";
  body += opt(speed, 2);
  body += ",N,";
  // Knots to km/h: 10 knots gives 18.52.
  body += opt(speed ? std::optional<double>(*speed * 1.852) : std::nullopt, 2);
  body += ",K,A";
  return {};
}

Status hdt(Fields& f, std::string& body) {
  MORVEK_ASSIGN(auto heading, f.f64("heading"));
  body += "HDT,";
  body += opt(heading, 2);
  body += ",T";
  return {};
}

Status zda(Fields& f, double t, std::string& body) {
  MORVEK_ASSIGN(std::string time, time_field(f, "utc_time", t));
  // Day, month and year default to the civil date of the message time, and the zone to 0.
  const gnss::Civil c = gnss::civil_from_unix(gnss::unix_floor(t));
  MORVEK_ASSIGN(auto day, f.f64("day"));
  MORVEK_ASSIGN(auto month, f.f64("month"));
  MORVEK_ASSIGN(auto year, f.f64("year"));
  MORVEK_ASSIGN(auto zone_hours, f.f64("local_zone_hours"));
  MORVEK_ASSIGN(auto zone_minutes, f.f64("local_zone_minutes"));
  body += "ZDA,";
  body += time;
  body += ',';
  append_padded_u(body, day ? numeric::saturating_cast<std::uint32_t>(*day) : c.day, 2);
  body += ',';
  append_padded_u(body, month ? numeric::saturating_cast<std::uint32_t>(*month) : c.month, 2);
  body += ',';
  append_padded(body, year ? numeric::saturating_cast<std::int64_t>(*year) : c.year, 4);
  body += ',';
  append_padded(body, zone_hours ? numeric::saturating_cast<std::int32_t>(*zone_hours) : 0, 2);
  body += ',';
  append_padded(body, zone_minutes ? numeric::saturating_cast<std::int32_t>(*zone_minutes) : 0, 2);
  return {};
}

}  // namespace

// Each part is read as a decimal number, so "12:34:56.5" gives 45296.5 and "1.5:0:0" gives 5400.
// Fewer or more than three parts fail.
Result<double> parse_time(std::string_view text) {
  std::array<std::string_view, 3> parts;
  std::size_t n = 0, start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != ':') continue;
    if (n == 3) return not_a_time(text);
    parts[n++] = text.substr(start, i - start);
    start = i + 1;
  }
  if (n != 3) return not_a_time(text);
  auto h = read_number(parts[0]), m = read_number(parts[1]), s = read_number(parts[2]);
  if (!h || !m || !s) return not_a_time(text);
  return *h * 3600.0 + *m * 60.0 + *s;
}

std::optional<std::string> hhmmss(double seconds) {
  const double centis = std::round(seconds * 100.0);
  // NaN and negative values fail this test, and the upper bound keeps the cast to int64 defined.
  if (!(centis >= 0.0 && centis < 9223372036854775808.0)) return std::nullopt;
  // The count is rounded to centiseconds and wrapped to one day: 45296.5 s gives 4529650, written
  // as "123456.50".
  const std::int64_t c = static_cast<std::int64_t>(centis) % 8640000;
  std::string out;
  out.reserve(9);
  append_padded(out, c / 360000, 2);
  append_padded(out, c / 6000 % 60, 2);
  append_padded(out, c / 100 - c / 6000 * 60, 2);
  out += '.';
  append_padded(out, c % 100, 2);
  return out;
}

// The value is written in fixed notation with the given number of decimals; an absent value gives
// an empty field, and NaN is written as "NaN".
std::string opt(std::optional<double> value, int decimals) {
  if (!value) return {};
  if (std::isnan(*value)) return "NaN";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, *value, std::chars_format::fixed, decimals);
  return std::string(buf, r.ptr);
}

// Degrees become whole degrees and minutes to five decimals: 48.1173 gives n = 288703800 and is
// written as "4807.03800,N". An absent value gives two empty fields.
std::string angle(std::optional<double> degrees, int degree_digits, char positive, char negative) {
  if (!degrees) return ",";
  const std::int64_t n = numeric::round_saturate<std::int64_t>(std::fabs(*degrees) * 60.0 * 100000.0);
  std::string out;
  append_padded(out, n / 6000000, degree_digits);
  append_padded(out, n % 6000000 / 100000, 2);
  out += '.';
  append_padded(out, n % 100000, 5);
  out += ',';
  out += *degrees < 0 ? negative : positive;
  return out;
}

Result<CodecBox> Nmea::open(CodecSpec spec) {
  MORVEK_TRY(refuse_argument(spec, kLabel));
  MORVEK_ASSIGN(auto talker, spec.options.take_str("talker"));
  // The talker option must be exactly two capital letters; without it the codec uses
  // kDefaultTalker.
  if (talker && !(talker->size() == 2 && (*talker)[0] >= 'A' && (*talker)[0] <= 'Z' && (*talker)[1] >= 'A' &&
                  (*talker)[1] <= 'Z')) {
    return Error::invalid("option talker: " + text::quoted(*talker) + " is not two capital letters (GP, GN, ...)");
  }
  MORVEK_TRY(std::move(spec.options).finish(kLabel));
  return CodecBox(std::make_unique<Nmea>(talker ? std::move(*talker) : std::string(kDefaultTalker)));
}

Status Nmea::encode(const Message& msg, std::vector<Packet>& out) {
  const double t = gnss::message_time(msg);
  Fields f(msg.fields);
  MORVEK_ASSIGN(auto talker, f.str("talker"));
  const std::string_view name = msg.name ? std::string_view(*msg.name) : std::string_view();
  std::string body;
  body.reserve(96);
  // A talker field on the message overrides the codec's talker for that sentence.
  body += talker ? *talker : std::string_view(talker_);
  if (name == "GGA") MORVEK_TRY(gga(f, t, body));
  else if (name == "RMC") MORVEK_TRY(rmc(f, t, body));
  else if (name == "VTG") MORVEK_TRY(vtg(f, body));
  else if (name == "HDT") MORVEK_TRY(hdt(f, body));
  else if (name == "ZDA") MORVEK_TRY(zda(f, t, body));
  else
    return Error::unsupported("the nmea codec cannot encode " + text::quoted(name) +
                              " (GGA, RMC, VTG, HDT, ZDA; other sentences: send their text as data)");
  MORVEK_TRY(f.finish(name));

  // The checksum is the XOR of every byte between '$' and '*', written as two uppercase hex
  // digits.
  unsigned sum = 0;
  for (unsigned char c : body) sum ^= c;
  static constexpr char kHex[] = "0123456789ABCDEF";
  Packet& p = out.emplace_back();
  // The extra six bytes are for '$', '*', two hex digits, CR and LF.
  p.data.reserve(body.size() + 6);
  p.data.push_back('$');
  p.data.insert(p.data.end(), body.begin(), body.end());
  p.data.push_back('*');
  p.data.push_back(static_cast<std::uint8_t>(kHex[sum >> 4 & 0xF]));
  p.data.push_back(static_cast<std::uint8_t>(kHex[sum & 0xF]));
  p.data.push_back('\r');
  p.data.push_back('\n');
  return {};
}

std::size_t Nmea::scan(gnss::ByteView bytes, const FrameSink& sink) { return gnss::nmea::scan_lines(bytes, sink); }

bool Nmea::read(gnss::ByteView line, std::string& name, message::Fields& fields) {
  // The part a start byte cut short has no line feed: refused like a bad line.
  if (line.empty() || line.back() != '\n') return false;
  std::string_view text(reinterpret_cast<const char*>(line.data()), line.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string_view type;
  if (text.empty() || !gnss::nmea::parse(text, type, fields)) return false;
  name.assign(type);
  // Only a '$' sentence gets a talker field: the two characters after the '$'.
  if (text[0] == '$')
    fields.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::string_view("talker")),
                        std::forward_as_tuple(text.substr(1, 2)));
  return true;
}

}  // namespace morvek_core::codec::nmea

// This explicit instantiation compiles the StreamCodec members for Nmea in this file.
template class morvek_core::codec::StreamCodec<morvek_core::codec::nmea::Nmea>;
