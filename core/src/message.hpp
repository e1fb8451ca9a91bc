// The message model: everything that moves through a channel is a Message; a
// transport carries only Packets, which may carry one CAN, LIN or FlexRay header.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "result.hpp"
#include "value.hpp"

namespace morvek_core::message {

using value::Value;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

struct CanHeader {
  std::uint32_t id = 0;
  bool extended = false;  // 29-bit identifier
  bool fd = false;        // CAN FD frame
  bool brs = false;       // CAN FD bit rate switch
  friend bool operator==(const CanHeader&, const CanHeader&) = default;
};

enum class LinChecksum : std::uint8_t {
  Classic,   // covers the data bytes only
  Enhanced,  // also covers the protected identifier (not for 0x3C and 0x3D)
};

// The LIN checksum byte of a frame.
std::uint8_t compute(LinChecksum model, std::uint8_t id, ByteView data) noexcept;
// The protected identifier: id bits 0-5 with the parity bits P0 and P1.
std::uint8_t protected_id(std::uint8_t id) noexcept;

struct LinHeader {
  LinChecksum checksum_model = LinChecksum::Classic;
  std::uint8_t id = 0;        // 0..=63
  std::uint8_t checksum = 0;  // as sent or received
  friend bool operator==(const LinHeader&, const LinHeader&) = default;
};

enum class FlexRayChannel : std::uint8_t { A, B, AB };

// "A", "B", "AB", "A+B" or "BOTH" in any ASCII letter case; anything else gives none.
std::optional<FlexRayChannel> parse_flexray_channel(std::string_view text) noexcept;

struct FlexRayHeader {
  std::uint16_t slot = 1;  // 1..=2047
  std::uint8_t cycle = 0;  // 0..=63
  FlexRayChannel channel = FlexRayChannel::A;
  friend bool operator==(const FlexRayHeader&, const FlexRayHeader&) = default;
};

struct Packet {
  Bytes data;
  std::optional<CanHeader> can;
  std::optional<LinHeader> lin;
  std::optional<FlexRayHeader> flexray;
  // A transport's mark, with no data, queued after the last packet of `source`:
  // its stream has ended. A channel tells its codec and never hands it out.
  // (Here it takes the room the alignment leaves after the headers.)
  bool ends_source = false;
  std::optional<double> timestamp;     // seconds
  std::optional<std::uint64_t> source; // connection number (TCP)

  // At most one header; LIN and FlexRay ranges. CAN rules live in the CAN frame check.
  Result<void> check_headers() const;

  // Timestamps compare with IEEE ==, so a NaN timestamp never equals anything.
  friend bool operator==(const Packet&, const Packet&) = default;
};

using Field = std::pair<value::Name, Value>;
using Fields = std::vector<Field>;

struct Message {
  std::optional<std::string> name;
  Fields fields;
  std::optional<Packet> packet;

  // The value of the first field named exactly `name`, or null.
  const Value* field(std::string_view name) const noexcept;

  friend bool operator==(const Message&, const Message&) = default;
};

// Wall-clock seconds since the Unix epoch (0.0 before it).
double now_timestamp() noexcept;

}  // namespace morvek_core::message
