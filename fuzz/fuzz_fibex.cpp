// The FIBEX reader on arbitrary bytes: the document, the network description and
// the ECU ports, then every frame of the file read as a message on each bus, and
// each message it accepts encoding and decoding a frame cut from the input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fibex/network.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace morvek_core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = fibex::Document::parse(text);
  if (!doc.ok()) return 0;
  auto network = fibex::Network::create(*doc);
  if (!network.ok()) return 0;
  const std::size_t frame_len = size < 16 ? size : 16;
  const std::span<const std::uint8_t> frame(data + size - frame_len, frame_len);
  for (fibex::xml::Element e : fibex::xml::descendants(doc->root())) {
    if (fibex::xml::local_name(e) != "FRAME") continue;
    const auto id = fibex::xml::attribute(e, "ID");
    if (!id) continue;
    fibex::Triggering t;
    t.id = *id;
    t.frame = *id;
    for (auto bus : {fibex::BusKind::Can, fibex::BusKind::Lin, fibex::BusKind::FlexRay}) {
      auto m = network->message(t, bus);
      if (!m.ok()) continue;
      m->prepare();
      auto decoded = m->decode(frame, {});
      if (decoded.ok()) (void)m->encode(*decoded, {true, false});
      (void)m->encode({}, {true, false});
    }
  }
  return 0;
}
