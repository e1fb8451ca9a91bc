// The sensor model: a profile checked once for consistency and turned into the
// packet layout, geometry and timing that decoding and encoding trust. Every
// bound that the per-packet code relies on is proven here, in 64-bit arithmetic,
// so no profile can make them read or write outside a packet.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "../result.hpp"
#include "packet.hpp"
#include "proto.hpp"

namespace morvek_core::lidar {

using proto::Profile;
using proto::ReturnMode;

// Where and how a packet carries its time.
struct TimeKind {
  enum class Kind : std::uint8_t { None, DateTime, UnixSeconds, HourMicros };
  Kind kind = Kind::None;
  std::size_t seconds_offset = 0;
  std::uint32_t year_base = 0;
  std::size_t micros_offset = 0;
};

struct ChannelGeom {
  double elevation = 0;       // degrees
  double azimuth_offset = 0;  // degrees
  std::int64_t firing_offset_ns = 0;
  double cos_elevation = 1;
  double sin_elevation = 0;
  // Of the azimuth offset: a point's direction is its firing's turned by it.
  double cos_azimuth_offset = 1;
  double sin_azimuth_offset = 0;
};

struct ModelConstant {
  std::size_t offset = 0;
  std::vector<std::uint8_t> bytes;
  bool verify = false;
};

class Model {
 public:
  // Checks the profile in a fixed order and stops at the first failure:
  // Error::Invalid "LiDAR profile {:?}: {reason}".
  static Result<Model> create(std::shared_ptr<const Profile> profile);

  // One data packet to points. `reference` (seconds) stands in for the parts of
  // the time the packet does not carry; without it the wall clock does.
  Result<packet::DecodedPacket> decode(std::span<const std::uint8_t> data, std::optional<double> reference) const;
  // Appends into a reused result (its cloud and groups are cleared first), so a
  // stream of packets costs no allocation once the columns have grown.
  Status decode_into(std::span<const std::uint8_t> data, std::optional<double> reference,
                     packet::DecodedPacket& out) const;

  // Writes time `t` (seconds) into a packet buffer of packet_size bytes.
  Status write_time(std::span<std::uint8_t> packet, double t) const;

  const Profile& profile() const noexcept { return *profile_; }
  const std::shared_ptr<const Profile>& profile_handle() const noexcept { return profile_; }

  std::size_t packet_size = 0;
  std::size_t min_length = 0;
  std::size_t blocks_offset = 0, block_count = 0, block_size = 0;
  std::size_t azimuth_offset = 0;
  std::optional<std::size_t> fine_azimuth_offset;
  double azimuth_scale = 1;
  std::size_t units_offset = 0, unit_size = 3;
  std::size_t banks = 1;
  std::size_t firings = 1;
  std::size_t units_per_firing = 0;
  double distance_unit = 1;
  std::optional<std::size_t> return_mode_offset, motor_speed_offset, sequence_offset;
  TimeKind time;
  std::vector<ModelConstant> constants;
  std::vector<std::uint16_t> flags;
  std::vector<ChannelGeom> channels;
  std::int64_t firing_period_ns = 1;
  std::int64_t offset_ns = 0;
  bool from_end = false;

 private:
  std::shared_ptr<const Profile> profile_;
};

}  // namespace morvek_core::lidar
