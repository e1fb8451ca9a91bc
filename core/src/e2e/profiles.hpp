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

// Length 16, counter 16, data id 32, CRC-32 P4 (12 bytes, big-endian).
struct Profile4Config {
  std::uint32_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint16_t max_delta_counter = 1;
};
class Profile4 {
 public:
  static Result<Profile4> create(const Profile4Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile4(const Profile4Config& c) : config_(c), window_(1u << 16, c.max_delta_counter, true) {}
  Profile4Config config_;
  std::uint16_t counter_ = 0;
  CounterWindow window_;
};

// CRC-16 (stored little-endian), counter 8 (3 bytes); the data id enters only the CRC.
struct Profile5Config {
  std::uint64_t data_length = 0;
  std::uint16_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile5 {
 public:
  static Result<Profile5> create(const Profile5Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile5(const Profile5Config& c) : config_(c), window_(256, c.max_delta_counter, true) {}
  Profile5Config config_;
  std::uint8_t counter_ = 0;
  CounterWindow window_;
};

// CRC-16, length 16, counter 8 (5 bytes, big-endian); the data id enters only the CRC.
struct Profile6Config {
  std::uint16_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile6 {
 public:
  static Result<Profile6> create(const Profile6Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile6(const Profile6Config& c) : config_(c), window_(256, c.max_delta_counter, true) {}
  Profile6Config config_;
  std::uint8_t counter_ = 0;
  CounterWindow window_;
};

// Profiles 7 and 8 share their parameters: 32-bit data id, counter and length.
struct Profile7Config {
  std::uint32_t data_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t min_data_length = 0;
  std::uint64_t max_data_length = 0;
  std::uint32_t max_delta_counter = 1;
};
using Profile8Config = Profile7Config;

// CRC-64, length 32, counter 32, data id 32 (20 bytes, big-endian).
class Profile7 {
 public:
  static Result<Profile7> create(const Profile7Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile7(const Profile7Config& c) : config_(c), window_(std::uint64_t{1} << 32, c.max_delta_counter, true) {}
  Profile7Config config_;
  std::uint32_t counter_ = 0;
  CounterWindow window_;
};

// CRC-32 P4, length 32, counter 32, data id 32 (16 bytes, big-endian).
class Profile8 {
 public:
  static Result<Profile8> create(const Profile8Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile8(const Profile8Config& c) : config_(c), window_(std::uint64_t{1} << 32, c.max_delta_counter, true) {}
  Profile8Config config_;
  std::uint32_t counter_ = 0;
  CounterWindow window_;
};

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
class Profile11 {
 public:
  static Result<Profile11> create(const Profile11Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile11(const Profile11Config& c) : config_(c), window_(15, c.max_delta_counter, true) {}
  std::uint8_t crc(ConstFrame frame) const noexcept;
  Profile11Config config_;
  std::uint8_t counter_ = 0;
  CounterWindow window_;
};

// CRC-8H2F and a counter in the low nibble of the next byte (2 bytes); the CRC ends
// with the data id list's entry for the counter. The sender starts at counter 1.
struct Profile22Config {
  std::array<std::uint8_t, 16> data_id_list{};
  std::uint64_t data_length = 0;
  std::uint64_t offset = 0;
  std::uint8_t max_delta_counter = 1;
};
class Profile22 {
 public:
  static Result<Profile22> create(const Profile22Config& config);
  Status protect(Frame frame);
  Result<CheckStatus> check(ConstFrame frame);

 private:
  explicit Profile22(const Profile22Config& c) : config_(c), window_(16, c.max_delta_counter, false) {}
  std::uint8_t crc(ConstFrame frame, std::uint8_t counter) const noexcept;
  Profile22Config config_;
  std::uint8_t counter_ = 1;
  CounterWindow window_;
};

}  // namespace morvek_core::e2e
