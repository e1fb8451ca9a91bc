/*
 * Protects frames with profile 4, using a 12-byte header at byte `offset / 8`. The header holds a
 * big-endian 16-bit length, a 16-bit counter, a 32-bit data id and a CRC-32 P4 over every other
 * byte. `create` validates the configuration. `protect` fills the header and advances the counter.
 * `check` verifies the CRC, then the data id, then the length, and hands the counter to the
 * window.
 */
#include "../bytes.hpp"
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {
namespace {
// 2 length + 2 counter + 4 data id + 4 CRC bytes.
constexpr std::size_t kHeader = 12;
}

Result<Profile4> Profile4::create(const Profile4Config& c) {
  // Lengths and offset here are in bits: 96 bits is the 12-byte header.
  MORVEK_TRY(expect_data_lengths(c.min_data_length, c.max_data_length, 96,
                                 "Minimum Data length shall be between 12B and 4096B"));
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 65534, 65535));
  MORVEK_TRY(expect_header_fits(c.offset, c.min_data_length, kHeader));
  return Profile4(c);
}

Status Profile4::protect(Frame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  std::uint8_t* h = f.data() + config_.offset / 8;
  // The length field holds the frame's own byte count.
  bytes::store_be(h, static_cast<std::uint16_t>(f.size()));
  bytes::store_be(h + 2, counter_);
  bytes::store_be(h + 4, config_.data_id);
  crc::Crc32P4 crc;
  // The CRC skips its own four bytes at header + 8. It is computed after the other fields are
  // stored, so it covers them.
  bytes::store_be(h + 8, update_around(crc, f, config_.offset / 8 + 8, 4).value());
  ++counter_;  // wraps at 2^16
  return {};
}

Result<CheckStatus> Profile4::check(ConstFrame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  const std::uint8_t* h = f.data() + config_.offset / 8;
  crc::Crc32P4 crc;
  // The CRC is compared first, so a damaged frame reports `CrcError` rather than a wrong id or
  // length.
  if (update_around(crc, f, config_.offset / 8 + 8, 4).value() != bytes::load_be<std::uint32_t>(h + 8))
    return CheckStatus::CrcError;
  if (bytes::load_be<std::uint32_t>(h + 4) != config_.data_id) return CheckStatus::DataIdError;
  if (bytes::load_be<std::uint16_t>(h) != f.size()) return CheckStatus::DataLengthError;
  return window_.classify(bytes::load_be<std::uint16_t>(h + 2));
}

}  // namespace morvek_core::e2e
