// The candump text log: one CAN or CAN FD frame per line with its time and
// interface, e.g. "(1700000000.000001) can0 123#112233".
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "../result.hpp"

namespace morvek_core::transport::candump {

enum class Direction : std::uint8_t { Rx, Tx };

struct DataFrame {
  std::uint32_t id = 0;
  bool extended = false;
  std::uint8_t len = 0;  // 0..=8
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const DataFrame&, const DataFrame&) = default;
};

struct RemoteFrame {
  std::uint32_t id = 0;
  bool extended = false;
  std::uint8_t dlc = 0;  // 0..=8
  friend bool operator==(const RemoteFrame&, const RemoteFrame&) = default;
};

struct ErrorFrame {
  std::uint32_t error_class = 0;  // the low 29 bits of the identifier field
  std::array<std::uint8_t, 8> data{};
  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};

struct FdFrame {
  std::uint32_t id = 0;
  bool extended = false;
  std::uint8_t flags = 0x04;  // bit 0 bit rate switch, bit 1 error state, bit 2 CAN FD
  std::uint8_t len = 0;       // a CAN FD length: 0..=8, 12, 16, 20, 24, 32, 48, 64
  std::array<std::uint8_t, 64> data{};
  friend bool operator==(const FdFrame&, const FdFrame&) = default;
};

using Frame = std::variant<DataFrame, RemoteFrame, ErrorFrame, FdFrame>;

struct DumpLine {
  std::uint64_t time_us = 0;  // microseconds since the Unix epoch
  std::string interface;
  Frame frame;
  std::optional<Direction> direction;
  friend bool operator==(const DumpLine&, const DumpLine&) = default;
};

// The longest line the reader takes, line feed included.
inline constexpr std::size_t kMaxLine = 65536;

// Parses one line (surrounding white space allowed) into `out`, reusing its
// storage. Fails with Error::Invalid holding "Invalid timestamp",
// "Unexpected end of line", "Invalid CAN frame" or "Invalid frame direction".
Result<void> parse(std::string_view line, DumpLine& out);

// The common line, an ASCII data or CAN FD frame such as
// "(1700000000.000100) can0 123#1122334455667788" with an optional direction,
// in one pass. True when it took the line, with `out` set as `parse` sets it;
// false for any other line (a remote or error frame, a signed number, doubled
// blanks, bytes past ASCII, a malformed line), with `out` untouched, for
// `parse` to read or reject.
bool parse_common(std::string_view line, DumpLine& out) noexcept;

// Appends the line of a data or CAN FD frame, with its line feed, to `out`.
// Remote and error frames are never written; they append nothing.
void format(const DumpLine& line, std::string& out);

}  // namespace morvek_core::transport::candump
