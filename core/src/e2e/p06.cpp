/*
 * Protects frames with profile 6, using a 5-byte header at byte `offset / 8`. The header holds a
 * big-endian CRC-16, then a big-endian 16-bit length, then an 8-bit counter. The data id enters
 * the CRC high byte first and is not sent. `check` tests the CRC, then the length, then hands the
 * counter to the window.
 */
#include "../bytes.hpp"
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {
namespace {
// 2 CRC + 2 length + 1 counter bytes.
constexpr std::size_t kHeader = 5;

// Every byte but the CRC, then the data id high byte first.
std::uint16_t profile6_crc(ConstFrame f, std::size_t at, std::uint16_t data_id) noexcept {
  crc::Crc16 crc;
  update_around(crc, f, at, 2);
  crc.update(static_cast<std::uint8_t>(data_id >> 8)).update(static_cast<std::uint8_t>(data_id));
  return crc.value();
}
}  // namespace

Result<Profile6> Profile6::create(const Profile6Config& c) {
  // In bits: 40 is the 5-byte header.
  MORVEK_TRY(expect_data_lengths(c.min_data_length, c.max_data_length, 40,
                                 "Minimum Data length shall be between 5B and 4096B"));
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 254, 255));
  MORVEK_TRY(expect_header_fits(c.offset, c.min_data_length, kHeader));
  return Profile6(c);
}

Status Profile6::protect(Frame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  const std::size_t at = config_.offset / 8;
  // Length and counter are written before the CRC is computed, so it covers both.
  bytes::store_be(f.data() + at + 2, static_cast<std::uint16_t>(f.size()));
  f[at + 4] = counter_;
  bytes::store_be(f.data() + at, profile6_crc(f, at, config_.data_id));
  ++counter_;  // wraps at 256
  return {};
}

Result<CheckStatus> Profile6::check(ConstFrame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  const std::size_t at = config_.offset / 8;
  if (profile6_crc(f, at, config_.data_id) != bytes::load_be<std::uint16_t>(f.data() + at))
    return CheckStatus::CrcError;
  // Tested only after the CRC matches, so a corrupted frame reports `CrcError` first.
  if (bytes::load_be<std::uint16_t>(f.data() + at + 2) != f.size()) return CheckStatus::DataLengthError;
  return window_.classify(f[at + 4]);
}

}  // namespace morvek_core::e2e
