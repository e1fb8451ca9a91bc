// The "lidar" codec: a spinning lidar's data packets to "scan" messages (one per
// revolution, or one per packet) and scans back to packets, which the channel
// sends spread out by their timestamps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "../lidar/encoder.hpp"
#include "../lidar/model.hpp"
#include "mod.hpp"

namespace morvek_core::codec::lidar {

namespace ld = morvek_core::lidar;

// The open revolution of one packet source.
struct Assembly {
  std::optional<std::int64_t> first_time;  // ns, the first firing group's time
  std::optional<double> last_azimuth;      // degrees past the phase of the last group seen
  ld::packet::Cloud cloud;
  const ld::proto::ReturnMode* return_mode = nullptr;  // of the last packet added
  std::uint64_t packets = 0;
  std::optional<std::uint16_t> rpm;  // motor speed of the last packet added
};

class Lidar final : public Codec {
 public:
  // "lidar:MODEL" with the options profiles, frame, phase, rpm, return_mode and pace.
  // A profiles file that cannot be read is an Invalid error, except a read that
  // the caller's interrupt (Ctrl-C) ends: that stays the Interrupted I/O error.
  static Result<CodecBox> open(CodecSpec spec);

  Status encode(const Message& msg, std::vector<Packet>& out) override;
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  bool paced() const override { return pace_; }
  // Its open revolution goes with it: no packet will ever complete it.
  void end_source(const std::optional<std::uint64_t>& source) override { assemblies_.erase(source); }

  // A "scan" message from an assembly, whose cloud moves into the message.
  static Message message(const ld::Profile& profile, Assembly& assembly, message::Bytes data,
                         std::optional<std::uint64_t> source);

 private:
  Lidar(ld::Model model, ld::packet::Encoder encoder) : model_(std::move(model)), encoder_(encoder) {}

  ld::Model model_;  // holds its profile
  ld::packet::Encoder encoder_;
  std::map<std::optional<std::uint64_t>, Assembly> assemblies_;  // until the source ends
  ld::packet::DecodedPacket scratch_;  // reused from packet to packet
  double phase_ = 0;
  bool per_packet_ = false;
  bool pace_ = true;
};

// Removes the first field named `name` from `fields` and reads it as numbers:
// none when absent or null; a typed array, a boolean or a number otherwise.
// Anything else fails with Error::Encode "field {}: {} is not numbers".
Result<std::optional<std::vector<double>>> numbers(std::vector<const message::Field*>& fields, std::string_view name);

}  // namespace morvek_core::codec::lidar
