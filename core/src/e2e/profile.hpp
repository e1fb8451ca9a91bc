// What the seven profiles share: the library's two error kinds, the frame length
// checks, the receiver's counter window and the reading and writing of header
// fields. Every profile checks the frame's length (and, when it is built, that its
// header fits the shortest frame) before touching a byte, so the field accessors
// below never see an offset outside the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "../result.hpp"
#include "status.hpp"

namespace morvek_core::e2e {

// Library errors are Error::Invalid texts of two kinds; callers wrap them whole.
Error config_error(std::string_view detail);  // "Invalid configuration: {detail}"
Error format_error(std::string_view detail);  // "Invalid data format: {detail}"

// "Expected {min} - {max} bytes, got {n} bytes" unless min_bits <= 8n <= max_bits.
Status expect_length_between(std::size_t n, std::uint64_t min_bits, std::uint64_t max_bits);
// "Expected {bits/8} bytes, got {n} bytes" unless 8n == bits.
Status expect_length(std::size_t n, std::uint64_t bits);

// "Max delta counter must be between 1 and {shown}" unless 1 <= value <= max.
Status expect_max_delta(std::uint64_t value, std::uint64_t max, std::uint64_t shown);

// Profiles 4 and 6: the minimum length from `lowest_bits` to 4096 bytes (else
// `min_text`), the maximum from the minimum to 4096 bytes.
Status expect_data_lengths(std::uint64_t min_bits, std::uint64_t max_bits, std::uint64_t lowest_bits,
                           const char* min_text);
// "Offset shall be between 0 and data length - {header}B" unless a header of
// `header` bytes at byte offset / 8 fits a frame of `bits` bits.
Status expect_header_fits(std::uint64_t offset, std::uint64_t bits, std::size_t header);

// The receiver's memory of the counter. `range` is the number of counter values
// (the counter runs 0 to range - 1 and wraps).
class CounterWindow {
 public:
  CounterWindow(std::uint64_t range, std::uint64_t max_delta, bool equal_ok_until_synced) noexcept
      : range_(range), max_delta_(max_delta), equal_ok_until_synced_(equal_ok_until_synced) {}

  // Classifies a received counter and remembers it. A counter the profile can never
  // send (at or above the range) is a WrongSequence and is not remembered.
  CheckStatus classify(std::uint64_t counter) noexcept;

 private:
  std::uint64_t range_;
  std::uint64_t max_delta_;
  std::uint64_t last_ = 0;
  bool equal_ok_until_synced_;
  bool synced_ = false;
};

using Frame = std::span<std::uint8_t>;
using ConstFrame = std::span<const std::uint8_t>;

// Feeds every byte of `frame` except [at, at + len) to the CRC accumulator.
template <class Crc>
Crc& update_around(Crc& crc, ConstFrame frame, std::size_t at, std::size_t len) noexcept {
  crc.update(frame.first(at));
  crc.update(frame.subspan(at + len));
  return crc;
}

// Nibbles at a bit offset that is a multiple of 4, counted from the byte's LSB.
inline std::uint8_t read_nibble(ConstFrame frame, std::uint64_t bit) noexcept {
  return static_cast<std::uint8_t>((frame[bit / 8] >> (bit % 8)) & 0x0F);
}
inline void write_nibble(Frame frame, std::uint64_t bit, std::uint8_t value) noexcept {
  const unsigned shift = static_cast<unsigned>(bit % 8);
  std::uint8_t& b = frame[bit / 8];
  b = static_cast<std::uint8_t>((b & ~(0x0F << shift)) | ((value & 0x0F) << shift));
}

}  // namespace morvek_core::e2e
