// The codec of the core: packets pass through as nameless messages.
#pragma once

#include "mod.hpp"

namespace morvek_core::codec::raw {

class Raw final : public Codec {
 public:
  // "the raw codec takes no argument" for any argument (even an empty one);
  // otherwise refuses every option under the label "the raw codec".
  static Result<CodecBox> open(CodecSpec spec);

  // Always Error::Encode: the raw codec has no named messages.
  Status encode(const Message& msg, std::vector<Packet>& out) override;
  // One nameless message carrying the packet unchanged.
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  bool passes_packets() const noexcept override { return true; }
};

}  // namespace morvek_core::codec::raw
