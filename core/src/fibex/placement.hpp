// Where a PDU lies in its frame, and moving a signal given in PDU coordinates into
// frame coordinates. A PDU placed low-high at a byte boundary just shifts its
// signals; anywhere else a signal's bits are mapped one by one and re-expressed as
// one frame signal, in its own byte order if possible, else in the other.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "../dbc/mod.hpp"
#include "../result.hpp"

namespace morvek_core::fibex {

// Whether `size` bits from `start_bit` in that byte order lie inside `length`
// bytes: exactly when bits::positions would give them, without building the list.
bool fits(std::uint32_t start_bit, std::uint32_t size, bool big_endian, std::uint64_t length) noexcept;

struct Placement {
  std::vector<dbc::bits::Position> bits;  // frame position of each PDU bit, PDU bit order
  std::string_view frame;                 // for error texts
  std::uint32_t frame_size = 0;           // bytes
  std::uint32_t bit_position = 0;         // of the PDU instance, for error texts

  // Places a PDU of `pdu_length` bytes at `bit_position` (low-high: PDU bit i at
  // frame bit b + i; high-low: the bits a big-endian signal of the PDU's length
  // with start bit b takes). None when it does not fit in `frame_size` bytes; the
  // check comes before anything is allocated.
  static std::optional<Placement> place(std::string_view frame, std::uint32_t frame_size, std::uint32_t pdu_length,
                                        std::uint32_t bit_position, bool high_low);

  // Rewrites the signal's start bit and byte order from PDU to frame coordinates.
  // Fails with Error::Fibex "signal {} of PDU {}: its bits are not one signal in
  // frame {} (...)" and leaves the signal unchanged.
  Status apply(dbc::Signal& signal, std::uint32_t pdu_length, std::string_view pdu, std::string_view name) const;
};

}  // namespace morvek_core::fibex
