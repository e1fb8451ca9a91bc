/*
 * Loads one channel of a FIBEX document as a signal database plus what its bus adds. load_channel
 * parses the document and network, then read_channel picks the channel and finds the cluster that
 * references it. The cluster's PROTOCOL text decides whether read_can, read_lin or read_flexray
 * runs, and each walks the channel's frame triggerings in document order. Each triggering is
 * turned into a Triggering, and Network builds the dbc::Message from it. LIN also reads schedule
 * tables and sets cycle times from them. FlexRay derives cycle times from the cluster cycle and
 * slot repetition. The messages finally become a Database, and Dbc errors from it are reworded as
 * FIBEX errors naming the channel.
 */
#include "channel.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "../numeric.hpp"
#include "../text.hpp"
#include "syntax.hpp"

namespace morvek_core::fibex {
namespace {

using Messages = std::vector<dbc::Message>;

std::string str(std::string_view s) { return std::string(s); }

// Only ASCII letters are raised, and every other byte is kept as it is.
std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Whether `top` itself or any element below it has that local name and text.
bool subtree_has(xml::Element top, std::string_view name, std::string_view text) {
  if (xml::local_name(top) == name && xml::text(top) == text) return true;
  for (xml::Element e : xml::descendants(top))
    if (xml::local_name(e) == name && xml::text(e) == text) return true;
  return false;
}

Result<std::string_view> frame_ref(xml::Element triggering, std::string_view id) {
  // Only the first FRAME-REF child is looked at. A FRAME-REF with no ID-REF fails the same way as
  // a missing one.
  if (const xml::Element ref = xml::child(triggering, "FRAME-REF")) {
    if (auto target = xml::attribute(ref, "ID-REF")) return *target;
  }
  return Error::fibex("frame triggering " + str(id) + " has no FRAME-REF");
}

// An element without an ID attribute yields an empty view.
std::string_view id_of(xml::Element e) { return xml::attribute(e, "ID").value_or(std::string_view()); }

// The frame triggerings of a channel, each handed to `keep` in document order.
template <class Fn>
Status each_triggering(xml::Element channel, Fn&& keep) {
  for (xml::Element t : xml::descendants(channel)) {
    // An error from keep ends the walk and becomes the result, so later triggerings are not read.
    if (xml::local_name(t) == "FRAME-TRIGGERING") MORVEK_TRY(keep(t, id_of(t)));
  }
  return {};
}

// --- CAN -------------------------------------------------------------------------

Status read_can(const Network& net, xml::Element channel, Messages& out) {
  return each_triggering(channel, [&](xml::Element t, std::string_view id) -> Status {
    const xml::Element ident = xml::find_descendant(t, "IDENTIFIER-VALUE");
    // A triggering without an IDENTIFIER-VALUE is skipped and produces no message.
    if (!ident) return {};
    const std::string_view digits = xml::text(ident);
    const std::optional<std::uint64_t> value = integer(digits);
    // 0x1FFFFFFF is the largest 29-bit extended identifier.
    if (!value || *value > 0x1FFFFFFF) {
      return Error::fibex("frame triggering " + str(id) + ": " + text::quoted(digits) + " is not a CAN identifier");
    }
    Triggering trig;
    trig.id = id;
    trig.identifier = static_cast<std::uint32_t>(*value);
    const auto addressing = xml::attribute(ident, "EXTENDED-ADDRESSING");
    // Any one of three signs makes the frame extended: the attribute reads "1" or "true", EXTENDED
    // addressing appears anywhere in the triggering, or the identifier needs more than 11 bits. So
    // 0x7FF stays standard unless it is marked, while 0x800 is always extended.
    trig.extended = (addressing && (*addressing == "1" || *addressing == "true")) ||
                    subtree_has(t, "CAN-ADDRESSING-MODE", "EXTENDED") || trig.identifier >= 0x800;
    // Either the transmit or the receive behaviour naming CAN-FD is enough to make the frame FD.
    trig.fd = subtree_has(t, "CAN-FRAME-TX-BEHAVIOR", "CAN-FD") || subtree_has(t, "CAN-FRAME-RX-BEHAVIOR", "CAN-FD");
    MORVEK_ASSIGN(trig.frame, frame_ref(t, id));
    MORVEK_ASSIGN(trig.cycle_time, cycle_time(t, id));
    MORVEK_ASSIGN(dbc::Message m, net.message(trig, BusKind::Can));
    out.push_back(std::move(m));
    return {};
  });
}

// --- LIN -------------------------------------------------------------------------

xml::Element checksum_element(xml::Element t) {
  // The first match in document order wins, whichever of the two element names it carries.
  for (xml::Element e : xml::descendants(t)) {
    const std::string_view n = xml::local_name(e);
    if (n == "CHECKSUM-TYPE" || n == "LIN-CHECKSUM") return e;
  }
  return {};
}

// A table's delays must add up within the duration range, so that every period
// derived from them is exact.
Result<ScheduleTable> read_table(xml::Element table,
                                 const std::unordered_map<std::string_view, std::string>& lin_names) {
  ScheduleTable out;
  // A table without a short name is known by its ID.
  out.name = str(short_name(table).value_or(id_of(table)));
  // Summing in 128 bits keeps a sum of 64-bit nanosecond counts from wrapping before the limit
  // check.
  numeric::u128 total = 0;
  for (xml::Element e : xml::descendants(table)) {
    const xml::Element delay = xml::child(e, "DELAY");
    // Every descendant that has a DELAY child becomes one entry, and all others are passed over.
    if (!delay) continue;
    ScheduleEntry entry;
    const std::string_view t = xml::text(delay);
    const std::optional<Duration> d = xs_duration(t);
    if (!d) {
      return Error::fibex("schedule table " + out.name + ": delay " + text::quoted(t) +
                          " is not a duration such as PT0.01S");
    }
    entry.delay = *d;
    total += d->as_nanos();
    if (total > Duration::max().as_nanos()) {
      return Error::fibex("schedule table " + out.name + ": its delays add up to more than the longest duration");
    }
    // An entry with no FRAME-TRIGGERING-REF, or with a ref lacking ID-REF, stays a pause.
    if (const xml::Element ref = xml::child(e, "FRAME-TRIGGERING-REF")) {
      if (auto target = xml::attribute(ref, "ID-REF")) {
        const auto it = lin_names.find(*target);
        if (it == lin_names.end()) {
          return Error::fibex("schedule table " + out.name + " refers to frame triggering " + str(*target) +
                              ", which is not a LIN frame triggering of the channel");
        }
        // The entry stores the message name, which is the key ScheduleTable::cycle_time later
        // matches on.
        entry.frame = it->second;
      }
    }
    out.entries.push_back(std::move(entry));
  }
  return out;
}

Result<Lin> read_lin(const Network& net, std::string_view channel_id, xml::Element channel, xml::Element cluster,
                     const std::optional<std::string>& schedule, Messages& out) {
  Lin lin;
  // A protocol version text starting with '1' (such as "1.3") makes classic checksums the default,
  // and anything else makes them enhanced.
  const bool default_enhanced = !xml::text(xml::child(cluster, "PROTOCOL-VERSION")).starts_with('1');
  std::unordered_map<std::string_view, std::string> names;  // by triggering ID
  MORVEK_TRY(each_triggering(channel, [&](xml::Element t, std::string_view id) -> Status {
    const xml::Element ident = xml::find_descendant(t, "IDENTIFIER-VALUE");
    if (!ident) return {};
    const std::string_view digits = xml::text(ident);
    const std::optional<std::uint64_t> value = integer(digits);
    if (!value || *value > 63) {
      return Error::fibex("frame triggering " + str(id) + ": " + text::quoted(digits) +
                          " is not a LIN frame identifier (0..=63)");
    }
    bool enhanced = default_enhanced;
    if (const xml::Element sum = checksum_element(t)) {
      // Upper-casing lets "enhanced" and "Classic" match as well.
      const std::string kind = upper(xml::text(sum));
      if (kind == "ENHANCED") enhanced = true;
      else if (kind == "CLASSIC") enhanced = false;
      else {
        return Error::fibex("frame triggering " + str(id) + ": checksum type " + text::quoted(kind) +
                            " is not CLASSIC or ENHANCED");
      }
    }
    const auto lin_id = static_cast<std::uint8_t>(*value);
    // Identifiers 0x3C and 0x3D always use the classic checksum, overriding both the default and
    // any checksum element.
    if (lin_id == 0x3C || lin_id == 0x3D) enhanced = false;  // diagnostic frames
    Triggering trig;
    trig.id = id;
    trig.identifier = lin_id;
    MORVEK_ASSIGN(trig.frame, frame_ref(t, id));
    MORVEK_ASSIGN(trig.cycle_time, cycle_time(t, id));
    MORVEK_ASSIGN(dbc::Message m, net.message(trig, BusKind::Lin));
    // If a triggering ID repeats, the later message name replaces the earlier one for table
    // lookups.
    names.insert_or_assign(id, m.name);
    lin.frames.push_back(LinFrame{m.name, enhanced, lin_id});
    out.push_back(std::move(m));
    return {};
  }));

  // Tables of the channel first, then those of its cluster.
  std::vector<std::string_view> table_ids;
  // A null cluster is skipped. table_ids stays index-aligned with lin.tables, so the selection
  // below can match on either name or ID.
  for (xml::Element top : {channel, cluster}) {
    if (!top) continue;
    for (xml::Element e : xml::descendants(top)) {
      if (xml::local_name(e) != "SCHEDULE-TABLE") continue;
      MORVEK_ASSIGN(ScheduleTable table, read_table(e, names));
      table_ids.push_back(id_of(e));
      lin.tables.push_back(std::move(table));
    }
  }

  const ScheduleTable* chosen = nullptr;
  if (schedule) {
    // The option matches a table's name or its ID, and the first table matching either is chosen.
    for (std::size_t i = 0; i < lin.tables.size() && !chosen; ++i) {
      if (lin.tables[i].name == *schedule || table_ids[i] == *schedule) chosen = &lin.tables[i];
    }
    if (!chosen) {
      std::string listing;
      // The error lists every table of the channel and cluster in reading order, or "none".
      for (const ScheduleTable& t : lin.tables) listing += (listing.empty() ? "" : ", ") + t.name;
      return Error::invalid("option schedule: no schedule table " + text::quoted(*schedule) + " on channel " +
                            str(channel_id) + " (tables: " + (listing.empty() ? "none" : listing) + ")");
    }
  }
  for (dbc::Message& m : out) {
    // A chosen table sets every message's cycle time, and a message it never sends gets no cycle
    // time at all.
    if (chosen) {
      m.cycle_time = chosen->cycle_time(m.name);
      continue;
    }
    // With no table chosen, the first table that sends the message gives the period. A message no
    // table sends keeps the cycle time taken from its triggering.
    for (const ScheduleTable& t : lin.tables) {
      const bool sends = std::any_of(t.entries.begin(), t.entries.end(),
                                     [&](const ScheduleEntry& e) { return e.frame && *e.frame == m.name; });
      if (sends) {
        m.cycle_time = t.cycle_time(m.name);
        break;
      }
    }
  }
  return lin;
}

// --- FlexRay ---------------------------------------------------------------------

constexpr std::array<std::uint64_t, 12> kRepetitions = {1, 2, 4, 5, 8, 10, 16, 20, 32, 40, 50, 64};

// CYCLE gives the length directly in microseconds. Otherwise it is MACRO-PER-CYCLE times
// MACROTICK: 5000 macroticks of 1 us give 5000 us, which is 5,000,000 ns.
Result<std::optional<Duration>> flexray_cycle(xml::Element cluster) {
  double us = 0;
  if (const xml::Element c = xml::child(cluster, "CYCLE")) {
    MORVEK_ASSIGN(us, number(c, "FlexRay cluster CYCLE"));
  } else {
    std::optional<double> macros, tick;
    if (const xml::Element c = xml::child(cluster, "MACRO-PER-CYCLE")) {
      MORVEK_ASSIGN(macros, number(c, "FlexRay cluster MACRO-PER-CYCLE"));
    }
    if (const xml::Element c = xml::child(cluster, "MACROTICK")) {
      MORVEK_ASSIGN(tick, number(c, "FlexRay cluster MACROTICK"));
    }
    // If either factor is missing, the cluster simply has no cycle; this is not an error.
    if (!macros || !tick) return std::optional<Duration>();
    us = *macros * *tick;
  }
  // The negated comparison also refuses NaN, and the finiteness test refuses infinity.
  if (!(us > 0) || !std::isfinite(us)) {
    return Error::fibex("FlexRay cluster: cycle length " + text::plain(us) + " us is not positive");
  }
  // Saturates at the largest 64-bit nanosecond count; a length below half a
  // nanosecond becomes a zero cycle.
  return std::optional<Duration>(Duration::from_nanos(numeric::round_saturate<std::uint64_t>(us * 1000.0)));
}

// Every number is checked at its full width before it is narrowed, so a slot of
// 65541 or a base cycle of 256 is refused rather than wrapped into range.
Result<std::vector<SlotTiming>> flexray_timings(xml::Element t, std::string_view id) {
  std::vector<SlotTiming> out;
  for (xml::Element timings : xml::children(t, "TIMINGS")) {
    for (xml::Element timing : xml::children(timings, "ABSOLUTELY-SCHEDULED-TIMING")) {
      // When absent, the base cycle defaults to 0 and the repetition to 1; SLOT-ID has no default.
      std::array<std::uint64_t, 3> v = {0, 0, 1};
      const std::array<std::string_view, 3> names = {"SLOT-ID", "BASE-CYCLE", "CYCLE-REPETITION"};
      for (std::size_t k = 0; k < names.size(); ++k) {
        const xml::Element c = xml::child(timing, names[k]);
        if (!c) {
          if (k == 0) return Error::fibex("frame triggering " + str(id) + ": a timing has no SLOT-ID");
          continue;
        }
        const std::string_view digits = xml::text(c);
        const std::optional<std::uint64_t> n = integer(digits);
        if (!n) {
          return Error::fibex("frame triggering " + str(id) + ": " + str(names[k]) + " " + text::quoted(digits) +
                              " is not a number");
        }
        v[k] = *n;
      }
      const auto [slot, base, repetition] = v;
      if (slot < 1 || slot > 2047) {
        return Error::fibex("frame triggering " + str(id) + ": slot " + std::to_string(slot) + " is not in 1..=2047");
      }
      if (std::find(kRepetitions.begin(), kRepetitions.end(), repetition) == kRepetitions.end()) {
        return Error::fibex("frame triggering " + str(id) + ": cycle repetition " + std::to_string(repetition) +
                            " is not a FlexRay cycle repetition (1, 2, 4, 5, 8, 10, 16, 20, 32, 40, 50 or 64)");
      }
      // With repetition 4, base cycles 0 to 3 pass and 4 is refused.
      if (base >= repetition) {
        return Error::fibex("frame triggering " + str(id) + ": base cycle " + std::to_string(base) +
                            " is not below the cycle repetition " + std::to_string(repetition));
      }
      // After the checks above, the slot is at most 2047, the repetition at most 64 and the base
      // below it, so each fits its field.
      out.push_back(SlotTiming{static_cast<std::uint16_t>(slot), static_cast<std::uint8_t>(base),
                               static_cast<std::uint8_t>(repetition)});
    }
  }
  return out;
}

Result<FlexRay> read_flexray(const Network& net, std::string_view channel_id, xml::Element channel,
                             xml::Element cluster, Messages& out) {
  FlexRay fr;
  MORVEK_ASSIGN(fr.cycle, flexray_cycle(cluster));
  if (const xml::Element name = xml::child(channel, "FLEXRAY-CHANNEL-NAME")) {
    const std::string_view t = xml::text(name);
    const std::optional<FlexRayChannel> parsed = message::parse_flexray_channel(t);
    if (!parsed) {
      return Error::fibex("channel " + str(channel_id) + ": FLEXRAY-CHANNEL-NAME " + text::quoted(t) +
                          " is not A or B");
    }
    fr.channel = *parsed;
  }
  MORVEK_TRY(each_triggering(channel, [&](xml::Element t, std::string_view id) -> Status {
    MORVEK_ASSIGN(std::vector<SlotTiming> timings, flexray_timings(t, id));
    // A triggering with no absolutely scheduled timing yields no message.
    if (timings.empty()) return {};
    Triggering trig;
    trig.id = id;
    // The first timing's slot stands as the message identifier, even when the frame has several
    // timings.
    trig.identifier = timings.front().slot;
    MORVEK_ASSIGN(trig.frame, frame_ref(t, id));
    MORVEK_ASSIGN(dbc::Message m, net.message(trig, BusKind::FlexRay));
    if (fr.cycle) {
      // The period is the cluster cycle times the first timing's repetition: a 5 ms cycle with
      // repetition 4 gives 20 ms. It is multiplied in 128 bits.
      m.cycle_time = Duration::from_nanos(numeric::u128{fr.cycle->as_nanos()} * timings.front().repetition);
    }
    fr.frames.push_back(FlexRayFrame{m.name, std::move(timings)});
    out.push_back(std::move(m));
    return {};
  }));
  return fr;
}

}  // namespace

// The period is the total delay divided by how many slots send the frame. A table of A 10 ms,
// pause 10 ms, A 10 ms and B 10 ms gives A 40 / 2 = 20 ms. A total of 10 ns over 3 slots truncates
// to 3 ns.
std::optional<Duration> ScheduleTable::cycle_time(std::string_view frame) const noexcept {
  if (entries.empty()) return std::nullopt;
  std::uint64_t count = 0;
  Duration total;
  for (const ScheduleEntry& e : entries) {
    if (e.frame && *e.frame == frame) ++count;
    total = total + e.delay;  // saturates; the reader refuses tables that would
  }
  if (count == 0 || total.is_zero()) return std::nullopt;
  return Duration::from_nanos(total.as_nanos() / count);
}

Result<std::string_view> select_channel(const Network& network, const std::optional<std::string>& channel) {
  std::vector<const ChannelDef*> sorted;
  for (const ChannelDef& c : network.fibex().channels()) sorted.push_back(&c);
  // Sorting by ID fixes the order of the channel listing, whatever the document order. The sort is
  // stable, so channels with equal IDs keep their document order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const ChannelDef* a, const ChannelDef* b) { return a->id < b->id; });
  const auto listing = [&] {
    std::string out;
    for (const ChannelDef* c : sorted) {
      if (!out.empty()) out += ", ";
      if (c->short_name) out += str(*c->short_name) + " (" + str(c->id) + ")";
      else out += c->id;
    }
    return out;
  };
  if (!channel) {
    if (sorted.empty()) return Error::invalid("the FIBEX file has no channels");
    // A channel is picked without the option only when the file has exactly one.
    if (sorted.size() == 1) return sorted.front()->id;
    return Error::invalid("the FIBEX file has " + std::to_string(sorted.size()) +
                          " channels; choose one with the channel option (channels: " + listing() + ")");
  }
  // IDs are tried before short names, so a channel whose ID equals another channel's short name
  // wins.
  for (const ChannelDef* c : sorted)
    if (c->id == *channel) return c->id;
  for (const ChannelDef* c : sorted)
    if (c->short_name && *c->short_name == *channel) return c->id;
  return Error::invalid("option channel: no FIBEX channel " + text::quoted(*channel) + " (channels: " + listing() +
                        ")");
}

// Returns the first CLUSTER in document order whose CHANNEL-REFS reference the channel, or a null
// element. The caller treats a null cluster as CAN.
xml::Element cluster_of(const Network& network, std::string_view channel_id) {
  for (xml::Element e : xml::descendants(network.doc().root())) {
    if (xml::local_name(e) != "CLUSTER") continue;
    for (xml::Element refs : xml::children(e, "CHANNEL-REFS")) {
      for (xml::Element ref : xml::children(refs, "CHANNEL-REF")) {
        if (xml::attribute(ref, "ID-REF") == std::optional<std::string_view>(channel_id)) return e;
      }
    }
  }
  return {};
}

BusKind bus_kind(xml::Element cluster) {
  // The test is a case-insensitive substring match, and LIN is tested before FLEXRAY.
  const std::string protocol = upper(xml::text(xml::child(cluster, "PROTOCOL")));
  if (protocol.find("LIN") != std::string::npos) return BusKind::Lin;
  if (protocol.find("FLEXRAY") != std::string::npos) return BusKind::FlexRay;
  return BusKind::Can;
}

Result<LoadedChannel> read_channel(const Network& network, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& schedule) {
  MORVEK_ASSIGN(const std::string_view id, select_channel(network, channel));
  const xml::Element element = network.doc().find(id);
  if (!element) return Error::fibex("channel " + str(id) + " not found");
  const xml::Element cluster = cluster_of(network, id);
  const BusKind kind = cluster ? bus_kind(cluster) : BusKind::Can;
  // A schedule can be chosen only for LIN, so giving one for any other bus is refused before
  // anything is read.
  if (schedule && kind != BusKind::Lin) {
    return Error::invalid("option schedule: channel " + str(id) + " is not a LIN channel");
  }

  Messages messages;
  // Bus starts as CanBus, its first alternative, which is what the CAN case leaves in place.
  Bus bus;
  switch (kind) {
    case BusKind::Can: MORVEK_TRY(read_can(network, element, messages)); break;
    case BusKind::Lin: {
      MORVEK_ASSIGN(Lin lin, read_lin(network, id, element, cluster, schedule, messages));
      bus = std::move(lin);
      break;
    }
    case BusKind::FlexRay: {
      MORVEK_ASSIGN(FlexRay fr, read_flexray(network, id, element, cluster, messages));
      bus = std::move(fr);
      break;
    }
  }

  std::vector<std::string> ecus(network.ecus().begin(), network.ecus().end());
  // FlexRay messages go through without_identifiers, and CAN and LIN messages through create.
  auto db = kind == BusKind::FlexRay ? dbc::Database::without_identifiers("", std::move(ecus), std::move(messages))
                                     : dbc::Database::create("", std::move(ecus), std::move(messages));
  if (!db.ok()) {
    // Only Dbc errors are reworded as FIBEX errors naming the channel, and any other error is
    // passed on unchanged.
    if (db.error().kind() == error::Kind::Dbc) return Error::fibex("channel " + str(id) + ": " + db.error().detail());
    return std::move(db).error();
  }
  return LoadedChannel{std::move(bus), std::move(*db)};
}

Result<LoadedChannel> load_channel(const std::string& path, const std::optional<std::string>& channel,
                                   const std::optional<std::string>& schedule, const time::Interrupt& interrupt) {
  // Load errors from the document are returned as they are.
  MORVEK_ASSIGN(const Document doc, Document::load(path, interrupt));
  auto network = Network::create(doc);
  // A network error keeps only its detail, prefixed by the file path, and becomes a FIBEX error.
  if (!network.ok()) return Error::fibex(path + ": " + network.error().detail());
  return read_channel(*network, channel, schedule);
}

}  // namespace morvek_core::fibex
