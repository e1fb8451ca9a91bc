/*
 * Maps the attribute texts of a CODED-TYPE to the enums of coding.hpp and maps those enums to
 * display names, then reads a CODING element into a CodingDef. Each enum has two parallel arrays:
 * one of FIBEX texts and one of names. Both follow the enum's declaration order, so an array index
 * and the enum value are the same number. read_coding uses the text lookups for the attributes and
 * u32_child for the lengths.
 */
#include "coding.hpp"

#include <array>

#include "../text.hpp"
#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

// Scans the texts in order and returns the index of the first equal text as the enum value. This
// holds only while `texts` lists the texts in the enum's order. No match gives nullopt.
template <class E, std::size_t N>
std::optional<E> lookup(const std::array<std::string_view, N>& texts, std::string_view t) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == t) return static_cast<E>(i);
  }
  return std::nullopt;
}

constexpr std::array<std::string_view, 4> kCategoryTexts = {"LEADING-LENGTH-INFO-TYPE", "END-OF-PDU",
                                                            "MIN-MAX-LENGTH-TYPE", "STANDARD-LENGTH-TYPE"};
constexpr std::array<std::string_view, 4> kCategoryNames = {"LeadingLengthInfoType", "EndOfPdu", "MinMaxLengthType",
                                                            "StandardLengthType"};
constexpr std::array<std::string_view, 4> kTerminationTexts = {"NONE", "ZERO", "HEX-FF", "LENGTH"};
constexpr std::array<std::string_view, 4> kTerminationNames = {"None", "Zero", "HexFF", "Length"};
constexpr std::array<std::string_view, 14> kBaseTexts = {
    "A_UINT8", "A_INT8", "A_UINT16", "A_INT16", "A_UINT32", "A_INT32", "A_UINT64", "A_INT64",
    "A_FLOAT32", "A_FLOAT64", "A_ASCIISTRING", "A_UNICODE2STRING", "A_BYTEFIELD", "A_BITFIELD"};
// This array is one entry longer than kBaseTexts. Index 14 is Other, which lookup can never
// return, so base_data_kind supplies Other as the fallback and name() still has a name for it.
constexpr std::array<std::string_view, 15> kBaseNames = {
    "AUint8", "AInt8", "AUint16", "AInt16", "AUint32", "AInt32", "AUint64", "AInt64", "AFloat32", "AFloat64",
    "AAsciiString", "AUnicode2String", "AByteField", "ABitField", "Other"};
constexpr std::array<std::string_view, 17> kEncodingTexts = {
    "SIGNED", "UNSIGNED", "BIT", "IEEE-FLOATING-TYPE", "BCD", "BCD-P", "BCD-UP", "DSP-FRACTIONAL", "SM", "1C", "2C",
    "UTF-8", "UTF-16", "UCS-2", "ISO-8859-1", "ISO-8859-2", "WINDOWS-1252"};
constexpr std::array<std::string_view, 17> kEncodingNames = {
    "Signed", "Unsigned", "Bit", "IeeeFloating", "Bcd", "BcdP", "BcdUp", "DspFractional", "SM", "E1C", "E2C",
    "Utf8", "Utf16", "Ucs2", "Iso8859_1", "Iso8859_2", "Windows1252"};

}  // namespace

// The argument must be one of the declared enumerators, because the enum's number is the array
// index. For example, Termination::HexFF is 2 and gives "HexFF".
std::string_view name(CodedCategory c) noexcept { return kCategoryNames[static_cast<std::size_t>(c)]; }
std::string_view name(Termination t) noexcept { return kTerminationNames[static_cast<std::size_t>(t)]; }
std::string_view name(BaseDataKind k) noexcept { return kBaseNames[static_cast<std::size_t>(k)]; }
std::string_view name(CodedEncoding e) noexcept { return kEncodingNames[static_cast<std::size_t>(e)]; }

std::optional<CodedCategory> coded_category(std::string_view t) noexcept {
  return lookup<CodedCategory>(kCategoryTexts, t);
}
std::optional<Termination> termination(std::string_view t) noexcept { return lookup<Termination>(kTerminationTexts, t); }
BaseDataKind base_data_kind(std::string_view t) noexcept {
  return lookup<BaseDataKind>(kBaseTexts, t).value_or(BaseDataKind::Other);
}
std::optional<CodedEncoding> coded_encoding(std::string_view t) noexcept {
  return lookup<CodedEncoding>(kEncodingTexts, t);
}

Result<CodingDef> read_coding(xml::Element coding) {
  CodingDef def;
  const auto id = xml::attribute(coding, "ID");
  if (!id) return Error::fibex("a CODING has no ID");
  def.id = *id;
  if (auto n = short_name(coding)) def.short_name = std::string(*n);
  const xml::Element coded = xml::child(coding, "CODED-TYPE");
  // A CODING without a CODED-TYPE is still valid. It comes back with only its ID and short name,
  // and coded_type stays empty.
  if (!coded) return def;

  const std::string context = "coding " + def.id;
  CodedTypeDef type;
  const auto category = xml::attribute(coded, "CATEGORY");
  if (!category) return Error::fibex(context + ": the CODED-TYPE has no CATEGORY");
  const auto c = coded_category(*category);
  if (!c) {
    return Error::fibex(context + ": CODED-TYPE CATEGORY " + text::quoted(*category) +
                        " is not LEADING-LENGTH-INFO-TYPE, END-OF-PDU, MIN-MAX-LENGTH-TYPE or STANDARD-LENGTH-TYPE");
  }
  type.category = *c;
  // TERMINATION, BASE-DATA-TYPE and ENCODING are optional and never rejected. An unknown
  // TERMINATION or ENCODING text leaves the field empty, just as a missing attribute does, and an
  // unknown BASE-DATA-TYPE becomes Other.
  if (auto t = xml::attribute(coded, "TERMINATION")) type.termination = termination(*t);
  if (auto b = xml::attribute(coded, "BASE-DATA-TYPE")) type.base_data_type = base_data_kind(*b);
  if (auto e = xml::attribute(coded, "ENCODING")) type.encoding = coded_encoding(*e);
  // A length that is present but not an unsigned 32-bit integer makes u32_child fail, and
  // MORVEK_ASSIGN returns that error from read_coding. An absent length stays empty.
  MORVEK_ASSIGN(type.bit_length, u32_child(coded, "BIT-LENGTH", context));
  MORVEK_ASSIGN(type.min_length, u32_child(coded, "MIN-LENGTH", context));
  MORVEK_ASSIGN(type.max_length, u32_child(coded, "MAX-LENGTH", context));
  def.coded_type = std::move(type);
  return def;
}

}  // namespace morvek_core::fibex
