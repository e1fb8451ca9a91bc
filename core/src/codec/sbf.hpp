// The sbf codec: SBF byte streams to one message per block, and PVTGeodetic and
// AttEuler messages to blocks.
#pragma once

#include "stream_codec.hpp"

namespace morvek_core::codec::sbf {

// Its factory is StreamCodec::open: "the sbf codec takes no argument", and every
// option refused under "the sbf codec". A decoded message carries its block and
// the timestamp of the packet that completed it, but no source.
class Sbf final : public StreamCodec<Sbf> {
 public:
  // One block per message named PVTGeodetic or AttEuler.
  Status encode(const Message& msg, std::vector<Packet>& out) override;

 private:
  friend StreamCodec<Sbf>;
  static constexpr std::string_view kLabel = "the sbf codec";
  static constexpr bool kFramesCarrySource = false;
  static std::size_t scan(gnss::ByteView bytes, const FrameSink& sink);
  bool read(gnss::ByteView block, std::string& name, message::Fields& fields);
};

}  // namespace morvek_core::codec::sbf

namespace morvek_core::codec {
extern template class StreamCodec<sbf::Sbf>;
}
