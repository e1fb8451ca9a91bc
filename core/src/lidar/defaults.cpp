// The built-in profiles as data, built once on first use. Channel tables that
// follow a rule are computed from it; the others hold calibration values, given
// here as nominal per-channel values spanning each sensor's documented ranges.
#include <cmath>
#include <initializer_list>
#include <string>
#include <vector>

#include "profiles.hpp"

namespace morvek_core::lidar {
namespace {

using proto::Channel;
using proto::Constant;
using proto::Layout;
using proto::ReturnMode;
using proto::Timestamp;
using proto::Timing;

// Maps a return-mode code to its name and the returns it carries. Any code not among the six cases
// falls to the three-return "first_last_strongest" entry, as 0x3D in pandar_xt32m does.
ReturnMode mode(std::uint32_t code) {
  switch (code) {
    case 0x33: return {code, "first", {"first"}};
    case 0x37: return {code, "strongest", {"strongest"}};
    case 0x38: return {code, "last", {"last"}};
    case 0x39: return {code, "last_strongest", {"last", "strongest"}};
    case 0x3B: return {code, "first_last", {"first", "last"}};
    case 0x3C: return {code, "first_strongest", {"first", "strongest"}};
    default: return {code, "first_last_strongest", {"first", "last", "strongest"}};
  }
}

// Keeps the order of `codes`, which matters when the encoder picks a default. It takes "strongest"
// first, then the first single-return mode, then the front. With {0x33, 0x38, 0x3B} there is no
// "strongest", so "first" is chosen.
std::vector<ReturnMode> modes(std::initializer_list<std::uint32_t> codes) {
  std::vector<ReturnMode> out;
  for (auto c : codes) out.push_back(mode(c));
  return out;
}

// `verify` defaults to false, so only calls that pass true mark a constant. The encoder copies
// every constant's bytes into each packet whatever the flag.
Constant constant(std::uint32_t offset, std::initializer_list<std::uint8_t> bytes, bool verify = false) {
  return {offset, std::vector<std::uint8_t>(bytes), verify};
}

// Rounds to `digits` decimal places, halves away from zero, as std::round does. For example,
// round_to(2.0 - 1/6.0, 3) gives 1.833.
double round_to(double v, double digits) {
  const double scale = std::pow(10.0, digits);
  return std::round(v * scale) / scale;
}

// Evenly spread from `first` (channel 0) to `last` (channel n - 1).
double spread(double first, double last, int i, int n) {
  // The n < 2 case avoids dividing by zero. For example, spread(-25, 15, 64, 128) = -25 + 40 * 64
  // / 127 = -4.842520 after rounding to six places.
  return n < 2 ? first : round_to(first + (last - first) * i / (n - 1), 6);
}

// Aggregate order is name, vendor, model, aliases, min_range, max_range, rpm, matching every brace
// list passed to base. The aliases list only lives for the call's full expression, so base copies
// each alias out at once.
struct Identity {
  const char* name;
  const char* vendor;
  const char* model;
  std::initializer_list<const char*> aliases;
  double min_range, max_range, rpm;
};

// Fills only identity, range and speed, and sets port 2368, which no builder here changes. Layout,
// channels, return modes and timing are left for the caller.
Profile base(const Identity& id) {
  Profile p;
  p.name = id.name;
  p.vendor = id.vendor;
  p.model = id.model;
  for (auto a : id.aliases) p.aliases.emplace_back(a);
  p.min_range = id.min_range;
  p.max_range = id.max_range;
  p.rpm = id.rpm;
  p.port = 2368;
  return p;
}

// The block geometry columns shared by every layout.
Layout blocks(std::uint32_t packet_size, std::uint32_t blocks_offset, std::uint32_t block_count,
              std::uint32_t block_size, std::vector<std::uint32_t> flags, std::uint32_t azimuth_offset,
              double azimuth_scale, std::uint32_t units_offset, std::uint32_t unit_size,
              std::uint32_t units_per_block, std::uint32_t blocks_per_firing, std::uint32_t firings_per_block,
              double distance_unit) {
  // Fields not set here, such as return mode, motor speed, timestamp, sequence, constants and fine
  // azimuth offsets, keep Layout's defaults until the profile function assigns them.
  Layout l;
  l.packet_size = packet_size;
  l.blocks_offset = blocks_offset;
  l.block_count = block_count;
  l.block_size = block_size;
  l.block_flags = std::move(flags);
  l.azimuth_offset = azimuth_offset;
  l.azimuth_scale = azimuth_scale;
  l.units_offset = units_offset;
  l.unit_size = unit_size;
  l.units_per_block = units_per_block;
  l.blocks_per_firing = blocks_per_firing;
  l.firings_per_block = firings_per_block;
  l.distance_unit = distance_unit;
  return l;
}

// The leading 1 is shared by every profile built through this helper. pandar_at128 and velodyne
// build their Timestamp directly with 2 and 3 instead.
Timestamp date_time(std::uint32_t seconds, std::uint32_t year_base, std::uint32_t micros) {
  return {1, seconds, year_base, micros};
}

// Calls `f` with 0..n-1 in order, so channel i of the profile is exactly f(i).
template <class F>
std::vector<Channel> channels(int n, F f) {
  std::vector<Channel> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(f(i));
  return out;
}

// The Hesai trailer of the models that carry their ID bytes at the packet start.
std::vector<Constant> hesai_header(std::uint8_t b2, std::uint8_t b3, std::uint8_t b6, std::uint8_t b7,
                                   std::uint32_t tail) {
  // Five constants: the pairs at offsets 0 and 6 are marked verify, while the pairs at 2 and 9 and
  // the single byte at `tail` are not. The pandar_xt callers pass tail = trailer + 13.
  return {constant(0, {0xEE, 0xFF}, true), constant(2, {b2, b3}), constant(6, {b6, b7}, true),
          constant(9, {0x04, 0x01}), constant(tail, {0x42})};
}

Profile pandar_40p() {
  Profile p = base({"pandar_40p", "Hesai", "Pandar40P", {"pandar40p", "pandar40"}, 0.3, 200, 600});
  // Ten 124-byte blocks from offset 0 end at byte 1239, so the motor speed, timestamp and
  // return-mode fields from 1248 on lie past them.
  Layout l = blocks(1262, 0, 10, 124, {0xEEFF}, 2, 100, 4, 3, 40, 1, 1, 0.004);
  l.return_mode_offset = 1254;
  l.motor_speed_offset = 1248;
  l.timestamp = date_time(1256, 2000, 1250);
  l.constants = {constant(1255, {0x42})};
  p.layout = l;
  static constexpr double kElevation[40] = {
      14.794, 11, 8, 5, 3, 2, 1.67, 1.33, 1, 0.67, 0.33, 0, -0.33, -0.67,
      -1, -1.33, -1.67, -2, -2.33, -2.67, -3, -3.33, -3.67, -4, -4.33, -4.67, -5, -5.33,
      -5.67, -6, -7, -8, -9, -10, -11, -12, -13, -14, -19, -24.985};
  static constexpr double kAzimuth[4] = {-1.042, 3.125, -5.208, -1.042};
  p.channels = channels(40, [](int i) {
    // 7 and 40 share no factor, so slot runs through each of 0..39 once. For i = 1, slot 7 gives
    // -3620 - lround(51050 * 7 / 39) = -3620 - 9163 = -12783. Channel 0 is set apart at -42220
    // instead of the -3620 its slot would give.
    const int slot = (i * 7) % 40;
    const auto firing = i == 0 ? -42220 : static_cast<std::int32_t>(-3620 - std::lround(51050.0 * slot / 39));
    return Channel{kElevation[i], kAzimuth[i % 4], firing};
  });
  p.return_modes = modes({0x37, 0x38, 0x39});
  p.timing = Timing{55560, -28580, true};
  return p;
}

Profile pandar_64() {
  Profile p = base({"pandar_64", "Hesai", "Pandar64", {"pandar64"}, 0.3, 200, 600});
  // Six 194-byte blocks from offset 8 end at 1171, before the trailer at 1180. There are no block
  // flags, so azimuth sits at block offset 0 and units at 2.
  Layout l = blocks(1194, 8, 6, 194, {}, 0, 100, 2, 3, 64, 1, 1, 0.004);
  l.return_mode_offset = 1186;
  l.motor_speed_offset = 1180;
  l.timestamp = date_time(1188, 2000, 1182);
  l.constants = {constant(0, {0xEE, 0xFF}, true), constant(2, {0x40, 0x06}, true), constant(5, {0x04}),
                 constant(1187, {0x42})};
  p.layout = l;
  static constexpr double kTop[5] = {14.9, 11.0, 8.0, 5.0, 3.0};
  static constexpr double kAzimuth[4] = {-1.042, 3.125, -5.208, 1.042};
  p.channels = channels(64, [](int i) {
    double e;
    // Channels 5..55 step down by 1/6 degree from 2.0, so i = 55 gives -6.333. Channels 56..62 go
    // from -7 to -13 in whole degrees, and 63 is set alone.
    if (i < 5) e = kTop[i];
    else if (i <= 55) e = round_to(2.0 - (i - 5) / 6.0, 3);
    else if (i < 63) e = -7.0 - (i - 56);
    else e = -24.879;
    // 5 and 64 share no factor, so slot is a permutation of 0..63. The largest slot, 63, gives
    // -3620 - 51048 = -54668.
    const int slot = (i * 5) % 64;
    return Channel{e, kAzimuth[i % 4], static_cast<std::int32_t>(-3620 - std::lround(51048.0 * slot / 63))};
  });
  p.return_modes = modes({0x37, 0x38, 0x39});
  p.timing = Timing{55560, -42580, true};
  return p;
}

Profile pandar_qt64() {
  Profile p = base({"pandar_qt64", "Hesai", "PandarQT64", {"pandarqt64", "qt64"}, 0.1, 60, 600});
  Layout l = blocks(1072, 12, 4, 258, {}, 0, 100, 2, 4, 64, 1, 1, 0.004);
  l.return_mode_offset = 1060;
  l.motor_speed_offset = 1054;
  l.sequence_offset = 1068;
  l.timestamp = date_time(1062, 1900, 1056);
  l.constants = {constant(0, {0xEE, 0xFF}, true), constant(2, {0x03, 0x02}), constant(6, {0x40, 0x04}, true),
                 constant(9, {0x04, 0x01}), constant(1061, {0x42})};
  p.layout = l;
  static constexpr double kAzimuth[4] = {-7.892, -2.5, 3.2, 8.736};
  p.channels = channels(64, [](int i) {
    // Firing offsets rise linearly from 12310 at channel 0 to 12310 + 134140 = 146450 at channel
    // 63.
    return Channel{spread(-52.121, 52.133, i, 64), kAzimuth[i % 4],
                   static_cast<std::int32_t>(12310 + std::lround(134140.0 * i / 63))};
  });
  // None of these is "strongest", so the encoder's default picks the single-return "first".
  p.return_modes = modes({0x33, 0x38, 0x3B});
  p.timing = Timing{166667, 25710, false};
  return p;
}

// The XT family: one layout with different sizes and trailer offsets.
Profile pandar_xt(const Identity& id, int n, std::uint32_t packet_size, std::uint32_t block_count, std::uint32_t block_size,
                  std::uint32_t trailer, std::uint8_t id6, std::uint8_t id7) {
  // Every trailer field is placed relative to `trailer`: return mode at +0, motor speed at +1,
  // timestamp at +3 and +9, the single constant byte at +13 and sequence at +14. The blocks start
  // at 12, so block_count * block_size + 12 must stay at or below `trailer`.
  Profile p = base(id);
  Layout l = blocks(packet_size, 12, block_count, block_size, {}, 0, 100, 2, 4, static_cast<std::uint32_t>(n), 1, 1,
                    0.004);
  l.return_mode_offset = trailer;
  l.motor_speed_offset = trailer + 1;
  l.timestamp = date_time(trailer + 3, 1900, trailer + 9);
  l.sequence_offset = trailer + 14;
  l.constants = hesai_header(0x06, 0x01, id6, id7, trailer + 13);
  p.layout = l;
  p.timing = Timing{50000, 5632, true};
  return p;
}

Profile pandar_xt16() {
  // Eight 66-byte blocks from 12 end at 540, ten bytes before the trailer at 550.
  Profile p = pandar_xt({"pandar_xt16", "Hesai", "PandarXT16", {"pandarxt16", "xt16"}, 0.05, 120, 600}, 16, 568, 8,
                        66, 550, 0x10, 0x08);
  // Elevation falls by 2 degrees per channel, from 15 at channel 0 to -15 at channel 15.
  p.channels = channels(16, [](int i) { return Channel{15.0 - 2 * i, 0, 368 + 3024 * i}; });
  p.return_modes = modes({0x37, 0x38, 0x39});
  return p;
}

Profile pandar_xt32() {
  Profile p = pandar_xt({"pandar_xt32", "Hesai", "PandarXT32", {"pandarxt32", "xt32"}, 0.05, 120, 600}, 32, 1080, 8,
                        130, 1062, 0x20, 0x08);
  p.channels = channels(32, [](int i) {
    return Channel{spread(14.972363, -16.023602, i, 32), spread(-0.129679, 0.082385, i, 32), 368 + 1512 * i};
  });
  p.return_modes = modes({0x37, 0x38, 0x39});
  return p;
}

Profile pandar_xt32m() {
  Profile p = pandar_xt({"pandar_xt32m", "Hesai", "PandarXT32M2X", {"pandarxt32m", "xt32m", "xt32m2x"}, 0.5, 300, 600},
                        32, 820, 6, 130, 802, 0x20, 0x06);
  p.channels = channels(32, [](int i) {
    // Firing time repeats every 16 channels, so channels i and i + 16 share one offset.
    return Channel{spread(19.407, -20.72, i, 32), spread(-0.166, 0.094, i, 32), 368 + 2888 * (i % 16)};
  });
  // 0x3D is not a case in mode, so it becomes the three-return "first_last_strongest" entry.
  p.return_modes = modes({0x33, 0x37, 0x38, 0x39, 0x3B, 0x3C, 0x3D});
  return p;
}

Profile pandar_qt128() {
  Profile p = base({"pandar_qt128", "Hesai", "PandarQT128C2X", {"pandarqt128", "qt128"}, 0.05, 50, 600});
  Layout l = blocks(1095, 12, 2, 514, {}, 0, 100, 2, 4, 128, 1, 1, 0.004);
  l.return_mode_offset = 1073;
  l.motor_speed_offset = 1074;
  l.timestamp = date_time(1076, 1900, 1082);
  l.sequence_offset = 1087;
  l.constants = hesai_header(0x01, 0x04, 0x80, 0x02, 1086);
  p.layout = l;
  p.channels = channels(128, [](int i) {
    // (i % 4 - 1.5) / 1.5 cycles through -1, -1/3, 1/3 and 1, giving offsets of -10.108306,
    // -3.369435, 3.369435 and 10.108306. Firing offsets are all 0.
    return Channel{spread(-52.626763, 52.626763, i, 128), round_to(10.108306 * ((i % 4) - 1.5) / 1.5, 6), 0};
  });
  p.return_modes = modes({0x33, 0x37, 0x38, 0x39, 0x3B, 0x3C});
  p.timing = Timing{111110, 9000, true};
  return p;
}

Profile pandar_128(const Identity& id) {
  Profile p = base(id);
  // Two 386-byte blocks from offset 12 end at 783, before the trailer fields from 817.
  Layout l = blocks(861, 12, 2, 386, {}, 0, 100, 2, 3, 128, 1, 1, 0.004);
  l.return_mode_offset = 817;
  l.motor_speed_offset = 818;
  l.timestamp = date_time(820, 1900, 826);
  l.sequence_offset = 831;
  l.constants = hesai_header(0x01, 0x04, 0x80, 0x02, 830);
  p.layout = l;
  static constexpr double kAzimuth[4] = {-3.147, -1.042, 1.042, 4.677};
  p.channels = channels(128, [](int i) { return Channel{spread(15.139, -24.71, i, 128), kAzimuth[i % 4], 0}; });
  p.return_modes = modes({0x33, 0x37, 0x38, 0x39, 0x3B, 0x3C});
  p.timing = Timing{55556, 3148, true};
  return p;
}

Profile pandar_at128() {
  Profile p = base({"pandar_at128", "Hesai", "PandarAT128E2X", {"pandarat128", "at128"}, 1, 180, 200});
  // Only this profile sets a window: 30..150 is a 120-degree span in the encoder, not a full
  // circle.
  p.azimuth_start = 30;
  p.azimuth_end = 150;
  // A scale of 25600 is 100 * 256. With fine_azimuth_offset set, the encoder writes raw / 256
  // (hundredths of a degree) in the 16-bit field and raw % 256 in the byte at offset 2. For
  // example, 45.5 degrees gives 1164800, written as 4550 and 0.
  Layout l = blocks(1078, 12, 2, 515, {}, 0, 25600, 3, 4, 128, 1, 1, 0.004);
  l.fine_azimuth_offset = 2;
  l.return_mode_offset = 1070;
  l.motor_speed_offset = 1064;
  l.timestamp = Timestamp{2, 1072, 0, 1066};
  l.constants = hesai_header(0x01, 0x04, 0x80, 0x02, 1071);
  p.layout = l;
  p.channels = channels(128, [](int i) {
    // Offsets alternate 2.4 and -0.65 by channel parity and flip sign in every other group of 16.
    // So channel 16 gets -2.4 and channel 17 gets 0.65.
    double az = i % 2 == 0 ? 2.4 : -0.65;
    if ((i / 16) % 2 == 1) az = -az;
    // Elevation falls 0.2 per channel, to -12.47 at channel 127. Firing time spans 0..14928 over
    // each group of 16.
    return Channel{round_to(12.93 - 0.2 * i, 2), az, static_cast<std::int32_t>(std::lround(14928.0 * (i % 16) / 15))};
  });
  p.return_modes = modes({0x33, 0x37, 0x38, 0x39, 0x3B, 0x3C});
  p.timing = Timing{41666, -50915, true};
  return p;
}

// The Velodyne data packet: twelve 100-byte blocks, a microsecond time and two
// factory bytes (return mode, product ID).
Profile velodyne(const Identity& id, std::vector<std::uint32_t> flags, std::uint32_t blocks_per_firing,
                 std::uint32_t firings_per_block, double distance_unit, int product) {
  Profile p = base(id);
  // Thirty-two 3-byte units after a 2-byte flag and 2-byte azimuth fill each 100-byte block
  // exactly (4 + 96), and twelve blocks end at 1199.
  Layout l = blocks(1206, 0, 12, 100, std::move(flags), 2, 100, 4, 3, 32, blocks_per_firing, firings_per_block,
                    distance_unit);
  // A negative `product`, as hdl64e passes, leaves no return-mode offset and no constants, so the
  // encoder writes no mode byte for that profile.
  if (product >= 0) {
    l.return_mode_offset = 1204;
    l.constants = {constant(1205, {static_cast<std::uint8_t>(product)})};
  }
  l.timestamp = Timestamp{3, 0, 0, 1200};
  p.layout = l;
  p.return_modes = modes({0x37, 0x38, 0x39});
  p.timing = Timing{55296, 0, false};
  return p;
}

Profile vlp16() {
  Profile p = velodyne({"vlp16", "Velodyne", "VLP-16", {"puck"}, 0.4, 100, 600}, {0xEEFF}, 1, 2, 0.002, 0x22);
  // Even channels run -15, -13, ... -1 and odd channels 1, 3, ... 15, so elevation alternates
  // between the lower and upper halves.
  p.channels = channels(16, [](int i) { return Channel{i % 2 == 0 ? -15.0 + i : double(i), 0, 2304 * i}; });
  return p;
}

Profile vlp16_hires() {
  Profile p = velodyne({"vlp16_hires", "Velodyne", "VLP-16 Hi-Res", {"puck_hires", "puck_hi_res"}, 0.4, 100, 600},
                       {0xEEFF}, 1, 2, 0.002, 0x24);
  p.channels = channels(16, [](int i) {
    // Even channels run from -10 up in 4/3 steps to -0.666667 at i = 14, and odd channels run from
    // 2/3 to 10 at i = 15.
    const double e = i % 2 == 0 ? -10.0 + (4.0 / 3.0) * (i / 2) : 2.0 / 3.0 + (4.0 / 3.0) * ((i - 1) / 2);
    return Channel{round_to(e, 6), 0, 2304 * i};
  });
  return p;
}

// The 32-laser pucks report distances in 4 mm steps, not the 2 mm of the older
// heads: with 2 mm every point of a real capture would come out at half its range.
Profile vlp32(const Identity& id) {
  Profile p = velodyne(id, {0xEEFF}, 1, 1, 0.004, 0x28);
  static constexpr double kElevation[32] = {
      -25, -1, -1.667, -15.639, -11.31, 0, -0.667, -8.843, -7.254, 0.333, -0.333,
      -6.148, -5.333, 1.333, 0.667, -4, -4.667, 1.667, 1, -3.667, -3.333, 3.333,
      2.333, -2.667, -3, 7, 4.667, -2.333, -2, 15, 10.333, -1.333};
  static constexpr double kAzimuth[32] = {
      1.4, -4.2, 1.4, -1.4, 1.4, -1.4, 4.2, -1.4, 1.4, -4.2, 1.4, -1.4, 4.2, -1.4, 4.2, -1.4,
      1.4, -4.2, 1.4, -4.2, 4.2, -1.4, 1.4, -1.4, 1.4, -1.4, 1.4, -4.2, 4.2, -1.4, 1.4, -1.4};
  // Channels fire in pairs: 2i and 2i + 1 share the time 2304 * i.
  p.channels = channels(32, [](int i) { return Channel{kElevation[i], kAzimuth[i], 2304 * (i / 2)}; });
  return p;
}

Profile hdl32e() {
  Profile p = velodyne({"hdl32e", "Velodyne", "HDL-32E", {"hdl32"}, 0.4, 100, 600}, {0xEEFF}, 1, 1, 0.002, 0x21);
  p.channels = channels(32, [](int i) {
    // Even channels run from -30.67 (i = 0) to -10.67 (i = 30), and odd channels from -9.33 (i =
    // 1) to 10.67 (i = 31), each rounded to two places.
    const double e = i % 2 == 0 ? (-92.0 + 4.0 * (i / 2)) / 3.0 : (-28.0 + 4.0 * ((i - 1) / 2)) / 3.0;
    return Channel{round_to(e, 2), 0, 1152 * i};
  });
  p.timing = Timing{46080, 0, false};
  return p;
}

Profile hdl64e() {
  Profile p = velodyne({"hdl64e", "Velodyne", "HDL-64E", {"hdl64", "hdl64e_s3"}, 0.9, 120, 600},
                       {0xEEFF, 0xDDFF}, 2, 1, 0.002, -1);
  static constexpr double kAzimuth[4] = {-9.943674, -3.126012, 2.704781, 8.521374};
  p.channels = channels(64, [](int i) { return Channel{spread(1.960097, -24.555073, i, 64), kAzimuth[i % 4], 0}; });
  p.return_modes = modes({0x37});
  p.timing = Timing{48000, 0, false};
  return p;
}

Profile vls128() {
  Profile p = velodyne({"vls128", "Velodyne", "VLS-128", {"alpha_prime", "vls128_alpha_prime"}, 0.4, 245, 600},
                       {0xEEFF, 0xDDFF, 0xCCFF, 0xBBFF}, 4, 1, 0.004, 0xA1);
  static constexpr double kAzimuth[8] = {6.354, 4.548, 2.732, 0.911, -0.911, -2.732, -4.548, -6.354};
  p.channels = channels(128, [](int i) {
    // Firing time steps every 8 channels and repeats every 64, so channels i and i + 64 share one
    // value.
    return Channel{spread(-25, 15, i, 128), kAzimuth[i % 8], 2665 * ((i % 64) / 8)};
  });
  p.return_modes = modes({0x37, 0x38});
  p.timing = Timing{53300, 0, false};
  return p;
}

std::vector<Profile> build() {
  // The order here is the order defaults() returns. The two pandar_128 entries differ only in
  // identity.
  return {pandar_40p(),
          pandar_64(),
          pandar_qt64(),
          pandar_xt16(),
          pandar_xt32(),
          pandar_xt32m(),
          pandar_qt128(),
          pandar_128({"pandar_128e3x", "Hesai", "Pandar128E3X", {"pandar128", "pandar128e3x"}, 0.1, 230, 600}),
          pandar_128({"pandar_128e4x", "Hesai", "Pandar128E4X", {"ot128", "pandar128e4x"}, 0.1, 230, 600}),
          pandar_at128(),
          vlp16(),
          vlp16_hires(),
          vlp32({"vlp32c", "Velodyne", "VLP-32C", {"vlp32", "ultra_puck"}, 0.4, 200, 600}),
          vlp32({"vlp32mr", "Velodyne", "VLP-32MR", {}, 0.4, 200, 600}),
          hdl32e(),
          hdl64e(),
          vls128()};
}

}  // namespace

const std::vector<Profile>& defaults() {
  // A function-local static is built once, on the first call, with thread-safe initialization. The
  // returned reference stays valid for the rest of the program.
  static const std::vector<Profile> profiles = build();
  return profiles;
}

}  // namespace morvek_core::lidar
