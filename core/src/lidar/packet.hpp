// Points as columns, and what decoding one data packet gives.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "proto.hpp"

namespace morvek_core::lidar::packet {

// One entry per point in every column. Columns move whole into typed arrays of
// a message, so points are never copied one by one on their way to a script.
struct Cloud {
  std::vector<float> x, y, z;  // metres; x along azimuth 0, positive azimuths give negative y, z up
  std::vector<std::uint8_t> intensity;
  std::vector<std::uint16_t> channel;
  std::vector<float> azimuth;   // degrees in [0, 360), channel offset included
  std::vector<float> distance;  // metres
  std::vector<std::uint8_t> ret;  // index into the return mode's returns
  std::vector<std::int64_t> time;  // nanoseconds since the Unix epoch

  std::size_t size() const noexcept { return x.size(); }
  bool empty() const noexcept { return x.empty(); }
  void clear() noexcept;
  void reserve(std::size_t n);
  // Moves every point of `other` to the end of this cloud; `other` is left empty.
  void append(Cloud& other);
  // Moves the points from `at` on into a new cloud; `at` <= size().
  Cloud split_off(std::size_t at);
  // Appends the points [from, to) of `other`, which keeps them.
  void append_range(const Cloud& other, std::size_t from, std::size_t to);
};

struct Group {
  std::size_t first_point = 0;  // points decoded before the group
  double azimuth = 0;           // degrees
  std::int64_t time = 0;        // ns, first firing without channel offsets
};

struct DecodedPacket {
  Cloud cloud;
  std::vector<Group> groups;
  std::optional<std::uint32_t> sequence;
  const proto::ReturnMode* return_mode = nullptr;  // into the model's profile
  std::int64_t time = 0;                           // ns since the Unix epoch
  std::optional<std::uint16_t> motor_rpm;
};

// Little-endian reads and writes; callers guarantee the bytes are there.
inline std::uint16_t u16_at(const std::uint8_t* p, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(p[at] | (p[at + 1] << 8));
}
inline std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) noexcept {
  const std::uint8_t* p = bytes.data() + at;
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}
inline void put_u16(std::uint8_t* p, std::size_t at, std::uint16_t v) noexcept {
  p[at] = static_cast<std::uint8_t>(v);
  p[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
inline void put_u32(std::uint8_t* p, std::size_t at, std::uint32_t v) noexcept {
  for (int i = 0; i < 4; ++i) p[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace morvek_core::lidar::packet
