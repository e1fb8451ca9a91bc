// The sbf codec: SBF byte streams to one message per block, and PVTGeodetic and
// AttEuler messages to blocks.
#pragma once

#include "../gnss/stream.hpp"
#include "mod.hpp"

namespace morvek_core::codec::sbf {

class Sbf final : public Codec {
 public:
  // "the sbf codec takes no argument"; refuses every option under "the sbf codec".
  static Result<CodecBox> open(CodecSpec spec);

  // One block per message named PVTGeodetic or AttEuler.
  Status encode(const Message& msg, std::vector<Packet>& out) override;
  // One message per complete block of the packet's source; never fails. The
  // messages carry the packet's timestamp but no source.
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  // Cut into blocks, each read only when its message is handed out.
  bool cuts_frames() const noexcept override { return true; }
  void cut(Packet&& packet, FrameList& frames) override;
  Result<const std::string*> decode_single(const Packet& packet, message::Fields& fields) override;

 private:
  gnss::Reassembly blocks_;
  std::string name_;  // of the last block read
};

}  // namespace morvek_core::codec::sbf
