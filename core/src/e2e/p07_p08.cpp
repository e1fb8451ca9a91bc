// Profiles 7 and 8 differ only in their CRC: a CRC-64 (20-byte header) or a CRC-32 P4
// (16-byte header), followed by the 32-bit length, counter and data id.
#include "../bytes.hpp"
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {
namespace {

// Only 7 and 8 are specialised, so any other number fails to compile.
template <int Number>
struct Layout;
template <>
struct Layout<7> {
  using Crc = crc::Crc64;
  using Reg = std::uint64_t;
  // 160 bits is 20 bytes: an 8-byte CRC plus 12 bytes of length, counter and id.
  static constexpr std::uint64_t kMinBits = 160;
  static constexpr const char* kMinText = "Minimum Data length shall be larger than 20B";
};
template <>
struct Layout<8> {
  using Crc = crc::Crc32P4;
  using Reg = std::uint32_t;
  // 128 bits is 16 bytes: a 4-byte CRC plus the same 12 bytes.
  static constexpr std::uint64_t kMinBits = 128;
  static constexpr const char* kMinText = "Minimum Data length shall be larger than 16B";
};

// 8 for profile 7, 4 for profile 8.
template <int Number>
constexpr std::size_t kCrcBytes = sizeof(typename Layout<Number>::Reg);

template <int Number>
typename Layout<Number>::Reg frame_crc(ConstFrame f, std::size_t at) noexcept {
  typename Layout<Number>::Crc crc;
  // Covers every frame byte except the CRC field at `at`.
  return update_around(crc, f, at, kCrcBytes<Number>).value();
}

}  // namespace

template <int Number>
Result<WideProfile<Number>> WideProfile<Number>::create(const Profile7Config& c) {
  // Both profiles take `Profile7Config`; only the minimum differs.
  if (c.min_data_length < Layout<Number>::kMinBits) return config_error(Layout<Number>::kMinText);
  if (c.max_data_length < c.min_data_length)
    return config_error("Maximum Data length shall be larger than MinDataLength");
  MORVEK_TRY(expect_max_delta(c.max_delta_counter, 4294967294u, 4294967295u));
  // Header size: 20 bytes for profile 7, 16 for profile 8.
  MORVEK_TRY(expect_header_fits(c.offset, c.min_data_length, kCrcBytes<Number> + 12));
  return WideProfile(c);
}

template <int Number>
Status WideProfile<Number>::protect(Frame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  const std::size_t at = config_.offset / 8;
  // The length, counter and id follow the CRC at h, h + 4 and h + 8.
  std::uint8_t* h = f.data() + at + kCrcBytes<Number>;
  bytes::store_be(h, static_cast<std::uint32_t>(f.size()));
  bytes::store_be(h + 4, counter_);
  bytes::store_be(h + 8, config_.data_id);
  // Stored last so the CRC covers the three fields just written. It is written big-endian at the
  // register's width.
  bytes::store_be(f.data() + at, frame_crc<Number>(f, at));
  ++counter_;  // wraps at 2^32
  return {};
}

template <int Number>
Result<CheckStatus> WideProfile<Number>::check(ConstFrame f) {
  MORVEK_TRY(expect_length_between(f.size(), config_.min_data_length, config_.max_data_length));
  const std::size_t at = config_.offset / 8;
  const std::uint8_t* h = f.data() + at + kCrcBytes<Number>;
  // Checks run in the order CRC, data id, length, then counter.
  if (frame_crc<Number>(f, at) != bytes::load_be<typename Layout<Number>::Reg>(f.data() + at))
    return CheckStatus::CrcError;
  if (bytes::load_be<std::uint32_t>(h + 8) != config_.data_id) return CheckStatus::DataIdError;
  if (bytes::load_be<std::uint32_t>(h) != f.size()) return CheckStatus::DataLengthError;
  return window_.classify(bytes::load_be<std::uint32_t>(h + 4));
}

// The member definitions live only in this file, so these two explicit instantiations are the only
// ones other files can link against.
template class WideProfile<7>;
template class WideProfile<8>;

}  // namespace morvek_core::e2e
