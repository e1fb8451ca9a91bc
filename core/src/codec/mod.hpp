// The codec interface, codec factories and the process-wide codec registry.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "../message.hpp"
#include "../options.hpp"
#include "../result.hpp"
#include "../time.hpp"
#include "../url.hpp"
#include "frames.hpp"

namespace morvek_core::codec {

using message::Message;
using message::Packet;
using time::Duration;
using url::CodecSpec;
using value::Options;

// Owned by one channel and called under its codec lock: never by two threads at once.
//
// Both directions append to storage the caller owns and reuses from call to call,
// so a frame that gives one message costs no vector allocation. `out` is empty on
// entry; on failure the caller discards whatever was appended.
class Codec {
 public:
  virtual ~Codec() = default;
  // A named message to zero or more packets.
  virtual Status encode(const Message& msg, std::vector<Packet>& out) = 0;
  // One packet to zero or more messages. The packet is the codec's to move from:
  // a message that carries its input packet takes it without a copy.
  virtual Status decode(Packet&& packet, std::vector<Message>& out) = 0;
  // Whether the packets of one message go out spread by their timestamps.
  virtual bool paced() const { return false; }
  // The send period a network description gives this message.
  virtual std::optional<Duration> cycle_time(const Message& /*msg*/) const { return std::nullopt; }
  // True for a codec without state whose decode makes every packet one nameless
  // message that carries it: a channel then stores the packet as that message
  // itself, with no call and no lock. Asked once, when the channel is built.
  virtual bool passes_packets() const noexcept { return false; }
  // True for a codec whose decode makes every packet exactly one message that
  // carries it unchanged, with a name and fields added: a channel then asks
  // decode_single instead, and builds the message in the place it hands out.
  // Asked once, when the channel is built.
  virtual bool one_per_packet() const noexcept { return false; }
  // For such a codec, the name of the packet's message (owned by the codec,
  // valid until its next call; null for a nameless one) with its fields
  // appended to `fields` (empty on entry; on failure the caller discards it).
  virtual Result<const std::string*> decode_single(const Packet& /*packet*/, message::Fields& /*fields*/) {
    return Error::invalid("this codec does not decode one message per packet");
  }
  // True for a codec that cuts byte streams into frames and makes each frame
  // one message that carries it, never failing: a channel then asks cut for a
  // packet's frames and decode_single for each frame only as its message is
  // handed out, so that the messages waiting behind it hold no decoded fields.
  // Its decode is decode_frames. Asked once, when the channel is built.
  virtual bool cuts_frames() const noexcept { return false; }
  // For such a codec, appends the frames `packet` completes.
  virtual void cut(Packet&& /*packet*/, FrameList& /*frames*/) {}
  // The stream of `source` has ended (its connection closed or failed): a codec
  // that keeps unfinished bytes or frames for that source drops them, since no
  // packet of it will ever come to complete them. A source absent from packets
  // is the empty optional.
  virtual void end_source(const std::optional<std::uint64_t>& /*source*/) {}
};

// The decode of a codec that cuts frames: cut, then decode_single of each frame.
Status decode_frames(Codec& codec, Packet&& packet, std::vector<Message>& out);

// One-off calls (tests, tools) that want fresh vectors.
Result<std::vector<Packet>> encode_all(Codec& codec, const Message& msg);
Result<std::vector<Message>> decode_all(Codec& codec, Packet packet);

using CodecBox = std::unique_ptr<Codec>;
// Shared, callable from any thread (also by several at once).
using CodecFactory = std::shared_ptr<const std::function<Result<CodecBox>(CodecSpec)>>;

// Parses the codec spec, looks its name up and calls the factory with no registry
// lock held. The factory gets `interrupt` in its CodecSpec.
Result<CodecBox> open(std::string_view spec, Options options, time::Interrupt interrupt = {});
// Registered codec names, sorted byte by byte.
std::vector<std::string> names();
// Adds or replaces the factory under the ASCII-lower-cased name. Never fails.
void register_factory(std::string_view name, CodecFactory factory);
// Wraps a plain function as a factory.
CodecFactory make_factory(std::function<Result<CodecBox>(CodecSpec)> fn);

}  // namespace morvek_core::codec
