// The DBC reader on arbitrary bytes, and every database it accepts put to work:
// each message decodes a frame cut from the input and encodes what it decoded.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dbc/mod.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvek_core::dbc;
  // The last 16 bytes double as a frame, so one input drives both the reader and
  // the signal code.
  const std::size_t frame_len = size < 16 ? size : 16;
  const std::span<const std::uint8_t> frame(data + size - frame_len, frame_len);
  auto db = Database::from_bytes(std::span<const std::uint8_t>(data, size));
  if (!db.ok()) return 0;
  (void)db->ecus();
  for (const Message& m : db->messages()) {
    for (bool choices : {true, false}) {
      auto decoded = m.decode(frame, DecodeOptions{choices, choices, false});
      if (!decoded.ok()) continue;
      auto encoded = m.encode(*decoded, EncodeOptions{choices, false});
      if (encoded.ok() && encoded->size() != m.size) __builtin_trap();
    }
    (void)m.encode({}, EncodeOptions{true, false});
    (void)db->message_by_id(m.id, m.extended);
  }
  return 0;
}
