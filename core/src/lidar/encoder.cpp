/*
 * Turns points, given as Cartesian coordinates or per-channel polar values, into the single-return
 * packets described by a Model and its Profile. Encoder::create fixes the rpm and the return-mode
 * code and must run first. encode then bins every point into a grid of firings by channel, keeping
 * the nearest return in each cell. It writes that grid packet by packet with constants, block
 * flags, azimuths, mode byte, motor speed, time and sequence number. The sequence counter is
 * member state, so numbering continues across encode calls.
 */
#include "encoder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "../numeric.hpp"
#include "../text.hpp"
#include "profiles.hpp"

namespace morvek_core::lidar::packet {
namespace {

constexpr double kRadToDeg = 57.29577951308232;
// The cell grid of one revolution is bounded so that no speed or window can ask
// for more than a few hundred megabytes.
constexpr double kMaxCells = 50'000'000;
// Likewise the packets of one revolution: a profile file may declare packets of
// up to 4 GiB, which no scan should turn into an allocation of that size.
constexpr double kMaxRevolutionBytes = 256.0 * 1024 * 1024;

// std::fmod keeps the sign of `v`, so negatives are shifted up. For example, -30 becomes 330.
double wrap360(double v) noexcept {
  double r = std::fmod(v, 360.0);
  return r < 0 ? r + 360.0 : r;
}

// The IEEE total order as an integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int64_t total_order_key(double v) noexcept {
  // Flipping every bit but the sign of a negative pattern makes larger magnitudes compare smaller.
  // -2.0 then keys below -1.0, while positive patterns already order correctly as integers.
  const auto bits = std::bit_cast<std::int64_t>(v);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

std::string count(std::size_t n) { return std::to_string(n); }

}  // namespace

Result<Encoder> Encoder::create(const Model& model, std::optional<double> rpm, std::optional<std::string_view> mode) {
  const Profile& prof = model.profile();
  Encoder e;
  e.rpm_ = rpm ? *rpm : prof.rpm;
  // Written negated so that NaN and infinity fail as well as zero and negatives.
  if (!(std::isfinite(e.rpm_) && e.rpm_ > 0)) return Error::invalid("rpm must be positive, not " + text::plain(e.rpm_));
  const ReturnMode* chosen = nullptr;
  if (mode) {
    // Both sides go through key, so a name matches under whatever normalization key applies, not
    // only exactly.
    const std::string k = key(*mode);
    for (const auto& m : prof.return_modes) {
      if (key(m.name) == k) {
        chosen = &m;
        break;
      }
    }
    if (!chosen) {
      std::string known;
      for (const auto& m : prof.return_modes) {
        if (!known.empty()) known += ", ";
        known += m.name;
      }
      return Error::invalid(prof.name + " has no return mode " + text::quoted(*mode) + " (known: " + known + ")");
    }
  } else {
    // Without a requested mode the preference is an exact "strongest", then the first
    // single-return mode, then the first listed.
    for (const auto& m : prof.return_modes)
      if (!chosen && m.name == "strongest") chosen = &m;
    for (const auto& m : prof.return_modes)
      if (!chosen && m.returns.size() == 1) chosen = &m;
    if (!chosen) chosen = &prof.return_modes.front();
  }
  // This also rejects a multi-return mode reached by the front() fallback, not only one named by
  // the caller.
  if (chosen->returns.size() != 1) {
    return Error::invalid("encoding writes single-return packets; " + text::quoted(chosen->name) + " has " +
                          count(chosen->returns.size()) + " returns");
  }
  e.code_ = static_cast<std::uint8_t>(chosen->code);
  return e;
}

Status Encoder::encode(const Model& model, const Points& points, const std::vector<double>* intensities, double t,
                       std::vector<message::Packet>& out) {
  const Profile& prof = model.profile();
  const auto* cart = std::get_if<Cartesian>(&points);
  const auto* polar = std::get_if<Polar>(&points);
  std::size_t n;
  if (cart) {
    n = cart->x.size();
    if (cart->y.size() != n || cart->z.size() != n) {
      return Error::encode(prof.name + ": x, y and z have " + count(n) + ", " + count(cart->y.size()) + " and " +
                           count(cart->z.size()) + " points");
    }
  } else {
    n = polar->distance.size();
    if (polar->azimuth.size() != n || polar->channel.size() != n) {
      return Error::encode(prof.name + ": distance, azimuth and channel have " + count(n) + ", " +
                           count(polar->azimuth.size()) + " and " + count(polar->channel.size()) + " points");
    }
  }
  // Intensities may be absent, a single value applied to every point, or one per point.
  if (intensities && intensities->size() != 1 && intensities->size() != n) {
    return Error::encode(prof.name + ": " + count(n) + " points but " + count(intensities->size()) + " intensities");
  }

  // Equal start and end wrap to 0 and mean a full turn. The window 30..150 gives a span of 120.
  double span = wrap360(prof.azimuth_end - prof.azimuth_start);
  const bool full_circle = span == 0;
  if (full_circle) span = 360;
  // Degrees turned per firing: rpm * 360 / 60 per second times the period. For example, 600 rpm
  // and 55560 ns give 0.200016.
  const double step = 6 * rpm_ * static_cast<double>(model.firing_period_ns) * 1e-9;
  const std::size_t groups_per_packet = model.block_count / model.banks;
  const std::size_t fpp = groups_per_packet * model.firings;
  const std::size_t channels = model.channels.size();
  // Judged in floating point before any integer is formed: a tiny rpm makes
  // this count huge or infinite, never a wrapped small one.
  const double firings_d = std::max(std::round(span / step / static_cast<double>(fpp)) * static_cast<double>(fpp),
                                    static_cast<double>(fpp));
  if (!(static_cast<double>(channels) * firings_d <= kMaxCells)) {
    return Error::invalid(prof.name + " at " + text::plain(rpm_) + " rpm makes too many firings per revolution");
  }
  const auto firings = static_cast<std::size_t>(firings_d);
  const double az_step = span / static_cast<double>(firings);
  // The raw azimuth wraps to 0 at this count. A scale of 100 gives 36000.
  const std::uint64_t modulus = numeric::round_saturate<std::uint64_t>(360 * model.azimuth_scale);
  if (modulus == 0) {
    return Error::encode(prof.name + ": azimuth_scale " + text::plain(model.azimuth_scale) +
                         " is too small to write azimuths");
  }

  // Cartesian points take the channel nearest in elevation.
  std::vector<std::size_t> sorted;
  std::vector<double> elevations;
  // Sorting by the total-order key keeps NaN elevations at the ends. The stable sort keeps equal
  // elevations in channel order, and `elevations` runs parallel to `sorted` for lower_bound.
  if (cart) {
    sorted.resize(channels);
    for (std::size_t i = 0; i < channels; ++i) sorted[i] = i;
    std::stable_sort(sorted.begin(), sorted.end(), [&](std::size_t a, std::size_t b) {
      return total_order_key(model.channels[a].elevation) < total_order_key(model.channels[b].elevation);
    });
    elevations.reserve(channels);
    for (auto i : sorted) elevations.push_back(model.channels[i].elevation);
  }

  // Cells are firing-major (f * channels + channel), and a distance of 0 marks an empty cell.
  std::vector<std::uint16_t> cell_distance(channels * firings, 0);
  std::vector<std::uint8_t> cell_intensity(channels * firings, 0);
  for (std::size_t k = 0; k < n; ++k) {
    double d, a;
    std::size_t channel;
    if (cart) {
      const double x = cart->x[k], y = cart->y[k], z = cart->z[k];
      const double r2 = x * x + y * y + z * z;
      // Also skips NaN coordinates, since the comparison fails.
      if (!(r2 > 0)) continue;
      d = std::sqrt(r2);
      const double e = std::asin(z / d) * kRadToDeg;
      a = std::atan2(-y, x) * kRadToDeg;
      const std::size_t i = static_cast<std::size_t>(
          std::lower_bound(elevations.begin(), elevations.end(), e) - elevations.begin());
      if (i == 0) channel = sorted.front();
      else if (i == channels) channel = sorted.back();
      else channel = (elevations[i] - e) >= (e - elevations[i - 1]) ? sorted[i - 1] : sorted[i];
    } else {
      d = polar->distance[k];
      a = polar->azimuth[k];
      const double c = polar->channel[k];
      if (!(numeric::is_integral(c) && c >= 0 && c < static_cast<double>(channels))) {
        return Error::encode(prof.name + ": channel " + text::plain(c) + " is not in 0.." + count(channels));
      }
      channel = static_cast<std::size_t>(c);
    }
    if (!(d >= prof.min_range && d <= prof.max_range) || !std::isfinite(a)) continue;
    const double units = numeric::round_half_away(d / model.distance_unit);
    // 0 is kept as the empty marker, and 65535 is the most a 16-bit unit holds.
    if (!(units >= 1 && units <= 65535)) continue;
    const double rel = wrap360(a - model.channels[channel].azimuth_offset - prof.azimuth_start);
    // Negative results clamp to firing 0. In a full circle, firing == firings (rel just under 360)
    // wraps to 0, while a window drops points beyond its end.
    const double fd = std::max(numeric::round_half_away(rel / az_step), 0.0);
    auto f = numeric::saturating_cast<std::uint64_t>(fd);
    if (f >= firings) {
      if (!full_circle) continue;
      f %= firings;
    }
    const std::size_t cell = f * channels + channel;
    const auto u = static_cast<std::uint16_t>(units);
    // The nearest return in a cell wins, and on equal distance the earlier point stays.
    if (cell_distance[cell] != 0 && u >= cell_distance[cell]) continue;
    cell_distance[cell] = u;
    double level = 0;
    if (intensities) level = (*intensities)[intensities->size() == 1 ? 0 : k];
    level = numeric::round_half_away(level);
    // Clamped to 0..255. NaN fails both comparisons and becomes 0.
    cell_intensity[cell] = static_cast<std::uint8_t>(level >= 255 ? 255 : level > 0 ? level : 0);
  }

  // Exact, because `firings` is a multiple of fpp.
  const std::size_t packets = firings / fpp;
  if (static_cast<double>(packets) * static_cast<double>(model.packet_size) > kMaxRevolutionBytes) {
    return Error::encode(prof.name + ": a revolution of " + count(packets) + " packets of " +
                         count(model.packet_size) + " bytes is more than 256 MiB");
  }
  const double period = static_cast<double>(model.firing_period_ns) * 1e-9;
  const double offset = static_cast<double>(model.offset_ns) * 1e-9;
  // With from_end the packet time moves to its last firing rather than its first.
  const double tail = model.from_end ? static_cast<double>(fpp - 1) * period : 0;
  const std::size_t upf = model.units_per_firing;
  out.reserve(out.size() + packets);
  for (std::size_t pk = 0; pk < packets; ++pk) {
    message::Packet packet;
    packet.data.assign(model.packet_size, 0);
    std::uint8_t* buf = packet.data.data();
    // Constants go in first, so block data and trailer fields written afterwards win where they
    // overlap.
    for (const auto& c : model.constants) std::copy(c.bytes.begin(), c.bytes.end(), buf + c.offset);
    for (std::size_t g = 0; g < groups_per_packet; ++g) {
      const std::size_t q = pk * fpp + g * model.firings;
      const double azimuth = wrap360(static_cast<double>(q) * az_step + prof.azimuth_start);
      const std::uint64_t raw = numeric::round_saturate<std::uint64_t>(azimuth * model.azimuth_scale) % modulus;
      // With a fine byte, the 16-bit field holds raw / 256, which must still fit.
      if (model.fine_azimuth_offset && raw / 256 > 0xFFFF) {
        return Error::encode(prof.name + ": azimuth " + text::plain(azimuth) + " is " + std::to_string(raw) +
                             " counts, more than the packet's 24-bit azimuth holds");
      }
      for (std::size_t b = 0; b < model.banks; ++b) {
        const std::size_t block = model.blocks_offset + (g * model.banks + b) * model.block_size;
        // Flags cycle by bank, so a two-flag profile alternates them across banks.
        if (!model.flags.empty()) put_u16(buf, block, model.flags[b % model.flags.size()]);
        if (model.fine_azimuth_offset) {
          put_u16(buf, block + model.azimuth_offset, static_cast<std::uint16_t>(raw / 256));
          buf[block + *model.fine_azimuth_offset] = static_cast<std::uint8_t>(raw % 256);
        } else {
          put_u16(buf, block + model.azimuth_offset, static_cast<std::uint16_t>(raw));
        }
        for (std::size_t f = 0; f < model.firings; ++f) {
          // Bank b carries channels b * upf through b * upf + upf - 1 of each firing.
          const std::size_t row = (q + f) * channels + b * upf;
          std::uint8_t* unit = buf + block + model.units_offset + f * upf * model.unit_size;
          for (std::size_t u = 0; u < upf; ++u, unit += model.unit_size) {
            put_u16(unit, 0, cell_distance[row + u]);
            unit[2] = cell_intensity[row + u];
          }
        }
      }
    }
    if (model.return_mode_offset) buf[*model.return_mode_offset] = code_;
    if (model.motor_speed_offset) {
      const double speed = numeric::round_half_away(rpm_);
      // The motor speed field is 16 bits wide, so the rpm is rounded and capped at 65535.
      put_u16(buf, *model.motor_speed_offset, static_cast<std::uint16_t>(speed > 65535 ? 65535 : speed));
    }
    // Packet pk starts pk * fpp firings after `t`, minus the model's offset, plus the from_end
    // tail.
    const double when = t + static_cast<double>(pk * fpp) * period - offset + tail;
    MORVEK_TRY(model.write_time(packet.data, when));
    // The counter advances once per packet and is never reset here, so it carries on from earlier
    // calls.
    if (model.sequence_offset) put_u32(buf, *model.sequence_offset, sequence_++);
    packet.timestamp = when;
    out.push_back(std::move(packet));
  }
  return {};
}

}  // namespace morvek_core::lidar::packet
