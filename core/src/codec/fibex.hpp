// The "fibex" codec: one channel of a FIBEX network description. A CAN channel is
// served by the dbc codec itself over the channel's database; LIN and FlexRay
// channels wrap it and add only what their frame headers carry: the LIN frame
// identifier and checksum, the FlexRay slot, cycle and channel. Frames are found
// through tables built once at open, so a decode never scans the channel's frames.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "../fibex/bus.hpp"
#include "dbc.hpp"
#include "mod.hpp"

namespace morvek_core::codec::fibex {

namespace model = morvek_core::fibex;
namespace db = morvek_core::dbc;

// The registry's factory: "fibex:path/to/network.xml".
Result<CodecBox> open(CodecSpec spec);

class LinCodec final : public Codec {
 public:
  LinCodec(dbc::Dbc dbc, const model::Lin& lin);

  Status encode(const Message& msg, std::vector<Packet>& out) override;
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  std::optional<Duration> cycle_time(const Message& msg) const override { return dbc_.cycle_time(msg); }

 private:
  struct Frame {
    model::LinFrame frame;
    const db::Message* message = nullptr;  // in dbc_'s database
    bool received = true;                  // by the `ecu`, when there is one
  };
  dbc::Dbc dbc_;
  std::vector<Frame> frames_;
  std::array<std::int16_t, 64> by_id_;  // index into frames_, -1 for none
  std::unordered_map<std::string, std::size_t> by_name_;
};

class FlexRayCodec final : public Codec {
 public:
  FlexRayCodec(dbc::Dbc dbc, model::FlexRay flexray);

  Status encode(const Message& msg, std::vector<Packet>& out) override;
  Status decode(Packet&& packet, std::vector<Message>& out) override;
  std::optional<Duration> cycle_time(const Message& msg) const override { return dbc_.cycle_time(msg); }

 private:
  struct Frame {
    const db::Message* message = nullptr;
    bool received = true;
  };
  using Cycles = std::array<std::int16_t, 64>;  // frame index by cycle, -1 for none

  dbc::Dbc dbc_;
  model::FlexRay flexray_;
  std::vector<Frame> frames_;        // parallel to flexray_.frames
  std::vector<std::int32_t> slots_;  // by slot number: index into cycles_, -1 for none
  std::vector<Cycles> cycles_;
};

}  // namespace morvek_core::codec::fibex
