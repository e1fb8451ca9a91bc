/*
 * Passes packets through untouched. Opening accepts only a spec with no argument and no options.
 * Decoding wraps each packet in a message with no name. Encoding refuses every message, because no
 * name maps to bytes.
 */
#include "raw.hpp"

#include "../text.hpp"

namespace morvek_core::codec::raw {

Result<CodecBox> Raw::open(CodecSpec spec) {
  if (spec.argument) return Error::invalid("the raw codec takes no argument");
  MORVEK_TRY(std::move(spec.options).finish("the raw codec"));
  return CodecBox(std::make_unique<Raw>());
}

Status Raw::encode(const Message& msg, std::vector<Packet>& /*out*/) {
  std::string text = "the raw codec has no named messages (";
  // A message without a name is quoted as an empty string.
  text::append_quoted(text, msg.name ? std::string_view(*msg.name) : std::string_view());
  text += "); send data instead";
  return Error::encode(text);
}

Status Raw::decode(Packet&& packet, std::vector<Message>& out) {
  out.emplace_back().packet = std::move(packet);
  return {};
}

}  // namespace morvek_core::codec::raw
