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
  Result<std::vector<Packet>> encode(const Message& msg) override;
  // One nameless message carrying the packet unchanged.
  Result<std::vector<Message>> decode(Packet packet) override;
};

}  // namespace morvek_core::codec::raw
