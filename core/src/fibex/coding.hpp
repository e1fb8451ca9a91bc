// Codings as a FIBEX description declares them (and as a service description in
// its JSON form predefines them): an ID, a name and the coded type that says how
// many bits a value takes and how they encode it. Network signals and service
// parameters refer to codings by ID; both readers build these records the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../result.hpp"
#include "xml.hpp"

namespace morvek_core::fibex {

enum class CodedCategory : std::uint8_t { LeadingLengthInfoType, EndOfPdu, MinMaxLengthType, StandardLengthType };

enum class Termination : std::uint8_t { None, Zero, HexFF, Length };

enum class BaseDataKind : std::uint8_t {
  AUint8, AInt8, AUint16, AInt16, AUint32, AInt32, AUint64, AInt64, AFloat32, AFloat64,
  AAsciiString, AUnicode2String, AByteField, ABitField, Other,
};

enum class CodedEncoding : std::uint8_t {
  Signed, Unsigned, Bit, IeeeFloating, Bcd, BcdP, BcdUp, DspFractional, SM, E1C, E2C,
  Utf8, Utf16, Ucs2, Iso8859_1, Iso8859_2, Windows1252,
};

// The variant names error texts show ("Bcd", "AUint8", "StandardLengthType").
std::string_view name(CodedCategory c) noexcept;
std::string_view name(Termination t) noexcept;
std::string_view name(BaseDataKind k) noexcept;
std::string_view name(CodedEncoding e) noexcept;

// The attribute values of a CODED-TYPE: CATEGORY, TERMINATION, BASE-DATA-TYPE
// (any other text is Other) and ENCODING. None for a text that is not one.
std::optional<CodedCategory> coded_category(std::string_view text) noexcept;
std::optional<Termination> termination(std::string_view text) noexcept;
BaseDataKind base_data_kind(std::string_view text) noexcept;
std::optional<CodedEncoding> coded_encoding(std::string_view text) noexcept;

struct CodedTypeDef {
  std::optional<std::uint32_t> bit_length;
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  CodedCategory category = CodedCategory::StandardLengthType;
  std::optional<Termination> termination;
  std::optional<BaseDataKind> base_data_type;
  std::optional<CodedEncoding> encoding;
};

struct CodingDef {
  std::string id;
  std::optional<std::string> short_name;
  std::optional<CodedTypeDef> coded_type;
};

// A CODING element: its ID attribute (required), SHORT-NAME and CODED-TYPE, whose
// CATEGORY attribute is required and whose BIT-LENGTH, MIN-LENGTH and MAX-LENGTH,
// when present, are unsigned 32-bit integers. Error::Fibex texts name the coding;
// the caller adds where the file is.
Result<CodingDef> read_coding(xml::Element coding);

}  // namespace morvek_core::fibex
