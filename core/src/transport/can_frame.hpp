// What every transport that carries CAN frames shares: whether a packet is a
// frame a bus can send, and the receive filters users write in the URL option
// `filter`. Pure functions: no state, no locks.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "../message.hpp"
#include "../result.hpp"

namespace morvek_core::transport::can_frame {

using message::CanHeader;
using message::Packet;

// The CAN header the frame goes out with (`fd` set for frames longer than 8
// bytes), or Error::InvalidPacket. `fd`: whether the bus was opened for CAN FD.
Result<CanHeader> check(const Packet& packet, bool fd);

// One number of a filter: trimmed, decimal or 0x-hexadecimal, at most 0xFFFFFFFF;
// otherwise Error::Invalid "filter: {} is not a number".
Result<std::uint32_t> parse_u32(std::string_view text);

struct Filter {
  std::uint32_t id = 0;
  std::uint32_t mask = 0;
  bool extended = false;  // selects 29-bit frames; false selects 11-bit ones

  // "id[:mask],..." in order, duplicates kept; empty items skipped. The first
  // failing item's error ends the parse.
  static Result<std::vector<Filter>> parse_list(std::string_view text);
  // Same format and (id XOR filter id) AND mask == 0.
  bool matches(const CanHeader& header) const noexcept;

  friend bool operator==(const Filter&, const Filter&) = default;
};

// Whether a list of filters lets a packet through: always for a packet without a
// CAN header or an empty list, else when any filter matches.
bool accepts(std::span<const Filter> filters, const Packet& packet) noexcept;

}  // namespace morvek_core::transport::can_frame
