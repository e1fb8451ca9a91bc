/*
 * Checks a decoded profile and turns it into a Model: counts must multiply out to the channel
 * count, block fields must fit a block, and each header field and the blocks must end inside the
 * packet. Offsets are widened to 64 bits before adding, so u32 sums cannot wrap round and slip
 * past a check. The first failing check returns Error::Invalid; otherwise the fields are copied
 * over and each channel's sines and cosines are computed once.
 */
#include "model.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../text.hpp"

namespace morvek_core::lidar {
namespace {

constexpr double kDegToRad = 0.017453292519943295;

struct End {
  std::string what;
  std::uint64_t end;  // u32 inputs summed in 64 bits cannot wrap
};

}  // namespace

Result<Model> Model::create(std::shared_ptr<const Profile> profile) {
  const Profile& p = *profile;
  auto fail = [&](const std::string& reason) {
    return Error::invalid("LiDAR profile " + text::quoted(p.name) + ": " + reason);
  };
  if (!p.layout) return fail("no layout");
  const proto::Layout& l = *p.layout;
  if (p.channels.empty()) return fail("no channels");

  const std::uint64_t banks = l.blocks_per_firing == 0 ? 1 : l.blocks_per_firing;
  const std::uint64_t firings = l.firings_per_block == 0 ? 1 : l.firings_per_block;
  const std::uint64_t units = l.units_per_block;
  const std::uint64_t n = p.channels.size();
  // Example: 32 units in 2 firings give 16 units per firing, and with 2 banks that must equal 32
  // channels; 30 units in 4 firings fail at once because 30 % 4 is 2.
  if (units % firings != 0 || (units / firings) * banks != n) {
    return fail(std::to_string(banks) + " bank(s) x " + std::to_string(units) + " units / " + std::to_string(firings) +
                " firing(s) per block do not make " + std::to_string(n) + " channels");
  }
  // Blocks must come in whole groups of `banks`, so 12 blocks with 4 banks pass, while 10, or
  // none, fail.
  if (l.block_count == 0 || l.block_count % banks != 0) {
    return fail(std::to_string(l.block_count) + " blocks are not whole firings of " + std::to_string(banks) +
                " bank(s)");
  }
  if (l.unit_size < 3) return fail("units hold at least a u16 distance and a u8 intensity");

  // A block's largest need is its units after units_offset, the u16 azimuth and the one-byte fine
  // azimuth; e.g. 32 units of 3 bytes from offset 4 need 100 bytes.
  std::uint64_t need = std::uint64_t{l.units_per_block} * l.unit_size + l.units_offset;
  need = std::max<std::uint64_t>(need, std::uint64_t{l.azimuth_offset} + 2);
  if (l.fine_azimuth_offset) need = std::max<std::uint64_t>(need, std::uint64_t{*l.fine_azimuth_offset} + 1);
  if (need > l.block_size) return fail("block fields exceed the " + std::to_string(l.block_size) + "-byte block");

  // Flags are read as u32 but kept as u16 in the Model, so the narrowing copy below loses nothing.
  for (auto f : l.block_flags)
    if (f > 0xFFFF) return fail("block flags are u16");

  // Widths taken here: 1 byte of return mode, 2 of motor speed, 4 of sequence, 6 from
  // seconds_offset and 4 from micros_offset.
  std::vector<End> ends;
  ends.push_back({"blocks", std::uint64_t{l.blocks_offset} + std::uint64_t{l.block_count} * l.block_size});
  if (l.return_mode_offset) ends.push_back({"return_mode_offset", std::uint64_t{*l.return_mode_offset} + 1});
  if (l.motor_speed_offset) ends.push_back({"motor_speed_offset", std::uint64_t{*l.motor_speed_offset} + 2});
  if (l.sequence_offset) ends.push_back({"sequence_offset", std::uint64_t{*l.sequence_offset} + 4});
  TimeKind time;
  if (l.timestamp) {
    const proto::Timestamp& t = *l.timestamp;
    switch (t.kind) {
      case 0: break;
      case 1:
      case 2:
        ends.push_back({"timestamp.seconds_offset", std::uint64_t{t.seconds_offset} + 6});
        ends.push_back({"timestamp.micros_offset", std::uint64_t{t.micros_offset} + 4});
        time = {t.kind == 1 ? TimeKind::Kind::DateTime : TimeKind::Kind::UnixSeconds, t.seconds_offset, t.year_base,
                t.micros_offset};
        break;
      case 3:
        ends.push_back({"timestamp.micros_offset", std::uint64_t{t.micros_offset} + 4});
        time = {TimeKind::Kind::HourMicros, 0, 0, t.micros_offset};
        break;
      default: return fail("unknown timestamp kind");
    }
  }
  // A verified constant counts toward min_length; an unverified one only has to fit inside
  // packet_size.
  for (const auto& c : l.constants) {
    const std::uint64_t end = std::uint64_t{c.offset} + c.value.size();
    if (c.verify) {
      ends.push_back({"a verified constant", end});
    } else if (end > l.packet_size) {
      return fail("a constant ends at " + std::to_string(end) + ", after the packet");
    }
  }
  // min_length is the largest end: e.g. blocks ending at 1200 and a sequence at offset 1200 give
  // 1204, the shortest packet holding every field checked.
  std::uint64_t min_length = 0;
  for (const auto& e : ends) {
    if (e.end > l.packet_size) {
      return fail(e.what + " ends at " + std::to_string(e.end) + ", after the " + std::to_string(l.packet_size) +
                  "-byte packet");
    }
    min_length = std::max(min_length, e.end);
  }

  auto positive = [](double v) { return std::isfinite(v) && v > 0; };
  if (!positive(l.azimuth_scale) || !positive(l.distance_unit)) {
    return fail("azimuth_scale and distance_unit must be positive");
  }
  // 360 degrees times azimuth_scale must fit the azimuth field: the u32 range when a fine azimuth
  // byte is present, else 65536; e.g. without one a scale of 100 (36000) passes and 200 (72000)
  // fails.
  if (l.fine_azimuth_offset) {
    if (360 * l.azimuth_scale > 4294967295.0) return fail("azimuth_scale is too large");
  } else if (360 * l.azimuth_scale > 65536.0) {
    return fail("a u16 azimuth cannot hold 360 degrees at azimuth_scale");
  }
  if (p.return_modes.empty()) return fail("no return modes");
  for (const auto& m : p.return_modes) {
    // Codes must fit the u8 that Encoder::code() returns, and a mode with no returns is refused.
    if (m.returns.empty() || m.code > 255) {
      return fail("return mode " + text::quoted(m.name) + " needs a u8 code and at least one return");
    }
  }
  if (!p.timing || p.timing->firing_period_ns <= 0) return fail("timing.firing_period_ns must be positive");
  // Written as negated tests so a NaN bound fails too; e.g. a NaN min_range makes min_range >= 0
  // false.
  if (!(p.min_range >= 0) || !(p.max_range > p.min_range)) return fail("needs 0 <= min_range < max_range");

  Model m;
  m.packet_size = l.packet_size;
  m.min_length = static_cast<std::size_t>(min_length);
  m.blocks_offset = l.blocks_offset;
  m.block_count = l.block_count;
  m.block_size = l.block_size;
  m.azimuth_offset = l.azimuth_offset;
  if (l.fine_azimuth_offset) m.fine_azimuth_offset = *l.fine_azimuth_offset;
  m.azimuth_scale = l.azimuth_scale;
  m.units_offset = l.units_offset;
  m.unit_size = l.unit_size;
  m.banks = static_cast<std::size_t>(banks);
  m.firings = static_cast<std::size_t>(firings);
  m.units_per_firing = static_cast<std::size_t>(units / firings);
  m.distance_unit = l.distance_unit;
  if (l.return_mode_offset) m.return_mode_offset = *l.return_mode_offset;
  if (l.motor_speed_offset) m.motor_speed_offset = *l.motor_speed_offset;
  if (l.sequence_offset) m.sequence_offset = *l.sequence_offset;
  m.time = time;
  for (const auto& c : l.constants) m.constants.push_back({c.offset, c.value, c.verify});
  for (auto f : l.block_flags) m.flags.push_back(static_cast<std::uint16_t>(f));
  m.channels.reserve(p.channels.size());
  for (const auto& c : p.channels) {
    const double rad = c.elevation * kDegToRad;
    const double turn = c.azimuth_offset * kDegToRad;
    m.channels.push_back({c.elevation, c.azimuth_offset, c.firing_offset_ns, std::cos(rad), std::sin(rad),
                          std::cos(turn), std::sin(turn)});
  }
  m.firing_period_ns = p.timing->firing_period_ns;
  m.offset_ns = p.timing->offset_ns;
  m.from_end = p.timing->from_end;
  // The Model keeps the handle so profile() and the return-mode pointers of decoded packets stay
  // valid while it lives.
  m.profile_ = std::move(profile);
  return m;
}

}  // namespace morvek_core::lidar
