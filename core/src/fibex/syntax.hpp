// How numbers, integers and durations are written in a FIBEX file, and the send
// period a frame triggering declares. Parsing never allocates and never fails on
// any text: what is not a value gives none (or the caller's error text).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "../result.hpp"
#include "../time.hpp"
#include "xml.hpp"

namespace morvek_core::fibex {

using time::Duration;

// Decimal floating point: an optional sign, digits with an optional point and
// fraction (a digit on at least one side) and an optional exponent, or inf,
// infinity or nan in any letter case. The whole text must be used. A value beyond
// the float range is an infinity, one below it a zero, as the nearest float is.
std::optional<double> decimal(std::string_view text) noexcept;

// The element's trimmed text as decimal(); else Error::Fibex "{what}: {text:?} is
// not a number".
Result<double> number(xml::Element element, std::string_view what);

// An unsigned 64-bit integer: decimal digits, or "0x"/"0X" and hexadecimal
// digits, after an optional single "+". Nothing else, no white space; values
// above 2^64 - 1 give none.
std::optional<std::uint64_t> integer(std::string_view text) noexcept;

// An XML Schema duration of days, hours, minutes and seconds ("PT0.01S",
// "P1DT12H"); fractions only on seconds, nanoseconds beyond the ninth digit
// dropped. None for any other text or a sum beyond the duration range.
std::optional<Duration> xs_duration(std::string_view text) noexcept;

// The repeating time range of the first cyclic timing that has one: none without
// it, without its VALUE, or for a zero period; Error::Fibex when the VALUE is not
// a duration. `id` names the triggering in the error text.
Result<std::optional<Duration>> cycle_time(xml::Element triggering, std::string_view id);

// The trimmed text of the element's SHORT-NAME child, none when absent or empty.
std::optional<std::string_view> short_name(xml::Element element) noexcept;

// The child of that name read with integer() as an unsigned 32-bit number; none
// without the child; Error::Fibex "{context}: {name} {text:?} is not an unsigned
// 32-bit integer" otherwise.
Result<std::optional<std::uint32_t>> u32_child(xml::Element parent, std::string_view name, std::string_view context);

}  // namespace morvek_core::fibex
