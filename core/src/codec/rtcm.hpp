// The rtcm codec: RTCM 3 frames from reference stations and correction services
// as messages named by their number, and such messages back into frames.
#pragma once

#include "../gnss/rtcm_frame.hpp"
#include "stream_codec.hpp"

namespace morvek_core::codec::rtcm {

// Its factory is StreamCodec::open: "the rtcm codec takes no argument", and every
// option refused under "the rtcm codec". Decoding drops bytes outside frames and
// frames with a bad CRC.
class Rtcm final : public StreamCodec<Rtcm> {
 public:
  // One frame for a message named by a supported number. A name that is not
  // all digits is Error::Unsupported; a record the library cannot write is
  // Error::Encode "RTCM {name}: {reason}".
  Status encode(const Message& msg, std::vector<Packet>& out) override;

 private:
  friend StreamCodec<Rtcm>;
  static constexpr std::string_view kLabel = "the rtcm codec";
  static constexpr bool kFramesCarrySource = true;
  static std::size_t scan(gnss::ByteView bytes, const FrameSink& sink);
  bool read(gnss::ByteView frame, std::string& name, message::Fields& fields);

  gnss::rtcm::FrameBuilder builder_;
};

}  // namespace morvek_core::codec::rtcm

namespace morvek_core::codec {
extern template class StreamCodec<rtcm::Rtcm>;
}
