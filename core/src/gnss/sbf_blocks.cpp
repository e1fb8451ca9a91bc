#include "sbf_blocks.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "../bytes.hpp"

namespace morvek_core::sbf {
namespace {

using value::Value;

struct Named {
  std::uint16_t number;
  std::string_view name;
};

// Sorted by number.
constexpr Named kTypes[] = {
    {4000, "MeasExtra"},      {4001, "DOP"},            {4002, "GALNav"},          {4006, "PVTCartesian"},
    {4007, "PVTGeodetic"},    {4012, "SatVisibility"},  {4013, "ChannelStatus"},   {4014, "ReceiverStatus"},
    {4015, "Commands"},       {4020, "GEORawL1"},       {4027, "MeasEpoch"},       {4028, "BaseVectorGeod"},
    {4030, "GALIon"},         {4031, "GALUtc"},         {4032, "GALGstGps"},       {4042, "GPSCNav"},
    {4043, "BaseVectorCart"}, {4044, "PosCart"},        {4050, "ExtSensorMeas"},   {4059, "DiskStatus"},
    {4077, "INSSupport"},     {4082, "QualityInd"},     {4092, "RFStatus"},        {4103, "RxMessage"},
    {4109, "Meas3Ranges"},    {4111, "Meas3Doppler"},   {4120, "BDSIon"},          {4222, "ExtSensorInfo"},
    {4223, "ExtSensorStatus"}, {4224, "ImuSetup"},      {4225, "INSNavCart"},      {4226, "INSNavGeod"},
    {4229, "ExtEventINSNavCart"}, {4230, "ExtEventINSNavGeod"}, {4244, "VelSensorSetup"}, {4272, "NavCart"},
    {5891, "GPSNav"},         {5893, "GPSIon"},         {5894, "GPSUtc"},          {5896, "GEONav"},
    {5902, "ReceiverSetup"},  {5905, "PosCovCartesian"}, {5906, "PosCovGeodetic"}, {5907, "VelCovCartesian"},
    {5908, "VelCovGeodetic"}, {5911, "XPPSOffset"},     {5914, "ReceiverTime"},    {5919, "DiffCorrIn"},
    {5921, "EndOfPVT"},       {5922, "EndOfMeas"},      {5924, "ExtEvent"},        {5936, "Comment"},
    {5938, "AttEuler"},       {5939, "AttCovEuler"},    {5942, "AuxAntPositions"}, {5943, "EndOfAtt"},
};
static_assert(std::size(kTypes) == 56);
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes),
                             [](const Named& a, const Named& b) { return a.number < b.number; }));

enum class T : std::uint8_t { U8, U16, U32, I8, F32, F64 };
enum class Conv : std::uint8_t {
  Plain,        // Int, Float, or a 32-bit float widened
  Low4,         // the byte AND 15
  Div100,       // a 16-bit value over 100
  PvtModeName,  // the PVT mode name of the byte AND 15
  Bit7,         // bit 7 as Bool
  AttMode,      // the Mode word AND 15 when at most 4, else 0
  AttModeName,
};
enum class Null : std::uint8_t { Never, Dnu, Zero, Min };  // Min: -128 of a signed byte

struct Field {
  std::string_view name;
  std::uint16_t offset;
  T type;
  Conv conv = Conv::Plain;
  Null null = Null::Dnu;
};

constexpr Field kDop[] = {
    {"tow", 8, T::U32},
    {"wnc", 12, T::U16},
    {"nr_sv", 14, T::U8, Conv::Plain, Null::Zero},
    {"pdop", 16, T::U16, Conv::Div100, Null::Zero},
    {"tdop", 18, T::U16, Conv::Div100, Null::Zero},
    {"hdop", 20, T::U16, Conv::Div100, Null::Zero},
    {"vdop", 22, T::U16, Conv::Div100, Null::Zero},
    {"hpl", 24, T::F32},
    {"vpl", 28, T::F32},
};

// PVTCartesian and PVTGeodetic share one layout; `geodetic` picks the names.
template <bool geodetic>
constexpr auto pvt_fields() {
  constexpr std::size_t n = geodetic ? 26 : 25;
  std::array<Field, n> f{};
  std::size_t i = 0;
  f[i++] = {"tow", 8, T::U32};
  f[i++] = {"wnc", 12, T::U16};
  f[i++] = {"mode", 14, T::U8, Conv::Low4, Null::Never};
  f[i++] = {"mode_name", 14, T::U8, Conv::PvtModeName, Null::Never};
  if constexpr (geodetic) f[i++] = {"mode_2d", 14, T::U8, Conv::Bit7, Null::Never};
  f[i++] = {"error", 15, T::U8, Conv::Plain, Null::Never};
  f[i++] = {geodetic ? "latitude" : "x", 16, T::F64};
  f[i++] = {geodetic ? "longitude" : "y", 24, T::F64};
  f[i++] = {geodetic ? "height" : "z", 32, T::F64};
  f[i++] = {"undulation", 40, T::F32};
  f[i++] = {geodetic ? "vn" : "vx", 44, T::F32};
  f[i++] = {geodetic ? "ve" : "vy", 48, T::F32};
  f[i++] = {geodetic ? "vu" : "vz", 52, T::F32};
  f[i++] = {"cog", 56, T::F32};
  f[i++] = {"rx_clk_bias", 60, T::F64};
  f[i++] = {"rx_clk_drift", 68, T::F32};
  f[i++] = {"time_system", 72, T::U8};
  f[i++] = {"datum", 73, T::U8};
  f[i++] = {"nr_sv", 74, T::U8};
  f[i++] = {"reference_id", 76, T::U16};
  f[i++] = {"mean_corr_age", 78, T::U16};
  f[i++] = {"signal_info", 80, T::U32, Conv::Plain, Null::Never};
  f[i++] = {"nr_bases", 85, T::U8, Conv::Plain, Null::Never};
  f[i++] = {"latency", 88, T::U16};
  f[i++] = {"h_accuracy", 90, T::U16};
  f[i++] = {"v_accuracy", 92, T::U16};
  return f;
}
constexpr auto kPvtCartesian = pvt_fields<false>();
constexpr auto kPvtGeodetic = pvt_fields<true>();

constexpr Field kInsNavGeod[] = {
    {"tow", 8, T::U32},
    {"wnc", 12, T::U16},
    {"error", 15, T::U8, Conv::Plain, Null::Never},
    {"info", 16, T::U16, Conv::Plain, Null::Never},
    {"gnss_mode", 14, T::U8, Conv::Low4, Null::Never},
    {"gnss_age", 18, T::U16},
    {"latitude", 20, T::F64},
    {"longitude", 28, T::F64},
    {"height", 36, T::F64},
    {"undulation", 44, T::F32},
    {"accuracy", 48, T::U16},
    {"latency", 50, T::U16},
    {"datum", 52, T::U8},
    {"sb_list", 54, T::U16, Conv::Plain, Null::Never},
};

template <bool velocity>
constexpr auto cov_fields() {
  constexpr std::array<std::string_view, 10> pos = {"cov_latlat", "cov_lonlon", "cov_hgthgt", "cov_bb",
                                                     "cov_latlon", "cov_lathgt", "cov_latb",   "cov_lonhgt",
                                                     "cov_lonb",   "cov_hb"};
  constexpr std::array<std::string_view, 10> vel = {"cov_vnvn", "cov_veve", "cov_vuvu", "cov_dd", "cov_vnve",
                                                     "cov_vnvu", "cov_vnd",  "cov_vevu", "cov_ved", "cov_vud"};
  std::array<Field, 14> f{};
  f[0] = {"tow", 8, T::U32};
  f[1] = {"wnc", 12, T::U16};
  f[2] = {"mode", 14, T::U8, Conv::Low4, Null::Never};
  f[3] = {"error", 15, T::U8, Conv::Plain, Null::Never};
  for (std::size_t i = 0; i < 10; ++i)
    f[4 + i] = {velocity ? vel[i] : pos[i], static_cast<std::uint16_t>(16 + 4 * i), T::F32};
  return f;
}
constexpr auto kPosCovGeodetic = cov_fields<false>();
constexpr auto kVelCovGeodetic = cov_fields<true>();

constexpr Field kReceiverTime[] = {
    {"tow", 8, T::U32},
    {"wnc", 12, T::U16},
    {"utc_year", 14, T::I8, Conv::Plain, Null::Min},
    {"utc_month", 15, T::I8, Conv::Plain, Null::Min},
    {"utc_day", 16, T::I8, Conv::Plain, Null::Min},
    {"utc_hour", 17, T::I8, Conv::Plain, Null::Min},
    {"utc_min", 18, T::I8, Conv::Plain, Null::Min},
    {"utc_sec", 19, T::I8, Conv::Plain, Null::Min},
    {"delta_ls", 20, T::I8, Conv::Plain, Null::Min},
    {"sync_level", 21, T::U8, Conv::Plain, Null::Never},
};

constexpr Field kAttEuler[] = {
    {"tow", 8, T::U32},
    {"wnc", 12, T::U16},
    {"nr_sv", 14, T::U8},
    {"mode", 16, T::U16, Conv::AttMode, Null::Never},
    {"mode_name", 16, T::U16, Conv::AttModeName, Null::Never},
    {"heading", 20, T::F32},
    {"pitch", 24, T::F32},
    {"roll", 28, T::F32},
    {"pitch_dot", 32, T::F32},
    {"roll_dot", 36, T::F32},
    {"heading_dot", 40, T::F32},
};

constexpr Field kEndOf[] = {{"tow", 8, T::U32}, {"wnc", 12, T::U16}};

constexpr std::string_view kPvtModes[] = {"No PVT",      "Stand Alone",           "Differential",
                                          "Fixed Location", "RTK Fixed",         "RTK Float",
                                          "SBAS",        "Moving Base RTK Fixed", "Moving Base RTK Float",
                                          {},            "PPP"};
constexpr std::string_view kAttModes[] = {"NoAttitude", "HeadingPitchFloat", "HeadingPitchFixed",
                                          "HeadingPitchRollFloat", "HeadingPitchRollFixed"};

// A field made in its place with its value's own constructor: a value set into
// a Null made first would pass through the variant's reset, a call per field.
template <class... A>
[[gnu::noinline]] void put_grown(message::Fields& out, std::string_view name, A&&... value) {
  out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::forward<A>(value)...));
}
template <class... A>
void put(message::Fields& out, std::string_view name, A&&... value) {
  // The fields' room is reserved before; the vector's growth stays out of line,
  // so that the emplace inlined into a layout's code is only its construction.
  if (out.size() == out.capacity()) [[unlikely]]
    return put_grown(out, name, std::forward<A>(value)...);
  out.emplace_back(std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(std::forward<A>(value)...));
}

[[gnu::noinline]] void put_f32(message::Fields& out, std::string_view name, float f) {
  if (f == static_cast<float>(kDnuFloat)) put(out, name);
  else put(out, name, widen(f));
}

// Field I of a table, its type, do-not-use rule and conversion settled when it
// is compiled: a block's fields are read in straight-line code, without a
// dispatch per field on its kind.
template <const auto& kFields, std::size_t I>
void put_field(const std::uint8_t* block, message::Fields& out) {
  constexpr Field f = kFields[I];
  const std::uint8_t* p = block + f.offset;
  if constexpr (f.type == T::F32) {
    put_f32(out, f.name, bytes::load_f32_le(p));
  } else if constexpr (f.type == T::F64) {
    const double d = bytes::load_f64_le(p);
    if (d == kDnuFloat) put(out, f.name);
    else put(out, f.name, d);
  } else {
    std::int64_t n;
    if constexpr (f.type == T::U8) n = *p;
    else if constexpr (f.type == T::I8) n = static_cast<std::int8_t>(*p);
    else if constexpr (f.type == T::U16) n = bytes::load_le<std::uint16_t>(p);
    else n = bytes::load_le<std::uint32_t>(p);
    constexpr std::int64_t dnu = f.type == T::U8 ? kDnuU8 : f.type == T::U16 ? kDnuU16 : kDnuU32;
    if ((f.null == Null::Dnu && n == dnu) || (f.null == Null::Zero && n == 0) || (f.null == Null::Min && n == -128))
      return put(out, f.name);
    if constexpr (f.conv == Conv::Plain) {
      put(out, f.name, n);
    } else if constexpr (f.conv == Conv::Low4) {
      put(out, f.name, std::int64_t{n & 15});
    } else if constexpr (f.conv == Conv::Div100) {
      put(out, f.name, static_cast<double>(n) / 100.0);
    } else if constexpr (f.conv == Conv::PvtModeName) {
      const std::int64_t m = n & 15;
      if (m < static_cast<std::int64_t>(std::size(kPvtModes)) && !kPvtModes[m].empty()) put(out, f.name, kPvtModes[m]);
      else put(out, f.name, "Unknown(" + std::to_string(m) + ")");
    } else if constexpr (f.conv == Conv::Bit7) {
      put(out, f.name, (n & 0x80) != 0);
    } else if constexpr (f.conv == Conv::AttMode) {
      put(out, f.name, (n & 15) <= 4 ? n & 15 : std::int64_t{0});
    } else {
      static_assert(f.conv == Conv::AttModeName);
      put(out, f.name, kAttModes[(n & 15) <= 4 ? n & 15 : 0]);
    }
  }
}

// Flattened: each field's emplace is inlined and folds to the field's own name
// and value, where a call per field costs more than the field. Widening a 32-bit
// float and the vector's growth stay calls.
template <const auto& kFields>
[[gnu::flatten]] void put_fields(const std::uint8_t* block, message::Fields& out) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (put_field<kFields, I>(block, out), ...);
  }(std::make_index_sequence<std::size(kFields)>());
}

struct Layout {
  std::uint16_t number;
  std::uint16_t end;  // bytes the layout reads from the block's start
  std::span<const Field> fields;
  void (*put)(const std::uint8_t* block, message::Fields& out);
};

template <const auto& kFields>
constexpr Layout layout(std::uint16_t number, std::uint16_t end) {
  return {number, end, kFields, put_fields<kFields>};
}

// Sorted by number. Types without a table need their time tag.
constexpr Layout kLayouts[] = {
    layout<kDop>(4001, 32),          layout<kPvtCartesian>(4006, 95),    layout<kPvtGeodetic>(4007, 95),
    layout<kInsNavGeod>(4226, 56),   layout<kPosCovGeodetic>(5906, 56),  layout<kVelCovGeodetic>(5908, 56),
    layout<kReceiverTime>(5914, 22), layout<kEndOf>(5921, 14),           layout<kEndOf>(5922, 14),
    layout<kAttEuler>(5938, 44),     layout<kEndOf>(5943, 14),
};
constexpr std::uint16_t kTimeTagEnd = 14;

constexpr bool layouts_fit() {
  for (const Layout& l : kLayouts)
    for (const Field& f : l.fields) {
      const unsigned size = f.type == T::U8 || f.type == T::I8 ? 1 : f.type == T::U16 ? 2 : f.type == T::F64 ? 8 : 4;
      if (f.offset + size > l.end) return false;
    }
  return true;
}
static_assert(layouts_fit(), "every field lies inside the bytes its layout requires");

// Every block number's type and layout (indices plus one; 0 for none), so that a
// block finds both with one load instead of two searches.
struct Known {
  std::uint8_t type = 0;
  std::uint8_t layout = 0;
};
constexpr auto kKnown = [] {
  std::array<Known, 8192> t{};
  for (std::size_t i = 0; i < std::size(kTypes); ++i) t[kTypes[i].number].type = static_cast<std::uint8_t>(i + 1);
  for (std::size_t i = 0; i < std::size(kLayouts); ++i) t[kLayouts[i].number].layout = static_cast<std::uint8_t>(i + 1);
  return t;
}();
static_assert(std::all_of(std::begin(kLayouts), std::end(kLayouts),
                          [](const Layout& l) { return kKnown[l.number].type != 0; }),
              "every decoded type is a named type");

// INSNavGeod sub-blocks follow the fixed part in the order of the SBList bits
// 0 to 7, three 32-bit floats each; bits 5 to 7 (covariances) are read past but
// not reported.
struct SubBlock {
  std::string_view name;
  std::array<std::string_view, 3> keys;
};
constexpr SubBlock kInsSubBlocks[] = {
    {"pos_std_dev", {"latitude", "longitude", "height"}},
    {"att", {"heading", "pitch", "roll"}},
    {"att_std_dev", {"heading", "pitch", "roll"}},
    {"vel", {"ve", "vn", "vu"}},
    {"vel_std_dev", {"ve", "vn", "vu"}},
};

}  // namespace

std::optional<std::string_view> type_name(std::uint16_t number) noexcept {
  if (number >= kKnown.size() || kKnown[number].type == 0) return std::nullopt;
  return kTypes[kKnown[number].type - 1].name;
}

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
constexpr std::uint64_t kPow10Int[] = {1,
                                       10,
                                       100,
                                       1000,
                                       10000,
                                       100000,
                                       1000000,
                                       10000000,
                                       100000000,
                                       1000000000,
                                       10000000000,
                                       100000000000,
                                       1000000000000,
                                       10000000000000,
                                       100000000000000,
                                       1000000000000000,
                                       10000000000000000,
                                       100000000000000000,
                                       1000000000000000000};

// The shortest text's double through the text itself: the general way, for the
// floats the integer search below does not cover.
double widen_through_text(float f) noexcept {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  // The shortest text has at most nine digits, so its digits make an integer that
  // a double holds exactly; with a power of ten that a double also holds exactly
  // (up to 1e22), one multiplication or division rounds as reading the text
  // would. Other exponents take the general reader.
  const char* const end = r.ptr;
  const char* p = buf;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int exponent = 0;
  bool fraction = false;
  for (; p < end && *p != 'e'; ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    digits = digits * 10 + static_cast<unsigned>(*p - '0');
    if (fraction) --exponent;
  }
  if (p < end) {  // 'e', a sign and the exponent's digits
    int e = 0;
    for (const char* q = p + 2; q < end; ++q) e = e * 10 + (*q - '0');
    exponent += p[1] == '-' ? -e : e;
  }
  double d;
  if (exponent >= 0 && exponent <= 22) {
    d = static_cast<double>(digits) * kPow10[exponent];
  } else if (exponent < 0 && exponent >= -22) {
    d = static_cast<double>(digits) / kPow10[-exponent];
  } else {
    d = 0;
    std::from_chars(buf, end, d);
    return d;
  }
  return negative ? -d : d;
}

}  // namespace

double widen(float f) noexcept {
  // The shortest decimal that reads back as `f` is found with integers, without
  // making its text (which costs several times more): every real in f's rounding
  // interval reads back as f, so the shortest decimal is the one with the most
  // trailing zeros in that interval, and of those the nearest to f (ties to an
  // even last digit). Covered here: normal floats from 2^-33 (about 1.2e-10) to
  // 2^25, where the values of a receiver's 32-bit fields lie.
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const unsigned biased = bits >> 23 & 0xFF;
  if (biased < 94 || biased > 151) {
    if (f == 0.0f) return static_cast<double>(f);
    return std::isfinite(f) ? widen_through_text(f) : static_cast<double>(f);
  }
  const std::uint64_t m = (bits & 0x7FFFFF) | 0x800000;
  // f = m * 2^(binary - 23); the interval's ends are m -+ 1/2 units (-1/4 below
  // a power of two, where the units below are halved), counted in quarter units.
  const int binary = static_cast<int>(biased) - 127;
  const unsigned shift = static_cast<unsigned>(23 + 2 - binary);  // quarter units per 1: 2^shift
  const std::uint64_t lo4 = 4 * m - ((bits & 0x7FFFFF) == 0 ? 1 : 2), hi4 = 4 * m + 2;
  // Ends that read back as f count only when m is even (ties round to even).
  const bool inclusive = m % 2 == 0;
  // Nine significant digits always suffice; floor(binary * log10(2)) is the decimal
  // exponent or one below it, which gives one digit more.
  const int decimal = (binary * 1233) >> 12;
  const int k = 8 - decimal;  // candidates are integers c meaning c / 10^k; k in [1, 18]
  using U128 = unsigned __int128;
  const std::uint64_t scale = kPow10Int[k];
  // Each end and f itself times 10^k, as a whole part and a fraction of 2^shift
  // (shift <= 58, so both fit 64 bits).
  const std::uint64_t fraction_mask = (std::uint64_t{1} << shift) - 1;
  auto split = [&](std::uint64_t quarters, std::uint64_t& whole) {
    const U128 x = static_cast<U128>(quarters) * scale;
    whole = static_cast<std::uint64_t>(x >> shift);
    return static_cast<std::uint64_t>(x) & fraction_mask;
  };
  std::uint64_t c_below, c_max, q;
  const bool lo_exact = split(lo4, c_below) == 0, hi_exact = split(hi4, c_max) == 0;
  const std::uint64_t f_fraction = split(4 * m, q);
  // The candidates c_min..c_max, taken as (c_below, c_max].
  if (lo_exact && inclusive) --c_below;
  if (hi_exact && !inclusive) --c_max;
  // The most trailing zeros a candidate can have: 10^t divides one while a
  // multiple of it lies in (c_below, c_max]. That holds for every t up to the
  // most, so short decimals (84.4 is 844 and six zeros) take four digits a step
  // before the last ones one by one. f * 10^k, cut to whole units of 10^t
  // alongside, gives the multiples around f.
  const std::uint64_t f_whole = q;
  int t = 0;
  while (c_max / 10000 > c_below / 10000) {
    c_max /= 10000;
    c_below /= 10000;
    q /= 10000;
    t += 4;
  }
  while (c_max / 10 > c_below / 10) {
    c_max /= 10;
    c_below /= 10;
    q /= 10;
    ++t;
  }
  const std::uint64_t r = kPow10Int[t];
  // The nearer of q * 10^t and (q + 1) * 10^t (ties to the even one), or the
  // other when the nearer lies outside the interval; one of them lies inside.
  // f - q * 10^t is rest + f_fraction / 2^shift, weighed against half of 10^t:
  // r / 2 whole units, or half a unit when t is 0.
  const std::uint64_t rest = f_whole - q * r;
  const std::uint64_t half_whole = r / 2, half_fraction = t == 0 ? std::uint64_t{1} << (shift - 1) : 0;
  bool up = rest > half_whole || (rest == half_whole && f_fraction > half_fraction);
  const bool tie = rest == half_whole && f_fraction == half_fraction;
  if (tie) up = q % 2 == 1;
  if (up && q + 1 > c_max) up = false;
  if (!up && q <= c_below) up = true;
  const std::uint64_t digits = q + up;
  const int exponent = k - t;
  // At most ten digits and a power of ten up to 1e22: one exact operation.
  const double d = exponent >= 0 ? static_cast<double>(digits) / kPow10[exponent]
                                 : static_cast<double>(digits) * kPow10[-exponent];
  return bits >> 31 ? -d : d;
}

std::optional<std::string_view> interpret(ByteView raw, message::Fields& out, bool& has_fields) {
  has_fields = false;
  if (raw.size() < 8 || raw[0] != '$' || raw[1] != '@') return std::nullopt;
  const std::size_t length = bytes::load_le<std::uint16_t>(raw.data() + 6);
  if (length % 4 != 0 || length < 8 || length >= 65528 || length > raw.size()) return std::nullopt;
  const std::uint16_t number = bytes::load_le<std::uint16_t>(raw.data() + 4) & 0x1FFF;
  const Known known = kKnown[number];
  if (known.type == 0) return std::nullopt;
  const std::string_view name = kTypes[known.type - 1].name;
  if (known.layout == 0) {
    if (length < kTimeTagEnd) return std::nullopt;
    return name;
  }
  const Layout* layout = &kLayouts[known.layout - 1];
  if (length < layout->end) return std::nullopt;

  std::uint16_t sb_list = 0;
  if (number == 4226) {
    sb_list = bytes::load_le<std::uint16_t>(raw.data() + 54) & 0xFF;
    if (layout->end + 12u * static_cast<unsigned>(std::popcount(sb_list)) > length) return std::nullopt;
  }
  // The fields, the INSNavGeod sub-blocks and the codec's `revision`, in one allocation.
  out.reserve(out.size() + layout->fields.size() + (number == 4226 ? std::size(kInsSubBlocks) : 0) + 1);
  layout->put(raw.data(), out);
  if (number == 4226) {
    std::size_t at = layout->end;
    for (unsigned bit = 0; bit < std::size(kInsSubBlocks); ++bit) {
      const SubBlock& sb = kInsSubBlocks[bit];
      if (!(sb_list & (1u << bit))) {
        out.emplace_back(std::piecewise_construct, std::forward_as_tuple(sb.name), std::tuple<>());
        continue;
      }
      value::Map m;
      m.reserve(3);
      for (std::size_t k = 0; k < 3; ++k) put_f32(m, sb.keys[k], bytes::load_f32_le(raw.data() + at + 4 * k));
      out.emplace_back(std::piecewise_construct, std::forward_as_tuple(sb.name), std::forward_as_tuple(std::move(m)));
      at += 12;
    }
  }
  has_fields = true;
  return name;
}

}  // namespace morvek_core::sbf
