/*
 * Protects frames of up to 240 bits with profile 11. Each frame carries a CRC byte and a 4-bit
 * counter running 0..14. In nibble mode it also carries a nibble holding the data id's high bits.
 * All offsets and lengths in the configuration are bits. `protect` writes the nibbles before
 * computing the CRC, so the CRC (`Crc8Zero`, fed the data id first) covers them.
 */
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {

Result<Profile11> Profile11::create(const Profile11Config& c) {
  // 240 bits is 30 bytes.
  if (c.data_length > 240) return config_error("Maximum data length for Profile 11 is 240 bits");
  if (c.data_length % 8 != 0) return config_error("Data length shall be a multiple of 8");
  // The counter takes 15 values, 0..14, so a delta can be at most 14.
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 14, 14));
  // Nibble fields must start on a 4-bit boundary; the CRC byte must start on a byte boundary.
  if (c.counter_offset % 4 != 0) return config_error("Counter offset shall be a multiple of 4");
  if (c.crc_offset % 8 != 0) return config_error("Crc offset shall be a multiple of 8");
  const bool nibble = c.mode == Profile11Mode::Nibble;
  if (nibble && c.nibble_offset % 4 != 0) return config_error("Nibble offset must be a multiple of 4 bits");
  // Every field must lie inside the frame.
  if (c.crc_offset + 8 > c.data_length) return config_error("Crc offset shall be within the data length");
  if (c.counter_offset + 4 > c.data_length) return config_error("Counter offset shall be within the data length");
  if (nibble && c.nibble_offset + 4 > c.data_length)
    return config_error("Nibble offset shall be within the data length");
  return Profile11(c);
}

// The data id's low byte, then its high byte (both mode) or 0 (nibble mode, where the
// high bits travel in the frame), then every byte but the CRC byte.
std::uint8_t Profile11::crc(ConstFrame f) const noexcept {
  crc::Crc8Zero crc;
  crc.update(static_cast<std::uint8_t>(config_.data_id));
  crc.update(config_.mode == Profile11Mode::Both ? static_cast<std::uint8_t>(config_.data_id >> 8) : std::uint8_t{0});
  // Skips the single CRC byte at `crc_offset / 8`.
  return update_around(crc, f, config_.crc_offset / 8, 1).value();
}

Status Profile11::protect(Frame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  write_nibble(f, config_.counter_offset, counter_);
  if (config_.mode == Profile11Mode::Nibble)
    write_nibble(f, config_.nibble_offset, static_cast<std::uint8_t>(config_.data_id >> 8));
  f[config_.crc_offset / 8] = crc(f);
  // After 14 the counter returns to 0.
  counter_ = static_cast<std::uint8_t>((counter_ + 1) % 15);
  return {};
}

Result<CheckStatus> Profile11::check(ConstFrame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  if (crc(f) != f[config_.crc_offset / 8]) return CheckStatus::CrcError;
  // The id nibble is examined only once the CRC matches.
  if (config_.mode == Profile11Mode::Nibble &&
      read_nibble(f, config_.nibble_offset) != ((config_.data_id >> 8) & 0x0F))
    return CheckStatus::DataIdError;
  return window_.classify(read_nibble(f, config_.counter_offset));
}

}  // namespace morvek_core::e2e
