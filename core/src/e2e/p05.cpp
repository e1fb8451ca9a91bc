/*
 * Protects fixed-length frames with profile 5. A 3-byte header at byte `offset / 8` holds a
 * little-endian CRC-16 and then an 8-bit counter. The data id is never sent; it only enters the
 * CRC. So `check` tests just the CRC and then the counter.
 */
#include "../bytes.hpp"
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {

Result<Profile5> Profile5::create(const Profile5Config& c) {
  // Bits: 24 is the 3-byte header.
  if (c.data_length < 24 || c.data_length > 32768)
    return config_error("Minimum Data length shall be between 3B and 4096B");
  // The check above keeps `data_length - 24` from going below zero. For example, a 64-bit frame
  // allows offsets up to 40.
  if (c.offset > c.data_length - 24) return config_error("Offset shall be between 0 and data length - 3B");
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 254, 255));
  return Profile5(c);
}

namespace {
// Every byte but the CRC, then the data id low byte first.
std::uint16_t profile5_crc(ConstFrame f, std::size_t at, std::uint16_t data_id) noexcept {
  crc::Crc16 crc;
  update_around(crc, f, at, 2);
  // Id 0x1234 feeds 0x34, then 0x12.
  crc.update(static_cast<std::uint8_t>(data_id)).update(static_cast<std::uint8_t>(data_id >> 8));
  return crc.value();
}
}  // namespace

Status Profile5::protect(Frame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  const std::size_t at = config_.offset / 8;
  // The counter is stored before the CRC is computed, so the CRC covers it.
  f[at + 2] = counter_;
  bytes::store_le(f.data() + at, profile5_crc(f, at, config_.data_id));
  ++counter_;  // wraps at 256
  return {};
}

Result<CheckStatus> Profile5::check(ConstFrame f) {
  MORVEK_TRY(expect_length(f.size(), config_.data_length));
  const std::size_t at = config_.offset / 8;
  if (profile5_crc(f, at, config_.data_id) != bytes::load_le<std::uint16_t>(f.data() + at))
    return CheckStatus::CrcError;
  return window_.classify(f[at + 2]);
}

}  // namespace morvek_core::e2e
