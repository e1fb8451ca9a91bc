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

#include "../bytes.hpp"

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
  // The same from a copy of a frame of at most kPaddedMax bytes in a buffer of
  // kPaddedSize bytes: whole-word loads instead of a loop over the bytes.
  static constexpr std::size_t kPaddedMax = 64;
  static constexpr std::size_t kPaddedSize = kPaddedMax + 16;
  std::uint64_t read_padded(const std::uint8_t* padded) const noexcept {
    const std::uint8_t* p = padded + first_;
    if (within_word_) [[likely]] {
      // One word read the signal's way round holds it, `word_shift_` bits up.
      std::uint64_t w = bytes::load_le<std::uint64_t>(p);
      if (big_endian_) w = __builtin_bswap64(w);
      return (w >> word_shift_) & mask_;
    }
    if (count_ == 0) return 0;
    if (!big_endian_) {
      std::uint64_t v = bytes::load_le<std::uint64_t>(p) >> shift_;
      // Nine bytes only when the signal starts past bit 0 of its first byte.
      if (count_ > 8) v |= std::uint64_t{p[8]} << (64 - shift_);
      return v & mask_;
    }
    const std::uint64_t w = bytes::load_be<std::uint64_t>(p);
    if (count_ > 8) return ((w << (8 - shift_)) | (p[8] >> shift_)) & mask_;
    return (w >> (64 - 8 * count_ + shift_)) & mask_;
  }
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
  bool within_word_ = false;  // 1 to 8 bytes touched
  std::uint8_t word_shift_ = 0;
};

}  // namespace morvek_core::dbc::bits
