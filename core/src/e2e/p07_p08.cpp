// Profiles 7 and 8 differ only in their CRC: a CRC-64 (20-byte header) or a CRC-32 P4
// (16-byte header), followed by the 32-bit length, counter and data id.
#include "../bytes.hpp"
#include "crc.hpp"
#include "profiles.hpp"

namespace morvek_core::e2e {
namespace {

template <class Crc, class Reg>
struct Layout {
  static constexpr std::size_t kCrc = sizeof(Reg);
  static constexpr std::size_t kHeader = kCrc + 12;

  static Status validate(const Profile7Config& c, std::uint64_t min_bits, const char* min_text,
                         const char* offset_text) {
    if (c.min_data_length < min_bits) return config_error(min_text);
    if (c.max_data_length < c.min_data_length)
      return config_error("Maximum Data length shall be larger than MinDataLength");
    MORVEK_TRY(expect_max_delta(c.max_delta_counter, 4294967294u, 4294967295u));
    if (c.offset / 8 + kHeader > c.min_data_length / 8) return config_error(offset_text);
    return {};
  }

  static Reg crc(ConstFrame f, std::size_t at) noexcept {
    Crc crc;
    return update_around(crc, f, at, kCrc).value();
  }

  static Status protect(const Profile7Config& c, std::uint32_t& counter, Frame f) {
    MORVEK_TRY(expect_length_between(f.size(), c.min_data_length, c.max_data_length));
    const std::size_t at = c.offset / 8;
    std::uint8_t* h = f.data() + at;
    bytes::store_be(h + kCrc, static_cast<std::uint32_t>(f.size()));
    bytes::store_be(h + kCrc + 4, counter);
    bytes::store_be(h + kCrc + 8, c.data_id);
    bytes::store_be(h, crc(f, at));
    ++counter;  // wraps at 2^32
    return {};
  }

  static Result<CheckStatus> check(const Profile7Config& c, CounterWindow& window, ConstFrame f) {
    MORVEK_TRY(expect_length_between(f.size(), c.min_data_length, c.max_data_length));
    const std::size_t at = c.offset / 8;
    const std::uint8_t* h = f.data() + at;
    if (crc(f, at) != bytes::load_be<Reg>(h)) return CheckStatus::CrcError;
    if (bytes::load_be<std::uint32_t>(h + kCrc + 8) != c.data_id) return CheckStatus::DataIdError;
    if (bytes::load_be<std::uint32_t>(h + kCrc) != f.size()) return CheckStatus::DataLengthError;
    return window.classify(bytes::load_be<std::uint32_t>(h + kCrc + 4));
  }
};

using Layout7 = Layout<crc::Crc64, std::uint64_t>;
using Layout8 = Layout<crc::Crc32P4, std::uint32_t>;

}  // namespace

Result<Profile7> Profile7::create(const Profile7Config& c) {
  MORVEK_TRY(Layout7::validate(c, 160, "Minimum Data length shall be larger than 20B",
                               "Offset shall be between 0 and data length - 20B"));
  return Profile7(c);
}
Status Profile7::protect(Frame f) { return Layout7::protect(config_, counter_, f); }
Result<CheckStatus> Profile7::check(ConstFrame f) { return Layout7::check(config_, window_, f); }

Result<Profile8> Profile8::create(const Profile8Config& c) {
  MORVEK_TRY(Layout8::validate(c, 128, "Minimum Data length shall be larger than 16B",
                               "Offset shall be between 0 and data length - 16B"));
  return Profile8(c);
}
Status Profile8::protect(Frame f) { return Layout8::protect(config_, counter_, f); }
Result<CheckStatus> Profile8::check(ConstFrame f) { return Layout8::check(config_, window_, f); }

}  // namespace morvek_core::e2e
