// Loading one channel of a FIBEX network: channel choice, bus kinds, CAN flags,
// LIN identifiers, checksum models and schedule tables, FlexRay timings and the
// cluster cycle, with every error the reader gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "fibex/channel.hpp"

namespace {

namespace fx = morvek_core::fibex;
using morvek_core::time::Duration;
using Opt = std::optional<std::string>;

// The shared fixture holds the channels PowertrainCan (CH_CAN), ChassisFr (CH_FR) and BodyLin
// (CH_LIN), as the listing in ChoiceAndListing shows.
const std::string kFixture = std::string(MORVEK_TEST_DATA) + "/fibex/buses.xml";

// Frames F1 (1 byte) and F2 (2 bytes), each with one 8-bit signal.
const std::string kFrames =
    "<fx:FRAMES>"
    "<fx:FRAME ID='F1'><ho:SHORT-NAME>One</ho:SHORT-NAME><fx:BYTE-LENGTH>1</fx:BYTE-LENGTH><fx:PDU-INSTANCES>"
    "<fx:PDU-INSTANCE ID='PI1'><fx:PDU-REF ID-REF='P1'/><fx:BIT-POSITION>0</fx:BIT-POSITION></fx:PDU-INSTANCE>"
    "</fx:PDU-INSTANCES></fx:FRAME>"
    "<fx:FRAME ID='F2'><ho:SHORT-NAME>Two</ho:SHORT-NAME><fx:BYTE-LENGTH>2</fx:BYTE-LENGTH><fx:PDU-INSTANCES>"
    "<fx:PDU-INSTANCE ID='PI2'><fx:PDU-REF ID-REF='P2'/><fx:BIT-POSITION>0</fx:BIT-POSITION></fx:PDU-INSTANCE>"
    "</fx:PDU-INSTANCES></fx:FRAME></fx:FRAMES>"
    "<fx:PDUS>"
    "<fx:PDU ID='P1'><fx:BYTE-LENGTH>1</fx:BYTE-LENGTH><fx:SIGNAL-INSTANCES><fx:SIGNAL-INSTANCE ID='SI1'>"
    "<fx:BIT-POSITION>0</fx:BIT-POSITION><fx:SIGNAL-REF ID-REF='S1'/></fx:SIGNAL-INSTANCE></fx:SIGNAL-INSTANCES></fx:PDU>"
    "<fx:PDU ID='P2'><fx:BYTE-LENGTH>2</fx:BYTE-LENGTH><fx:SIGNAL-INSTANCES><fx:SIGNAL-INSTANCE ID='SI2'>"
    "<fx:BIT-POSITION>0</fx:BIT-POSITION><fx:SIGNAL-REF ID-REF='S2'/></fx:SIGNAL-INSTANCE></fx:SIGNAL-INSTANCES></fx:PDU>"
    "</fx:PDUS>"
    "<fx:SIGNALS><fx:SIGNAL ID='S1'><ho:SHORT-NAME>A</ho:SHORT-NAME><fx:CODING-REF ID-REF='C8'/></fx:SIGNAL>"
    "<fx:SIGNAL ID='S2'><ho:SHORT-NAME>B</ho:SHORT-NAME><fx:CODING-REF ID-REF='C8'/></fx:SIGNAL></fx:SIGNALS>";
// The single coding C8 is an 8-bit standard-length coded type. Both signals of kFrames refer to
// it.
const std::string kCodings =
    "<fx:PROCESSING-INFORMATION><fx:CODINGS><fx:CODING ID='C8'><ho:CODED-TYPE CATEGORY='STANDARD-LENGTH-TYPE'>"
    "<ho:BIT-LENGTH>8</ho:BIT-LENGTH></ho:CODED-TYPE></fx:CODING></fx:CODINGS></fx:PROCESSING-INFORMATION>";

// A document with one cluster of `protocol` (none: no cluster) whose channel CH
// holds `triggerings`; `cluster_extra` goes inside the cluster.
std::string network(const std::string& protocol, const std::string& triggerings, const std::string& cluster_extra = "",
                    const std::string& channel_extra = "") {
  std::string cluster;
  // With an empty protocol no CLUSTERS element is written, so the channel belongs to no cluster.
  // BusKindFromTheClusterProtocol shows such a channel still loads as CAN.
  if (!protocol.empty()) {
    cluster = "<fx:CLUSTERS><fx:CLUSTER ID='CL'><fx:PROTOCOL>" + protocol + "</fx:PROTOCOL>" + cluster_extra +
              "<fx:CHANNEL-REFS><fx:CHANNEL-REF ID-REF='CH'/></fx:CHANNEL-REFS></fx:CLUSTER></fx:CLUSTERS>";
  }
  // The cluster comes before the channels and the frames after them, all inside ELEMENTS; the
  // codings follow in PROCESSING-INFORMATION. channel_extra lands right after the channel's short
  // name.
  return "<fx:FIBEX xmlns:fx='f' xmlns:ho='h'><fx:ELEMENTS>" + cluster +
         "<fx:CHANNELS><fx:CHANNEL ID='CH'><ho:SHORT-NAME>Bus</ho:SHORT-NAME>" + channel_extra +
         "<fx:FRAME-TRIGGERINGS>" + triggerings + "</fx:FRAME-TRIGGERINGS></fx:CHANNEL></fx:CHANNELS>" + kFrames +
         "</fx:ELEMENTS>" + kCodings + "</fx:FIBEX>";
}

// One triggering shape serves both CAN and LIN, because both read their identifier from
// IDENTIFIER-VALUE. extra goes after FRAME-REF, inside the triggering.
std::string can_trig(const std::string& id, const std::string& ident, const std::string& frame = "F1",
                     const std::string& extra = "") {
  return "<fx:FRAME-TRIGGERING ID='" + id + "'><fx:IDENTIFIER><fx:IDENTIFIER-VALUE>" + ident +
         "</fx:IDENTIFIER-VALUE></fx:IDENTIFIER><fx:FRAME-REF ID-REF='" + frame + "'/>" + extra +
         "</fx:FRAME-TRIGGERING>";
}

// timing is the body of one ABSOLUTELY-SCHEDULED-TIMING, such as a SLOT-ID with an optional
// BASE-CYCLE and CYCLE-REPETITION.
std::string fr_trig(const std::string& id, const std::string& timing, const std::string& frame = "F1") {
  return "<fx:FRAME-TRIGGERING ID='" + id + "'><fx:TIMINGS><fx:ABSOLUTELY-SCHEDULED-TIMING>" + timing +
         "</fx:ABSOLUTELY-SCHEDULED-TIMING></fx:TIMINGS><fx:FRAME-REF ID-REF='" + frame + "'/></fx:FRAME-TRIGGERING>";
}

std::string table(const std::string& id, const std::string& name, const std::string& entries) {
  // An empty name leaves out SHORT-NAME, so the table is known only by its ID, as ST_DIAG is in
  // the fixture.
  return "<fx:SCHEDULE-TABLE ID='" + id + "'>" + (name.empty() ? "" : "<ho:SHORT-NAME>" + name + "</ho:SHORT-NAME>") +
         "<fx:ENTRIES>" + entries + "</fx:ENTRIES></fx:SCHEDULE-TABLE>";
}

std::string entry(const std::string& delay, const std::string& trig = "") {
  // Without a triggering the entry is a pause: it only adds its delay to the table's length.
  return "<fx:ENTRY><fx:DELAY>" + delay + "</fx:DELAY>" +
         (trig.empty() ? "" : "<fx:FRAME-TRIGGERING-REF ID-REF='" + trig + "'/>") + "</fx:ENTRY>";
}

morvek_core::Result<fx::LoadedChannel> load(const std::string& text, Opt channel = {}, Opt schedule = {}) {
  // Parses, builds the network and reads the channel, the same stages a file load goes through.
  // The error of the first stage that fails is returned unchanged.
  auto doc = fx::Document::parse(text);
  if (!doc.ok()) return std::move(doc).error();
  auto net = fx::Network::create(*doc);
  if (!net.ok()) return std::move(net).error();
  return fx::read_channel(*net, channel, schedule);
}

std::string error_of(const morvek_core::Result<fx::LoadedChannel>& r) {
  // Folding success into "<ok>" lets a table of cases compare success and failure with one
  // EXPECT_EQ.
  return r.ok() ? "<ok>" : r.error().to_string();
}

Duration ms(std::uint64_t n) { return Duration::from_millis(n); }

TEST(FibexChannel, ChoiceAndListing) {
  // With three channels and no choice, the reader refuses and lists each channel as "short name
  // (ID)".
  auto fixture = fx::load_channel(kFixture, Opt(), Opt());
  EXPECT_EQ(error_of(fixture),
            "the FIBEX file has 3 channels; choose one with the channel option (channels: PowertrainCan (CH_CAN), "
            "ChassisFr (CH_FR), BodyLin (CH_LIN))");
  // A channel can be chosen by its ID or by its short name, and both pick the LIN channel.
  for (const char* choice : {"CH_LIN", "BodyLin"}) {
    auto r = fx::load_channel(kFixture, Opt(choice), Opt());
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(std::holds_alternative<fx::Lin>(r->bus));
  }
  EXPECT_EQ(error_of(fx::load_channel(kFixture, Opt("Nope"), Opt())),
            "option channel: no FIBEX channel \"Nope\" (channels: PowertrainCan (CH_CAN), ChassisFr (CH_FR), "
            "BodyLin (CH_LIN))");

  // Sorted by ID byte by byte; a channel without short name is listed by its ID.
  const std::string two =
      "<fx:FIBEX xmlns:fx='f' xmlns:ho='h'><fx:ELEMENTS><fx:CHANNELS>"
      "<fx:CHANNEL ID='CH_B'><ho:SHORT-NAME>Body</ho:SHORT-NAME></fx:CHANNEL><fx:CHANNEL ID='CH_A'/>"
      "</fx:CHANNELS></fx:ELEMENTS></fx:FIBEX>";
  // CH_A is listed first although it is written second. Having no short name, it appears as its
  // bare ID.
  EXPECT_EQ(error_of(load(two)),
            "the FIBEX file has 2 channels; choose one with the channel option (channels: CH_A, Body (CH_B))");
  // The ID wins over another channel's short name.
  const std::string clash =
      "<fx:FIBEX xmlns:fx='f' xmlns:ho='h'><fx:ELEMENTS><fx:CHANNELS>"
      "<fx:CHANNEL ID='X'><ho:SHORT-NAME>Y</ho:SHORT-NAME></fx:CHANNEL><fx:CHANNEL ID='Y'/>"
      "</fx:CHANNELS></fx:ELEMENTS></fx:FIBEX>";
  auto by_id = load(clash, Opt("Y"));
  ASSERT_TRUE(by_id.ok()) << by_id.error().to_string();
  const std::string none = "<fx:FIBEX xmlns:fx='f'><fx:ELEMENTS/></fx:FIBEX>";
  EXPECT_EQ(error_of(load(none)), "the FIBEX file has no channels");
  // Naming a channel in a file with none gives the not-found error with nothing between the
  // parentheses, not the "no channels" error.
  EXPECT_EQ(error_of(load(none, Opt("x"))), "option channel: no FIBEX channel \"x\" (channels: )");
}

TEST(FibexChannel, FileErrorsCarryThePath) {
  // The path comes before the OS message and the errno number.
  EXPECT_EQ(error_of(fx::load_channel("/nonexistent/net.xml", Opt(), Opt())),
            "/nonexistent/net.xml: No such file or directory (os error 2)");
}

TEST(FibexChannel, BusKindFromTheClusterProtocol) {
  struct Case {
    std::string protocol;
    int kind;  // variant index: CAN, LIN, FlexRay
  };
  // Protocol names match without regard to case ("lin" is LIN, "FLEXRAY" elsewhere is FlexRay). An
  // unknown protocol such as Ethernet, or no cluster at all, gives the CAN alternative.
  for (const Case& c : std::vector<Case>{{"CAN", 0}, {"lin", 1}, {"FlexRay", 2}, {"Ethernet", 0}, {"", 0}}) {
    SCOPED_TRACE(c.protocol);
    auto r = load(network(c.protocol, "", "<fx:CYCLE>1000</fx:CYCLE>"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // bus is a variant, and its index is compared with the kind number of the case.
    EXPECT_EQ(static_cast<int>(r->bus.index()), c.kind);
  }
  // A schedule table can only be chosen on a LIN channel. On a CAN channel the error names the
  // option and the channel ID.
  EXPECT_EQ(error_of(load(network("CAN", can_trig("T", "1")), Opt(), Opt("Main"))),
            "option schedule: channel CH is not a LIN channel");
}

TEST(FibexChannel, CanIdentifiersAndFlags) {
  struct Case {
    const char* what;
    std::string trig;
    std::uint32_t id;
    bool extended, fd;
  };
  // Decimal, hex and a leading plus sign all parse. A value above 0x7FF sets extended with no
  // marker: 0x7FF stays standard and 2048 (0x800) is extended. EXTENDED-ADDRESSING='true', or a
  // CAN-ADDRESSING-MODE of EXTENDED even inside another element, sets it for 0x100 and 0x10.
  // 'false' does not clear it for 0x900, which is above 0x7FF. Only an RX-BEHAVIOR of CAN-FD sets
  // fd here; a TX-BEHAVIOR of lower-case can-fd leaves it false.
  const std::vector<Case> cases = {
      {"hex standard", can_trig("T", "0x7FF"), 0x7FF, false, false},
      {"from 0x800 extended", can_trig("T", "2048"), 2048, true, false},
      {"plus sign", can_trig("T", "+5"), 5, false, false},
      {"attribute", "<fx:FRAME-TRIGGERING ID='T'><fx:IDENTIFIER><fx:IDENTIFIER-VALUE EXTENDED-ADDRESSING='true'>0x100"
                    "</fx:IDENTIFIER-VALUE></fx:IDENTIFIER><fx:FRAME-REF ID-REF='F1'/></fx:FRAME-TRIGGERING>",
       0x100, true, false},
      {"attribute false does not force standard",
       "<fx:FRAME-TRIGGERING ID='T'><fx:IDENTIFIER><fx:IDENTIFIER-VALUE EXTENDED-ADDRESSING='false'>0x900"
       "</fx:IDENTIFIER-VALUE></fx:IDENTIFIER><fx:FRAME-REF ID-REF='F1'/></fx:FRAME-TRIGGERING>",
       0x900, true, false},
      {"addressing mode", can_trig("T", "0x10", "F1", "<fx:X><fx:CAN-ADDRESSING-MODE>EXTENDED</fx:CAN-ADDRESSING-MODE></fx:X>"),
       0x10, true, false},
      {"rx behaviour", can_trig("T", "0x10", "F1", "<fx:CAN-FRAME-RX-BEHAVIOR>CAN-FD</fx:CAN-FRAME-RX-BEHAVIOR>"), 0x10,
       false, true},
      {"lower-case can-fd", can_trig("T", "0x10", "F1", "<fx:CAN-FRAME-TX-BEHAVIOR>can-fd</fx:CAN-FRAME-TX-BEHAVIOR>"),
       0x10, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = load(network("CAN", c.trig));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Each case has one triggering, so the database must hold exactly one message.
    ASSERT_EQ(r->database.messages().size(), 1u);
    const auto& m = r->database.messages()[0];
    EXPECT_EQ(m.id, c.id);
    EXPECT_EQ(m.extended, c.extended);
    EXPECT_EQ(m.fd, c.fd);
  }
  // Without an identifier a triggering is no frame of the bus, FRAME-REF or not.
  auto skipped = load(network("CAN", "<fx:FRAME-TRIGGERING ID='T'/>"));
  ASSERT_TRUE(skipped.ok());
  EXPECT_TRUE(skipped->database.messages().empty());
}

TEST(FibexChannel, LinFramesChecksumsAndIdentifiers) {
  auto r = fx::load_channel(kFixture, Opt("BodyLin"), Opt());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& lin = std::get<fx::Lin>(r->bus);
  // The fixture's LIN channel has four frames, in the order checked below.
  ASSERT_EQ(lin.frames.size(), 4u);
  struct Want {
    const char* name;
    bool enhanced;
    std::uint8_t id;
  };
  // Door and Lamp use the enhanced checksum model and Seat the classic one. Identifiers in the
  // fixture are read from hex and decimal alike.
  const std::vector<Want> want = {{"Door", true, 0x0A}, {"Seat", false, 11}, {"Lamp", true, 0x0C},
                                  {"MasterReq", false, 0x3C}};  // diagnostic frames are always classic
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(lin.frames[i].name, want[i].name);
    EXPECT_EQ(lin.frames[i].enhanced, want[i].enhanced) << want[i].name;
    EXPECT_EQ(lin.frames[i].id, want[i].id);
  }
  // LIN 1.x defaults to the classic model; 2.x and no version to enhanced.
  for (const auto& [version, enhanced] : std::vector<std::pair<std::string, bool>>{
           {"<fx:PROTOCOL-VERSION>1.3</fx:PROTOCOL-VERSION>", false},
           {"<fx:PROTOCOL-VERSION>2.1</fx:PROTOCOL-VERSION>", true},
           {"", true}}) {
    // The protocol version goes into the cluster through cluster_extra. The triggering with
    // identifier 3 is the channel's only frame.
    auto v = load(network("LIN", can_trig("T", "3"), version));
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(std::get<fx::Lin>(v->bus).frames.at(0).enhanced, enhanced) << version;
  }
}

// cycle_of dereferences find_by_name's result directly, so every name asked for must exist in the
// database.
TEST(FibexChannel, LinScheduleCycleTimes) {
  auto cycle_of = [](const fx::LoadedChannel& c, const char* name) {
    return c.database.find_by_name(name)->cycle_time;
  };
  // With no schedule option, a frame takes its cycle time from the first table that sends it. A
  // frame that no table sends keeps its own timing.
  auto main = fx::load_channel(kFixture, Opt("BodyLin"), Opt());
  ASSERT_TRUE(main.ok()) << main.error().to_string();
  EXPECT_EQ(cycle_of(*main, "Door"), ms(15));        // twice in a 30 ms table
  EXPECT_EQ(cycle_of(*main, "Seat"), ms(30));        // the first table that sends it
  EXPECT_EQ(cycle_of(*main, "Lamp"), ms(500));       // in no table: its own timing
  EXPECT_EQ(cycle_of(*main, "MasterReq"), ms(20));   // a table of the cluster
  const auto& tables = std::get<fx::Lin>(main->bus).tables;
  // The tables keep the file's order Main, Slow, ST_DIAG, the same order the error listing below
  // uses.
  ASSERT_EQ(tables.size(), 3u);
  EXPECT_EQ(tables[0].name, "Main");
  EXPECT_EQ(tables[2].name, "ST_DIAG");  // no short name: its ID
  EXPECT_FALSE(tables[1].entries[1].frame.has_value());  // a pause

  // Choosing a table limits cycle times to that table. Seat gets 200 ms from Slow, and frames Slow
  // does not send get none, even Lamp, which had its own timing.
  auto slow = fx::load_channel(kFixture, Opt("BodyLin"), Opt("Slow"));
  ASSERT_TRUE(slow.ok()) << slow.error().to_string();
  EXPECT_EQ(cycle_of(*slow, "Seat"), ms(200));
  EXPECT_EQ(cycle_of(*slow, "Door"), std::nullopt);  // the chosen table does not send it
  EXPECT_EQ(cycle_of(*slow, "Lamp"), std::nullopt);
  // The schedule option also matches a table by its ID.
  auto by_id = fx::load_channel(kFixture, Opt("BodyLin"), Opt("ST_DIAG"));
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(cycle_of(*by_id, "MasterReq"), ms(20));
  // The error names the channel by its ID and lists the tables by name, or by ID where a table has
  // no name.
  EXPECT_EQ(error_of(fx::load_channel(kFixture, Opt("BodyLin"), Opt("Fast"))),
            "option schedule: no schedule table \"Fast\" on channel CH_LIN (tables: Main, Slow, ST_DIAG)");
  // A LIN channel without tables lists "none" rather than an empty list.
  EXPECT_EQ(error_of(load(network("LIN", can_trig("T", "1")), Opt(), Opt("x"))),
            "option schedule: no schedule table \"x\" on channel CH (tables: none)");
  // Delays that are all zero give no cycle time.
  auto zero = load(network("LIN", can_trig("T", "1"), "", table("Z", "", entry("PT0S", "T"))));
  ASSERT_TRUE(zero.ok()) << zero.error().to_string();
  EXPECT_EQ(zero->database.messages()[0].cycle_time, std::nullopt);
}

TEST(FibexChannel, ScheduleTableCycleTime) {
  // The cycle time is the table's length divided by how often the frame appears. The length is 10
  // + 10 + 10 + 5 = 35 ms, so A (twice) gives 17.5 ms, B (once) gives 35 ms and C (never) gives
  // none.
  fx::ScheduleTable t{"T", {{"A", ms(10)}, {"B", ms(10)}, {"A", ms(10)}, {std::nullopt, ms(5)}}};
  EXPECT_EQ(t.cycle_time("A"), Duration::from_nanos(17'500'000));
  EXPECT_EQ(t.cycle_time("B"), ms(35));
  EXPECT_EQ(t.cycle_time("C"), std::nullopt);
  // Truncated to whole nanoseconds.
  fx::ScheduleTable thirds{"T", {{"A", Duration::from_nanos(1)}, {"A", Duration::from_nanos(1)}, {"A", Duration::from_nanos(0)}}};
  EXPECT_EQ(thirds.cycle_time("A"), Duration::from_nanos(0));
  // An empty table sends nothing, so any frame gets none.
  EXPECT_EQ(fx::ScheduleTable{}.cycle_time("A"), std::nullopt);
}

TEST(FibexChannel, FlexRayTimingsCycleAndChannel) {
  auto r = fx::load_channel(kFixture, Opt("ChassisFr"), Opt());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& fr = std::get<fx::FlexRay>(r->bus);
  EXPECT_EQ(fr.cycle, ms(5));
  EXPECT_EQ(fr.channel, morvek_core::message::FlexRayChannel::A);
  ASSERT_EQ(fr.frames.size(), 2u);
  EXPECT_EQ(fr.frames[1].timings.at(0).slot, 5);
  EXPECT_EQ(fr.frames[1].timings.at(0).base_cycle, 1);
  EXPECT_EQ(fr.frames[1].timings.at(0).repetition, 4);
  // A frame's cycle time is the cluster cycle times its cycle repetition: Brake is 5 ms × 2 = 10
  // ms, and Steer (slot 5, repetition 4) is 5 ms × 4 = 20 ms.
  EXPECT_EQ(r->database.find_by_name("Brake")->cycle_time, ms(10));
  EXPECT_EQ(r->database.find_by_name("Steer")->cycle_time, ms(20));

  struct Cycle {
    std::string cluster;
    std::optional<Duration> want;
  };
  // The cycle is MACRO-PER-CYCLE times MACROTICK in µs: 3636 × 1.375 = 4999.5 µs = 4 999 500 ns.
  // Either factor alone gives no cycle. A CYCLE element is taken directly in µs, so 1e300 µs goes
  // past the largest duration.
  const std::vector<Cycle> cycles = {
      {"<fx:MACRO-PER-CYCLE>3636</fx:MACRO-PER-CYCLE><fx:MACROTICK>1.375</fx:MACROTICK>", Duration::from_nanos(4'999'500)},
      {"<fx:MACRO-PER-CYCLE>3636</fx:MACRO-PER-CYCLE>", std::nullopt},
      {"", std::nullopt},
      {"<fx:CYCLE>0.0004</fx:CYCLE>", Duration::zero()},  // below half a nanosecond
      {"<fx:CYCLE>1e300</fx:CYCLE>", Duration::from_nanos(UINT64_MAX)},  // saturates
  };
  for (const Cycle& c : cycles) {
    SCOPED_TRACE(c.cluster);
    // The triggering has no CYCLE-REPETITION, yet the frame's cycle time equals the cluster cycle,
    // so a missing repetition acts as 1.
    auto v = load(network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>1</fx:SLOT-ID>"), c.cluster));
    ASSERT_TRUE(v.ok()) << v.error().to_string();
    EXPECT_EQ(std::get<fx::FlexRay>(v->bus).cycle, c.want);
    // The frame's cycle time is the cycle times its repetition, or none.
    EXPECT_EQ(v->database.messages()[0].cycle_time, c.want);
  }
  // A saturated cycle times a repetition of 64 is computed in 128 bits, not wrapped.
  auto big = load(network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>1</fx:SLOT-ID><fx:CYCLE-REPETITION>64</fx:CYCLE-REPETITION>"),
                          "<fx:CYCLE>1e300</fx:CYCLE>"));
  ASSERT_TRUE(big.ok());
  // UINT64_MAX × 64 does not fit in 64 bits, so the expected value is built as a u128 product.
  EXPECT_EQ(big->database.messages()[0].cycle_time, Duration::from_nanos(morvek_core::numeric::u128{UINT64_MAX} * 64));

  for (const auto& [name, channel] : std::vector<std::pair<std::string, morvek_core::message::FlexRayChannel>>{
           {"b", morvek_core::message::FlexRayChannel::B}, {"A+B", morvek_core::message::FlexRayChannel::AB}}) {
    // FLEXRAY-CHANNEL-NAME matches without regard to case ("b" is B), and "A+B" selects both
    // channels.
    auto v = load(network("FlexRay", "", "", "<fx:FLEXRAY-CHANNEL-NAME>" + name + "</fx:FLEXRAY-CHANNEL-NAME>"));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(std::get<fx::FlexRay>(v->bus).channel, channel);
  }
}

TEST(FibexChannel, Errors) {
  struct Case {
    const char* what;
    std::string doc;
    std::string error;
  };
  // A valid slot lets the repetition and base-cycle cases get past the slot check to their own
  // checks.
  const std::string slot1 = "<fx:SLOT-ID>1</fx:SLOT-ID>";
  // Several numbers exceed a narrow type: 65541 is 65536 + 5, 260 is 256 + 4, and base 256 is 256
  // + 0. Each message shows the full value as read. The checksum name is upper-cased in the
  // message ("strong" becomes "STRONG"). 1e308 × 10 overflows a double to inf, which counts as not
  // positive. Two triggerings of F1 give two messages named One. A bare channel with no cluster,
  // name or triggerings loads.
  const std::vector<Case> cases = {
      {"no frame ref", network("CAN", "<fx:FRAME-TRIGGERING ID='T'><fx:IDENTIFIER><fx:IDENTIFIER-VALUE>1"
                                      "</fx:IDENTIFIER-VALUE></fx:IDENTIFIER></fx:FRAME-TRIGGERING>"),
       "FIBEX error: frame triggering T has no FRAME-REF"},
      {"CAN identifier too large", network("CAN", can_trig("T", "0x20000000")),
       "FIBEX error: frame triggering T: \"0x20000000\" is not a CAN identifier"},
      {"CAN identifier not a number", network("CAN", can_trig("T", "12a")),
       "FIBEX error: frame triggering T: \"12a\" is not a CAN identifier"},
      {"LIN identifier 64", network("LIN", can_trig("T", "64")),
       "FIBEX error: frame triggering T: \"64\" is not a LIN frame identifier (0..=63)"},
      {"LIN checksum type", network("LIN", can_trig("T", "1", "F1", "<fx:LIN-CHECKSUM>strong</fx:LIN-CHECKSUM>")),
       "FIBEX error: frame triggering T: checksum type \"STRONG\" is not CLASSIC or ENHANCED"},
      {"schedule delay", network("LIN", can_trig("T", "1"), "", table("S", "Main", entry("10ms", "T"))),
       "FIBEX error: schedule table Main: delay \"10ms\" is not a duration such as PT0.01S"},
      {"schedule reference", network("LIN", can_trig("T", "1"), "", table("S", "Main", entry("PT1S", "NOPE"))),
       "FIBEX error: schedule table Main refers to frame triggering NOPE, which is not a LIN frame triggering of the "
       "channel"},
      {"schedule delays beyond the duration range",
       network("LIN", can_trig("T", "1"), "",
               table("S", "Main", entry("PT18446744073709551615S", "T") + entry("PT1S"))),
       "FIBEX error: schedule table Main: its delays add up to more than the longest duration"},
      {"cycle not positive", network("FLEXRAY", "", "<fx:CYCLE>-1</fx:CYCLE>"),
       "FIBEX error: FlexRay cluster: cycle length -1 us is not positive"},
      {"cycle zero", network("FLEXRAY", "", "<fx:CYCLE>0</fx:CYCLE>"),
       "FIBEX error: FlexRay cluster: cycle length 0 us is not positive"},
      {"cycle infinite", network("FLEXRAY", "", "<fx:MACRO-PER-CYCLE>1e308</fx:MACRO-PER-CYCLE><fx:MACROTICK>10</fx:MACROTICK>"),
       "FIBEX error: FlexRay cluster: cycle length inf us is not positive"},
      {"macrotick not a number", network("FLEXRAY", "", "<fx:MACROTICK>fast</fx:MACROTICK>"),
       "FIBEX error: FlexRay cluster MACROTICK: \"fast\" is not a number"},
      {"channel name", network("FLEXRAY", "", "", "<fx:FLEXRAY-CHANNEL-NAME>C</fx:FLEXRAY-CHANNEL-NAME>"),
       "FIBEX error: channel CH: FLEXRAY-CHANNEL-NAME \"C\" is not A or B"},
      {"no slot", network("FLEXRAY", fr_trig("T", "<fx:BASE-CYCLE>0</fx:BASE-CYCLE>")),
       "FIBEX error: frame triggering T: a timing has no SLOT-ID"},
      {"slot text", network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>x</fx:SLOT-ID>")),
       "FIBEX error: frame triggering T: SLOT-ID \"x\" is not a number"},
      {"slot 0", network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>0</fx:SLOT-ID>")),
       "FIBEX error: frame triggering T: slot 0 is not in 1..=2047"},
      {"slot 2048", network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>2048</fx:SLOT-ID>")),
       "FIBEX error: frame triggering T: slot 2048 is not in 1..=2047"},
      {"slot 65541 is not wrapped", network("FLEXRAY", fr_trig("T", "<fx:SLOT-ID>65541</fx:SLOT-ID>")),
       "FIBEX error: frame triggering T: slot 65541 is not in 1..=2047"},
      {"repetition 3", network("FLEXRAY", fr_trig("T", slot1 + "<fx:CYCLE-REPETITION>3</fx:CYCLE-REPETITION>")),
       "FIBEX error: frame triggering T: cycle repetition 3 is not a FlexRay cycle repetition (1, 2, 4, 5, 8, 10, 16, "
       "20, 32, 40, 50 or 64)"},
      {"repetition 260 is not wrapped", network("FLEXRAY", fr_trig("T", slot1 + "<fx:CYCLE-REPETITION>260</fx:CYCLE-REPETITION>")),
       "FIBEX error: frame triggering T: cycle repetition 260 is not a FlexRay cycle repetition (1, 2, 4, 5, 8, 10, "
       "16, 20, 32, 40, 50 or 64)"},
      {"base 4 of 4",
       network("FLEXRAY", fr_trig("T", slot1 + "<fx:BASE-CYCLE>4</fx:BASE-CYCLE><fx:CYCLE-REPETITION>4</fx:CYCLE-REPETITION>")),
       "FIBEX error: frame triggering T: base cycle 4 is not below the cycle repetition 4"},
      {"base 256 is not wrapped",
       network("FLEXRAY", fr_trig("T", slot1 + "<fx:BASE-CYCLE>256</fx:BASE-CYCLE><fx:CYCLE-REPETITION>64</fx:CYCLE-REPETITION>")),
       "FIBEX error: frame triggering T: base cycle 256 is not below the cycle repetition 64"},
      {"duplicate names", network("CAN", can_trig("T1", "1") + can_trig("T2", "2")),
       "FIBEX error: channel CH: duplicate message name One"},
      {"channel element missing",
       "<fx:FIBEX xmlns:fx='f'><fx:ELEMENTS><fx:CHANNELS><fx:CHANNEL ID='CH'/></fx:CHANNELS></fx:ELEMENTS></fx:FIBEX>",
       "<ok>"},
  };
  // Every document goes through load(), and "<ok>" marks the one case expected to succeed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_of(load(c.doc)), c.error);
  }
}

}  // namespace
