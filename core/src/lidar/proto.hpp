// Sensor profiles as protobuf messages of the package morvek.lidar, and the
// wire-format reader that turns a serialized ProfileSet into them. The reader is
// our own so that every failure carries the field path of where it happened.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../result.hpp"

namespace morvek_core::lidar::proto {

struct Constant {
  std::uint32_t offset = 0;
  std::vector<std::uint8_t> value;
  bool verify = false;  // must be present in every decoded packet
  friend bool operator==(const Constant&, const Constant&) = default;
};

struct Timestamp {
  std::uint32_t kind = 0;  // 0 none, 1 date and time, 2 Unix seconds, 3 microseconds past the hour
  std::uint32_t seconds_offset = 0;
  std::uint32_t year_base = 0;
  std::uint32_t micros_offset = 0;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

struct Layout {
  std::uint32_t packet_size = 0;
  std::vector<Constant> constants;
  std::uint32_t blocks_offset = 0;
  std::uint32_t block_count = 0;
  std::uint32_t block_size = 0;
  std::vector<std::uint32_t> block_flags;
  std::uint32_t azimuth_offset = 0;
  std::optional<std::uint32_t> fine_azimuth_offset;
  double azimuth_scale = 0;
  std::uint32_t units_offset = 0;
  std::uint32_t unit_size = 0;
  std::uint32_t units_per_block = 0;
  std::uint32_t blocks_per_firing = 0;
  std::uint32_t firings_per_block = 0;
  double distance_unit = 0;
  std::optional<std::uint32_t> return_mode_offset;
  std::optional<std::uint32_t> motor_speed_offset;
  std::optional<Timestamp> timestamp;
  std::optional<std::uint32_t> sequence_offset;
  friend bool operator==(const Layout&, const Layout&) = default;
};

struct Channel {
  double elevation = 0;       // degrees above the horizontal plane
  double azimuth_offset = 0;  // degrees added to the firing azimuth
  std::int32_t firing_offset_ns = 0;
  friend bool operator==(const Channel&, const Channel&) = default;
};

struct ReturnMode {
  std::uint32_t code = 0;  // the return mode byte
  std::string name;
  std::vector<std::string> returns;  // one name per return of a firing, in block order
  friend bool operator==(const ReturnMode&, const ReturnMode&) = default;
};

struct Timing {
  std::int64_t firing_period_ns = 0;
  std::int64_t offset_ns = 0;  // added to the packet time
  bool from_end = false;       // firing times count back from the packet's last firing
  friend bool operator==(const Timing&, const Timing&) = default;
};

struct Profile {
  std::string name;
  std::string vendor;
  std::string model;
  std::vector<std::string> aliases;
  std::optional<Layout> layout;
  std::vector<Channel> channels;
  std::vector<ReturnMode> return_modes;
  std::optional<Timing> timing;
  double min_range = 0;
  double max_range = 0;
  double rpm = 0;
  std::uint32_t port = 0;
  double azimuth_start = 0;
  double azimuth_end = 0;
  friend bool operator==(const Profile&, const Profile&) = default;
};

struct ProfileSet {
  std::vector<Profile> profiles;

  // Reads the proto3 wire format. Failures are Error::Invalid with the text
  // "failed to decode Protobuf message: " + "{Message}.{field}: " per enclosing
  // field (innermost first) + what went wrong.
  static Result<ProfileSet> decode(std::span<const std::uint8_t> bytes);
  friend bool operator==(const ProfileSet&, const ProfileSet&) = default;
};

}  // namespace morvek_core::lidar::proto
