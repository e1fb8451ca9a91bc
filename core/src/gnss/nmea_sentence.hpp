// The NMEA 0183 sentence reader: checks one sentence (checksum, address,
// characters) and turns the 30 sentence types it knows into named fields.
//
// Value rules, the same for every sentence type:
// - an empty field, or an optional trailing field the sentence leaves out, is Null;
// - counts, identifiers, calendar parts, satellite numbers and the hexadecimal
//   words of almanac data are Int;
// - latitude and longitude are 64-bit floats in degrees (south and west negative),
//   so the ten-thousandths of a minute a receiver sends survive;
// - every other number is held as a 32-bit float and given widened exactly;
// - times of day are "HH:MM:SS" texts with 3, 6 or 9 fraction digits when the
//   seconds are not whole; dates are "YYYY-MM-DD", two-digit years 80 to 99
//   meaning 1980 to 1999 and 00 to 79 meaning 2000 to 2079 (no GNSS fix predates
//   1980).
// A field that does not read in its form refuses the whole sentence.
#pragma once

#include <span>
#include <string_view>

#include "../message.hpp"

namespace morvek_core::gnss::nmea {

// The sentence types decoded into fields, in name order.
std::span<const std::string_view> decoded_types() noexcept;

// Reads one sentence: `line` runs from its '$' or '!' to just before the line
// end. A sentence of a type this reader does not decode is "Unsupported" with no
// fields. Returns false (and appends nothing) for a line it refuses: a wrong or
// missing checksum, an address that is not upper-case letters and digits,
// control characters, or a field out of its form.
bool parse(std::string_view line, std::string_view& type, message::Fields& out);

}  // namespace morvek_core::gnss::nmea
