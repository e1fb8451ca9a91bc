// The RTCM 3 message library: the records of the supported message numbers,
// decoded from a frame's payload into named fields and encoded back.
//
// Decoded fields come sorted by name byte by byte, at every level. Values:
// integers as Int, scaled fields as Float (single-precision fields widened
// exactly), not-available codes as Null, texts as Str, lists of records as
// Lists of Maps, signals as [band, "letter"].
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "../result.hpp"
#include "../value.hpp"

namespace morvek_core::gnss::rtcm {

inline constexpr std::size_t kMaxPayload = 1023;
inline constexpr std::size_t kMaxFrame = kMaxPayload + 6;

// Whether the library has a record for this message number.
bool supported(std::uint16_t number) noexcept;
// The supported numbers, ascending.
std::span<const std::uint16_t> supported_numbers() noexcept;

// Decodes the payload (message number included) of a supported message into
// `fields`. False when the payload does not hold that message; `fields` is
// then unspecified.
bool decode(std::uint16_t number, std::span<const std::uint8_t> payload, value::Map& fields);

// Writes the payload of a supported message into `payload` (kMaxPayload bytes,
// zeroed) and returns its length in bytes. Failures are Error::Encode with the
// bare reason: a record error ("missing field `satellites`", "invalid type:
// ...") or a builder name ("OutOfRange", "BufferOverflow", ...).
// A repeated field name takes its last value; unknown names are ignored.
Result<std::size_t> encode(std::uint16_t number, const value::Map& fields, std::uint8_t* payload);

}  // namespace morvek_core::gnss::rtcm
