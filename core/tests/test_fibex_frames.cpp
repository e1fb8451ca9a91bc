/*
 * Builds small FIBEX documents in memory, loads each one and checks what Network::message makes of
 * a frame triggering. Each test starts from base(), sets frames, PDUs, ECUs or extra elements as
 * fixture-built XML text, and loads the result through Loaded. Most errors shown here are reported
 * by message(), so those cases first assert that loading succeeded. The RefusedContent cases are
 * rejected while loading, so no network is built. Frame lengths per bus, PDU placement, ECU ports,
 * name qualification and multiplexed PDUs are covered.
 */
#include <gtest/gtest.h>

#include "fibex_fixtures.hpp"

using namespace fibex_fixtures;
using fx::BusKind;
using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

namespace {

// Codings U8 and U16 (unsigned, identical) and signals A, B, C, D using them.
Parts base() {
  Parts p;
  // Tests add their frames and PDUs on top of these, and some append further signals with +=.
  p.codings = coding("U8", coded(8)) + coding("U16", coded(16));
  p.signals = signal("A", "U8", "A") + signal("B", "U8", "B") + signal("C", "U16", "C") + signal("D", "U8", "D");
  return p;
}

// Signal names in message order, so each test can check both ordering and qualification.
std::vector<std::string> names(const morvek_core::dbc::Message& m) {
  std::vector<std::string> out;
  for (const auto& s : m.signals) out.push_back(s.name);
  return out;
}

}  // namespace

TEST(FibexFrames, FrameLengthsPerBus) {
  // CAN allows up to 64 bytes and marks anything over 8 as FD: 8 gives fd false, while 9 and 64
  // give fd true. LIN stops at 8 and FlexRay at 254. Each limit is checked by message(), not at
  // load.
  const struct { unsigned length; BusKind bus; const char* error; bool fd; } cases[] = {
      {64, BusKind::Can, nullptr, true},
      {8, BusKind::Can, nullptr, false},
      {9, BusKind::Can, nullptr, true},
      {65, BusKind::Can, "frame Frame is 65 bytes (at most 64)", false},
      {8, BusKind::Lin, nullptr, false},
      {9, BusKind::Lin, "LIN frame Frame is 9 bytes (at most 8)", false},
      {12, BusKind::FlexRay, nullptr, false},
      {254, BusKind::FlexRay, nullptr, false},
      {255, BusKind::FlexRay, "FlexRay frame Frame is 255 bytes (at most 254)", false},
      // A declared length far beyond any bus is refused before anything is sized by it.
      {4294967295u, BusKind::FlexRay, "FlexRay frame Frame is 4294967295 bytes (at most 254)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Parts p = base();
    // The last argument is the frame's short name, which the error texts quote as Frame.
    p.frames = frame("F", c.length, pdu_instance("P"), "Frame");
    p.pdus = pdu("P", 1, signal_instance("A", 0));
    Loaded l(document(p));
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F", c.bus);
    if (c.error) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().to_string(), std::string("FIBEX error: ") + c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    EXPECT_EQ(m->size, c.length);
    EXPECT_EQ(m->fd, c.fd);
  }
}

TEST(FibexFrames, LongestFlexRayFrameEncodesAndDecodes) {
  Parts p = base();
  // The PDU starts at bit 8, which is byte 1, and is 253 bytes long, so it ends exactly at byte
  // 254, the FlexRay maximum.
  p.frames = frame("F", 254, pdu_instance("P", 8));
  p.pdus = pdu("P", 253, signal_instance("C", 2008) + signal_instance("A", 0));
  Loaded l(document(p));
  auto m = l.message("F", BusKind::FlexRay);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  m->prepare();
  namespace db = morvek_core::dbc;
  const db::NamedValue fields[] = {{"C", db::Value::integer(0xBEEF)}, {"A", db::Value::integer(7)}};
  auto bytes = m->encode(fields, {});
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  ASSERT_EQ(bytes->size(), 254u);
  // A sits at PDU bit 0, so it lands in frame byte 1. C is at PDU bit 2008, so 8 + 2008 = 2016,
  // which is byte 252. Its low byte 0xEF goes there and 0xBE goes to byte 253.
  EXPECT_EQ((*bytes)[1], 7);
  EXPECT_EQ((*bytes)[252], 0xEF);
  EXPECT_EQ((*bytes)[253], 0xBE);
  auto values = m->decode(*bytes, {});
  ASSERT_TRUE(values.ok());
  // C comes first because the PDU lists its instance before A's.
  EXPECT_EQ((*values)[0].second, db::Value::integer(0xBEEF));
}

TEST(FibexFrames, MessageFromTheTriggeringAndTheFrame) {
  Parts p = base();
  p.frames = frame("F_ID", 8, pdu_instance("P"), "", "<ho:DESC>the frame</ho:DESC>");
  p.pdus = pdu("P", 8, signal_instance("A", 0));
  // E1 transmits on FT and is named Gateway. E2 has no short name and is listed by its ID. E3 is
  // also named Gateway, so its input port merges into that one entry. A FRAME-TRIGGERING-REF
  // without ID-REF, and an ECU without ID, add nothing to the lists.
  p.ecus = "<fx:ECU ID='E1'><ho:SHORT-NAME>Gateway</ho:SHORT-NAME><fx:CONNECTORS><fx:CONNECTOR><fx:OUTPUTS>"
           "<fx:OUTPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:OUTPUT-PORT></fx:OUTPUTS></fx:CONNECTOR>"
           "</fx:CONNECTORS></fx:ECU>"
           "<fx:ECU ID='E2'><fx:CONNECTORS><fx:CONNECTOR><fx:INPUTS><fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/>"
           "</fx:INPUT-PORT></fx:INPUTS></fx:CONNECTOR></fx:CONNECTORS></fx:ECU>"
           // The same ECU again: listed once, ports merged.
           "<fx:ECU ID='E3'><ho:SHORT-NAME>Gateway</ho:SHORT-NAME><fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/>"
           "<fx:FRAME-TRIGGERING-REF/></fx:INPUT-PORT></fx:ECU>"
           "<fx:ECU><fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:INPUT-PORT></fx:ECU>";
  Loaded l(document(p));
  ASSERT_TRUE(l.network) << l.error->to_string();
  // ECUs appear in order of first appearance; the second Gateway adds no entry.
  EXPECT_EQ(l.network->ecus(), (std::vector<std::string_view>{"Gateway", "E2"}));

  fx::Triggering t;
  t.id = "FT";
  t.frame = "F_ID";
  t.identifier = 0x1ABCDEF;
  t.extended = true;
  t.fd = true;
  t.cycle_time = morvek_core::time::Duration::from_millis(100);
  // Identifier, extended, fd and cycle time are taken from the triggering. The frame has no short
  // name, so the message is named after its ID, and its DESC becomes the comment.
  auto m = l.network->message(t, BusKind::Can);
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  EXPECT_EQ(m->name, "F_ID");
  EXPECT_EQ(m->comment, "the frame");
  EXPECT_EQ(m->transmitters, (std::vector<std::string>{"Gateway"}));
  EXPECT_EQ(m->receivers, (std::vector<std::string>{"E2", "Gateway"}));
  EXPECT_EQ(m->id, 0x1ABCDEFu);
  EXPECT_TRUE(m->extended);
  EXPECT_TRUE(m->fd);
  EXPECT_EQ(m->cycle_time, morvek_core::time::Duration::from_millis(100));

  // LIN and FlexRay frames are never CAN FD; a triggering no port names has no ECUs.
  t.id = "OTHER";
  // fd is still true on the triggering here, yet the LIN message ignores it.
  auto lin = l.network->message(t, BusKind::Lin);
  ASSERT_TRUE(lin.ok());
  EXPECT_FALSE(lin->fd);
  EXPECT_TRUE(lin->transmitters.empty());
  EXPECT_TRUE(lin->receivers.empty());
}

TEST(FibexFrames, NestedEcusPortsCountForTheInnerOne) {
  Parts p = base();
  p.frames = frame("F", 8, pdu_instance("P"));
  p.pdus = pdu("P", 1, signal_instance("A", 0));
  // OUTER's own output and input ports sit outside its nested ECUS block and count for OUTER.
  // INNER's input port counts only for INNER. The nested ECU without ID is dropped.
  p.ecus = "<fx:ECU ID='OUTER'><fx:OUTPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:OUTPUT-PORT>"
           "<fx:ECUS><fx:ECU ID='INNER'><fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:INPUT-PORT></fx:ECU>"
           "<fx:ECU><fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:INPUT-PORT></fx:ECU></fx:ECUS>"
           "<fx:INPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:INPUT-PORT></fx:ECU>"
           "<fx:ECU ID='LAST'><fx:OUTPUT-PORT><fx:FRAME-TRIGGERING-REF ID-REF='FT'/></fx:OUTPUT-PORT></fx:ECU>";
  Loaded l(document(p));
  ASSERT_TRUE(l.network) << l.error->to_string();
  EXPECT_EQ(l.network->ecus(), (std::vector<std::string_view>{"OUTER", "INNER", "LAST"}));
  auto m = l.message("F");
  ASSERT_TRUE(m.ok());
  // Transmitters come out as OUTER then LAST, not alphabetically, which matches the order in which
  // the ports appear.
  EXPECT_EQ(m->transmitters, (std::vector<std::string>{"OUTER", "LAST"}));
  EXPECT_EQ(m->receivers, (std::vector<std::string>{"INNER", "OUTER"}));
}

TEST(FibexFrames, PduPlacementAndErrors) {
  // P2 is 2 bytes with A at bit 0 and B at bit 8, so each listed start is the PDU offset plus 0 or
  // 8. At bit 48 the PDU ends exactly at bit 64; at bit 49 it overruns the 8-byte frame.
  const struct { const char* what; std::string instances; std::string error; std::vector<std::uint32_t> starts; } cases[] = {
      {"at bit 48 of 8 bytes", pdu_instance("P2", 48), "", {48, 56}},
      {"at bit 49", pdu_instance("P2", 49), "PDU Two (2 bytes at bit 49) does not fit in frame Frame (8 bytes)", {}},
      {"no bit position is bit 0", pdu_instance("P2", std::nullopt), "", {0, 8}},
      {"unknown PDU", pdu_instance("NOPE"), "frame Frame refers to unknown PDU NOPE", {}},
      {"4 GiB PDU", pdu_instance("HUGE"), "PDU Huge (4294967295 bytes at bit 0) does not fit in frame Frame (8 bytes)", {}},
      {"the same PDU twice", pdu_instance("P2", 0) + pdu_instance("P2", 16), "frame Frame has the signal A twice", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p = base();
    p.frames = frame("F", 8, c.instances, "Frame");
    // HUGE's 4294967295-byte length must produce the fit error rather than wrap around when its
    // bit span is computed.
    p.pdus = pdu("P2", 2, signal_instance("A", 0) + signal_instance("B", 8), "Two") +
             pdu("HUGE", 4294967295u, signal_instance("A", 0), "Huge");
    Loaded l(document(p));
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F");
    if (!c.error.empty()) {
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error().to_string(), "FIBEX error: " + c.error);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.error().to_string();
    ASSERT_EQ(m->signals.size(), c.starts.size());
    for (std::size_t i = 0; i < c.starts.size(); ++i) EXPECT_EQ(m->signals[i].start_bit, c.starts[i]);
  }
  // This part sets no frames, so the triggering's frame ID cannot resolve.
  Parts p = base();
  p.pdus = pdu("P", 1, signal_instance("A", 0));
  Loaded l(document(p));
  auto m = l.message("NOFRAME");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().to_string(), "FIBEX error: frame triggering refers to unknown frame NOFRAME");
}

TEST(FibexFrames, ClashingNamesAreQualifiedByPdu) {
  Parts p = base();
  // Both new signals have the short name Speed and are placed in different PDUs below.
  p.signals += signal("SPEED_A", "U8", "Speed") + signal("SPEED_B", "U8", "Speed");
  p.frames = frame("F", 8, pdu_instance("PA", 0) + pdu_instance("PB", 16), "Frame");
  p.pdus = pdu("PA", 2, signal_instance("SPEED_A", 0) + signal_instance("A", 8), "A") +
           pdu("PB", 2, signal_instance("SPEED_B", 0) + signal_instance("B", 8), "B");
  Loaded l(document(p));
  auto m = l.message("F");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // Only the clashing Speed names get their PDU's short name as a prefix; A and B stay bare even
  // though PDUs are also named A and B.
  EXPECT_EQ(names(*m), (std::vector<std::string>{"A.Speed", "A", "B.Speed", "B"}));

  // Two PDUs of one name make the qualified names clash.
  p.pdus = pdu("PA", 2, signal_instance("SPEED_A", 0), "Same") + pdu("PB", 2, signal_instance("SPEED_B", 0), "Same");
  Loaded same(document(p));
  auto clash = same.message("F");
  ASSERT_FALSE(clash.ok());
  // The error reports the unqualified name, because Same.Speed would occur twice.
  EXPECT_EQ(clash.error().to_string(), "FIBEX error: frame Frame has the signal Speed twice");
}

TEST(FibexMultiplexing, SwitchedAndStaticPdus) {
  Parts p = base();
  const std::string mux = multiplexer(
      "", 0, 8,
      switched("PA", "1") + switched("PA", "2") + switched("PB", "4") + switched("PA", "3") + switched("PA", "0x7"),
      // A fraction of a static bit position is dropped.
      "<fx:STATIC-PDU-INSTANCE><fx:PDU-REF ID-REF='PS'/><fx:BIT-POSITION>0.5</fx:BIT-POSITION></fx:STATIC-PDU-INSTANCE>");
  p.frames = frame("F", 8, pdu_instance("M", 0) + pdu_instance("Q", 48), "Frame");
  p.pdus = pdu("M", 6, signal_instance("D", 40), "Mux", mux) + pdu("PA", 6, signal_instance("A", 8), "A") +
           pdu("PB", 6, signal_instance("B", 8), "B") + pdu("PS", 6, signal_instance("C", 16), "S") +
           pdu("Q", 2, "", "Second", multiplexer("", 0, 4, switched("PQ", "1"))) +
           pdu("PQ", 2, signal_instance("E", 8), "QPdu");
  p.signals += signal("E", "U8", "E");
  Loaded l(document(p));
  ASSERT_TRUE(l.network) << l.error->to_string();
  auto m = l.message("F");
  ASSERT_TRUE(m.ok()) << m.error().to_string();
  // The PDU's own signals, the switch, the switched groups in order of first
  // code, the static signals; then the next PDU.
  EXPECT_EQ(names(*m), (std::vector<std::string>{"D", "Mux.Switch", "A", "B", "C", "Second.Switch", "E"}));
  const auto& s = m->signals;
  EXPECT_FALSE(s[0].mux);
  EXPECT_FALSE(s[1].mux);
  EXPECT_EQ(s[1].size, 8u);
  ASSERT_TRUE(s[2].mux);
  // multiplexor is the index of the switch signal in this message: 1 for Mux.Switch and 5 for
  // Second.Switch.
  EXPECT_EQ(s[2].mux->multiplexor, 1u);
  // Codes 1, 2 and 3 for PA merge into one range. The gap at 4 to 6 leaves 7 as its own range.
  EXPECT_EQ(s[2].mux->ranges, (Ranges{{1, 3}, {7, 7}}));
  ASSERT_TRUE(s[3].mux);
  EXPECT_EQ(s[3].mux->ranges, (Ranges{{4, 4}}));
  EXPECT_FALSE(s[4].mux);
  // Q is placed at bit 48, so its 4-bit switch starts there and E, at PDU bit 8, lands at 56.
  EXPECT_EQ(s[5].start_bit, 48u);
  ASSERT_TRUE(s[6].mux);
  EXPECT_EQ(s[6].mux->multiplexor, 5u);
  EXPECT_EQ(s[6].start_bit, 56u);

  // Decoding follows the switch.
  morvek_core::dbc::Message msg = *m;
  msg.prepare();
  // Byte 0 is 7, which selects PA, so A is decoded and B is skipped. C is static and always
  // decoded. The low 4 bits of byte 6 are 1, which selects PQ, so E is read from byte 7.
  const std::vector<std::uint8_t> frame_bytes = {7, 0x11, 0x22, 0x33, 0, 0x44, 1, 0x55};
  auto values = msg.decode(frame_bytes, {});
  ASSERT_TRUE(values.ok()) << values.error().to_string();
  std::vector<std::string> decoded;
  for (const auto& [name, v] : *values) decoded.emplace_back(name);
  EXPECT_EQ(decoded, (std::vector<std::string>{"D", "Mux.Switch", "A", "C", "Second.Switch", "E"}));
}

TEST(FibexMultiplexing, Errors) {
  const std::string ctx = "multiplexed PDU Mux";
  // Both the switched and the static instances must sit at bit 0, low-high; the Mux cases below
  // break this rule one way at a time.
  const std::string not_bit_zero =
      ctx + ": switched and static PDU instances must be at bit 0, low-high (their signals use the multiplexed PDU's "
            "bit positions)";
  const auto static_part = [](const std::string& inner) { return "<fx:STATIC-PDU-INSTANCE>" + inner + "</fx:STATIC-PDU-INSTANCE>"; };
  const struct { const char* what; std::string mux; std::string error; } cases[] = {
      {"code 256 in 8 bits", multiplexer("Sel", 0, 8, switched("PA", "256")),
       ctx + ": switch code 256 does not fit in the 8 bits of switch Sel"},
      {"any code in 64 bits", multiplexer("Sel", 0, 64, switched("PA", "18446744073709551615")), ""},
      {"a 65-bit switch", multiplexer("Sel", 0, 65, switched("PA", "1")),
       ctx + ": the 65 bits of switch Sel from bit 0 do not fit in 8 bytes"},
      {"a switch without length", multiplexer("", 0, 0, switched("PA", "1")),
       ctx + ": the 0 bits of switch Switch from bit 0 do not fit in 8 bytes"},
      {"a switch past the end", multiplexer("Sel", 60, 8, switched("PA", "1")),
       ctx + ": the 8 bits of switch Sel from bit 60 do not fit in 8 bytes"},
      {"a repeated code", multiplexer("Sel", 0, 8, switched("PA", "1") + switched("PB", "1")),
       ctx + ": every SWITCHED-PDU-INSTANCE needs a PDU-REF and a distinct integer SWITCH-CODE"},
      {"a code that is no integer", multiplexer("Sel", 0, 8, switched("PA", "one")),
       ctx + ": every SWITCHED-PDU-INSTANCE needs a PDU-REF and a distinct integer SWITCH-CODE"},
      {"a switched instance at bit 8", multiplexer("Sel", 0, 8, switched("PA", "1", "<fx:BIT-POSITION>8</fx:BIT-POSITION>")),
       not_bit_zero},
      {"a high-low switched instance", multiplexer("Sel", 0, 8, switched("PA", "1", byte_order(true))), not_bit_zero},
      {"a high-low static instance",
       multiplexer("Sel", 0, 8, switched("PA", "1"), static_part("<fx:PDU-REF ID-REF='PB'/>" + byte_order(true))),
       not_bit_zero},
      {"a static instance at bit 1",
       multiplexer("Sel", 0, 8, switched("PA", "1"), static_part("<fx:PDU-REF ID-REF='PB'/><fx:BIT-POSITION>1</fx:BIT-POSITION>")),
       not_bit_zero},
      {"a static bit position that is no number",
       multiplexer("Sel", 0, 8, switched("PA", "1"), static_part("<fx:PDU-REF ID-REF='PB'/><fx:BIT-POSITION>x</fx:BIT-POSITION>")),
       ctx + R"( static part BIT-POSITION: "x" is not a number)"},
      {"a static instance without PDU-REF", multiplexer("Sel", 0, 8, switched("PA", "1"), static_part("<fx:PDU-REF/>")),
       ctx + ": a STATIC-PDU-INSTANCE has no PDU-REF"},
      {"an unknown switched PDU", multiplexer("Sel", 0, 8, switched("NOPE", "1")), ctx + " refers to unknown PDU NOPE"},
      {"an unknown static PDU", multiplexer("Sel", 0, 8, switched("PA", "1"), static_part("<fx:PDU-REF ID-REF='NOPE'/>")),
       ctx + " refers to unknown PDU NOPE"},
      {"nested multiplexing", multiplexer("Sel", 0, 8, switched("M", "1")),
       ctx + ": PDU Mux is multiplexed itself (nested multiplexing is not supported)"},
      {"a MULTIPLEXER without dynamic part", "<fx:MULTIPLEXER><fx:SWITCH/></fx:MULTIPLEXER>",
       "PDU Mux: its MULTIPLEXER has no DYNAMIC-PART with a SEGMENT-POSITION"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p = base();
    p.frames = frame("F", 8, pdu_instance("M"), "Frame");
    // M has 8 bytes and no signals of its own, so every failure here comes from its multiplexer.
    p.pdus = pdu("M", 8, "", "Mux", c.mux) + pdu("PA", 8, signal_instance("A", 8), "A") +
             pdu("PB", 8, signal_instance("B", 8), "B");
    Loaded l(document(p));
    ASSERT_TRUE(l.network) << l.error->to_string();
    auto m = l.message("F");
    if (c.error.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().to_string();
      continue;
    }
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().to_string(), "FIBEX error: " + c.error);
  }
}

TEST(FibexDescription, ModelReading) {
  Parts p = base();
  p.extra_elements =
      "<fx:CHANNELS><fx:CHANNEL ID='CH_B'><ho:SHORT-NAME>Body</ho:SHORT-NAME></fx:CHANNEL><fx:CHANNEL ID='CH_A'/>"
      "<fx:CHANNEL><ho:SHORT-NAME>no id</ho:SHORT-NAME></fx:CHANNEL>"
      "<fx:CHANNEL ID='CH_B'><ho:SHORT-NAME>Body2</ho:SHORT-NAME></fx:CHANNEL></fx:CHANNELS>";
  // Two frames with one ID: the later one is the frame.
  p.frames = frame("F", 8, pdu_instance("P"), "First") + frame("F", 4, pdu_instance("P"), "Second");
  p.pdus = pdu("P", 1, signal_instance("A", 0));
  Loaded l(document(p));
  ASSERT_TRUE(l.network) << l.error->to_string();
  const auto& channels = l.network->fibex().channels();
  ASSERT_EQ(channels.size(), 2u);
  EXPECT_EQ(channels[0].id, "CH_B");
  EXPECT_EQ(channels[0].short_name, "Body2");
  EXPECT_EQ(channels[1].id, "CH_A");
  EXPECT_EQ(channels[1].short_name, std::nullopt);
  auto m = l.message("F");
  ASSERT_TRUE(m.ok());
  // Both the name and the size come from the later frame element.
  EXPECT_EQ(m->name, "Second");
  EXPECT_EQ(m->size, 4u);
}

TEST(FibexDescription, RefusedContent) {
  const struct { const char* what; std::string frames, pdus, codings; const char* want; } cases[] = {
      {"frame length", frame("F", 8, "").replace(std::string("<fx:BYTE-LENGTH>8").size() + frame("F", 8, "").find("<fx:BYTE-LENGTH>8") - 1, 1, "x"),
       "", "", R"(frame F: BYTE-LENGTH "x" is not an unsigned 32-bit integer)"},
      {"no frame length", "<fx:FRAME ID='F'/>", "", "", "frame F has no BYTE-LENGTH"},
      {"no PDU length", "", "<fx:PDU ID='P'><ho:SHORT-NAME>Pdu</ho:SHORT-NAME></fx:PDU>", "", "PDU Pdu has no BYTE-LENGTH"},
      {"negative bit position", frame("F", 8, "<fx:PDU-INSTANCE><fx:PDU-REF ID-REF='P'/><fx:BIT-POSITION>-1</fx:BIT-POSITION></fx:PDU-INSTANCE>"),
       "", "", R"(frame F: BIT-POSITION "-1" is not an unsigned 32-bit integer)"},
      {"bit position above 32 bits", "", pdu("P", 8, signal_instance("A", std::nullopt).insert(std::string("<fx:SIGNAL-INSTANCE ID='SI_A'>").size(), "<fx:BIT-POSITION>4294967296</fx:BIT-POSITION>")),
       "", R"(PDU P: BIT-POSITION "4294967296" is not an unsigned 32-bit integer)"},
      {"PDU instance without PDU-REF", frame("F", 8, "<fx:PDU-INSTANCE/>"), "", "", "frame F: a PDU-INSTANCE has no PDU-REF"},
      {"signal instance without SIGNAL-REF", "", pdu("P", 8, "<fx:SIGNAL-INSTANCE/>"), "", "PDU P: a SIGNAL-INSTANCE has no SIGNAL-REF"},
      {"switch length", "", pdu("P", 8, "", "", multiplexer("", 0, 8, "").replace(multiplexer("", 0, 8, "").find(">8<") + 1, 1, "8.0")),
       "", R"(PDU P SWITCH: BIT-LENGTH "8.0" is not an unsigned 32-bit integer)"},
      {"coding category", "", "", "<fx:CODING ID='K'><ho:CODED-TYPE CATEGORY='standard-length-type'/></fx:CODING>",
       R"(coding K: CODED-TYPE CATEGORY "standard-length-type" is not LEADING-LENGTH-INFO-TYPE, END-OF-PDU, MIN-MAX-LENGTH-TYPE or STANDARD-LENGTH-TYPE)"},
      {"coding without category", "", "", "<fx:CODING ID='K'><ho:CODED-TYPE/></fx:CODING>", "coding K: the CODED-TYPE has no CATEGORY"},
      {"coding bit length", "", "", coding("K", "<ho:CODED-TYPE CATEGORY='STANDARD-LENGTH-TYPE'><ho:BIT-LENGTH>8 bits</ho:BIT-LENGTH></ho:CODED-TYPE>"),
       R"(coding K: BIT-LENGTH "8 bits" is not an unsigned 32-bit integer)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Parts p;
    p.frames = c.frames;
    p.pdus = c.pdus;
    p.codings = c.codings;
    Loaded l(document(p));
    // These documents fail while loading, so no network exists and the error comes from Loaded
    // itself.
    ASSERT_FALSE(l.network);
    ASSERT_TRUE(l.error);
    EXPECT_EQ(l.error->to_string(), std::string("FIBEX error: ") + c.want);
  }
}
