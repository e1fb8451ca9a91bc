/*
 * Holds the process-wide codec registry and the helpers around the Codec interface. open parses a
 * spec, finds the factory under its name and calls it. The *_all helpers wrap one encode or decode
 * in fresh vectors. decode_frames gives a frame-cutting codec its decode by cutting first and
 * decoding each frame in turn.
 */
#include "mod.hpp"

#include "../registry.hpp"
#include "builtins.hpp"

namespace morvek_core::codec {
namespace {

using Registry = registry::Registry<CodecFactory>;

// Created on first use, thread-safely, and never destroyed: threads still
// running at exit may open codecs.
Registry& registry_instance() {
  // The registry is filled with the built-in codecs by insert_builtins when it is constructed.
  static Registry* const instance = new Registry(&insert_builtins);
  return *instance;
}

}  // namespace

Result<CodecBox> open(std::string_view spec, Options options, time::Interrupt interrupt) {
  MORVEK_ASSIGN(CodecSpec parsed, CodecSpec::parse(spec, std::move(options)));
  parsed.interrupt = std::move(interrupt);
  MORVEK_ASSIGN(CodecFactory factory, registry_instance().find(parsed.name, "codec"));
  // The factory is a shared_ptr copy, so it stays alive even if the same name is replaced while it
  // runs.
  return (*factory)(std::move(parsed));
}

std::vector<std::string> names() { return registry_instance().names(); }

void register_factory(std::string_view name, CodecFactory factory) {
  registry_instance().insert(name, std::move(factory));
}

Result<std::vector<Packet>> encode_all(Codec& codec, const Message& msg) {
  std::vector<Packet> out;
  MORVEK_TRY(codec.encode(msg, out));
  return out;
}

Result<std::vector<Message>> decode_all(Codec& codec, Packet packet) {
  std::vector<Message> out;
  MORVEK_TRY(codec.decode(std::move(packet), out));
  return out;
}

// On failure the messages already appended stay in out; by the Codec contract the caller discards
// them.
Status decode_frames(Codec& codec, Packet&& packet, std::vector<Message>& out) {
  FrameList frames;
  codec.cut(std::move(packet), frames);
  while (!frames.empty()) {
    Message& m = out.emplace_back();
    frames.pop_into(m.packet.emplace());
    MORVEK_ASSIGN(const std::string* name, codec.decode_single(*m.packet, m.fields));
    // A null name leaves the message nameless.
    if (name) m.name = *name;
  }
  return {};
}

CodecFactory make_factory(std::function<Result<CodecBox>(CodecSpec)> fn) {
  return std::make_shared<const std::function<Result<CodecBox>(CodecSpec)>>(std::move(fn));
}

}  // namespace morvek_core::codec
