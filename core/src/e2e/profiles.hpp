// The seven end-to-end profiles. Each is built from its parameters (failing with
// "Invalid configuration: ..."), protects frame bytes in place and checks frame bytes
// into a status (both failing with "Invalid data format: ..." for a frame of the
// wrong length). One instance keeps both the sender's counter and the receiver's
// memory; a user that sends and receives the same message keeps two instances.
// Offsets and data lengths are in bits; header fields sit at byte offset / 8.
#pragma once

#include <array>
#include <cstdint>

#include "../result.hpp"
#include "profile.hpp"
#include "status.hpp"

namespace morvek_core::e2e {

// What every instance holds: its parameters, the sender's next counter and the
// receiver's counter window.
template <class Config, class Counter>
class ProfileState {
 protected:
  ProfileState(const Config& config, Counter first, std::uint64_t range, bool equal_ok_until_synced) noexcept
      : config_(config), counter_(first), window_(range, config.max_delta_counter, equal_ok_until_synced) {}

  Config config_;
  Counter counter_;
  CounterWindow window_;
};

// Length 16, counter 16, data id 32, CRC-32 P4 (12 bytes, big-endian).
struct Profile4Config {
  std::uint32_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint16_t max_delta_counter = 1;
};
class Profile4 : ProfileState<Profile4Config, std::uint16_t> {
 public:
  static Result<Profile4> create(const Profile4Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile4(const Profile4Config& c) : ProfileState(c, 0, 1u << 16, true) {}
};

// CRC-16 (stored little-endian), counter 8 (3 bytes); the data id enters only the CRC.
struct Profile5Config {
  std::uint64_t data_length = 0;
  std::uint16_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile5 : ProfileState<Profile5Config, std::uint8_t> {
 public:
  static Result<Profile5> create(const Profile5Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile5(const Profile5Config& c) : ProfileState(c, 0, 256, true) {}
};

// CRC-16, length 16, counter 8 (5 bytes, big-endian); the data id enters only the CRC.
struct Profile6Config {
  std::uint16_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile6 : ProfileState<Profile6Config, std::uint8_t> {
 public:
  static Result<Profile6> create(const Profile6Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile6(const Profile6Config& c) : ProfileState(c, 0, 256, true) {}
};

// Profiles 7 and 8: a CRC (CRC-64 in profile 7, 20-byte header; CRC-32 P4 in profile
// 8, 16-byte header), then length, counter and data id of 32 bits, big-endian.
struct Profile7Config {
  std::uint32_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint32_t max_delta_counter = 1;
};
using Profile8Config = Profile7Config;

template <int Number>
class WideProfile : ProfileState<Profile7Config, std::uint32_t> {
 public:
  static Result<WideProfile> create(const Profile7Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit WideProfile(const Profile7Config& c) : ProfileState(c, 0, std::uint64_t{1} << 32, true) {}
};
using Profile7 = WideProfile<7>;
using Profile8 = WideProfile<8>;
extern template class WideProfile<7>;
extern template class WideProfile<8>;

// CRC-8 (start and final XOR 0) in one byte, a counter nibble running 0 to 14 and, in
// nibble mode, the data id's bits 8 to 11 as a nibble; both mode puts the whole
// 16-bit data id into the CRC instead.
enum class Profile11Mode : std::uint8_t { Both, Nibble };
struct Profile11Config {
  std::uint16_t data_id = 0x123;
  std::uint8_t counter_offset = 8;
  std::uint8_t crc_offset = 0;
  std::uint8_t nibble_offset = 12;
  std::uint8_t max_delta_counter = 1;
  std::uint8_t data_length = 0;
  Profile11Mode mode = Profile11Mode::Nibble;
};
class Profile11 : ProfileState<Profile11Config, std::uint8_t> {
 public:
  static Result<Profile11> create(const Profile11Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile11(const Profile11Config& c) : ProfileState(c, 0, 15, true) {}
  std::uint8_t crc(ConstFrame frame) const noexcept;
};

// CRC-8H2F and a counter in the low nibble of the next byte (2 bytes); the CRC ends
// with the data id list's entry for the counter. The sender starts at counter 1, so
// a receiver never takes an equal counter as a first frame.
struct Profile22Config {
  std::array<std::uint8_t, 16> data_id_list{};
  std::uint64_t data_length = 0;
  std::uint64_t offset = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile22 : ProfileState<Profile22Config, std::uint8_t> {
 public:
  static Result<Profile22> create(const Profile22Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile22(const Profile22Config& c) : ProfileState(c, 1, 16, false) {}
  std::uint8_t crc(ConstFrame frame, std::uint8_t counter) const noexcept;
};

}  // namespace morvek_core::e2e
