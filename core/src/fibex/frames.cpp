// A frame triggering to a database message: the frame's PDUs placed, multiplexed
// PDUs expressed as multiplexing conditions, and signal names made unique.
#include <unordered_map>
#include <unordered_set>

#include "../numeric.hpp"
#include "network.hpp"
#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

std::string str(std::string_view s) { return std::string(s); }

// Both switched and static instances use this check. Their signals keep the multiplexed PDU's bit
// positions and are placed with its Placement, so any offset or high-low order is refused rather
// than being silently misplaced.
Error not_at_bit_zero(const std::string& context) {
  return Error::fibex(context +
                      ": switched and static PDU instances must be at bit 0, low-high (their signals use the "
                      "multiplexed PDU's bit positions)");
}

// Writes each signal's final name: "{pdu}.{name}" for a name that PDUs of more
// than one name carry, the name itself otherwise.
Status name_signals(std::string_view frame, std::vector<FrameSignal>& list) {
  struct Seen {
    std::string_view pdu;
    bool ambiguous = false;
  };
  std::unordered_map<std::string_view, Seen> by_name;
  by_name.reserve(list.size());
  for (const FrameSignal& f : list) {
    // In the first pass a name becomes ambiguous only when two different PDUs carry it. The same
    // PDU carrying it twice stays unqualified and is caught as a duplicate in the second pass.
    auto [it, fresh] = by_name.try_emplace(f.name, Seen{f.pdu});
    if (!fresh && it->second.pdu != f.pdu) it->second.ambiguous = true;
  }
  std::unordered_set<std::string> final_names;
  final_names.reserve(list.size());
  for (FrameSignal& f : list) {
    // Every name was entered in the first pass, so this lookup never adds an entry. For example,
    // if PDUs A and B both carry Speed, the results are A.Speed and B.Speed. A literal signal
    // named A.Speed elsewhere in the frame would then be refused as a duplicate.
    std::string name = by_name[f.name].ambiguous ? str(f.pdu) + "." + str(f.name) : str(f.name);
    if (!final_names.insert(name).second) {
      return Error::fibex("frame " + str(frame) + " has the signal " + name + " twice");
    }
    f.signal.name = std::move(name);
  }
  return {};
}

}  // namespace

Result<std::pair<const PduDef*, std::string_view>> Network::inner_pdu(std::string_view context,
                                                                       std::string_view ref) const {
  const PduDef* pdu = fibex_.pdu(ref);
  if (!pdu) return Error::fibex(str(context) + " refers to unknown PDU " + str(ref));
  if (pdu->multiplexer) {
    return Error::fibex(str(context) + ": PDU " + str(pdu->name()) +
                        " is multiplexed itself (nested multiplexing is not supported)");
  }
  return std::pair<const PduDef*, std::string_view>(pdu, pdu->name());
}

Status Network::multiplexed(const PduDef& pdu, std::string_view name, std::string_view ref,
                            const Placement& placement, std::vector<FrameSignal>& out) const {
  // The Description keeps no STATIC-PART and no count of the instances it dropped, so the
  // MULTIPLEXER element is read again from the document.
  const xml::Element element = doc_->find(ref);
  const xml::Element mux_element = element ? xml::child(element, "MULTIPLEXER") : xml::Element();
  // A MULTIPLEXER without a DYNAMIC-PART with a SEGMENT-POSITION gives no MultiplexerDef, and it
  // is refused here instead of being ignored.
  if (!pdu.multiplexer) {
    if (mux_element) {
      return Error::fibex("PDU " + str(name) + ": its MULTIPLEXER has no DYNAMIC-PART with a SEGMENT-POSITION");
    }
    return {};
  }
  const MultiplexerDef& mux = *pdu.multiplexer;
  const std::string context = "multiplexed PDU " + str(name);
  const SwitchDef& sw = mux.switch_;
  const std::string_view switch_name = sw.short_name ? *sw.short_name : std::string_view("Switch");
  const std::uint32_t m = sw.bit_length;
  // Missing switch values were read as 0, so a 0-bit switch fails here. The limit of 64 bits
  // matches the 64-bit switch codes.
  if (m < 1 || m > 64 || !fits(sw.bit_position, m, sw.high_low, pdu.byte_length)) {
    return Error::fibex(context + ": the " + std::to_string(m) + " bits of switch " + str(switch_name) +
                        " from bit " + std::to_string(sw.bit_position) + " do not fit in " +
                        std::to_string(pdu.byte_length) + " bytes");
  }
  dbc::Signal s;
  s.name = str(switch_name);
  s.start_bit = sw.bit_position;
  s.size = m;
  s.motorola = sw.high_low;
  MORVEK_TRY(placement.apply(s, pdu.byte_length, name, switch_name));
  // `j` is the switch signal's index in `out`. Every group's Mux carries it, so the switched
  // signals refer to this switch.
  const std::size_t j = out.size();
  out.push_back(FrameSignal{name, switch_name, std::move(s)});

  std::size_t declared = 0;
  if (mux_element) {
    for (xml::Element e : xml::descendants(mux_element)) declared += xml::local_name(e) == "SWITCHED-PDU-INSTANCE";
  }
  // The Description leaves out instances without a PDU-REF or an integer code, and repeated codes.
  // Any difference from the number of SWITCHED-PDU-INSTANCE elements in the document reveals such
  // an instance.
  if (declared != mux.switched.size()) {
    return Error::fibex(context + ": every SWITCHED-PDU-INSTANCE needs a PDU-REF and a distinct integer SWITCH-CODE");
  }

  // Codes in ascending order, grouped by PDU in order of first occurrence.
  struct Group {
    std::string_view ref;
    dbc::Mux mux;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string_view, std::size_t> group_of;
  for (const auto& [code, in] : mux.switched) {
    // The test is skipped when m is 64, because every code fits and a shift by 64 would be
    // undefined. With m = 3, code 8 gives 8 >> 3 = 1 and is refused.
    if (m < 64 && code >> m != 0) {
      return Error::fibex(context + ": switch code " + std::to_string(code) + " does not fit in the " +
                          std::to_string(m) + " bits of switch " + str(switch_name));
    }
    if (in.bit_position.value_or(0) != 0 || in.high_low) return not_at_bit_zero(context);
    auto [at, fresh] = group_of.try_emplace(in.ref, groups.size());
    if (fresh) groups.push_back(Group{in.ref, dbc::Mux{j, {}}});
    // The pointer is taken only after any `push_back`, so growing `groups` cannot leave it
    // dangling.
    Group* g = &groups[at->second];
    auto& ranges = g->mux.ranges;
    // The map yields codes in ascending order, so each group's codes arrive ascending and adjacent
    // codes merge. For example, codes 1, 2 and 3 to A, 4 to B and 5 to A give A the ranges [1,3]
    // and [5,5], and B the range [4,4]. The UINT64_MAX test keeps `+ 1` from wrapping.
    if (!ranges.empty() && ranges.back().second != UINT64_MAX && ranges.back().second + 1 == code) {
      ranges.back().second = code;
    } else {
      ranges.emplace_back(code, code);
    }
  }
  for (const Group& g : groups) {
    // Each inner PDU is placed with the multiplexed PDU's length and placement, and the group's
    // Mux is copied into every one of its signals.
    MORVEK_ASSIGN(const auto inner, inner_pdu(context, g.ref));
    MORVEK_TRY(pdu_signals(pdu.byte_length, placement, out, inner.second, inner.first->signals, &g.mux));
  }

  for (xml::Element part : xml::children(mux_element, "STATIC-PART")) {
    for (xml::Element st : xml::children(part, "STATIC-PDU-INSTANCE")) {
      const auto static_ref = xml::attribute(xml::child(st, "PDU-REF"), "ID-REF");
      if (!static_ref) return Error::fibex(context + ": a STATIC-PDU-INSTANCE has no PDU-REF");
      std::uint32_t position = 0;
      if (const xml::Element bp = xml::child(st, "BIT-POSITION")) {
        // Any number is accepted and saturated to 32 bits, and anything other than 0 is then
        // refused as an offset.
        MORVEK_ASSIGN(const double v, number(bp, context + " static part BIT-POSITION"));
        position = numeric::saturating_cast<std::uint32_t>(v);
      }
      const bool high_low = xml::text(xml::child(st, "IS-HIGH-LOW-BYTE-ORDER")) == "true";
      if (position != 0 || high_low) return not_at_bit_zero(context);
      MORVEK_ASSIGN(const auto inner, inner_pdu(context, *static_ref));
      // Static parts get no Mux, so their signals are present whatever the switch value is.
      MORVEK_TRY(pdu_signals(pdu.byte_length, placement, out, inner.second, inner.first->signals, nullptr));
    }
  }
  return {};
}

Result<dbc::Message> Network::message(const Triggering& triggering, BusKind bus) const {
  const FrameDef* frame = fibex_.frame(triggering.frame);
  if (!frame) return Error::fibex("frame triggering refers to unknown frame " + str(triggering.frame));
  const std::string_view frame_name = frame->name();
  const std::uint32_t f = frame->byte_length;
  const auto too_long = [&](const char* prefix, std::uint32_t limit) {
    return Error::fibex(prefix + str(frame_name) + " is " + std::to_string(f) + " bytes (at most " +
                        std::to_string(limit) + ")");
  };
  switch (bus) {
    // The byte limits per bus are 64 for CAN (FD included), 8 for LIN and 254 for FlexRay.
    case BusKind::Can: if (f > 64) return too_long("frame ", 64); break;
    case BusKind::Lin: if (f > 8) return too_long("LIN frame ", 8); break;
    case BusKind::FlexRay: if (f > 254) return too_long("FlexRay frame ", 254); break;
  }

  std::vector<FrameSignal> list;
  for (const Instance& in : frame->pdus) {
    const PduDef* pdu = fibex_.pdu(in.ref);
    if (!pdu) return Error::fibex("frame " + str(frame_name) + " refers to unknown PDU " + str(in.ref));
    const std::string_view pdu_name = pdu->name();
    // A PDU instance without BIT-POSITION lies at bit 0.
    const std::uint32_t b = in.bit_position.value_or(0);
    const auto placement = Placement::place(frame_name, f, pdu->byte_length, b, in.high_low);
    if (!placement) {
      return Error::fibex("PDU " + str(pdu_name) + " (" + std::to_string(pdu->byte_length) + " bytes at bit " +
                          std::to_string(b) + ") does not fit in frame " + str(frame_name) + " (" +
                          std::to_string(f) + " bytes)");
    }
    // The PDU's plain signals come first. After them come the switch, the switched PDUs in code
    // order and the static parts, all in one list.
    MORVEK_TRY(pdu_signals(pdu->byte_length, *placement, list, pdu_name, pdu->signals, nullptr));
    MORVEK_TRY(multiplexed(*pdu, pdu_name, in.ref, *placement, list));
  }
  // Names are settled only once the whole frame is listed, because ambiguity depends on every PDU
  // in it.
  MORVEK_TRY(name_signals(frame_name, list));

  dbc::Message m;
  m.name = str(frame_name);
  // Without ports for the triggering ID, the message has no transmitters or receivers.
  if (const Ports* p = ports(triggering.id)) {
    m.transmitters.assign(p->outputs.begin(), p->outputs.end());
    m.receivers.assign(p->inputs.begin(), p->inputs.end());
  }
  m.signals.reserve(list.size());
  for (FrameSignal& s : list) m.signals.push_back(std::move(s.signal));
  if (frame->desc) m.comment = str(*frame->desc);
  m.cycle_time = triggering.cycle_time;
  m.size = f;
  m.id = triggering.identifier;
  m.extended = triggering.extended;
  // A CAN frame longer than 8 bytes cannot be classic CAN, so it is marked FD even when the
  // triggering does not say so.
  m.fd = bus == BusKind::Can && (triggering.fd || f > 8);
  return m;
}

}  // namespace morvek_core::fibex
