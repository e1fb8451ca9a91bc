// The ubx codec: the binary protocol of u-blox receivers. Decoding cuts each
// source's byte stream into frames and names every frame after its packet type
// (gnss/ubx_catalogue.hpp), or "UBX-{class:02X}-{id:02X}" when the type is unknown
// or the payload breaks its rule; it never fails. Encoding builds NAV-PVT frames;
// other packets are sent as bytes.
#pragma once

#include <array>
#include <cstdint>

#include "stream_codec.hpp"

namespace morvek_core::codec::ubx {

// Its factory is StreamCodec::open: "the ubx codec takes no argument", and every
// option refused under "the ubx codec". A decoded message carries its frame's
// bytes and the timestamp and source of the packet that completed it.
class Ubx final : public StreamCodec<Ubx> {
 public:
  // NAV-PVT only, with time defaults from the message's packet timestamp or the
  // wall clock. The first failing field, in payload order, decides the error.
  Status encode(const Message& msg, std::vector<Packet>& out) override;

  // The 100-byte frame of a NAV-PVT payload.
  static gnss::Bytes frame(const std::array<std::uint8_t, 92>& payload);

 private:
  friend StreamCodec<Ubx>;
  static constexpr std::string_view kLabel = "the ubx codec";
  static constexpr bool kFramesCarrySource = true;
  static std::size_t scan(gnss::ByteView bytes, const FrameSink& sink);
  bool read(gnss::ByteView frame, std::string& name, message::Fields& fields);
};

}  // namespace morvek_core::codec::ubx

namespace morvek_core::codec {
extern template class StreamCodec<ubx::Ubx>;
}
