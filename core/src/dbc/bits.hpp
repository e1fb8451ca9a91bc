// Where a signal's bits lie in a frame. Bit n of a frame is bit n mod 8 of byte
// n div 8 (bit 0 the least significant). Little-endian signals count up from their
// start bit; big-endian ones name their most significant bit and run towards the
// least significant bit of the following bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace morvek_core::dbc::bits {

struct Position {
  std::uint32_t byte = 0;
  std::uint8_t bit = 0;
  friend bool operator==(const Position&, const Position&) = default;
};

// The (byte, bit) positions of a signal, least significant bit first, or nothing
// when it does not fit in a frame of `length` bytes. A size of 0 gives an empty
// list when the start fits.
std::optional<std::vector<Position>> positions(std::uint32_t start_bit, std::uint32_t size,
                                               bool big_endian, std::size_t length);

// The same placement as `positions`, reduced to a byte span and a shift so that
// reading and writing a signal costs a few shifts instead of a walk over a list.
// Computed once per signal when a database is built.
class Layout {
 public:
  Layout() = default;
  Layout(std::uint32_t start_bit, std::uint32_t size, bool big_endian) noexcept;

  // Whether the signal fits in a frame of `length` bytes.
  bool fits(std::size_t length) const noexcept { return usable_ && length >= needed_; }
  // The smallest frame length that holds the signal.
  std::uint64_t needed() const noexcept { return needed_; }

  // The signal's bit pattern; the frame must hold it (`fits`).
  std::uint64_t read(std::span<const std::uint8_t> frame) const noexcept;
  // Sets and clears the signal's bits from the low `size` bits of `pattern`; the
  // frame must hold it (`fits`). Bits outside the signal stay as they are.
  void write(std::span<std::uint8_t> frame, std::uint64_t pattern) const noexcept;

 private:
  std::uint64_t needed_ = 0;  // bytes
  std::uint64_t mask_ = 0;
  std::uint32_t first_ = 0;   // first byte touched
  std::uint8_t count_ = 0;    // bytes touched, at most 9
  std::uint8_t shift_ = 0;    // of the least significant bit in the span
  bool big_endian_ = false;
  bool usable_ = false;       // sizes above 64 bits are outside the model
};

}  // namespace morvek_core::dbc::bits
