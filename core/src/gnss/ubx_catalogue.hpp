// The UBX packet catalogue: which frames are which of the known packet types, and
// the fields each type gives. Types are described by tables (offset, wire type,
// scaling, bit fields, repeated groups, texts) that are checked and sorted by key
// once, on first use; decoding a frame then writes its fields straight into the
// message in name order, with no map of names and no sort per frame.
//
// Field values follow the GNSS codecs' JSON-mapped forms (record.hpp): integers as
// Int, scaled values as Float (raw times factor), 32-bit floats widened exactly,
// byte lists as Array::I64, non-finite floats as Null. Beyond that:
//   - a reserved field of several bytes that is not a byte list is one unsigned
//     little-endian integer of its width, like every other plain field;
//   - a repeated group has as many entries as whole entries fit in the payload,
//     except where the type counts them in a field that its payload rule checks
//     against the length (CFG-GNSS blocks, ESF-MEAS data): there the count, and
//     never an entry past the payload either way.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "../message.hpp"
#include "stream.hpp"

namespace morvek_core::gnss::ubx {

// Payloads longer than this are never recognised: such a frame is the unknown type
// of its own class and id.
inline constexpr std::size_t kMaxRecognisedPayload = 8176;

struct Type;  // one packet type of the catalogue

// The type of a frame's class, id and payload, or null when the class and id are
// unknown, or the payload's length or content breaks the type's rule.
const Type* recognise(std::uint8_t cls, std::uint8_t id, ByteView payload) noexcept;

// "NavPvt", and the message name made of it: "NAV-PVT".
std::string_view type_name(const Type& type) noexcept;
const std::string& message_name(const Type& type) noexcept;
std::uint8_t type_class(const Type& type) noexcept;
std::uint8_t type_id(const Type& type) noexcept;

// Appends the type's fields, sorted by name byte by byte, `class` and `msg_id`
// included. `payload` must be one that `recognise` gave this type for.
void append_fields(const Type& type, ByteView payload, message::Fields& out);

// The message name of a type name: split before the first capital A to Z after the
// first character, both parts in ASCII upper case, joined by "-" ("NavTimeUTC"
// gives "NAV-TIMEUTC"; a name without such a capital gives "{NAME}-").
std::string message_name_of(std::string_view type_name);

// Every type, in catalogue order (tests and tools).
std::span<const Type* const> all_types();

}  // namespace morvek_core::gnss::ubx
