// Any bytes through the ubx codec's decode, whole and cut in pieces: the two
// give the same messages, every message carries one whole frame whose fields
// come sorted by name, and nothing is read outside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "codec/ubx.hpp"

using morvek_core::codec::ubx::Ubx;
using morvek_core::message::Message;
using morvek_core::message::Packet;

namespace {

void feed(Ubx& codec, const std::uint8_t* data, std::size_t size, std::optional<std::uint64_t> source,
          std::vector<Message>& out) {
  Packet p;
  p.data.assign(data, data + size);
  p.source = source;
  std::vector<Message> got;
  if (!codec.decode(std::move(p), got).ok()) std::abort();  // decoding never fails
  for (auto& m : got) out.push_back(std::move(m));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the cuts: a first piece, then pieces of one length.
  const std::size_t first = data[0], step = data[1] % 64 + 1;
  data += 2;
  size -= 2;

  Ubx whole_codec;
  std::vector<Message> whole;
  feed(whole_codec, data, size, std::nullopt, whole);

  // The same bytes on source 7 in pieces, with another source's bytes between them.
  Ubx cut_codec;
  std::vector<Message> cut, other;
  std::size_t at = 0;
  for (std::size_t n = first < size ? first : size; at < size; n = step) {
    if (n > size - at) n = size - at;
    feed(cut_codec, data + at, n, 7, cut);
    feed(cut_codec, data, at, std::nullopt, other);
    at += n;
  }

  if (cut.size() != whole.size()) std::abort();
  for (std::size_t i = 0; i < whole.size(); ++i) {
    const Message& a = whole[i];
    const Message& b = cut[i];
    if (a.name != b.name || a.fields != b.fields || !a.packet || !b.packet || a.packet->data != b.packet->data)
      std::abort();
    const auto& frame = a.packet->data;
    if (frame.size() < 8 || frame[0] != 0xB5 || frame[1] != 0x62 ||
        frame.size() != 8 + (frame[4] | std::size_t{frame[5]} << 8))
      std::abort();
    if (b.packet->source != 7u) std::abort();
    for (std::size_t k = 1; k < a.fields.size(); ++k)
      if (!(a.fields[k - 1].first < a.fields[k].first)) std::abort();
  }
  return 0;
}
