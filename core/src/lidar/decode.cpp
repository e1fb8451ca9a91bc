// Data packet decoding and the packet time format, both ways.
#include <cmath>
#include <cstring>
#include <string>

#include "../message.hpp"
#include "../numeric.hpp"
#include "../text.hpp"
#include "model.hpp"

namespace morvek_core::lidar {
namespace {

using numeric::i128;
constexpr double kDegToRad = 0.017453292519943295;
constexpr std::int64_t kNanosPerSec = 1'000'000'000;
constexpr std::int64_t kHourNanos = 3'600'000'000'000;

// Pins a 128-bit intermediate to the int64 range, so far-off dates or large offsets stop at the
// limits instead of wrapping.
std::int64_t clamp_i64(i128 v) noexcept {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// Into [0, 360): the remainder takes the dividend's sign, a negative one gets 360 added.
inline double wrap360(double v) noexcept {
  if (v >= 0 && v < 360.0) return v;  // nearly every angle: fmod would give it back unchanged
  double r = std::fmod(v, 360.0);
  return r < 0 ? r + 360.0 : r;
}

// Rounds toward negative infinity. C++ truncates toward zero, so -7/2 gives -3, and this steps it
// to -4 when the remainder is non-zero and the signs differ.
i128 floor_div(i128 a, i128 b) noexcept {
  i128 q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (month 1-12, any day).
i128 days_from_civil(i128 y, unsigned m, unsigned d) noexcept {
  // Years are counted from March, so January and February belong to the previous year and a leap
  // day falls last in the shifted year.
  y -= m <= 2;
  const i128 era = floor_div(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // The day of the shifted year, with March 1 as 0. March 1 gives (0+2)/5 = 0, and January 1
  // (month index 10) gives (1530+2)/5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4·146097 + 135080
  // − 719468 = 0.
  return era * 146097 + static_cast<i128>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

// The inverse of days_from_civil. It splits the day count into 400-year eras of 146097 days, finds
// the year of the era and the day counted from March, then maps the month back to 1..12, with
// January and February moved into the following civil year.
Civil civil_from_days(std::int64_t days) noexcept {
  const i128 z = static_cast<i128>(days) + 719468;
  const i128 era = floor_div(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The three divisions take out the leap days at the 4-, 100- and 400-year points, so dividing by
  // 365 yields the year of the era, 0..399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const i128 y = static_cast<i128>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(y + (m <= 2)), m, d};
}

// Lower-case two-digit hex bytes in brackets, for error texts: bytes 0x0A and 0xFF give "[0a,
// ff]".
std::string hex_list(const std::uint8_t* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += kDigits[p[i] >> 4];
    out += kDigits[p[i] & 15];
  }
  return out + "]";
}

// Pads text::hex_upper's result to at least two digits, so code 5 reads "05".
std::string hex2_upper(unsigned v) {
  std::string h = text::hex_upper(v);
  return h.size() < 2 ? "0" + h : h;
}

// The packet time in ns; impossible date fields fall back to the reference.
std::int64_t packet_time(const Model& m, const std::uint8_t* p, std::span<const std::uint8_t> data, std::int64_t v) {
  const TimeKind& t = m.time;
  switch (t.kind) {
    // Without a time field in the packet, the reference itself is the packet time.
    case TimeKind::Kind::None: return v;
    case TimeKind::Kind::DateTime: {
      const std::uint8_t* d = p + t.seconds_offset;
      const unsigned month = d[1], day = d[2], hour = d[3], minute = d[4], second = d[5];
      // A second of 60 is let through as a leap second, and any month accepts days up to 31.
      if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return v;
      const i128 year = static_cast<i128>(t.year_base) + d[0];
      // The time is built from the first of the month plus day − 1 whole days, so February 30
      // rolls into March 1 or 2 instead of failing.
      const i128 secs = days_from_civil(year, month, 1) * 86400 + (day - 1) * i128{86400} + hour * 3600 +
                        minute * 60 + second;
      // The packet's u32 microseconds add 1000 ns each. The product stays in i128 until clamping.
      return clamp_i64(secs * kNanosPerSec + i128{1000} * packet::u32_at(data, t.micros_offset));
    }
    case TimeKind::Kind::UnixSeconds: {
      // The first byte of the six-byte seconds field is skipped, and the other five form a
      // big-endian 40-bit count. write_time writes this same form, with a zero first byte.
      const std::uint8_t* s = p + t.seconds_offset + 1;
      i128 secs = 0;
      for (int i = 0; i < 5; ++i) secs = secs << 8 | s[i];
      return clamp_i64(secs * kNanosPerSec + i128{1000} * packet::u32_at(data, t.micros_offset));
    }
    case TimeKind::Kind::HourMicros: {
      const std::uint32_t h = packet::u32_at(data, t.micros_offset);
      // Microseconds past the hour must be below 3600·10^6; a larger value falls back to the
      // reference.
      if (h > 3'599'999'999u) return v;
      // The packet holds only the position within the hour, so the hour itself comes from the
      // reference, floored so that negative references work too.
      const i128 hour_start = floor_div(v, kHourNanos) * kHourNanos;
      const i128 at = hour_start + i128{1000} * h;
      // The result is whichever candidate in the previous, same or next hour lies within half an
      // hour of v. With v at 10:59:50 and a packet position of 00:05, at is 10:00:05, which is
      // 59:45 before v, so 11:00:05 is returned.
      if (at - v > kHourNanos / 2) return clamp_i64(at - kHourNanos);
      if (v - at > kHourNanos / 2) return clamp_i64(at + kHourNanos);
      return clamp_i64(at);
    }
  }
  return v;
}

// Sizes every column to `n` points past `used`, to be written by index.
void grow(packet::Cloud& c, std::size_t n) {
  // Every column is resized together so all stay the same length. The second call trims them to
  // the points written.
  c.x.resize(n);
  c.y.resize(n);
  c.z.resize(n);
  c.intensity.resize(n);
  c.channel.resize(n);
  c.azimuth.resize(n);
  c.distance.resize(n);
  c.ret.resize(n);
  c.time.resize(n);
}

}  // namespace

Result<packet::DecodedPacket> Model::decode(std::span<const std::uint8_t> data, std::optional<double> reference) const {
  packet::DecodedPacket out;
  MORVEK_TRY(decode_into(data, reference, out));
  return out;
}

Status Model::decode_into(std::span<const std::uint8_t> data, std::optional<double> reference,
                          packet::DecodedPacket& out) const {
  const Profile& prof = *profile_;
  // Outputs are cleared first, so a rejected packet leaves no points, groups, sequence or rpm from
  // an earlier one.
  out.cloud.clear();
  out.groups.clear();
  out.sequence.reset();
  out.motor_rpm.reset();
  if (data.size() < min_length) {
    return Error::decode("a " + std::to_string(data.size()) + "-byte packet is not a " + prof.name +
                         " data packet (at least " + std::to_string(min_length) + " bytes)");
  }
  const std::uint8_t* p = data.data();
  for (const auto& c : constants) {
    // An empty constant matches every packet; memcmp must not see its null bytes.
    if (!c.verify || c.bytes.empty()) continue;
    if (std::memcmp(p + c.offset, c.bytes.data(), c.bytes.size()) != 0) {
      return Error::decode("not a " + prof.name + " data packet: bytes " + std::to_string(c.offset) + ".. are " +
                           hex_list(p + c.offset, c.bytes.size()) + ", not " +
                           hex_list(c.bytes.data(), c.bytes.size()));
    }
  }
  // Without a return-mode byte the profile's first mode applies, so the profile must list at least
  // one mode.
  const ReturnMode* mode = &prof.return_modes.front();
  if (return_mode_offset) {
    const std::uint8_t code = p[*return_mode_offset];
    mode = nullptr;
    for (const auto& m : prof.return_modes) {
      if (m.code == code) {
        mode = &m;
        break;
      }
    }
    if (!mode) {
      std::string known;
      for (const auto& m : prof.return_modes) {
        if (!known.empty()) known += ", ";
        known += "0x" + hex2_upper(m.code) + " " + m.name;
      }
      return Error::decode(prof.name + ": unknown return mode 0x" + hex2_upper(code) + " (known: " + known + ")");
    }
  }
  const std::size_t r = mode->returns.size();
  const std::size_t o = r * banks;
  // Blocks must split into whole groups of returns times banks. For example, 12 blocks with 2
  // returns and 1 bank give 6 groups, while 5 returns would fail.
  if (block_count % o != 0) {
    return Error::decode(prof.name + ": " + std::to_string(block_count) + " blocks do not hold whole firings of " +
                         std::to_string(r) + " returns");
  }
  const std::size_t groups = block_count / o;
  out.return_mode = mode;

  // Without a given reference the current time is used. It anchors the HourMicros kind and is the
  // packet time for the None kind.
  const double ref = reference ? *reference : message::now_timestamp();
  const std::int64_t v = numeric::round_saturate<std::int64_t>(ref * 1e9);
  out.time = packet_time(*this, p, data, v);

  double rpm = prof.rpm;
  if (motor_speed_offset) {
    const std::uint16_t speed = packet::u16_at(p, *motor_speed_offset);
    // A zero speed reading keeps the profile's nominal rpm and leaves motor_rpm unset.
    if (speed != 0) {
      rpm = speed;
      out.motor_rpm = speed;
    }
  }

  out.groups.resize(groups);
  for (std::size_t g = 0; g < groups; ++g) {
    // A group's azimuth is read from its first block. A fine byte extends the 16-bit raw value by
    // 8 low bits before scaling.
    const std::size_t start = blocks_offset + g * o * block_size;
    std::uint32_t raw = packet::u16_at(p, start + azimuth_offset);
    if (fine_azimuth_offset) raw = raw * 256 + p[start + *fine_azimuth_offset];
    out.groups[g].azimuth = wrap360(raw / azimuth_scale);
  }

  // With from_end, firing times count back so the last firing of the packet falls on base. With 2
  // groups of 3 firings, last is 5 and the firings lie −5..0 periods from base.
  const i128 last = from_end ? static_cast<i128>(groups * firings) - 1 : 0;
  const std::int64_t base = numeric::saturating_add(out.time, offset_ns);
  // fallback is the degrees turned during one group's firings: rpm·6 degrees per second, times the
  // firing period in seconds, times firings. limit is four times that, and at least 0.04°.
  const double fallback = rpm * 6 * (static_cast<double>(firing_period_ns) * 1e-9) * static_cast<double>(firings);
  const double limit = 4 * std::max(fallback, 0.01);
  const double min_range = prof.min_range, max_range = prof.max_range;

  packet::Cloud& cloud = out.cloud;
  // An upper bound on the point count; units with no return or out of range are not written.
  const std::size_t capacity = groups * o * firings * units_per_firing;
  grow(cloud, capacity);
  std::size_t count = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double az = out.groups[g].azimuth;
    const i128 first_firing = static_cast<i128>(g * firings) - last;
    out.groups[g].first_point = count;
    out.groups[g].time = clamp_i64(first_firing * firing_period_ns + base);
    double d = -1;
    // The step to the next group's azimuth, or for the last group the step from the previous one.
    // wrap360 turns a crossing of 0°, such as 359.8 to 0.2, into 0.4.
    if (g + 1 < groups) d = wrap360(out.groups[g + 1].azimuth - az);
    else if (g > 0) d = wrap360(az - out.groups[g - 1].azimuth);
    // A lone group, equal azimuths or a step at or above limit fall back to the nominal step.
    const double step = (groups > 1 && d > 0 && d < limit) ? d : fallback;
    const double firing_step = step / static_cast<double>(firings);
    for (std::size_t j = 0; j < r; ++j) {
      for (std::size_t b = 0; b < banks; ++b) {
        const std::size_t block = blocks_offset + (g * o + j * banks + b) * block_size;
        // With flags, a block whose leading u16 differs from its bank's expected value is skipped.
        // The flags repeat when there are more banks than flags.
        if (!flags.empty() && packet::u16_at(p, block) != flags[b % flags.size()]) continue;
        for (std::size_t f = 0; f < firings; ++f) {
          const double firing_az = az + static_cast<double>(f) * firing_step;
          // One sine and cosine per firing serves every channel without an
          // azimuth offset; the others turn it by their offset.
          const double firing_wrapped = wrap360(firing_az);
          double fs, fc;
          sincos(firing_wrapped * kDegToRad, &fs, &fc);
          const std::int64_t firing_time =
              clamp_i64((first_firing + static_cast<i128>(f)) * firing_period_ns + base);
          const std::uint8_t* unit = p + block + units_offset + f * units_per_firing * unit_size;
          for (std::size_t k = 0; k < units_per_firing; ++k, unit += unit_size) {
            const std::uint16_t raw = packet::u16_at(unit, 0);
            // A raw distance of 0 gives no point; neither does a distance outside the profile's
            // range.
            if (raw == 0) continue;
            const double dist = raw * distance_unit;
            if (dist < min_range || dist > max_range) continue;
            // Channels are numbered across banks: bank b, unit k is channel b·units_per_firing +
            // k.
            const std::size_t c = b * units_per_firing + k;
            const ChannelGeom& geom = channels[c];
            double a, s, co;
            if (geom.azimuth_offset == 0) {
              a = firing_wrapped;
              s = fs;
              co = fc;
            } else {
              a = wrap360(firing_az + geom.azimuth_offset);
              // Angle addition turns the firing's sine and cosine by the channel's offset without
              // another sincos call.
              s = fs * geom.cos_azimuth_offset + fc * geom.sin_azimuth_offset;
              co = fc * geom.cos_azimuth_offset - fs * geom.sin_azimuth_offset;
            }
            cloud.x[count] = static_cast<float>(co * geom.cos_elevation * dist);
            // y takes the negated sine, so positive azimuth turns from +x toward −y.
            cloud.y[count] = static_cast<float>(-s * geom.cos_elevation * dist);
            cloud.z[count] = static_cast<float>(geom.sin_elevation * dist);
            cloud.intensity[count] = unit[2];
            cloud.channel[count] = static_cast<std::uint16_t>(c);
            cloud.azimuth[count] = static_cast<float>(a);
            cloud.distance[count] = static_cast<float>(dist);
            cloud.ret[count] = static_cast<std::uint8_t>(j);
            // Each channel's own firing offset is added with saturation.
            cloud.time[count] = numeric::saturating_add(firing_time, geom.firing_offset_ns);
            ++count;
          }
        }
      }
    }
  }
  grow(cloud, count);
  if (sequence_offset) out.sequence = packet::u32_at(data, *sequence_offset);
  return {};
}

Status Model::write_time(std::span<std::uint8_t> packet, double t) const {
  const Profile& prof = *profile_;
  const double fl = std::floor(t);
  std::int64_t s = numeric::saturating_cast<std::int64_t>(fl);
  double micros = numeric::round_half_away((t - fl) * 1e6);
  if (!(micros >= 0)) micros = 0;  // NaN too
  std::uint64_t mu = micros > 4294967295.0 ? 4294967295u : static_cast<std::uint64_t>(micros);
  // Rounding can reach a full second: t = 5.9999997 gives 1,000,000 micros, so s becomes 6 and the
  // micros 0.
  if (mu >= 1'000'000) {
    s = numeric::saturating_add<std::int64_t>(s, 1);
    mu -= 1'000'000;
  }
  std::uint8_t* p = packet.data();
  switch (time.kind) {
    case TimeKind::Kind::None: return {};
    case TimeKind::Kind::DateTime: {
      // floor_div keeps the time of day within 0..86399 for times before 1970 as well.
      const std::int64_t days = static_cast<std::int64_t>(floor_div(s, 86400));
      const std::int64_t secs = s - days * 86400;
      const Civil c = civil_from_days(days);
      const i128 rel = static_cast<i128>(c.year) - time.year_base;
      // The year byte holds year − year_base, so only the 256 years from the base fit.
      if (rel < 0 || rel > 255) {
        return Error::encode(prof.name + ": year " + std::to_string(c.year) + " does not fit the packet (base " +
                             std::to_string(time.year_base) + ")");
      }
      std::uint8_t* d = p + time.seconds_offset;
      d[0] = static_cast<std::uint8_t>(rel);
      d[1] = static_cast<std::uint8_t>(c.month);
      d[2] = static_cast<std::uint8_t>(c.day);
      d[3] = static_cast<std::uint8_t>(secs / 3600);
      d[4] = static_cast<std::uint8_t>(secs / 60 % 60);
      d[5] = static_cast<std::uint8_t>(secs % 60);
      packet::put_u32(p, time.micros_offset, static_cast<std::uint32_t>(mu));
      return {};
    }
    case TimeKind::Kind::UnixSeconds: {
      // Only seconds in [0, 2^40) fit the five bytes.
      if (s < 0 || s >= (std::int64_t{1} << 40)) {
        return Error::encode(prof.name + ": time " + text::plain(t) + " out of range");
      }
      std::uint8_t* d = p + time.seconds_offset;
      d[0] = 0;
      for (int i = 0; i < 5; ++i) d[1 + i] = static_cast<std::uint8_t>(s >> (8 * (4 - i)));
      packet::put_u32(p, time.micros_offset, static_cast<std::uint32_t>(mu));
      return {};
    }
    case TimeKind::Kind::HourMicros: {
      // Only the position in the hour is stored. It is taken from t itself and wrapped into [0,
      // 3600) for negative t, and the final modulo turns a rounding up to 3,600,000,000 into 0.
      double q = std::fmod(t, 3600.0);
      if (q < 0) q += 3600.0;
      const std::uint64_t us = numeric::round_saturate<std::uint64_t>(q * 1e6) % 3'600'000'000u;
      packet::put_u32(p, time.micros_offset, static_cast<std::uint32_t>(us));
      return {};
    }
  }
  return {};
}

}  // namespace morvek_core::lidar
