/*
 * Opens a network-description file on one channel and turns it into a codec: the signal database
 * goes into a `dbc::Dbc`, and the bus kind decides the wrapper. A LIN channel gets `LinCodec`,
 * which finds frames by identifier, checks their checksum on decode and computes it on encode. A
 * FlexRay channel gets `FlexRayCodec`, which finds frames by slot and cycle and picks a slot and
 * cycle when encoding. Any other bus uses the plain `Dbc`. Both wrappers call `Dbc::payload` to
 * encode and `Dbc::decode_fields` to decode.
 */
#include "fibex.hpp"

#include <algorithm>
#include <cmath>

#include "../fibex/channel.hpp"
#include "../numeric.hpp"
#include "../text.hpp"

namespace morvek_core::codec::fibex {
namespace {

using message::LinChecksum;

// A frame that isn't decoded becomes a nameless message that still carries its packet.
void pass_through(Packet&& packet, std::vector<Message>& out) { out.emplace_back().packet = std::move(packet); }

Status decoded(dbc::Dbc& dbc, const db::Message& m, Packet&& packet, std::vector<Message>& out) {
  // A failed E2E check fails the whole decode and appends nothing to `out`.
  MORVEK_ASSIGN(message::Fields fields, dbc.decode_fields(m, packet.data));
  Message& msg = out.emplace_back();
  msg.name = m.name;
  msg.fields = std::move(fields);
  msg.packet = std::move(packet);
  return {};
}

Error no_message(const Message& msg) {
  // A message without a name is reported as an empty quoted name.
  return Error::unsupported("no message named " + text::quoted(msg.name ? *msg.name : std::string()));
}

bool receives(const dbc::Dbc& dbc, const db::Message& m) {
  // Without an ECU every message counts as received. With one, the ECU must be among the message's
  // receivers.
  return !dbc.ecu() || std::find(m.receivers.begin(), m.receivers.end(), *dbc.ecu()) != m.receivers.end();
}

std::string hex2(std::uint8_t v) {
  std::string h = text::hex_upper(v);
  // A one-digit result gets a leading 0: 0x5 prints as "05".
  return h.size() < 2 ? "0" + h : h;
}

}  // namespace

Result<CodecBox> open(CodecSpec spec) {
  if (!spec.argument) return Error::invalid("the fibex codec needs a file: \"fibex:path/to/network.xml\"");
  MORVEK_ASSIGN(std::optional<std::string> channel, spec.options.take_str("channel"));
  MORVEK_ASSIGN(std::optional<std::string> schedule, spec.options.take_str("schedule"));
  MORVEK_ASSIGN(dbc::SignalOptions options, dbc::SignalOptions::take(spec.options));
  // Channel, schedule and signal options are removed before `finish` runs, so only keys no part of
  // the codec reads are left in the options.
  MORVEK_TRY(std::move(spec.options).finish("the fibex codec"));
  MORVEK_ASSIGN(model::LoadedChannel loaded, model::load_channel(*spec.argument, channel, schedule, spec.interrupt));
  MORVEK_ASSIGN(dbc::Dbc codec, dbc::Dbc::create(std::move(loaded.database), std::move(options)));
  if (const auto* lin = std::get_if<model::Lin>(&loaded.bus)) {
    return CodecBox(std::make_unique<LinCodec>(std::move(codec), *lin));
  }
  if (auto* fr = std::get_if<model::FlexRay>(&loaded.bus)) {
    return CodecBox(std::make_unique<FlexRayCodec>(std::move(codec), std::move(*fr)));
  }
  return CodecBox(std::make_unique<dbc::Dbc>(std::move(codec)));
}

// --- LIN -------------------------------------------------------------------------

LinCodec::LinCodec(dbc::Dbc dbc, const model::Lin& lin) : dbc_(std::move(dbc)) {
  // -1 marks an identifier with no frame, which decodes as a nameless message.
  by_id_.fill(-1);
  for (const model::LinFrame& f : lin.frames) {
    const db::Message* m = dbc_.database().find_by_name(f.name);
    if (!m) continue;  // every frame is a message of the database the reader built
    const std::size_t index = frames_.size();
    frames_.push_back(Frame{f, m, receives(dbc_, *m)});
    // A later frame with the same identifier or name replaces an earlier one.
    if (f.id < by_id_.size()) by_id_[f.id] = static_cast<std::int16_t>(index);
    by_name_.insert_or_assign(f.name, index);
  }
}

Status LinCodec::decode(Packet&& packet, std::vector<Message>& out) {
  // Without a LIN header there is no identifier to look up, so the packet passes through nameless.
  const std::int16_t index = packet.lin && packet.lin->id < by_id_.size() ? by_id_[packet.lin->id] : -1;
  if (index < 0) {
    pass_through(std::move(packet), out);
    return {};
  }
  const Frame& f = frames_[static_cast<std::size_t>(index)];
  // A frame the ECU doesn't receive is passed through nameless, without a checksum check.
  if (!f.received) {
    pass_through(std::move(packet), out);
    return {};
  }
  // The frame's own checksum model decides, whatever the packet header says.
  const LinChecksum model = f.frame.enhanced ? LinChecksum::Enhanced : LinChecksum::Classic;
  const std::uint8_t want = message::compute(model, f.frame.id, packet.data);
  // `packet.lin` is known to be set here, because a non-negative index needs a header.
  if (packet.lin->checksum != want) {
    // A wrong checksum is an error, not a nameless message.
    return Error::decode("LIN frame " + f.frame.name + " (id 0x" + hex2(f.frame.id) + "): checksum 0x" +
                         hex2(packet.lin->checksum) + ", expected the " + (f.frame.enhanced ? "enhanced" : "classic") +
                         " checksum 0x" + hex2(want));
  }
  return decoded(dbc_, *f.message, std::move(packet), out);
}

Status LinCodec::encode(const Message& msg, std::vector<Packet>& out) {
  // The payload is built before the LIN lookup, so a message in the database but not on this
  // channel first goes through the payload's own rules, then fails with no_message.
  MORVEK_ASSIGN(db::Bytes bytes, dbc_.payload(msg));
  const auto it = msg.name ? by_name_.find(*msg.name) : by_name_.end();
  if (it == by_name_.end()) return no_message(msg);
  const model::LinFrame& f = frames_[it->second].frame;
  const LinChecksum model = f.enhanced ? LinChecksum::Enhanced : LinChecksum::Classic;
  Packet& p = out.emplace_back();
  p.lin = message::LinHeader{model, f.id, message::compute(model, f.id, bytes)};
  p.data = std::move(bytes);
  return {};
}

// --- FlexRay ---------------------------------------------------------------------

FlexRayCodec::FlexRayCodec(dbc::Dbc dbc, model::FlexRay flexray)
    : dbc_(std::move(dbc)), flexray_(std::move(flexray)), slots_(2048, -1) {
  frames_.reserve(flexray_.frames.size());
  for (std::size_t i = 0; i < flexray_.frames.size(); ++i) {
    const db::Message* m = dbc_.database().find_by_name(flexray_.frames[i].name);
    // One entry is pushed for every frame, even one without a database message, so entry i matches
    // `flexray_.frames[i]`.
    frames_.push_back(Frame{m, m && receives(dbc_, *m)});
    if (!m) continue;
    // The first frame in list order (and its timings in order) owns a slot and
    // cycle: later frames only fill what is still free.
    for (const model::SlotTiming& t : flexray_.frames[i].timings) {
      // Repetition 0 would never advance the cycle loop, so such timings are skipped. Slots past
      // the table are skipped as well.
      if (t.slot >= slots_.size() || t.repetition == 0) continue;
      std::int32_t& row = slots_[t.slot];
      if (row < 0) {
        row = static_cast<std::int32_t>(cycles_.size());
        cycles_.emplace_back().fill(-1);
      }
      Cycles& cycles = cycles_[static_cast<std::size_t>(row)];
      // A timing with base cycle 1 and repetition 4 claims cycles 1, 5, 9 and so on of its slot,
      // wherever they are still -1.
      for (std::size_t c = t.base_cycle; c < cycles.size(); c += t.repetition) {
        if (cycles[c] < 0) cycles[c] = static_cast<std::int16_t>(i);
      }
    }
  }
}

Status FlexRayCodec::decode(Packet&& packet, std::vector<Message>& out) {
  const auto& h = packet.flexray;
  // The header matches when either side is AB or both name the same channel.
  const bool same_channel = h && (h->channel == message::FlexRayChannel::AB ||
                                  flexray_.channel == message::FlexRayChannel::AB || h->channel == flexray_.channel);
  std::int32_t row = same_channel && h->slot < slots_.size() ? slots_[h->slot] : -1;
  const std::int16_t index =
      row >= 0 && h->cycle < 64 ? cycles_[static_cast<std::size_t>(row)][h->cycle] : std::int16_t{-1};
  if (index < 0 || !frames_[static_cast<std::size_t>(index)].received) {
    pass_through(std::move(packet), out);
    return {};
  }
  return decoded(dbc_, *frames_[static_cast<std::size_t>(index)].message, std::move(packet), out);
}

Status FlexRayCodec::encode(const Message& msg, std::vector<Packet>& out) {
  MORVEK_ASSIGN(db::Bytes bytes, dbc_.payload(msg));
  if (bytes.size() % 2 != 0) bytes.push_back(0);  // FlexRay payloads are whole 16-bit words
  const auto it = std::find_if(flexray_.frames.begin(), flexray_.frames.end(),
                               [&](const model::FlexRayFrame& f) { return msg.name && f.name == *msg.name; });
  if (it == flexray_.frames.end()) return no_message(msg);
  const std::vector<model::SlotTiming>& timings = it->timings;
  // Without a cycle length, the frame's first timing decides the slot and cycle.
  std::uint16_t slot = timings.front().slot;
  std::uint8_t cycle = timings.front().base_cycle;
  if (flexray_.cycle) {
    const double t = msg.packet && msg.packet->timestamp ? *msg.packet->timestamp : message::now_timestamp();
    const double length = flexray_.cycle->as_secs_f64();
    // Negative and NaN times give cycle 0; a zero cycle length saturates.
    const std::uint64_t first = numeric::saturating_cast<std::uint64_t>(std::floor(t / length + 1e-6)) % 64;
    bool found = false;
    for (std::uint64_t j = 0; j < 64 && !found; ++j) {
      const auto u = static_cast<std::uint8_t>((first + j) % 64);
      for (const model::SlotTiming& timing : timings) {
        // The search runs upward from the current cycle: from 2, a timing with base 1 and
        // repetition 4 first matches at cycle 5. If no cycle in all 64 matches, the first timing's
        // slot and base cycle stay.
        if (u % timing.repetition == timing.base_cycle) {
          slot = timing.slot;
          cycle = u;
          found = true;
          break;
        }
      }
    }
  }
  Packet& p = out.emplace_back();
  p.data = std::move(bytes);
  p.flexray = message::FlexRayHeader{slot, cycle, flexray_.channel};
  return {};
}

}  // namespace morvek_core::codec::fibex
