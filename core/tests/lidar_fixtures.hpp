// Lidar test helpers: a protobuf writer for profile files and a packet builder
// that lays out data packets by hand from a model's layout.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lidar/model.hpp"
#include "lidar/profiles.hpp"
#include "lidar/proto.hpp"

namespace morvek_test::lidar {

using Bytes = std::vector<std::uint8_t>;
namespace proto = morvek_core::lidar::proto;

// Base-128 encoding with the least significant group first and the top bit marking that more bytes
// follow. For example, 300 gives 0xAC then 0x02.
inline void varint(Bytes& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
// For example, field 5 with wire type 2 gives key 0x2A.
inline void key(Bytes& out, std::uint32_t field, std::uint32_t wire) { varint(out, std::uint64_t{field} << 3 | wire); }
inline void uint_field(Bytes& out, std::uint32_t field, std::uint64_t v) {
  key(out, field, 0);
  varint(out, v);
}
// Wire type 1: the IEEE bit pattern written byte by byte from least significant, so the output
// does not depend on host byte order.
inline void double_field(Bytes& out, std::uint32_t field, double v) {
  key(out, field, 1);
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}
// Wire type 2: a varint length followed by the bytes. Nested messages are built in their own
// buffer first and then wrapped this way.
inline void bytes_field(Bytes& out, std::uint32_t field, const Bytes& body) {
  key(out, field, 2);
  varint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
}
inline void string_field(Bytes& out, std::uint32_t field, const std::string& s) {
  bytes_field(out, field, Bytes(s.begin(), s.end()));
}

// Writes every field, defaults included, so a round trip checks every reader branch.
inline Bytes serialize(const proto::Profile& p) {
  Bytes out;
  string_field(out, 1, p.name);
  string_field(out, 2, p.vendor);
  string_field(out, 3, p.model);
  for (const auto& a : p.aliases) string_field(out, 4, a);
  // The layout is written as nested field 5 only when present. Inside it, the optional offsets and
  // the timestamp are likewise written only when set.
  if (p.layout) {
    const auto& l = *p.layout;
    Bytes b;
    uint_field(b, 1, l.packet_size);
    for (const auto& c : l.constants) {
      Bytes cb;
      uint_field(cb, 1, c.offset);
      bytes_field(cb, 2, c.value);
      uint_field(cb, 3, c.verify);
      bytes_field(b, 2, cb);
    }
    uint_field(b, 3, l.blocks_offset);
    uint_field(b, 4, l.block_count);
    uint_field(b, 5, l.block_size);
    Bytes packed;
    for (auto f : l.block_flags) varint(packed, f);
    // All block flags are packed as varints into a single length-delimited field 6, which is left
    // out when there are no flags.
    if (!packed.empty()) bytes_field(b, 6, packed);
    uint_field(b, 7, l.azimuth_offset);
    if (l.fine_azimuth_offset) uint_field(b, 8, *l.fine_azimuth_offset);
    double_field(b, 9, l.azimuth_scale);
    uint_field(b, 10, l.units_offset);
    uint_field(b, 11, l.unit_size);
    uint_field(b, 12, l.units_per_block);
    uint_field(b, 13, l.blocks_per_firing);
    uint_field(b, 14, l.firings_per_block);
    double_field(b, 15, l.distance_unit);
    if (l.return_mode_offset) uint_field(b, 16, *l.return_mode_offset);
    if (l.motor_speed_offset) uint_field(b, 17, *l.motor_speed_offset);
    if (l.timestamp) {
      Bytes tb;
      uint_field(tb, 1, l.timestamp->kind);
      uint_field(tb, 2, l.timestamp->seconds_offset);
      uint_field(tb, 3, l.timestamp->year_base);
      uint_field(tb, 4, l.timestamp->micros_offset);
      bytes_field(b, 18, tb);
    }
    if (l.sequence_offset) uint_field(b, 19, *l.sequence_offset);
    bytes_field(out, 5, b);
  }
  for (const auto& c : p.channels) {
    Bytes cb;
    double_field(cb, 1, c.elevation);
    double_field(cb, 2, c.azimuth_offset);
    // A negative offset is cast through int64, so it is written as a ten-byte two's-complement
    // varint; -1 becomes 0xFFFFFFFFFFFFFFFF.
    uint_field(cb, 3, static_cast<std::uint64_t>(static_cast<std::int64_t>(c.firing_offset_ns)));
    bytes_field(out, 6, cb);
  }
  for (const auto& m : p.return_modes) {
    Bytes mb;
    uint_field(mb, 1, m.code);
    string_field(mb, 2, m.name);
    for (const auto& r : m.returns) string_field(mb, 3, r);
    bytes_field(out, 7, mb);
  }
  if (p.timing) {
    Bytes tb;
    uint_field(tb, 1, static_cast<std::uint64_t>(p.timing->firing_period_ns));
    uint_field(tb, 2, static_cast<std::uint64_t>(p.timing->offset_ns));
    uint_field(tb, 3, p.timing->from_end);
    bytes_field(out, 8, tb);
  }
  double_field(out, 9, p.min_range);
  double_field(out, 10, p.max_range);
  double_field(out, 11, p.rpm);
  uint_field(out, 12, p.port);
  double_field(out, 13, p.azimuth_start);
  double_field(out, 14, p.azimuth_end);
  return out;
}

// Each profile is wrapped as a repeated nested field 1 of the outer message.
inline Bytes serialize(const std::vector<proto::Profile>& profiles) {
  Bytes out;
  for (const auto& p : profiles) bytes_field(out, 1, serialize(p));
  return out;
}

// Linear search by exact name; a name not found throws, so a misspelled profile fails the test at
// once.
inline const proto::Profile& builtin(const std::string& name) {
  for (const auto& p : morvek_core::lidar::defaults())
    if (p.name == name) return p;
  throw std::runtime_error("no built-in " + name);
}

// Copies the profile into a shared pointer for the model, and turns a create failure into an
// exception carrying the error text.
inline morvek_core::lidar::Model model_of(const proto::Profile& p) {
  auto m = morvek_core::lidar::Model::create(std::make_shared<const proto::Profile>(p));
  if (!m.ok()) throw std::runtime_error(m.error().to_string());
  return std::move(m).value();
}

// A data packet laid out from the model: constants, flags, the return mode and
// the given group azimuths (raw counts); every unit gets `distance` raw counts
// and an intensity equal to its channel index.
struct PacketSpec {
  // Groups beyond the end of this list get azimuth 0.
  std::vector<std::uint32_t> raw_azimuths;  // one per firing group
  std::uint16_t distance = 1000;
  std::uint8_t code = 0;  // 0: the profile's first mode
};

inline Bytes build_packet(const morvek_core::lidar::Model& m, const PacketSpec& spec) {
  Bytes buf(m.packet_size, 0);
  for (const auto& c : m.constants) std::copy(c.bytes.begin(), c.bytes.end(), buf.begin() + c.offset);
  const auto& modes = m.profile().return_modes;
  // Code 0 picks the first mode, so the profile must have at least one return mode.
  std::uint8_t code = spec.code ? spec.code : static_cast<std::uint8_t>(modes.front().code);
  // An unmatched code keeps 1 return. If several modes share a code, the last one wins.
  std::size_t returns = 1;
  for (const auto& mode : modes)
    if (mode.code == code) returns = mode.returns.size();
  if (m.return_mode_offset) buf[*m.return_mode_offset] = code;
  // Blocks per firing group. For example, 2 returns on 2 banks give 4, and a block_count of 12
  // then makes 3 groups; integer division drops any leftover blocks.
  const std::size_t o = returns * m.banks;
  const std::size_t groups = m.block_count / o;
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint32_t raw = g < spec.raw_azimuths.size() ? spec.raw_azimuths[g] : 0;
    for (std::size_t j = 0; j < o; ++j) {
      const std::size_t block = m.blocks_offset + (g * o + j) * m.block_size;
      // Within a group the blocks cycle through the banks, and that cycle repeats once per return.
      const std::size_t bank = j % m.banks;
      if (!m.flags.empty()) {
        // The flag is written as two little-endian bytes at the start of the block. The bank index
        // wraps around the flag list.
        buf[block] = static_cast<std::uint8_t>(m.flags[bank % m.flags.size()]);
        buf[block + 1] = static_cast<std::uint8_t>(m.flags[bank % m.flags.size()] >> 8);
      }
      if (m.fine_azimuth_offset) {
        // With a fine azimuth, `raw` holds 24 bits: bits 8 to 23 go little-endian at
        // azimuth_offset and the low byte goes at the fine offset. For example, 0x123456 gives
        // 0x34, 0x12 and then 0x56.
        buf[block + m.azimuth_offset] = static_cast<std::uint8_t>(raw >> 8);
        buf[block + m.azimuth_offset + 1] = static_cast<std::uint8_t>(raw >> 16);
        buf[block + *m.fine_azimuth_offset] = static_cast<std::uint8_t>(raw);
      } else {
        // A plain 16-bit little-endian azimuth; any bits above 15 are dropped.
        buf[block + m.azimuth_offset] = static_cast<std::uint8_t>(raw);
        buf[block + m.azimuth_offset + 1] = static_cast<std::uint8_t>(raw >> 8);
      }
      for (std::size_t f = 0; f < m.firings; ++f) {
        for (std::size_t k = 0; k < m.units_per_firing; ++k) {
          const std::size_t unit = block + m.units_offset + (f * m.units_per_firing + k) * m.unit_size;
          // The distance is written as 16-bit little-endian. The third byte is the channel index:
          // bank 1 with 32 units per firing and k = 3 gives 35, kept modulo 256.
          buf[unit] = static_cast<std::uint8_t>(spec.distance);
          buf[unit + 1] = static_cast<std::uint8_t>(spec.distance >> 8);
          buf[unit + 2] = static_cast<std::uint8_t>(bank * m.units_per_firing + k);
        }
      }
    }
  }
  return buf;
}

}  // namespace morvek_test::lidar
