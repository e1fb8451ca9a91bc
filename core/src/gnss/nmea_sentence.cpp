#include "nmea_sentence.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "../bytes.hpp"
#include "../text.hpp"

namespace morvek_core::gnss::nmea {
namespace {

using value::Value;
using Sv = std::string_view;

// More fields than any decoded type has (GSV: 21); longer sentences of those
// types are refused, other types need no fields.
constexpr std::size_t kMaxFields = 32;

// One checked sentence cut at its commas: field 0 is the address. A field is
// told by the places of the commas around it, so that cutting stores one
// pointer per comma. The table is left uninitialised: only the first count + 2
// entries are ever read.
struct Line {
  // Room for the commas of the last block of the body read past kMaxFields.
  static constexpr std::size_t kRoom = kMaxFields + 16 + 2;
  // cut[i] is the comma before field i (before the address: the sentence's
  // start), cut[count + 1] the end of the body.
  const char* cut[kRoom];
  std::size_t count = 0;  // fields after the address
  bool overflow = false;  // more than kMaxFields - 2 of them
  Sv talker;
  Sv f(std::size_t i) const noexcept { return Sv(cut[i] + 1, static_cast<std::size_t>(cut[i + 1] - cut[i] - 1)); }
  // A field beyond the sentence's end reads as empty.
  Sv at(std::size_t i) const noexcept { return i <= count ? f(i) : Sv(); }
};

// ---- field forms ----------------------------------------------------------------

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

int hex_digit(char c) noexcept {
  if (is_digit(c)) return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool all_digits(Sv s) noexcept {
  return std::all_of(s.begin(), s.end(), is_digit);
}

// Powers of ten that a float (up to 1e10) or a double (up to 1e22) holds exactly.
template <class F>
constexpr F kPow10[] = {F(1e0),  F(1e1),  F(1e2),  F(1e3),  F(1e4),  F(1e5),  F(1e6),  F(1e7),
                        F(1e8),  F(1e9),  F(1e10), F(1e11), F(1e12), F(1e13), F(1e14), F(1e15),
                        F(1e16), F(1e17), F(1e18), F(1e19), F(1e20), F(1e21), F(1e22)};

// The digits from `p` on into `n`, up to `end` or the first byte that is not one.
inline const char* read_digits(const char* p, const char* end, std::uint64_t& n) noexcept {
  for (std::uint64_t d; p != end && (d = std::uint64_t{static_cast<unsigned char>(*p)} - '0') < 10; ++p)
    n = n * 10 + d;  // may wrap
  return p;
}

// The general reader, for the numbers past exact arithmetic; kept out of the
// readers that every field type inlines.
template <class F>
[[gnu::noinline]] bool read_general(const char* from, const char* end, F& out) noexcept {
  auto r = std::from_chars(from, end, out, std::chars_format::fixed);
  return r.ec == std::errc() && r.ptr == end;
}

template <class F>
bool to_float(Sv s, F& out) noexcept {
  // One pass reads the form and the digits: the short numbers receivers send
  // make an integer the type holds exactly over a power of ten it also holds
  // exactly, and one division then rounds as the general reader would.
  if (s.empty()) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = *p == '-';
  p += negative || *p == '+';
  const char* const number = p;
  std::uint64_t digits = 0;
  p = read_digits(p, end, digits);
  std::size_t count = static_cast<std::size_t>(p - number), scale = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    p = read_digits(p, end, digits);  // past 19 digits in all, the general reader
    scale = static_cast<std::size_t>(p - fraction);
    count += scale;
  }
  if (p != end || count == 0) return false;
  constexpr std::uint64_t kExact = std::is_same_v<F, float> ? std::uint64_t{1} << 24 : std::uint64_t{1} << 53;
  constexpr std::size_t kMaxScale = std::is_same_v<F, float> ? 10 : 22;
  // Up to 7 (15) digits are always below kExact, and so is their scale below kMaxScale.
  constexpr std::size_t kShort = std::is_same_v<F, float> ? 7 : 15;
  if (count <= kShort || (count <= 19 && digits <= kExact && scale <= kMaxScale)) {
    const F v = static_cast<F>(digits) / kPow10<F>[scale];
    out = negative ? -v : v;
    return true;
  }
  return read_general(negative ? number - 1 : number, end, out);
}

// Where a reader makes its value: the next entry of a sentence's fields or of a
// record's entries (one type). The entry is made with its value's own
// constructor, not made Null and then reset and set; a reader that refuses its
// field may leave entries made, which the caller drops with the sentence.
class Slot {
 public:
  Slot(value::Map& out, Sv name) noexcept : out_(out), name_(name) {}
  // The value made from `args` (none: Null). The room of a sentence's fields and
  // of a record's entries is mostly reserved before; the vector's growth stays
  // out of line, so that the emplace inlined into a reader is its construction.
  template <class... A>
  Value& make(A&&... args) const {
    if (out_.size() == out_.capacity()) [[unlikely]]
      return grown(out_, name_, std::forward<A>(args)...);
    return out_
        .emplace_back(std::piecewise_construct, std::forward_as_tuple(name_), std::forward_as_tuple(std::forward<A>(args)...))
        .second;
  }
  // Null, for an empty field: true.
  bool null() const {
    make();
    return true;
  }

 private:
  // Static, so that a slot is never made in memory for it to point at.
  template <class... A>
  [[gnu::noinline]] static Value& grown(value::Map& out, Sv name, A&&... args) {
    return out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::forward<A>(args)...))
        .second;
  }

  value::Map& out_;
  Sv name_;
};

bool read_f32(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  float f;
  if (!to_float(s, f)) return false;
  slot.make(static_cast<double>(f));
  return true;
}

bool to_int(Sv s, std::int64_t& out) noexcept {
  if (s.empty()) return false;
  const char* p = s.data();
  const char* const end = p + s.size();
  const bool negative = *p == '-';
  p += negative || *p == '+';
  if (p == end || end - p > 18) return false;  // 18 digits always fit
  std::uint64_t n = 0;
  if (read_digits(p, end, n) != end) return false;
  out = negative ? -static_cast<std::int64_t>(n) : static_cast<std::int64_t>(n);
  return true;
}

bool read_int(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  std::int64_t n;
  if (!to_int(s, n)) return false;
  slot.make(n);
  return true;
}

bool read_hex(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  if (s.size() > 16) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    const int d = hex_digit(c);
    if (d < 0) return false;
    n = (n << 4) | static_cast<std::uint64_t>(d);
  }
  // An Int, or a UInt above the signed range (Value::from_u64).
  if (n <= static_cast<std::uint64_t>(INT64_MAX)) slot.make(static_cast<std::int64_t>(n));
  else slot.make(n);
  return true;
}

[[gnu::noinline]] bool read_text(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  std::string t;
  text::append_utf8_lossy(t, s);
  slot.make(std::move(t));
  return true;
}

bool read_char(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  if (s.size() != 1 || static_cast<unsigned char>(s[0]) >= 0x80) return false;
  slot.make(s);
  return true;
}

char* put2(char* out, unsigned n) noexcept {
  out[0] = static_cast<char>('0' + n / 10);
  out[1] = static_cast<char>('0' + n % 10);
  return out + 2;
}

// hhmmss[.fraction] as "HH:MM:SS[.fff|.ffffff|.fffffffff]". Times of day allow a
// leap second; elapsed times run to 99 hours. The text is the sentence's digits
// in their places, the fraction cut at nine digits and padded with zeros.
bool read_clock(Sv s, unsigned max_hours, unsigned max_seconds, const Slot& slot) {
  if (s.empty()) return slot.null();
  if (s.size() < 6 || !all_digits(s.substr(0, 6))) return false;
  auto two = [&](std::size_t i) { return static_cast<unsigned>((s[i] - '0') * 10 + (s[i + 1] - '0')); };
  const unsigned h = two(0), m = two(2), sec = two(4);
  if (h > max_hours || m > 59 || sec > max_seconds) return false;
  char t[18] = {s[0], s[1], ':', s[2], s[3], ':', s[4], s[5], '.'};
  std::size_t length = 8;
  if (s.size() > 6) {
    if (s[6] != '.' || !all_digits(s.substr(7))) return false;
    const Sv frac = s.substr(7, 9);
    std::uint32_t nanos = 0;
    std::size_t i = 0;
    for (; i < frac.size(); ++i) {
      t[9 + i] = frac[i];
      nanos = nanos * 10 + static_cast<std::uint32_t>(frac[i] - '0');
    }
    if (nanos != 0) {
      for (; i < 9; ++i) {
        t[9 + i] = '0';
        nanos *= 10;
      }
      length = 9 + (nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9);
    }
  }
  slot.make(Sv(t, length));
  return true;
}

bool read_time(Sv s, const Slot& slot) { return read_clock(s, 23, 60, slot); }
bool read_span(Sv s, const Slot& slot) { return read_clock(s, 99, 59, slot); }

bool leap_year(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : kDays[m - 1];
}

// ddmmyy as "YYYY-MM-DD".
bool read_date(Sv s, const Slot& slot) {
  if (s.empty()) return slot.null();
  if (s.size() != 6 || !all_digits(s)) return false;
  auto two = [&](std::size_t i) { return static_cast<unsigned>((s[i] - '0') * 10 + (s[i + 1] - '0')); };
  const unsigned d = two(0), m = two(2), yy = two(4);
  const unsigned year = yy >= 80 ? 1900 + yy : 2000 + yy;
  if (m < 1 || m > 12 || d < 1 || d > days_in_month(year, m)) return false;
  char t[10];
  put2(t, year / 100);
  put2(t + 2, year % 100);
  t[4] = '-';
  put2(t + 5, m);
  t[7] = '-';
  put2(t + 8, d);
  slot.make(Sv(t, sizeof t));
  return true;
}

// (d)ddmm.mmmm and its hemisphere letter as signed degrees.
bool read_coord(Sv s, Sv hemi, unsigned max_degrees, char pos, char neg, const Slot& slot) {
  if (s.empty()) return slot.null();
  if (hemi.size() != 1 || (hemi[0] != pos && hemi[0] != neg)) return false;
  std::uint64_t whole = 0;  // degrees and whole minutes
  const char* const point_at = read_digits(s.data(), s.data() + s.size(), whole);
  const std::size_t point = static_cast<std::size_t>(point_at - s.data());
  if (point < 2 || point > 5 || (point != s.size() && *point_at != '.')) return false;
  const auto degrees = static_cast<unsigned>(whole / 100);
  double minutes;
  if (!to_float(s.substr(point - 2), minutes) || minutes >= 60.0) return false;
  if (degrees > max_degrees || (degrees == max_degrees && minutes > 0)) return false;
  const double d = degrees + minutes / 60.0;
  slot.make(hemi[0] == neg ? -d : d);
  return true;
}

// ---- named letters ----------------------------------------------------------------

struct Letter {
  char letter;
  Sv name;
};

constexpr Letter kFaaModes[] = {
    {'A', "Autonomous"}, {'C', "Caution"},  {'D', "Differential"}, {'E', "Estimated"},
    {'F', "FloatRtk"},   {'M', "Manual"},   {'N', "DataNotValid"}, {'P', "Precise"},
    {'R', "FixedRtk"},   {'S', "Simulator"}, {'U', "Unsafe"},
};
constexpr Letter kFixTypes[] = {
    {'0', "Invalid"}, {'1', "Gps"},       {'2', "DGps"},   {'3', "Pps"},        {'4', "Rtk"},
    {'5', "FloatRtk"}, {'6', "Estimated"}, {'7', "Manual"}, {'8', "Simulation"},
};
constexpr Letter kSteer[] = {{'L', "Left"}, {'R', "Right"}};
constexpr Letter kCrossTrackUnits[] = {{'K', "Kilometers"}, {'N', "Nautical"}};
constexpr Letter kMagneticTrue[] = {{'M', "Magnetic"}, {'T', "True"}};
constexpr Letter kWindReference[] = {{'R', "Relative"}, {'T', "Theoretical"}};
constexpr Letter kWindUnits[] = {
    {'K', "KilometersPerHour"}, {'M', "MetersPerSecond"}, {'N', "Knots"}, {'S', "MilesPerHour"}};
constexpr Letter kGarminFix[] = {{'1', "NoFix"}, {'2', "TwoDimensional"}, {'3', "ThreeDimensional"}};
constexpr Letter kGnsNavStatus[] = {
    {'C', "Caution"}, {'S', "Safe"}, {'U', "Unsafe"}, {'V', "NotValidForNavigation"}};
// The navigational status of RMC: S (safe) and V (not valid) as later receivers
// send them, and the mode letters that earlier ones repeat there.
constexpr Letter kRmcNavStatus[] = {
    {'A', "Autonomous"}, {'D', "Differential"}, {'E', "Estimated"}, {'M', "Manual"},
    {'N', "NotValid"},   {'S', "Valid"},        {'V', "NotValid"},
};
constexpr Letter kSelectionMode[] = {{'A', "Automatic"}, {'M', "Manual"}};
constexpr Letter kFixDimension[] = {{'1', "NoFix"}, {'2', "Fix2D"}, {'3', "Fix3D"}};
constexpr Letter kTargetUnits[] = {{'K', "Kilometer"}, {'N', "NauticalMile"}, {'S', "StatuteMile"}};
constexpr Letter kTargetStatus[] = {{'L', "Lost"}, {'Q', "Query"}, {'T', "Tracking"}};
constexpr Letter kAcquisition[] = {{'A', "Automatic"}, {'M', "Manual"}, {'R', "Reported"}};
// Flags: the first letter means true, the second (if any) false.
constexpr Letter kActive[] = {{'A', {}}, {'V', {}}};
constexpr Letter kWarning[] = {{'V', {}}, {'A', {}}};
constexpr Letter kReference[] = {{'R', {}}};

// The systems by the NMEA system ID (1 to 6) and by talker.
constexpr Sv kSystems[] = {"Gps", "Glonass", "Galileo", "Beidou", "Qzss", "NavIC"};

const Letter* find_letter(std::span<const Letter> letters, Sv s) noexcept {
  if (s.size() != 1) return nullptr;
  for (const Letter& l : letters)
    if (l.letter == s[0]) return &l;
  return nullptr;
}

bool read_letter(Sv s, std::span<const Letter> letters, const Slot& slot) {
  if (s.empty()) return slot.null();
  const Letter* l = find_letter(letters, s);
  if (!l) return false;
  slot.make(l->name);
  return true;
}

bool read_flag(Sv s, std::span<const Letter> letters, const Slot& slot) {
  if (s.empty()) return slot.null();
  const Letter* l = find_letter(letters, s);
  if (!l) return false;
  slot.make(l == &letters[0]);
  return true;
}

// Two characters as one number, so that a talker is told by a switch.
constexpr unsigned pair(char a, char b) noexcept {
  return static_cast<unsigned>(static_cast<unsigned char>(a)) << 8 | static_cast<unsigned char>(b);
}

std::optional<Sv> system_of_talker(Sv talker) noexcept {
  if (talker.size() != 2) return std::nullopt;
  switch (pair(talker[0], talker[1])) {
    case pair('G', 'P'): return kSystems[0];
    case pair('G', 'L'): return kSystems[1];
    case pair('G', 'A'): return kSystems[2];
    case pair('G', 'B'):
    case pair('B', 'D'): return kSystems[3];
    case pair('G', 'Q'): return kSystems[4];
    case pair('G', 'I'): return kSystems[5];
    default: return std::nullopt;
  }
}

// ---- sentence tables ------------------------------------------------------------------

enum class K : std::uint8_t {
  F32, Int, Hex, Text, Char, Time, Span, Date,
  Lat,     // value at `at`, N/S at at + 1
  Lon,     // value at `at`, E/W at at + 1
  Letter, Flag,
  Custom,
};

using CustomFn = bool (*)(const Line&, const Slot&);

struct Spec {
  Sv name;
  std::uint8_t at = 0;
  K kind = K::F32;
  std::span<const Letter> letters = {};
  CustomFn custom = nullptr;
};

constexpr Spec f32(Sv n, std::uint8_t at) { return {n, at, K::F32}; }
constexpr Spec integer(Sv n, std::uint8_t at) { return {n, at, K::Int}; }
constexpr Spec hex(Sv n, std::uint8_t at) { return {n, at, K::Hex}; }
constexpr Spec text(Sv n, std::uint8_t at) { return {n, at, K::Text}; }
constexpr Spec time_of_day(Sv n, std::uint8_t at) { return {n, at, K::Time}; }
constexpr Spec lat(Sv n, std::uint8_t at) { return {n, at, K::Lat}; }
constexpr Spec lon(Sv n, std::uint8_t at) { return {n, at, K::Lon}; }
constexpr Spec letter(Sv n, std::uint8_t at, std::span<const Letter> l) { return {n, at, K::Letter, l}; }
constexpr Spec flag(Sv n, std::uint8_t at, std::span<const Letter> l) { return {n, at, K::Flag, l}; }
constexpr Spec custom(Sv n, CustomFn fn) { return {n, 0, K::Custom, {}, fn}; }

// -- custom readers

// GSA: 12 satellite fields in the classic form; 4.1 adds a system ID after VDOP
// (18 fields). Other counts carry as many satellite fields as stand between the
// two modes and the three DOPs.
std::size_t gsa_dop(const Line& l) noexcept { return l.count == 18 ? 15 : l.count - 2; }

[[gnu::noinline]] bool gsa_sats(const Line& l, const Slot& slot) {
  std::vector<std::int64_t> prns;
  for (std::size_t i = 3; i < gsa_dop(l); ++i) {
    if (l.f(i).empty()) continue;
    std::int64_t n;
    if (!to_int(l.f(i), n)) return false;
    if (prns.empty()) prns.reserve(gsa_dop(l) - i);
    prns.push_back(n);
  }
  // As int_array gives it (an empty List when there are none), without a copy.
  if (prns.empty()) slot.make(value::List{});
  else slot.make(value::Array(std::move(prns)));
  return true;
}
bool gsa_pdop(const Line& l, const Slot& slot) { return read_f32(l.f(gsa_dop(l)), slot); }
bool gsa_hdop(const Line& l, const Slot& slot) { return read_f32(l.f(gsa_dop(l) + 1), slot); }
bool gsa_vdop(const Line& l, const Slot& slot) { return read_f32(l.f(gsa_dop(l) + 2), slot); }
// A system's name, or Null.
bool system_name(std::optional<Sv> system, const Slot& slot) {
  if (!system) return slot.null();
  slot.make(*system);
  return true;
}
bool gsa_system(const Line& l, const Slot& slot) {
  if (l.count == 18 && !l.f(18).empty()) {
    const int n = l.f(18).size() == 1 ? hex_digit(l.f(18)[0]) : -1;
    if (n < 0) return false;
    return system_name(n >= 1 && n <= 6 ? std::optional<Sv>(kSystems[n - 1]) : std::nullopt, slot);
  }
  return system_name(system_of_talker(l.talker), slot);
}
bool gsa_talker(const Line& l, const Slot& slot) {
  slot.make(l.talker);
  return true;
}

// GSV: three counts, up to four satellites of four fields each, and in 4.1 a
// signal ID (ignored).
bool gsv_system(const Line& l, const Slot& slot) { return system_name(system_of_talker(l.talker), slot); }
// Flattened: a satellite's five entries are made in straight-line code.
[[gnu::flatten, gnu::noinline]] bool gsv_sats(const Line& l, const Slot& slot) {
  if ((l.count - 3) % 4 > 1) return false;
  const std::optional<Sv> system = system_of_talker(l.talker);
  // The list, its records and their fields are built in their places (a refused
  // sentence drops them all).
  value::List& sats = *slot.make(value::List()).if_list();
  sats.reserve((l.count - 3) / 4);
  for (std::size_t i = 4; i + 3 <= l.count; i += 4) {
    if (l.f(i).empty() && l.f(i + 1).empty() && l.f(i + 2).empty() && l.f(i + 3).empty()) continue;
    value::Map& sat = *sats.emplace_back(value::Map()).if_map();
    sat.reserve(5);
    if (!read_f32(l.f(i + 2), Slot(sat, "azimuth")) || !read_f32(l.f(i + 1), Slot(sat, "elevation")) ||
        !system_name(system, Slot(sat, "gnss_type")) || !read_int(l.f(i), Slot(sat, "prn")) ||
        !read_f32(l.f(i + 3), Slot(sat, "snr")))
      return false;
  }
  return true;
}

// GNS: one mode letter per system, in the order GPS, GLONASS, Galileo, BeiDou,
// QZSS, NavIC, ...; keys sys_state0, sys_state1, ... (the first two always).
[[gnu::noinline]] bool gns_modes(const Line& l, const Slot& slot) {
  Sv s = l.f(6);
  if (s.empty()) return slot.null();
  value::Map modes;
  for (std::size_t i = 0; i < std::max<std::size_t>(s.size(), 2); ++i) {
    const std::string name = "sys_state" + std::to_string(i);
    if (i >= s.size()) Slot(modes, name).null();
    else if (!read_letter(s.substr(i, 1), kFaaModes, Slot(modes, name))) return false;
  }
  // Byte order, as every map of decoded fields: sys_state10 before sys_state2.
  std::sort(modes.begin(), modes.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  slot.make(std::move(modes));
  return true;
}

// RMC: the status letter with the mode letter of 2.3 and later. D is the status
// letter some writers use for a differential fix.
bool rmc_status(const Line& l, const Slot& slot) {
  Sv s = l.f(2);
  if (s.empty()) return slot.null();
  if (s == "V") slot.make(Sv("Invalid"));
  else if (s == "D" || (s == "A" && l.at(12) == "D")) slot.make(Sv("Differential"));
  else if (s == "A") slot.make(Sv("Autonomous"));
  else return false;
  return true;
}
bool rmc_nav_status(const Line& l, const Slot& slot) {
  Sv s = l.at(13);
  if (s == "C" || s == "U") return slot.null();  // caution and unsafe have no name here
  return read_letter(s, kRmcNavStatus, slot);
}
// Writers that leave the direction out (mostly with a variation of 0.0) get the
// value as written rather than losing the whole sentence.
bool rmc_variation(const Line& l, const Slot& slot) {
  if (l.at(10).empty()) return slot.null();
  Sv dir = l.at(11);
  if (dir != "E" && dir != "W" && !dir.empty()) return false;
  float f;
  if (!to_float(l.f(10), f)) return false;
  const double d = f;
  slot.make(dir == "W" ? -d : d);
  return true;
}

// TTM: an angle with its reference letter (T true, R relative).
[[gnu::noinline]] bool ttm_angle(const Line& l, std::size_t at, const Slot& slot) {
  if (l.at(at).empty() && l.at(at + 1).empty()) return slot.null();
  value::Map m;
  m.reserve(2);
  if (!read_f32(l.at(at), Slot(m, "angle")) || !read_letter(l.at(at + 1), kWindReference, Slot(m, "reference")))
    return false;
  slot.make(std::move(m));
  return true;
}
bool ttm_bearing(const Line& l, const Slot& slot) { return ttm_angle(l, 3, slot); }
bool ttm_course(const Line& l, const Slot& slot) { return ttm_angle(l, 6, slot); }

// -- the tables, each sorted by field name

constexpr Spec kAam[] = {
    flag("arrival_circle_entered", 1, kActive), f32("arrival_circle_radius", 3),
    flag("perpendicular_passed", 2, kActive),   {"radius_units", 4, K::Char},
    text("waypoint_id", 5),
};
constexpr Spec kAlm[] = {
    hex("almanac_reference_time", 7), hex("argument_of_perigee", 11), hex("eccentricity", 6),
    hex("f0_clock_parameter", 14),    hex("f1_clock_parameter", 15),  integer("gps_week_number", 4),
    hex("inclination_angle", 8),      hex("longitude_of_ascension_node", 12),
    hex("mean_anomaly", 13),          hex("rate_of_right_ascension", 9), hex("root_of_semi_major_axis", 10),
    integer("satellite_prn_number", 3), integer("sentence_number", 2), hex("sv_health", 5),
    integer("total_number_of_messages", 1),
};
constexpr Spec kApa[] = {
    f32("bearing_origin_destination", 8), f32("cross_track_error_magnitude", 3),
    letter("cross_track_units", 5, kCrossTrackUnits), letter("magnetic_true", 9, kMagneticTrue),
    flag("status_arrived", 6, kActive),   flag("status_cycle_warning", 2, kWarning),
    flag("status_passed", 7, kActive),    flag("status_warning", 1, kWarning),
    letter("steer_direction", 4, kSteer), text("waypoint_id", 10),
};
constexpr Spec kBod[] = {
    f32("bearing_magnetic", 3), f32("bearing_true", 1), text("from_waypoint", 6), text("to_waypoint", 5),
};
constexpr Spec kBwc[] = {
    f32("distance", 10), time_of_day("fix_time", 1), lat("latitude", 2), lon("longitude", 4),
    f32("magnetic_bearing", 8), f32("true_bearing", 6), text("waypoint_id", 12),
};
constexpr Spec kBww[] = {
    text("from_waypoint_id", 6), f32("magnetic_bearing", 3), text("to_waypoint_id", 5), f32("true_bearing", 1),
};
constexpr Spec kDbk[] = {f32("depth_fathoms", 5), f32("depth_feet", 1), f32("depth_meters", 3)};
constexpr Spec kDbs[] = {
    f32("water_depth_fathoms", 5), f32("water_depth_feet", 1), f32("water_depth_meters", 3)};
constexpr Spec kDpt[] = {f32("max_range_scale", 3), f32("offset", 2), f32("water_depth", 1)};
constexpr Spec kGbs[] = {
    f32("alt_error", 4), f32("bias_estimate", 7), f32("bias_standard_deviation", 8), f32("lat_error", 2),
    f32("lon_error", 3), f32("missed_probability", 6), integer("most_likely_failed_sat", 5), time_of_day("time", 1),
};
constexpr Spec kGga[] = {
    f32("altitude", 9), integer("fix_satellites", 7), time_of_day("fix_time", 1), letter("fix_type", 6, kFixTypes),
    f32("geoid_separation", 11), f32("hdop", 8), lat("latitude", 2), lon("longitude", 4),
};
constexpr Spec kGll[] = {
    letter("faa_mode", 7, kFaaModes), time_of_day("fix_time", 5), lat("latitude", 1), lon("longitude", 3),
    flag("valid", 6, kActive),
};
constexpr Spec kGns[] = {
    f32("alt", 9), custom("faa_modes", gns_modes), time_of_day("fix_time", 1), f32("geoid_separation", 10),
    f32("hdop", 8), lat("lat", 2), lon("lon", 4), letter("nav_status", 13, kGnsNavStatus),
    integer("nsattelites", 7),
};
constexpr Spec kGsa[] = {
    custom("fix_sats_prn", gsa_sats), custom("hdop", gsa_hdop), letter("mode1", 1, kSelectionMode),
    letter("mode2", 2, kFixDimension), custom("pdop", gsa_pdop), custom("system_id", gsa_system),
    custom("talker_id", gsa_talker), custom("vdop", gsa_vdop),
};
constexpr Spec kGst[] = {
    f32("alt_sd", 8), f32("ellipse_semi_major_sd", 3), f32("ellipse_semi_minor_sd", 4),
    f32("err_ellipse_orientation", 5), f32("lat_sd", 6), f32("long_sd", 7), f32("rms_sd", 2), time_of_day("time", 1),
};
constexpr Spec kGsv[] = {
    custom("gnss_type", gsv_system), integer("number_of_sentences", 1), integer("sats_in_view", 3),
    custom("sats_info", gsv_sats), integer("sentence_num", 2),
};
constexpr Spec kHdt[] = {f32("heading", 1)};
constexpr Spec kMda[] = {
    f32("abs_humidity", 10),    f32("air_temp_deg", 5),     f32("dew_point", 11),
    f32("pressure_bar", 3),     f32("pressure_in_hg", 1),   f32("rel_humidity", 9),
    f32("water_temp_deg", 7),   f32("wind_direction_magnetic", 15), f32("wind_direction_true", 13),
    f32("wind_speed_knots", 17), f32("wind_speed_ms", 19),
};
constexpr Spec kMtw[] = {f32("temperature", 1)};
constexpr Spec kMwv[] = {
    flag("data_valid", 5, kActive), letter("reference", 2, kWindReference), f32("wind_direction", 1),
    f32("wind_speed", 3), letter("wind_speed_units", 4, kWindUnits),
};
constexpr Spec kPgrmz[] = {f32("altitude", 1), letter("fix_type", 3, kGarminFix)};
constexpr Spec kRmc[] = {
    letter("faa_mode", 12, kFaaModes), {"fix_date", 9, K::Date}, time_of_day("fix_time", 1), lat("lat", 3),
    lon("lon", 5), custom("magnetic_variation", rmc_variation), custom("nav_status", rmc_nav_status),
    f32("speed_over_ground", 7), custom("status_of_fix", rmc_status), f32("true_course", 8),
};
constexpr Spec kTtm[] = {
    custom("bearing_from_own_ship", ttm_bearing), f32("distance_of_cpa", 8),
    flag("is_target_reference", 13, kReference), letter("speed_or_distance_unit", 10, kTargetUnits),
    custom("target_course", ttm_course), f32("target_distance", 2), text("target_name", 11),
    integer("target_number", 1), f32("target_speed", 5), letter("target_status", 12, kTargetStatus),
    time_of_day("time_of_data", 14), f32("time_to_cpa", 9), letter("type_of_acquisition", 15, kAcquisition),
};
constexpr Spec kTxt[] = {integer("count", 1), integer("seq", 2), text("text", 4), integer("text_ident", 3)};
constexpr Spec kVhw[] = {
    f32("heading_magnetic", 3), f32("heading_true", 1), f32("relative_speed_kmph", 7),
    f32("relative_speed_knots", 5),
};
constexpr Spec kVtg[] = {f32("speed_over_ground", 5), f32("true_course", 1)};
constexpr Spec kWnc[] = {
    f32("distance_kilometers", 3), f32("distance_nautical_miles", 1), text("waypoint_id_destination", 5),
    text("waypoint_id_origin", 6),
};
constexpr Spec kZda[] = {
    integer("day", 2), integer("local_zone_hours", 5), integer("local_zone_minutes", 6), integer("month", 3),
    time_of_day("utc_time", 1), integer("year", 4),
};
constexpr Spec kZfo[] = {{"fix_duration", 2, K::Span}, time_of_day("fix_time", 1), text("waypoint_id", 3)};

// A type's table read field after field, each field's kind, place and name
// fixed when compiled: no dispatch on the kind at run time, and fields up to the
// least count a type has are read without a test for the sentence's end.
template <const auto& Specs, std::size_t Min, std::size_t I>
inline bool read_spec(const Line& l, message::Fields& out) {
  constexpr Spec s = Specs[I];
  const Slot slot(out, s.name);
  auto at = [&l](std::size_t i) { return i <= Min ? l.f(i) : l.at(i); };
  if constexpr (s.kind == K::F32) return read_f32(at(s.at), slot);
  else if constexpr (s.kind == K::Int) return read_int(at(s.at), slot);
  else if constexpr (s.kind == K::Hex) return read_hex(at(s.at), slot);
  else if constexpr (s.kind == K::Text) return read_text(at(s.at), slot);
  else if constexpr (s.kind == K::Char) return read_char(at(s.at), slot);
  else if constexpr (s.kind == K::Time) return read_time(at(s.at), slot);
  else if constexpr (s.kind == K::Span) return read_span(at(s.at), slot);
  else if constexpr (s.kind == K::Date) return read_date(at(s.at), slot);
  else if constexpr (s.kind == K::Lat) return read_coord(at(s.at), at(s.at + 1), 90, 'N', 'S', slot);
  else if constexpr (s.kind == K::Lon) return read_coord(at(s.at), at(s.at + 1), 180, 'E', 'W', slot);
  else if constexpr (s.kind == K::Letter) return read_letter(at(s.at), s.letters, slot);
  else if constexpr (s.kind == K::Flag) return read_flag(at(s.at), s.letters, slot);
  else return s.custom(l, slot);
}

template <const auto& Specs, std::size_t Min, std::size_t... I>
bool read_specs(const Line& l, message::Fields& out, std::index_sequence<I...>) {
  return (read_spec<Specs, Min, I>(l, out) && ...);
}

// Reads the fields of a sentence of at least Min fields. The types a receiver
// sends every epoch are read in straight-line code, the readers inlined with
// their names fixed; the others call them, which keeps their code small. The
// larger custom readers (GSA and GSV satellites, GNS modes, TTM angles, texts)
// stay out of line even there, so that a type's code holds one call to each.
using ReadFn = bool (*)(const Line&, message::Fields&);
template <const auto& Specs, std::size_t Min>
bool read_type(const Line& l, message::Fields& out) {
  return read_specs<Specs, Min>(l, out, std::make_index_sequence<std::size(Specs)>());
}
template <const auto& Specs, std::size_t Min>
[[gnu::flatten]] bool read_type_inlined(const Line& l, message::Fields& out) {
  return read_specs<Specs, Min>(l, out, std::make_index_sequence<std::size(Specs)>());
}

struct Sentence {
  Sv type;
  // Fields a sentence needs at least; later versions' trailing fields may be missing.
  std::uint8_t min_fields;
  std::span<const Spec> specs;
  ReadFn read;
};

enum Epoch : bool { kRare = false, kEveryEpoch = true };

template <const auto& Specs, std::uint8_t Min, Epoch E = kRare>
constexpr Sentence sentence(Sv type) {
  return {type, Min, Specs, E == kEveryEpoch ? read_type_inlined<Specs, Min> : read_type<Specs, Min>};
}

// Sorted by type.
constexpr Sentence kSentences[] = {
    sentence<kAam, 5>("AAM"),
    sentence<kAlm, 15>("ALM"),
    sentence<kApa, 10>("APA"),
    sentence<kBod, 5>("BOD"),
    sentence<kBwc, 12>("BWC"),
    sentence<kBww, 6>("BWW"),
    sentence<kDbk, 6>("DBK"),
    sentence<kDbs, 6>("DBS"),
    sentence<kDpt, 2>("DPT"),
    sentence<kGbs, 8>("GBS"),
    sentence<kGga, 11, kEveryEpoch>("GGA"),
    sentence<kGll, 4, kEveryEpoch>("GLL"),
    sentence<kGns, 12, kEveryEpoch>("GNS"),
    sentence<kGsa, 5, kEveryEpoch>("GSA"),
    sentence<kGst, 8, kEveryEpoch>("GST"),
    sentence<kGsv, 3, kEveryEpoch>("GSV"),
    sentence<kHdt, 1, kEveryEpoch>("HDT"),
    sentence<kMda, 20>("MDA"),
    sentence<kMtw, 1>("MTW"),
    sentence<kMwv, 5>("MWV"),
    sentence<kPgrmz, 3>("PGRMZ"),
    sentence<kRmc, 11, kEveryEpoch>("RMC"),
    sentence<kTtm, 13>("TTM"),
    sentence<kTxt, 4>("TXT"),
    sentence<kVhw, 8>("VHW"),
    sentence<kVtg, 5, kEveryEpoch>("VTG"),
    sentence<kWnc, 6>("WNC"),
    sentence<kZda, 6, kEveryEpoch>("ZDA"),
    sentence<kZfo, 3>("ZFO"),
    sentence<kZfo, 3>("ZTG"),
};

constexpr bool tables_sorted() {
  for (std::size_t i = 1; i < std::size(kSentences); ++i)
    if (!(kSentences[i - 1].type < kSentences[i].type)) return false;
  for (const Sentence& s : kSentences)
    for (std::size_t i = 1; i < s.specs.size(); ++i)
      if (!(s.specs[i - 1].name < s.specs[i].name)) return false;
  return true;
}
static_assert(tables_sorted(), "sentence types and their fields are kept in name order");

constexpr auto kTypeNames = [] {
  std::array<Sv, std::size(kSentences)> names{};
  for (std::size_t i = 0; i < names.size(); ++i) names[i] = kSentences[i].type;
  return names;
}();

bool decode(const Sentence& s, const Line& l, message::Fields& out) {
  if (l.overflow || l.count < s.min_fields) return false;
  const std::size_t start = out.size();
  // Room for the fields and the talker the codec adds; a list reused from
  // message to message mostly has it already.
  if (const std::size_t room = start + s.specs.size() + 1; out.capacity() < room) out.reserve(room);
  if (s.read(l, out)) return true;
  out.resize(start);
  return false;
}

// A type's first three characters as one number in byte order, so that the
// search compares numbers (the tables' types differ within three characters).
constexpr std::uint32_t type_key(Sv type) noexcept {
  if (type.size() < 3) return 0;
  return static_cast<std::uint32_t>(static_cast<unsigned char>(type[0])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(type[1])) << 8 | static_cast<unsigned char>(type[2]);
}

constexpr auto kTypeKeys = [] {
  std::array<std::uint32_t, std::size(kSentences)> keys{};
  for (std::size_t i = 0; i < keys.size(); ++i) keys[i] = type_key(kSentences[i].type);
  return keys;
}();
static_assert(std::adjacent_find(kTypeKeys.begin(), kTypeKeys.end(), std::greater_equal<>()) == kTypeKeys.end(),
              "the types' first three characters tell them apart, in name order");

// The types by a hash of their keys, free of collisions: a lookup is one
// multiplication and one comparison instead of a search.
constexpr unsigned kHashBits = 7;
constexpr std::uint32_t hash_slot(std::uint32_t key, std::uint32_t factor) noexcept {
  return (key * factor) >> (32 - kHashBits);
}
struct TypeHash {
  std::uint32_t factor = 0;
  std::array<std::uint8_t, std::size_t{1} << kHashBits> index{};  // of the type + 1; 0: none
};
constexpr TypeHash kTypeHash = [] {
  for (std::uint32_t factor = 0x9E3779B1u;; factor += 2) {
    TypeHash h{factor, {}};
    bool free = true;
    for (std::size_t i = 0; i < kTypeKeys.size() && free; ++i) {
      std::uint8_t& slot = h.index[hash_slot(kTypeKeys[i], factor)];
      free = slot == 0;
      slot = static_cast<std::uint8_t>(i + 1);
    }
    if (free) return h;
  }
}();

const Sentence* find_sentence(Sv type) noexcept {
  const std::uint32_t key = type_key(type);
  const std::size_t at = kTypeHash.index[hash_slot(key, kTypeHash.factor)];
  if (at == 0 || kTypeKeys[at - 1] != key) return nullptr;
  const Sentence& s = kSentences[at - 1];
  return type.size() == 3 ? (s.type.size() == 3 ? &s : nullptr) : (s.type == type ? &s : nullptr);
}

// The commas of one block of the body, bit i for the byte at base + i (`step`
// bits a byte); those past what any decoded type has are not kept, only counted
// as too many.
inline void cut_at(Line& l, const char* base, auto commas, int step) noexcept {
  std::size_t count = l.count;
  if (count >= kMaxFields) return;
  for (; commas != 0; commas &= commas - 1) l.cut[++count] = base + std::countr_zero(commas) / step;
  l.count = count;
}
inline void cut_end(Line& l, const char* end) noexcept {
  l.cut[l.count + 1] = end;
  l.overflow = l.count >= kMaxFields - 1;
}

#if defined(__SSE2__)

// The body is read sixteen bytes at a time, each test a few vector operations
// over all of them instead of a branch per byte: a sentence is mostly plain
// characters between a dozen commas whose places no branch predicts.

// Bit i set for every byte i of `w` that a sentence body refuses: control
// characters, DEL and '*' (bytes from 0x80 up pass).
inline unsigned refused_bytes(__m128i w) noexcept {
  const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(w, _mm_set1_epi8(0x1F)), w);
  const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(w, _mm_set1_epi8(0x7F)), _mm_cmpeq_epi8(w, _mm_set1_epi8('*')));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(control, other)));
}

// The bytes of `w` from `base` that `keep` has a bit for; false when one is refused.
[[gnu::always_inline]] inline bool scan_block(Line& l, __m128i w, const char* base, unsigned keep) noexcept {
  if (refused_bytes(w) & keep) return false;
  cut_at(l, base, static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, _mm_set1_epi8(',')))) & keep, 1);
  return true;
}

// Cuts `body` at its commas into `l` and gives the XOR of its bytes; false when
// a byte is refused.
[[gnu::always_inline]] inline bool split(Sv body, Line& l, unsigned& sum) noexcept {
  const char* const p = body.data();
  const std::size_t n = body.size();
  l.cut[0] = p - 1;
  __m128i folded = _mm_setzero_si128();
  std::size_t at = 0;
  for (; n - at >= 16; at += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    folded = _mm_xor_si128(folded, w);
    if (!scan_block(l, w, p + at, 0xFFFF)) return false;
  }
  if (const std::size_t rest = n - at; rest != 0) {
    if (n >= 16) {
      // The sixteen bytes that end the body, those already read masked out.
      alignas(16) static constexpr std::uint8_t kTail[32] = {
          0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
      const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
      folded = _mm_xor_si128(folded, _mm_and_si128(w, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + rest))));
      if (!scan_block(l, w, p + n - 16, 0xFFFFu << (16 - rest) & 0xFFFF)) return false;
    } else {
      // A body short of sixteen bytes, zero-padded (zeros leave the sum alone).
      alignas(16) std::uint8_t buf[16] = {};
      for (std::size_t i = 0; i < rest; ++i) buf[i] = static_cast<std::uint8_t>(p[i]);
      const __m128i w = _mm_load_si128(reinterpret_cast<const __m128i*>(buf));
      folded = _mm_xor_si128(folded, w);
      if (!scan_block(l, w, p, (1u << rest) - 1)) return false;
    }
  }
  folded = _mm_xor_si128(folded, _mm_srli_si128(folded, 8));
  std::uint64_t x = static_cast<std::uint64_t>(_mm_cvtsi128_si64(folded));
  x ^= x >> 32;
  x ^= x >> 16;
  x ^= x >> 8;
  sum = static_cast<unsigned>(x & 0xFF);
  cut_end(l, p + n);
  return true;
}

#else

// The body is read eight bytes at a time, each test a few word operations over
// all eight bytes instead of a branch per byte.
constexpr std::uint64_t kOnes = 0x0101010101010101u, kLow7 = 0x7F7F7F7F7F7F7F7Fu, kHigh = 0x8080808080808080u;

// Bit 7 of every byte of `x` that is zero, and of no other byte.
constexpr std::uint64_t zero_bytes(std::uint64_t x) noexcept { return ~(((x & kLow7) + kLow7) | x | kLow7); }
// Bit 7 of every byte equal to `c`.
constexpr std::uint64_t bytes_equal(std::uint64_t x, unsigned char c) noexcept { return zero_bytes(x ^ (kOnes * c)); }
// Bit 7 of every byte a sentence body refuses: control characters, DEL and '*'.
constexpr std::uint64_t refused_bytes(std::uint64_t x) noexcept {
  const std::uint64_t control = ~(((x & kLow7) + kOnes * (0x80 - 0x20)) | x) & kHigh;
  return control | bytes_equal(x, 0x7F) | bytes_equal(x, '*');
}

// Cuts `body` at its commas into `l` and gives the XOR of its bytes; false when
// a byte is refused.
[[gnu::always_inline]] inline bool split(Sv body, Line& l, unsigned& sum) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(body.data());
  const std::size_t n = body.size();
  std::uint64_t folded = 0;
  l.cut[0] = body.data() - 1;
  for (std::size_t at = 0; at < n; at += 8) {
    std::uint64_t w = 0;
    std::uint64_t valid = ~std::uint64_t{0};
    if (n - at >= 8) {
      w = bytes::load_le<std::uint64_t>(p + at);
    } else {
      // The last bytes: the word that ends with them, the bytes before `at`
      // shifted out (a short body byte by byte); the rest zero, masked out below.
      const std::size_t rest = n - at;
      if (n >= 8) {
        w = bytes::load_le<std::uint64_t>(p + n - 8) >> (8 * (8 - rest));
      } else {
        for (std::size_t i = 0; i < rest; ++i) w |= std::uint64_t{p[at + i]} << (8 * i);
      }
      valid = (std::uint64_t{1} << (8 * rest)) - 1;
    }
    if (refused_bytes(w) & valid) return false;
    folded ^= w;
    cut_at(l, body.data() + at, bytes_equal(w, ',') & valid, 8);
  }
  folded ^= folded >> 32;
  folded ^= folded >> 16;
  folded ^= folded >> 8;
  sum = static_cast<unsigned>(folded & 0xFF);
  cut_end(l, body.data() + n);
  return true;
}

#endif

}  // namespace

std::span<const std::string_view> decoded_types() noexcept { return kTypeNames; }

bool parse(std::string_view line, std::string_view& type, message::Fields& out) {
  // '$' or '!', an address of at least two characters, '*' and two hex digits.
  const std::size_t n = line.size();
  if (n < 6 || (line[0] != '$' && line[0] != '!') || line[n - 3] != '*') return false;
  const int hi = hex_digit(line[n - 2]), lo = hex_digit(line[n - 1]);
  if (hi < 0 || lo < 0) return false;

  Line l;
  unsigned sum = 0;
  if (!split(Sv(line.data() + 1, n - 4), l, sum) || sum != static_cast<unsigned>(hi * 16 + lo)) return false;

  // Upper-case letters and digits only: no field of a message ever carries a
  // talker or type that is not plain ASCII.
  const Sv address = l.f(0);
  if (address.size() < 2) return false;
  for (char c : address)
    if (!((c >= 'A' && c <= 'Z') || is_digit(c))) return false;

  static constexpr Sv kUnsupported = "Unsupported";
  type = kUnsupported;
  if (line[0] == '!') return true;
  l.talker = Sv(address.data(), 2);
  const Sentence* s = nullptr;
  if (address[0] == 'P') {
    if (address == "PGRMZ") s = find_sentence(address);
  } else if (address.size() == 5) {
    s = find_sentence(Sv(address.data() + 2, 3));
  }
  if (!s) return true;
  if (!decode(*s, l, out)) return false;
  type = s->type;
  return true;
}

}  // namespace morvek_core::gnss::nmea
