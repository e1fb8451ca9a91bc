// The text of a DBC file. Tools write these files in UTF-8, in UTF-16 with a
// byte-order mark, or in the Windows code page of the machine they ran on; the
// last maps every byte, so any file that is not Unicode still reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace morvek_core::dbc {

// Valid UTF-8 as it stands (a leading byte-order mark stays); else by the mark as
// UTF-8 or UTF-16 (little- or big-endian); else every byte as Windows-1252. None
// when the chosen decoding meets malformed input.
std::optional<std::string> decode_text(std::span<const std::uint8_t> bytes);

}  // namespace morvek_core::dbc
