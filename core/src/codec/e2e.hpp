// End-to-end protection of signal-database messages: reading a message's `e2e`
// configuration, and the sender and receiver instances that the dbc codec keeps per
// protected message. The profile algorithms live in ../e2e/; this module fixes the
// configuration format and maps library outcomes onto the codec's errors and the
// decoded "e2e" field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../e2e/status.hpp"
#include "../result.hpp"
#include "../value.hpp"

namespace morvek_core::codec::e2e {

using morvek_core::e2e::CheckStatus;
// The decoded field's value for a status: "Ok", "CrcError", "DataIdError",
// "DataLengthError", "Repeated", "OkSomeLost" or "WrongSequence".
using morvek_core::e2e::status_name;

// One profile instance. A sender only protects, a receiver only checks; each keeps
// its own counter state for as long as the codec lives.
class Protect {
 public:
  virtual ~Protect() = default;
  // Writes the E2E header (CRC, counter and, by profile, length and data id) into
  // `frame` and advances the counter. Failure: Error::Encode "E2E: {library text}",
  // the bytes and the counter then unchanged.
  virtual Status protect(std::span<std::uint8_t> frame) = 0;
  // Classifies a received frame and advances the receiver's memory of the counter.
  // Failure (a frame of the wrong length): Error::Decode "E2E: {library text}",
  // the state then unchanged.
  virtual Result<CheckStatus> check(std::span<const std::uint8_t> frame) = 0;
};

using ProtectBox = std::unique_ptr<Protect>;

// One protected message: its E2E signal names and its two profile instances.
struct Protection {
  // E2E signals in the configured order; a send fills each one the caller left
  // out with 0 before encoding.
  std::vector<std::string> signals;
  ProtectBox sender;
  ProtectBox receiver;

  // Builds the protection of message `message` of `size` bytes from the value that
  // the `e2e` option maps its name to. Every failure is Error::Invalid
  // "e2e config of {message}: {detail}".
  static Result<Protection> create(std::string_view message, std::size_t size,
                                   const value::Value& config);
};

// A configuration while it is read: keys are taken one by one, and whatever is
// left at the end is refused, so a misspelt key never passes silently.
class Config {
 public:
  // Ordered byte-wise; a key given twice counts once, with its last value.
  using Entries = std::map<std::string, value::Value, std::less<>>;

  Config(std::string message, const value::Map& entries);

  // Removes `key` and gives its value as an unsigned integer no larger than `max`:
  // absent or null gives `fallback`; a bool gives 0 or 1; an integer, or a finite
  // whole float, in range gives itself; anything else fails with detail
  // "{key}: {value} is out of range".
  Result<std::uint64_t> take_uint(std::string_view key, std::uint64_t fallback, std::uint64_t max);
  Result<std::uint8_t> take_u8(std::string_view key, std::uint8_t fallback);
  Result<std::uint16_t> take_u16(std::string_view key, std::uint16_t fallback);
  Result<std::uint32_t> take_u32(std::string_view key, std::uint32_t fallback);
  // The size instance (maximum 2^63 - 1), used for bit offsets.
  Result<std::uint64_t> take_size(std::string_view key, std::uint64_t fallback);
  // Removes `key` and gives its value, nothing when absent.
  std::optional<value::Value> take(std::string_view key);

  // Error::Invalid "e2e config of {message}: {detail}".
  Error fail(std::string_view detail) const;
  // A library error wrapped the same way: "e2e config of {message}: Invalid configuration: ...".
  Error bad(const Error& library_error) const;

  const std::string& message() const noexcept { return message_; }
  const Entries& entries() const noexcept { return entries_; }

 private:
  std::string message_;
  Entries entries_;
};

}  // namespace morvek_core::codec::e2e
