// The rtcm codec: RTCM 3 frames from reference stations and correction services
// as messages named by their number, and such messages back into frames.
#pragma once

#include "../gnss/rtcm_frame.hpp"
#include "../gnss/stream.hpp"
#include "mod.hpp"

namespace morvek_core::codec::rtcm {

class Rtcm final : public Codec {
 public:
  // "the rtcm codec takes no argument" for any argument (even an empty one);
  // otherwise refuses every option under the label "the rtcm codec".
  static Result<CodecBox> open(CodecSpec spec);

  // One frame for a message named by a supported number. A name that is not
  // all digits is Error::Unsupported; a record the library cannot write is
  // Error::Encode "RTCM {name}: {reason}".
  Status encode(const Message& msg, std::vector<Packet>& out) override;
  // One message per complete frame, in stream order; never fails. Bytes
  // outside frames and frames with a bad CRC are dropped; an unfinished frame
  // waits for the next packet of the same source.
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Cut into frames, each read only when its message is handed out.
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& packet, FrameList& frames) override;
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) override;

 private:
  gnss::Reassembly buffers_;
  std::string name_;  // of the last frame read
  gnss::rtcm::FrameBuilder builder_;
};

}  // namespace morvek_core::codec::rtcm
