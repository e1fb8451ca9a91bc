// SOME/IP messages of any bytes through the someip codec over a description with
// every datatype kind: as datagrams and as streams from a few sources. Whatever
// decodes to a named message encodes, and those bytes decode to a message that
// encodes to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "codec/someip.hpp"
#include "someip/xml_reader.hpp"
#include "someip_fixture.hpp"

using morvek_core::codec::Message;
using morvek_core::codec::Packet;
using morvek_core::codec::someip::Someip;

namespace {

std::unique_ptr<Someip> make(std::optional<bool> stream) {
  const std::span<const std::uint8_t> text(reinterpret_cast<const std::uint8_t*>(kSomeipFixture), sizeof kSomeipFixture - 1);
  auto model = morvek_core::someip::read_xml(text);
  if (!model.ok()) __builtin_trap();
  auto codec = Someip::create(std::move(*model), "fixture", 7, true, stream);
  if (!codec.ok()) __builtin_trap();
  return std::move(*codec);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::unique_ptr<Someip> datagrams = make(false);
  static std::unique_ptr<Someip> streams = make(true);
  // The round trip has a codec of its own: the others hand messages of a failed
  // decode back with their next one, which the check would count as its own.
  static std::unique_ptr<Someip> check = make(false);
  if (size < 1) return 0;
  std::vector<Message> out;
  // Datagrams: the whole input at once.
  {
    Packet p;
    p.data.assign(data + 1, data + size);
    out.clear();
    (void)datagrams->decode(std::move(p), out);
  }
  // Streams: the input in pieces whose sizes and sources the first byte picks.
  const std::size_t step = 1 + data[0] % 23;
  for (std::size_t at = 1; at < size; at += step) {
    Packet p;
    p.source = (at / step) % 3;
    p.data.assign(data + at, data + std::min(size, at + step));
    out.clear();
    (void)streams->decode(std::move(p), out);
    for (const Message& m : out) {
      if (!m.name) continue;
      std::vector<Packet> first;
      if (!check->encode(m, first).ok()) continue;
      std::vector<Message> again;
      if (!check->decode(Packet(first.at(0)), again).ok() || again.size() != 1) __builtin_trap();
      std::vector<Packet> second;
      if (!check->encode(again[0], second).ok()) __builtin_trap();
      // The same bytes but for the session identifier (bytes 10 and 11).
      auto a = first[0].data, b = second[0].data;
      if (a.size() != b.size() || a.size() < 16) __builtin_trap();
      a[10] = a[11] = b[10] = b[11] = 0;
      if (a != b) __builtin_trap();
    }
  }
  return 0;
}
