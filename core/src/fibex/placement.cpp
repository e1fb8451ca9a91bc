/*
 * Places a PDU's bits inside a frame and re-expresses PDU-relative signals as frame signals.
 * `place` tabulates the frame position of every PDU bit, either in sawtooth order for high-low
 * PDUs or linearly. `apply` maps a signal's PDU bits through that table and accepts the mapping
 * only if one frame start bit and byte order yield exactly those bits.
 */
#include "placement.hpp"

#include <limits>

namespace morvek_core::fibex {

using dbc::bits::Position;

bool fits(std::uint32_t start_bit, std::uint32_t size, bool big_endian, std::uint64_t length) noexcept {
  // In high-low order `start_bit ^ 7` counts the start bit from the top of its byte. For example,
  // start bit 7 with 16 bits in 2 bytes gives 0 + 16 ≤ 16, so it fits.
  const std::uint64_t first = big_endian ? (start_bit ^ 7u) : start_bit;
  // length is at most 2^32 bytes here, so 8 * length cannot wrap.
  return first + size <= length * 8;
}

std::optional<Placement> Placement::place(std::string_view frame, std::uint32_t frame_size, std::uint32_t pdu_length,
                                          std::uint32_t bit_position, bool high_low) {
  const std::uint64_t n = std::uint64_t{pdu_length} * 8;
  // The whole PDU must be describable as one signal of at most 2^32 − 1 bits.
  if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  if (!fits(bit_position, static_cast<std::uint32_t>(n), high_low, frame_size)) return std::nullopt;
  Placement p;
  p.frame = frame;
  p.frame_size = frame_size;
  p.bit_position = bit_position;
  if (high_low) {
    auto positions = dbc::bits::positions(bit_position, static_cast<std::uint32_t>(n), true, frame_size);
    if (!positions) return std::nullopt;
    p.bits = std::move(*positions);
  } else {
    p.bits.reserve(n);
    // PDU bit i goes to frame bit bit_position + i. At bit_position 12, PDU bit 0 becomes byte 1,
    // bit 4.
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::uint64_t at = bit_position + i;
      p.bits.push_back({static_cast<std::uint32_t>(at / 8), static_cast<std::uint8_t>(at % 8)});
    }
  }
  return p;
}

Status Placement::apply(dbc::Signal& signal, std::uint32_t pdu_length, std::string_view pdu,
                        std::string_view name) const {
  const auto refused = [&] {
    std::string msg = "signal ";
    msg.append(name).append(" of PDU ").append(pdu).append(": its bits are not one signal in frame ");
    msg.append(frame).append(" (a signal that crosses a byte of a PDU placed at bit ");
    msg.append(std::to_string(bit_position)).append(", not at a byte boundary)");
    return Error::fibex(std::move(msg));
  };
  auto inside = dbc::bits::positions(signal.start_bit, signal.size, signal.motorola, pdu_length);
  if (!inside) return refused();
  // A signal with no bits inside the PDU is left as it is.
  if (inside->empty()) return {};
  std::vector<Position>& mapped = *inside;
  for (Position& p : mapped) {
    const std::uint64_t k = std::uint64_t{p.byte} * 8 + p.bit;
    // Each PDU bit index (byte × 8 + bit) looks up its frame position in the table that `place`
    // built.
    if (k >= bits.size()) return refused();
    p = bits[k];
  }
  // The signal's own byte order is tried first and then the other. The anchor is the position from
  // which that order's start bit is read.
  for (const bool big_endian : {signal.motorola, !signal.motorola}) {
    const Position& anchor = big_endian ? mapped.back() : mapped.front();
    const std::uint64_t start = std::uint64_t{anchor.byte} * 8 + anchor.bit;
    if (start > std::numeric_limits<std::uint32_t>::max()) continue;
    const auto candidate = dbc::bits::positions(static_cast<std::uint32_t>(start), signal.size, big_endian, frame_size);
    // The mapping is accepted only when regenerating the bits from this start reproduces the
    // mapped list exactly. A low-high PDU placed off a byte boundary can split a signal that
    // crosses a byte, and such a signal is refused.
    if (candidate && *candidate == mapped) {
      signal.start_bit = static_cast<std::uint32_t>(start);
      signal.motorola = big_endian;
      return {};
    }
  }
  return refused();
}

}  // namespace morvek_core::fibex
