/*
 * Implements the checks and error texts shared by the end-to-end profiles, and the receiver's
 * counter classification. Each check returns an empty Status when the value passes. Otherwise it
 * returns an Invalid error whose text starts with the configuration or data-format prefix.
 */
#include "profile.hpp"

#include <string>

namespace morvek_core::e2e {

Error config_error(std::string_view detail) {
  std::string text = "Invalid configuration: ";
  text += detail;
  return Error::invalid(std::move(text));
}

Error format_error(std::string_view detail) {
  std::string text = "Invalid data format: ";
  text += detail;
  return Error::invalid(std::move(text));
}

Status expect_length_between(std::size_t n, std::uint64_t min_bits, std::uint64_t max_bits) {
  // n <= max_bits / 8 keeps 8n from overflowing.
  if (n >= min_bits / 8 + (min_bits % 8 != 0) && n <= max_bits / 8) return {};
  return format_error("Expected " + std::to_string(min_bits / 8) + " - " + std::to_string(max_bits / 8) +
                      " bytes, got " + std::to_string(n) + " bytes");
}

Status expect_length(std::size_t n, std::uint64_t bits) {
  // When bits is not a multiple of 8, no length passes. With bits 96, only n == 12 passes.
  if (bits % 8 == 0 && n == bits / 8) return {};
  return format_error("Expected " + std::to_string(bits / 8) + " bytes, got " + std::to_string(n) + " bytes");
}

Status expect_max_delta(std::uint64_t value, std::uint64_t max, std::uint64_t shown) {
  if (value >= 1 && value <= max) return {};
  return config_error("Max delta counter must be between 1 and " + std::to_string(shown));
}

Status expect_data_lengths(std::uint64_t min_bits, std::uint64_t max_bits, std::uint64_t lowest_bits,
                           const char* min_text) {
  // 4096 bytes expressed in bits, which is 32768.
  constexpr std::uint64_t kMostBits = 4096 * 8;
  if (min_bits < lowest_bits || min_bits > kMostBits) return config_error(min_text);
  if (max_bits < min_bits || max_bits > kMostBits)
    return config_error("Maximum Data length shall be between MinDataLength and 4096B");
  return {};
}

Status expect_header_fits(std::uint64_t offset, std::uint64_t bits, std::size_t header) {
  // The first test keeps bits / 8 - header from wrapping. With bits 128 and header 12, offset / 8
  // may be at most 4, so offsets 0 to 39 pass.
  if (bits / 8 >= header && offset / 8 <= bits / 8 - header) return {};
  return config_error("Offset shall be between 0 and data length - " + std::to_string(header) + "B");
}

CheckStatus CounterWindow::classify(std::uint64_t counter) noexcept {
  // The return comes before last_ is updated, so an impossible counter leaves the window
  // unchanged.
  if (counter >= range_) return CheckStatus::WrongSequence;
  // The distance wraps around the range: with range 256, last 250 and counter 2, delta is 256 -
  // 250 + 2 = 8.
  const std::uint64_t delta = counter >= last_ ? counter - last_ : range_ - last_ + counter;
  last_ = counter;
  if (delta == 0) {
    // Since last_ starts at 0, a first counter of 0 counts as Ok only when equal counters are
    // allowed until sync.
    if (synced_ || !equal_ok_until_synced_) return CheckStatus::Repeated;
    synced_ = true;
    return CheckStatus::Ok;
  }
  // An oversized jump still moves last_ but does not set synced_.
  if (delta > max_delta_) return CheckStatus::WrongSequence;
  synced_ = true;
  return delta == 1 ? CheckStatus::Ok : CheckStatus::OkSomeLost;
}

}  // namespace morvek_core::e2e
