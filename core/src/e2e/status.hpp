// The outcome of checking a received frame, shared by every profile.
#pragma once

#include <cstdint>
#include <string_view>

namespace morvek_core::e2e {

enum class CheckStatus : std::uint8_t {
  Ok,               // valid header, counter the successor of the last one
  CrcError,         // the CRC in the frame differs from the one computed over it
  DataIdError,      // the header's data id (or data id nibble) is not the configured one
  DataLengthError,  // the header's length field is not the frame length
  Repeated,         // the counter equals the last one
  OkSomeLost,       // the counter advanced by more than 1, at most the allowed delta
  WrongSequence,    // the counter advanced by more than the allowed delta
};

// The status's name as receivers report it ("Ok", "CrcError", ...).
std::string_view status_name(CheckStatus status) noexcept;

}  // namespace morvek_core::e2e
