// Service descriptions of any bytes, as JSON (first byte odd) or FIBEX XML: a
// read either fails or gives a model the someip codec opens on or refuses, and
// an opened codec encodes and decodes an empty message of each operation.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "codec/someip.hpp"
#include "someip/json_reader.hpp"
#include "someip/xml_reader.hpp"

using morvek_core::codec::Message;
using morvek_core::codec::Packet;
using morvek_core::codec::someip::Someip;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> text(data + 1, size - 1);
  auto model = (data[0] & 1) ? morvek_core::someip::read_json(text) : morvek_core::someip::read_xml(text);
  if (!model.ok()) return 0;
  auto codec = Someip::create(std::move(*model), "fuzz", 0, true, std::nullopt);
  if (!codec.ok()) return 0;
  for (const auto& op : (*codec)->ops()) {
    Message m;
    m.name = op.name;
    std::vector<Packet> packets;
    if (!(*codec)->encode(m, packets).ok()) continue;
    std::vector<Message> out;
    (void)(*codec)->decode(std::move(packets.at(0)), out);
  }
  return 0;
}
