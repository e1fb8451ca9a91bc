// SBF block types: the 56 block numbers this reader names, and the fields of the
// eleven types it decodes (DOP, PVTCartesian, PVTGeodetic, INSNavGeod,
// PosCovGeodetic, VelCovGeodetic, ReceiverTime, AttEuler, EndOfPVT, EndOfMeas,
// EndOfAtt).
//
// Fields come in the block's own order. Integers are Int, 64-bit floats Float,
// and 32-bit floats Float through their shortest text (0.1 stays 0.1). A field
// that holds its do-not-use value (4294967295, 65535, 255, -2e10, or the other
// reserved values the tables name) is Null.
#pragma once

#include <optional>
#include <string_view>

#include "../message.hpp"
#include "sbf_frame.hpp"

namespace morvek_core::sbf {

// The type name of a block number, or none for a number this reader does not know.
std::optional<std::string_view> type_name(std::uint16_t number) noexcept;

// Interprets one block as the framing cut it out (CRC checked). Returns none when
// the block does not parse: a Length of 65528 or more or beyond the bytes given,
// an unknown number, or a body too short for its type's layout. Otherwise returns
// the type name and, for the eleven decoded types, appends the fields to `out`
// and sets `has_fields`.
std::optional<std::string_view> interpret(ByteView raw, message::Fields& out, bool& has_fields);

// A 32-bit float as a field value: the shortest decimal text that reads back as
// the same 32-bit float, read as a 64-bit float; NaN and infinities unchanged.
double widen(float f) noexcept;

}  // namespace morvek_core::sbf
