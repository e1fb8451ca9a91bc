/*
 * Protects fixed-length frames with profile 22, using a 2-byte header at byte `offset / 8`. The
 * header is a CRC-8H2F byte followed by a 4-bit counter in the next byte. The data id is not sent:
 * the counter selects one of 16 ids from `data_id_list`, and that id is the last byte fed to the
 * CRC.
 */
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {

Result<Profile22> Profile22::create(const Profile22Config& c) {
  if (c.data_length % 8 != 0) return config_error("Data length shall be a multiple of 8");
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 15, 15));
  // Header size: 1 CRC byte + 1 byte carrying the counter nibble.
  MORVEK_TRY(expect_header_fits(c.offset, c.data_length, 2));
  return Profile22(c);
}

// Every byte but the CRC, then the data id the counter selects.
std::uint8_t Profile22::crc(ConstFrame f, std::uint8_t counter) const noexcept {
  crc::Crc8H2F crc;
  update_around(crc, f, config_.offset / 8, 1);
  // `& 0x0F` keeps the index within 0..15.
  return crc.update(config_.data_id_list[counter & 0x0F]).value();
}

Status Profile22::protect(Frame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  const std::size_t at = config_.offset / 8;
  // The nibble sits in the byte after the CRC; for example, offset 16 gives `at` 2 and bit
  // position 24.
  write_nibble(f, (at + 1) * 8, counter_);
  f[at] = crc(f, counter_);
  // After 15 the counter returns to 0.
  counter_ = static_cast<std::uint8_t>((counter_ + 1) % 16);
  return {};
}

Result<CheckStatus> Profile22::check(ConstFrame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  const std::size_t at = config_.offset / 8;
  // The counter is read first because it selects the data id the CRC needs.
  const std::uint8_t counter = read_nibble(f, (at + 1) * 8);
  if (crc(f, counter) != f[at]) return CheckStatus::CrcError;
  return window_.classify(counter);
}

}  // namespace morvek_core::e2e
