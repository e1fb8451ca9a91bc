// The DBC reader on arbitrary bytes, and every database it accepts put to work:
// each message decodes a frame cut from the input and encodes what it decoded.
#include <cstddef>
#include <cstdint>
#include <cstring>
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
      // Decoding straight into message fields gives the same names and values.
      morvek_core::value::Map fields;
      const bool as_fields = m.decode_into(frame, DecodeOptions{choices, choices, false}, fields).ok();
      if (as_fields != decoded.ok()) __builtin_trap();
      if (!decoded.ok()) continue;
      if (fields.size() != decoded->size()) __builtin_trap();
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& [name, v] = (*decoded)[i];
        const morvek_core::value::Value& f = fields[i].second;
        if (fields[i].first.view() != name) __builtin_trap();
        const bool same = v.if_int()     ? f.if_int() && *f.if_int() == *v.if_int()
                          : v.if_uint()  ? f.if_uint() && *f.if_uint() == *v.if_uint()
                          : v.if_text()  ? f.if_str() && *f.if_str() == *v.if_text()
                                         : f.if_float() && std::memcmp(f.if_float(), v.if_float(), sizeof(double)) == 0;
        if (!same) __builtin_trap();
      }
      auto encoded = m.encode(*decoded, EncodeOptions{choices, false});
      if (encoded.ok() && encoded->size() != m.size) __builtin_trap();
    }
    (void)m.encode({}, EncodeOptions{true, false});
    (void)db->message_by_id(m.id, m.extended);
  }
  return 0;
}
