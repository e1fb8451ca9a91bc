/*
 * Reads the CHANNELS, FRAMES, PDUS and SIGNALS sections under ELEMENTS into a Description, in that
 * order, each through the same walk `each`. Frames and PDUs record their layout as Instance
 * records: a referenced ID, a bit position and a byte order. A PDU may also add a multiplexer,
 * whose switch code picks a switched PDU. References are kept as ID texts, and nothing here checks
 * that they name an element. The first error in any section ends the read.
 */
#include "description.hpp"

#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

// An empty DESC and a missing DESC both give none.
std::optional<std::string_view> desc(xml::Element e) noexcept {
  const std::string_view t = xml::text(xml::child(e, "DESC"));
  if (t.empty()) return std::nullopt;
  return t;
}

// Only the exact text "true" means high-low; a missing element or any other text, such as "1",
// means low-high.
bool high_low(xml::Element e) noexcept { return xml::text(xml::child(e, "IS-HIGH-LOW-BYTE-ORDER")) == "true"; }

// An empty view stands for a missing child or ID-REF, and callers test for it with empty().
std::string_view ref(xml::Element e, std::string_view name) noexcept {
  return xml::attribute(xml::child(e, name), "ID-REF").value_or(std::string_view());
}

// The elements `section`/`group`/`item` below the root, in document order.
template <class F>
Status each(const Document& doc, std::string_view section, std::string_view group, std::string_view item, F&& f) {
  for (xml::Element s : xml::children(doc.root(), section)) {
    for (xml::Element g : xml::children(s, group)) {
      for (xml::Element e : xml::children(g, item)) {
        // Items without an ID are skipped. An error from `f` stops the walk and is returned.
        const auto id = xml::attribute(e, "ID");
        if (!id) continue;
        MORVEK_TRY(f(e, *id));
      }
    }
  }
  return {};
}

// The reference is required, but BIT-POSITION may be absent, in which case bit_position stays
// empty.
Result<Instance> instance(xml::Element e, std::string_view ref_name, const std::string& context) {
  Instance in;
  in.ref = ref(e, ref_name);
  if (in.ref.empty()) {
    return Error::fibex(context + ": a " + std::string(xml::local_name(e)) + " has no " + std::string(ref_name));
  }
  MORVEK_ASSIGN(in.bit_position, u32_child(e, "BIT-POSITION", context));
  in.high_low = high_low(e);
  return in;
}

Result<std::optional<MultiplexerDef>> multiplexer(xml::Element pdu, const std::string& context) {
  const xml::Element mux = xml::child(pdu, "MULTIPLEXER");
  xml::Element dynamic;
  // The first DYNAMIC-PART holding at least one SEGMENT-POSITION is used. Without one, the PDU has
  // no multiplexer, even if it has a SWITCH.
  for (xml::Element d : xml::children(mux, "DYNAMIC-PART")) {
    if (xml::child(xml::child(d, "SEGMENT-POSITIONS"), "SEGMENT-POSITION")) {
      dynamic = d;
      break;
    }
  }
  if (!dynamic) return std::optional<MultiplexerDef>();
  MultiplexerDef def;
  const xml::Element sw = xml::child(mux, "SWITCH");
  def.switch_.short_name = short_name(sw);
  const std::string sw_context = context + " SWITCH";
  MORVEK_ASSIGN(auto position, u32_child(sw, "BIT-POSITION", sw_context));
  MORVEK_ASSIGN(auto length, u32_child(sw, "BIT-LENGTH", sw_context));
  // A SWITCH without a BIT-POSITION or BIT-LENGTH gets 0 for the missing value.
  def.switch_.bit_position = position.value_or(0);
  def.switch_.bit_length = length.value_or(0);
  def.switch_.high_low = high_low(sw);
  for (xml::Element group : xml::children(dynamic, "SWITCHED-PDU-INSTANCES")) {
    for (xml::Element s : xml::children(group, "SWITCHED-PDU-INSTANCE")) {
      const std::string_view pdu_ref = ref(s, "PDU-REF");
      const std::optional<std::uint64_t> code = integer(xml::text(xml::child(s, "SWITCH-CODE")));
      // Instances without a PDU-REF, or with a SWITCH-CODE that integer() cannot read, are dropped
      // without an error.
      if (pdu_ref.empty() || !code) continue;
      Instance in;
      in.ref = pdu_ref;
      MORVEK_ASSIGN(in.bit_position, u32_child(s, "BIT-POSITION", context));
      in.high_low = high_low(s);
      def.switched.emplace(*code, in);  // a repeated code keeps the first
    }
  }
  return std::optional<MultiplexerDef>(std::move(def));
}

}  // namespace

Result<Description> Description::read(const Document& doc, someip::TextMap<CodingDef> codings) {
  Description d;
  d.codings_ = std::move(codings);
  std::unordered_map<std::string_view, std::size_t> channel_at;
  MORVEK_TRY(each(doc, "ELEMENTS", "CHANNELS", "CHANNEL", [&](xml::Element e, std::string_view id) -> Status {
    ChannelDef c{id, short_name(e)};
    // A repeated channel ID keeps the slot of its first appearance but takes the later element's
    // data. This keeps channels_ in first-seen order with one entry per ID.
    auto [it, fresh] = channel_at.emplace(id, d.channels_.size());
    if (fresh) {
      d.channels_.push_back(c);
    } else {
      d.channels_[it->second] = c;
    }
    return {};
  }));

  MORVEK_TRY(each(doc, "ELEMENTS", "FRAMES", "FRAME", [&](xml::Element e, std::string_view id) -> Status {
    FrameDef f;
    f.id = id;
    f.short_name = short_name(e);
    f.desc = desc(e);
    const std::string context = "frame " + std::string(f.name());
    MORVEK_ASSIGN(auto length, u32_child(e, "BYTE-LENGTH", context));
    // BYTE-LENGTH is required for frames, as it is for PDUs. A frame's PDU-INSTANCE elements from
    // every PDU-INSTANCES group are appended in document order.
    if (!length) return Error::fibex(context + " has no BYTE-LENGTH");
    f.byte_length = *length;
    for (xml::Element group : xml::children(e, "PDU-INSTANCES")) {
      for (xml::Element p : xml::children(group, "PDU-INSTANCE")) {
        MORVEK_ASSIGN(Instance in, instance(p, "PDU-REF", context));
        f.pdus.push_back(in);
      }
    }
    // For frames, PDUs and signals, a repeated ID is replaced by the later element.
    d.frames_.insert_or_assign(id, std::move(f));
    return {};
  }));

  MORVEK_TRY(each(doc, "ELEMENTS", "PDUS", "PDU", [&](xml::Element e, std::string_view id) -> Status {
    PduDef p;
    p.id = id;
    p.short_name = short_name(e);
    const std::string context = "PDU " + std::string(p.name());
    MORVEK_ASSIGN(auto length, u32_child(e, "BYTE-LENGTH", context));
    if (!length) return Error::fibex(context + " has no BYTE-LENGTH");
    p.byte_length = *length;
    for (xml::Element group : xml::children(e, "SIGNAL-INSTANCES")) {
      for (xml::Element s : xml::children(group, "SIGNAL-INSTANCE")) {
        MORVEK_ASSIGN(Instance in, instance(s, "SIGNAL-REF", context));
        p.signals.push_back(in);
      }
    }
    MORVEK_ASSIGN(p.multiplexer, multiplexer(e, context));
    d.pdus_.insert_or_assign(id, std::move(p));
    return {};
  }));

  MORVEK_TRY(each(doc, "ELEMENTS", "SIGNALS", "SIGNAL", [&](xml::Element e, std::string_view id) -> Status {
    SignalDef s;
    s.id = id;
    s.short_name = short_name(e);
    s.desc = desc(e);
    // An empty coding_ref means the signal has no CODING-REF.
    s.coding_ref = ref(e, "CODING-REF");
    d.signals_.insert_or_assign(id, s);
    return {};
  }));
  return d;
}

}  // namespace morvek_core::fibex
