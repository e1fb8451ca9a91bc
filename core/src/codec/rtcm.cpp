/*
 * Turns RTCM 3 frames into messages, and numbered messages back into frames. The StreamCodec base,
 * a friend, calls scan to cut whole frames out of the buffered bytes with the library's scanner,
 * and read to name each frame and fill its fields. Encoding goes the other way through the codec's
 * FrameBuilder. A supported frame decodes under its plain decimal number, which is also the name
 * encode expects.
 */
#include "rtcm.hpp"

#include <string>

#include "../text.hpp"

namespace morvek_core::codec::rtcm {

namespace lib = gnss::rtcm;

namespace {

// The record names the library knows, as a message name maps to them.
std::string unknown_variant(std::string_view name) {
  std::string s = "unknown variant `Msg";
  s += name;
  s += "`, expected one of `Empty`, `Corrupt`, `MsgNotSupported`";
  for (std::uint16_t n : lib::supported_numbers()) {
    s += ", `Msg";
    s += std::to_string(n);
    s += '`';
  }
  return s;
}

}  // namespace

Status Rtcm::encode(const Message& msg, std::vector<Packet>& out) {
  const std::string_view name = msg.name ? std::string_view(*msg.name) : std::string_view();
  bool digits = !name.empty();
  for (char c : name) digits = digits && c >= '0' && c <= '9';
  if (!digits) {
    std::string text = "the rtcm codec encodes messages named by number (1005, 1077, ...), not ";
    text::append_quoted(text, name);
    return Error::unsupported(std::move(text));
  }
  auto fail = [&](std::string_view reason) {
    std::string text = "RTCM ";
    text += name;
    text += ": ";
    text += reason;
    return Error::encode(text);
  };
  // A leading zero names no record ("Msg01005" is no tag).
  unsigned number = 0;
  // At most four digits keeps number below 10000, so the loop cannot overflow and the uint16_t
  // cast is exact. Longer names, and names with a leading zero, leave number at 0 and fail. For
  // example "1077" gives 1077, while "01077" and "10770" both give 0.
  if (name.size() <= 4 && name[0] != '0') {
    for (char c : name) number = number * 10 + static_cast<unsigned>(c - '0');
  }
  if (number == 0 || !lib::supported(static_cast<std::uint16_t>(number))) return fail(unknown_variant(name));
  auto frame = builder_.build(static_cast<std::uint16_t>(number), msg.fields);
  if (!frame) return fail(frame.error().detail());
  Packet& p = out.emplace_back();
  p.data.assign(frame->begin(), frame->end());
  return {};
}

std::size_t Rtcm::scan(gnss::ByteView bytes, const FrameSink& sink) {
  std::size_t p = 0;
  for (;;) {
    const lib::Scan s = lib::scan(bytes, p);
    // None means no frame starts anywhere, so every byte is consumed. Partial means a frame begun
    // at s.start still lacks bytes, so it is kept from there.
    if (s.kind == lib::Scan::None) return bytes.size();
    if (s.kind == lib::Scan::Partial) return s.start;
    sink(bytes.subspan(s.start, s.len));
    p = s.start + s.len;
  }
}

bool Rtcm::read(gnss::ByteView frame, std::string& name, message::Fields& fields) {
  if (frame.size() < 6) return false;  // not a frame the cut gave
  const int number = lib::frame_number(frame);
  if (number < 0) {
    name = "RTCM";
  } else if (!lib::supported(static_cast<std::uint16_t>(number))) {
    name = "NotSupported";
    fields.emplace_back("message_number", value::Value(static_cast<std::int64_t>(number)));
  } else {
    name = std::to_string(number);
    // The record lies between the 3-byte header and the 3-byte CRC, hence subspan(3, size - 6).
    if (!lib::decode(static_cast<std::uint16_t>(number), frame.subspan(3, frame.size() - 6), fields)) {
      fields.clear();  // a corrupt frame keeps its name and loses no other message
    }
  }
  return true;
}

}  // namespace morvek_core::codec::rtcm

template class morvek_core::codec::StreamCodec<morvek_core::codec::rtcm::Rtcm>;
