// The ubx codec: the binary protocol of u-blox receivers. Decoding cuts each
// source's byte stream into frames and names every frame after its packet type
// (gnss/ubx_catalogue.hpp), or "UBX-{class:02X}-{id:02X}" when the type is unknown
// or the payload breaks its rule; it never fails. Encoding builds NAV-PVT frames;
// other packets are sent as bytes.
#pragma once

#include <array>
#include <cstdint>

#include "../gnss/stream.hpp"
#include "mod.hpp"

namespace morvek_core::codec::ubx {

class Ubx final : public Codec {
 public:
  // "the ubx codec takes no argument" for any argument (even an empty one);
  // otherwise refuses every option under the label "the ubx codec".
  static Result<CodecBox> open(CodecSpec spec);

  // NAV-PVT only, with time defaults from the message's packet timestamp or the
  // wall clock. The first failing field, in payload order, decides the error.
  Status encode(const Message& msg, std::vector<Packet>& out) override;
  // One message per complete frame, with the frame's bytes and the timestamp and
  // source of the packet that completed it.
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Cut into frames, each read only when its message is handed out.
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& packet, FrameList& frames) override;
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) override;

  // The 100-byte frame of a NAV-PVT payload.
  static gnss::Bytes frame(const std::array<std::uint8_t, 92>& payload);

 private:
  gnss::Reassembly streams_;
  std::string name_;  // of the last frame read
};

}  // namespace morvek_core::codec::ubx
