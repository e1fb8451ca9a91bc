// Writing a sensor's data packets from the points of one scan, so a scan can be
// replayed to software that expects the sensor.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "../message.hpp"
#include "../result.hpp"
#include "model.hpp"

namespace morvek_core::lidar::packet {

struct Cartesian {
  std::vector<double> x, y, z;  // metres
};
struct Polar {
  std::vector<double> distance;  // metres
  std::vector<double> azimuth;   // degrees
  std::vector<double> channel;   // channel index, checked to be whole
};
using Points = std::variant<Cartesian, Polar>;

class Encoder {
 public:
  // Fixes the rotation speed (the profile's unless given) and a single-return
  // mode (by lookup key; by default "strongest", else the first single-return
  // mode). Fails with Error::Invalid.
  static Result<Encoder> create(const Model& model, std::optional<double> rpm, std::optional<std::string_view> mode);

  // The packets of one revolution starting at time `t` (seconds): the azimuth
  // window cut into firings, each point binned into its (firing, channel) cell,
  // the nearest point winning. Consecutive calls continue the sequence numbers.
  Status encode(const Model& model, const Points& points, const std::vector<double>* intensities, double t,
                std::vector<message::Packet>& out);

  double rpm() const noexcept { return rpm_; }
  std::uint8_t code() const noexcept { return code_; }
  std::uint32_t sequence() const noexcept { return sequence_; }

 private:
  double rpm_ = 0;
  std::uint32_t sequence_ = 0;
  std::uint8_t code_ = 0;
};

}  // namespace morvek_core::lidar::packet
