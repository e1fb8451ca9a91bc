/*
 * Parses DBC text, or raw bytes in one of several encodings, into a database, and checks what
 * lands on each message and signal. The checks cover frame format, cycle time, multiplexing,
 * comments, value choices and merged node lists. Malformed input fails with an exact error text:
 * syntax faults carry a line number, while checks made after parsing name the message or signal
 * instead. Most cases wrap one message through with_message, while the full-file test runs a
 * complete sample file in the usual statement order through every accessor. The encoding cases go
 * through from_bytes rather than parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "dbc/mod.hpp"
#include "dbc_fixtures.hpp"

namespace {

using namespace dbc_fixtures;

// A file with the statements a real tool writes, in their usual order.
constexpr const char* kFull = R"dbc(VERSION "1.2 test"


NS_ :
	NS_DESC_
	CM_
	BA_DEF_
	BA_
	VAL_
	CAT_DEF_
	BA_DEF_DEF_
	VAL_TABLE_
	SIG_GROUP_
	SIG_VALTYPE_
	BO_TX_BU_
	BA_DEF_REL_
	SG_MUL_VAL_

BS_:

BU_: Engine Gateway Dash

VAL_TABLE_ OnOff 1 "On" 0 "Off" ;

BO_ 100 EngineData: 8 Engine
 SG_ Speed : 7|16@0+ (0.25,0) [0|16383.75] "rpm" Dash,Gateway
 SG_ Temp : 16|8@1- (1,-40) [-40|215] "°C" Dash
 SG_ Gear : 24|4@1+ (1,0) [0|0] "" Vector__XXX
 SG_ Ratio : 32|32@1- (1,0) [0|0] "" Dash

BO_ 2147483948 Extended: 12 Vector__XXX
 SG_ Mode M : 0|8@1+ (1,0) [0|0] "" Gateway
 SG_ A m1 : 8|8@1+ (1,0) [0|0] "" Gateway
 SG_ B m2 : 8|16@1+ (1,0) [0|0] "" Gateway

BO_ 300 Nested: 8 Gateway
 SG_ S0 M : 0|8@1+ (1,0) [0|0] "" Dash
 SG_ S1 m1M : 8|8@1+ (1,0) [0|0] "" Dash
 SG_ Leaf m5 : 16|8@1+ (1,0) [0|0] "" Dash

BO_TX_BU_ 100 : Gateway,Engine,Vector__XXX;
BO_TX_BU_ 300 : Dash;

EV_ EnvVar: 0 [0|100] "" 0 1 DUMMY_NODE_VECTOR0 Vector__XXX;

CM_ "network comment";
CM_ BU_ Engine "the engine";
CM_ BO_ 100 "engine data; sent by the engine
on two lines";
CM_ SG_ 100 Speed "rotational speed;
with \"quotes\"";
CM_ BO_ 100 "a second comment is ignored";
BA_DEF_ BO_  "GenMsgCycleTime" INT 0 65535;
BA_DEF_ SG_  "GenSigStartValue" FLOAT -1e38 1e38;
BA_DEF_ BU_  "NodeLayer" STRING ;
BA_DEF_ BO_  "VFrameFormat" ENUM  "StandardCAN","ExtendedCAN","StandardCAN_FD","ExtendedCAN_FD";
BA_DEF_ "BusType" STRING ;
BA_DEF_REL_ BU_SG_REL_ "SigRel" INT 0 10;
BA_DEF_DEF_  "GenMsgCycleTime" 0;
BA_DEF_DEF_  "GenSigStartValue" 0;
BA_DEF_DEF_  "VFrameFormat" "StandardCAN";
BA_DEF_DEF_REL_ "SigRel" 0;
BA_ "BusType" "CAN";
BA_ "NodeLayer" BU_ Engine "L1";
BA_ "GenMsgCycleTime" BO_ 100 100;
BA_ "GenMsgCycleTime" BO_ 100 200;
BA_ "VFrameFormat" BO_ 2147483948 3;
BA_ "GenSigStartValue" SG_ 100 Temp 45;
BA_REL_ "SigRel" BU_SG_REL_ Dash SG_ 100 Speed 3;
VAL_ 100 Gear 3 "third" 1 "first" 2 "second" 1 "one" ;
VAL_ EnvVar 0 "zero" ;
SIG_GROUP_ 100 Group 1 : Speed Temp;
SIG_VALTYPE_ 100 Ratio : 1;
SG_MUL_VAL_ 300 S1 S0 1-1;
SG_MUL_VAL_ 300 Leaf S1 0-3, 8-8;
SG_MUL_VAL_ 300 Leaf S0 20-21;
)dbc";

TEST(DbcReader, ReadsAFullFile) {
  auto r = db::Database::parse(kFull);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const db::Database& d = *r;
  // The database name comes from the VERSION string, and the ECU names come from the BU_ line in
  // file order.
  EXPECT_EQ(d.name(), "1.2 test");
  EXPECT_EQ(d.ecu_names(), (std::vector<std::string>{"Engine", "Gateway", "Dash"}));
  ASSERT_EQ(d.messages().size(), 3u);

  const db::Message& e = d.messages()[0];
  EXPECT_EQ(e.name, "EngineData");
  EXPECT_EQ(e.id, 100u);
  EXPECT_FALSE(e.extended);
  EXPECT_FALSE(e.fd);
  // The message's own transmitter Engine comes first, and BO_TX_BU_ then adds Gateway. The
  // repeated Engine and the Vector__XXX placeholder are dropped.
  EXPECT_EQ(e.transmitters, (std::vector<std::string>{"Engine", "Gateway"}));
  // Receivers merge the signals' lists in signal order: Speed gives Dash and Gateway, Temp repeats
  // Dash, and Gear's placeholder adds nothing.
  EXPECT_EQ(e.receivers, (std::vector<std::string>{"Dash", "Gateway"}));
  // Comment strings may span lines, and only the first CM_ for an object counts; the later "second
  // comment" is ignored.
  EXPECT_EQ(e.comment, "engine data; sent by the engine\non two lines");
  // The first BA_ value, 100, wins over the later 200.
  EXPECT_EQ(e.cycle_time, morvek_core::time::Duration::from_millis(100));
  ASSERT_EQ(e.signals.size(), 4u);
  const db::Signal& speed = e.signals[0];
  EXPECT_TRUE(speed.motorola);
  EXPECT_EQ(speed.start_bit, 7u);
  EXPECT_EQ(speed.size, 16u);
  EXPECT_EQ(speed.factor, 0.25);
  EXPECT_EQ(speed.min, 0.0);
  EXPECT_EQ(speed.max, 16383.75);
  EXPECT_EQ(speed.unit, "rpm");
  EXPECT_EQ(speed.comment, "rotational speed;\nwith \"quotes\"");
  // Speed has no BA_ of its own, so it takes the BA_DEF_DEF_ default of 0, whereas Temp below gets
  // its own 45.
  EXPECT_EQ(speed.initial, 0.0);  // the default
  const db::Signal& temp = e.signals[1];
  EXPECT_TRUE(temp.is_signed);
  EXPECT_FALSE(temp.motorola);
  EXPECT_EQ(temp.offset, -40.0);
  EXPECT_EQ(temp.unit, "\xC2\xB0" "C");
  EXPECT_EQ(temp.initial, 45.0);
  const db::Signal& gear = e.signals[2];
  // A range of [0|0] leaves both limits unset, while Speed's [0|16383.75] keeps a min of 0.
  EXPECT_FALSE(gear.min.has_value());
  EXPECT_FALSE(gear.max.has_value());
  EXPECT_TRUE(gear.receivers.empty());
  // The VAL_ pairs come back sorted by value, and both labels for 1 are kept.
  const std::vector<std::pair<std::int64_t, std::string>> choices = {{1, "first"}, {1, "one"}, {2, "second"}, {3, "third"}};
  EXPECT_EQ(gear.choices, choices);
  EXPECT_EQ(e.signals[3].value_type, db::ValueType::Float32);

  const db::Message& x = d.messages()[1];
  EXPECT_TRUE(x.extended);
  // The file's 2147483948 has bit 31 set, so it reads as extended identifier 300.
  EXPECT_EQ(x.id, 300u);
  // The frame format value 3 picks the fourth enumeration label, ExtendedCAN_FD, which marks the
  // message as CAN FD.
  EXPECT_TRUE(x.fd);
  // The only transmitter is the placeholder, so the list ends up empty.
  EXPECT_TRUE(x.transmitters.empty());
  // The cycle-time default is 0, and a cycle of 0 means no cycle time.
  EXPECT_FALSE(x.cycle_time.has_value());
  ASSERT_TRUE(x.signals[1].mux.has_value());
  EXPECT_EQ(x.signals[1].mux->multiplexor, 0u);
  // Mode, marked M, is signal 0. Since no SG_MUL_VAL_ covers B, its m2 becomes the single range 2
  // to 2.
  EXPECT_EQ(x.signals[2].mux->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 2}}));
  EXPECT_FALSE(x.signals[0].mux.has_value());

  // With the BO_ transmitter first and BO_TX_BU_ adding Dash, the list becomes Gateway, then Dash.
  const db::Message& n = d.messages()[2];
  EXPECT_EQ(n.transmitters, (std::vector<std::string>{"Gateway", "Dash"}));
  // S0 is a multiplexor only, so it has no mux of its own.
  EXPECT_FALSE(n.signals[0].mux.has_value());
  EXPECT_EQ(n.signals[1].mux->multiplexor, 0u);
  // Leaf's multiplexor is S1, index 1, taken from the first SG_MUL_VAL_. The later entry naming S0
  // still appends its range 20–21, and the file's m5 is replaced by these ranges.
  EXPECT_EQ(n.signals[2].mux->multiplexor, 1u);
  EXPECT_EQ(n.signals[2].mux->ranges,
            (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {8, 8}, {20, 21}}));
  EXPECT_EQ((*d.message_by_id(300, false))->name, "Nested");
  EXPECT_EQ((*d.message_by_id(300, true))->name, "Extended");
}

std::string with_message(const std::string& signal_lines, const std::string& extra = "", int size = 8) {
  return "VERSION \"\"\nBU_: N\nBO_ 1 M: " + std::to_string(size) + " N\n" + signal_lines + "\n" + extra;
}

TEST(DbcReader, ErrorsAndTheirTexts) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  };
  // Only syntax errors carry "line N:". Size, fit, factor and duplicate checks name the message or
  // signal instead.
  const std::vector<Case> cases = {
      {"message too long", "BO_ 1 Big: 65 N\n", "DBC parse error: message Big is 65 bytes (at most 64)"},
      {"identifier beyond 32 bits", "BO_ 4294967296 M: 8 N\n", "DBC parse error: line 1: message identifier 4294967296 is out of range"},
      {"signal does not fit", with_message(" SG_ s : 8|8@1+ (1,0) [0|0] \"\" N", "", 1),
       "DBC parse error: signal s of M: 8 bits from bit 8 do not fit in 1 bytes"},
      {"size zero", with_message(" SG_ s : 0|0@1+ (1,0) [0|0] \"\" N"),
       "DBC parse error: signal s of M: 0 bits from bit 0 do not fit in 8 bytes"},
      {"size above 64", with_message(" SG_ s : 0|65@1+ (1,0) [0|0] \"\" N", "", 64),
       "DBC parse error: signal s of M: 65 bits from bit 0 do not fit in 64 bytes"},
      {"start bit beyond 32 bits", with_message(" SG_ s : 4294967296|8@1+ (1,0) [0|0] \"\" N"),
       "DBC parse error: signal s of M: start bit out of range"},
      {"size beyond 32 bits", with_message(" SG_ s : 0|4294967296@1+ (1,0) [0|0] \"\" N"),
       "DBC parse error: signal s of M: size out of range"},
      {"float of 16 bits", with_message(" SG_ s : 0|16@1+ (1,0) [0|0] \"\" N", "SIG_VALTYPE_ 1 s : 1;"),
       "DBC parse error: signal s of M: a float is 32 bits, not 16"},
      {"double of 32 bits", with_message(" SG_ s : 0|32@1+ (1,0) [0|0] \"\" N", "SIG_VALTYPE_ 1 s : 2;"),
       "DBC parse error: signal s of M: a double is 64 bits, not 32"},
      {"zero factor", with_message(" SG_ s : 0|8@1+ (0,0) [0|0] \"\" N"), "DBC parse error: signal s of M: invalid factor 0"},
      {"negative zero factor", with_message(" SG_ s : 0|8@1+ (-0,0) [0|0] \"\" N"),
       "DBC parse error: signal s of M: invalid factor -0"},
      {"infinite factor", with_message(" SG_ s : 0|8@1+ (1e999,0) [0|0] \"\" N"),
       "DBC parse error: signal s of M: invalid factor inf"},
      {"two multiplexors", with_message(" SG_ a M : 0|8@1+ (1,0) [0|0] \"\" N\n SG_ b M : 8|8@1+ (1,0) [0|0] \"\" N\n"
                                        " SG_ c m1 : 16|8@1+ (1,0) [0|0] \"\" N"),
       "DBC parse error: signal c of M is multiplexed but the message has no single multiplexor (and no SG_MUL_VAL_ entry)"},
      {"unknown multiplexor", with_message(" SG_ c m1 : 16|8@1+ (1,0) [0|0] \"\" N", "SG_MUL_VAL_ 1 c Nope 1-1;"),
       "DBC parse error: signal c of M: unknown multiplexor Nope"},
      {"duplicate names", "BO_ 1 A: 8 N\nBO_ 2 A: 8 N\n", "DBC parse error: duplicate message name A"},
      {"duplicate identifiers", "BO_ 1 A: 8 N\nBO_ 1 B: 8 N\n", "DBC parse error: duplicate message identifier 0x1 (B)"},
      {"byte-order mark in UTF-8 text", "\xEF\xBB\xBFVERSION \"\"", "DBC parse error: line 1: unexpected character \"\\u{feff}\""},
      {"signal outside a message", "VERSION \"\"\n\nSG_ s : 0|8@1+ (1,0) [0|0] \"\" N\n",
       "DBC parse error: line 3: signal outside a message"},
      {"bad signal line", with_message(" SG_ s : 0|8@2+ (1,0) [0|0] \"\" N"),
       "DBC parse error: line 4: expected a byte order (0 or 1), found \"2\""},
      {"bad indicator", with_message(" SG_ s x : 0|8@1+ (1,0) [0|0] \"\" N"),
       "DBC parse error: line 4: bad multiplexer indicator \"x\""},
      {"unterminated string", "VERSION \"abc\n\n", "DBC parse error: line 1: unterminated string"},
      {"missing semicolon before more on the line", "CM_ \"a\" \"b\";", "DBC parse error: line 1: expected \";\", found a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(error_text(db::Database::parse(c.text)), c.want);
  }
}

TEST(DbcReader, MessageAttributes) {
  const std::string defs =
      "BA_DEF_ BO_ \"VFrameFormat\" ENUM \"StandardCAN\",\"ExtendedCAN\",\"StandardCAN_FD\",\"ExtendedCAN_FD\";\n"
      "BA_DEF_ BO_ \"GenMsgCycleTime\" INT 0 10000;\n";
  struct Case {
    const char* what;
    std::string attrs;
    bool fd;
    std::optional<std::uint64_t> cycle_ms;
  };
  // Every case uses the defs above, whose labels put the CAN FD formats at indexes 2 and 3.
  const std::vector<Case> cases = {
      {"nothing", "", false, std::nullopt},
      {"enum index 3", "BA_ \"VFrameFormat\" BO_ 1 3;", true, std::nullopt},
      {"enum index 1", "BA_ \"VFrameFormat\" BO_ 1 1;", false, std::nullopt},
      {"enum index past the labels", "BA_ \"VFrameFormat\" BO_ 1 9;", false, std::nullopt},
      {"negative index", "BA_ \"VFrameFormat\" BO_ 1 -2;", false, std::nullopt},
      {"float index truncated", "BA_ \"VFrameFormat\" BO_ 1 2.7;", true, std::nullopt},
      {"text value", "BA_ \"VFrameFormat\" BO_ 1 \"ExtendedCAN_FD\";", true, std::nullopt},
      {"default text", "BA_DEF_DEF_ \"VFrameFormat\" \"StandardCAN_FD\";", true, std::nullopt},
      {"own value over the default", "BA_DEF_DEF_ \"VFrameFormat\" \"StandardCAN_FD\";\nBA_ \"VFrameFormat\" BO_ 1 0;",
       false, std::nullopt},
      {"cycle 100", "BA_ \"GenMsgCycleTime\" BO_ 1 100;", false, 100},
      {"cycle 0", "BA_ \"GenMsgCycleTime\" BO_ 1 0;", false, std::nullopt},
      {"cycle 12.9", "BA_ \"GenMsgCycleTime\" BO_ 1 12.9;", false, 12},
      {"cycle -5", "BA_ \"GenMsgCycleTime\" BO_ 1 -5;", false, std::nullopt},
      {"cycle text", "BA_ \"GenMsgCycleTime\" BO_ 1 \"50\";", false, std::nullopt},
      {"cycle default", "BA_DEF_DEF_ \"GenMsgCycleTime\" 20;", false, 20},
      {"first value wins", "BA_ \"GenMsgCycleTime\" BO_ 1 30;\nBA_ \"GenMsgCycleTime\" BO_ 1 40;", false, 30},
      {"value of another message", "BA_ \"GenMsgCycleTime\" BO_ 2 30;", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The message is 8 bytes, so its size alone never marks it CAN FD here.
    auto r = db::Database::parse(with_message("", defs + c.attrs + "\n"));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    const db::Message& m = r->messages()[0];
    EXPECT_EQ(m.fd, c.fd);
    if (c.cycle_ms) {
      EXPECT_EQ(m.cycle_time, morvek_core::time::Duration::from_millis(*c.cycle_ms));
    } else {
      EXPECT_FALSE(m.cycle_time.has_value());
    }
  }
  // Without a definition the labels are empty, so an index marks nothing, and a
  // message of more than 8 bytes is CAN FD by its size alone.
  auto r = db::Database::parse("BO_ 1 M: 8 N\nBO_ 2 L: 12 N\nBA_ \"VFrameFormat\" BO_ 1 3;\n");
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->messages()[0].fd);
  EXPECT_TRUE(r->messages()[1].fd);
}

// Only the first enumerated definition for messages or for the network names the
// frame formats; definitions for other objects, or of other types, are passed over.
TEST(DbcReader, FrameFormatLabelsComeFromTheFirstFittingDefinition) {
  struct Case {
    const char* what;
    std::string defs;
    bool fd;  // of a message whose value is the index 1
  };
  const std::vector<Case> cases = {
      {"message definition", "BA_DEF_ BO_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\n", true},
      {"network definition", "BA_DEF_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\n", true},
      {"signal definition passed over",
       "BA_DEF_ SG_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\nBA_DEF_ BO_ \"VFrameFormat\" ENUM \"A_FD\",\"B\";\n", false},
      {"node definition only", "BA_DEF_ BU_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\n", false},
      {"not enumerated", "BA_DEF_ BO_ \"VFrameFormat\" INT 0 3;\nBA_DEF_ BO_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\n",
       true},
      {"first fitting one wins",
       "BA_DEF_ BO_ \"VFrameFormat\" ENUM \"A\",\"B\";\nBA_DEF_ BO_ \"VFrameFormat\" ENUM \"A\",\"B_FD\";\n", false},
      {"lower-case fd marks nothing", "BA_DEF_ BO_ \"VFrameFormat\" ENUM \"A\",\"B_fd\";\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gives message 1 the value index 1, so the expectation depends only on which
    // definition supplies the labels.
    auto r = db::Database::parse("BO_ 1 M: 8 N\n" + c.defs + "BA_ \"VFrameFormat\" BO_ 1 1;\n");
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->messages()[0].fd, c.fd);
  }
}

// Files that declare the frame format as an integer give the index into the usual
// enumeration, where 14 and 15 are the two CAN FD formats.
TEST(DbcReader, IntegerFrameFormatReadsByTheUsualOrder) {
  // The table holds four messages. A, B and C each get an explicit value of 14, 15 and 1. D has no
  // BA_, so it falls back to the default 0.
  const std::string text =
      "BO_ 1 A: 8 N\nBO_ 2 B: 8 N\nBO_ 3 C: 8 N\nBO_ 4 D: 8 N\n"
      "BA_DEF_ BO_ \"VFrameFormat\" INT 0 15;\nBA_DEF_DEF_ \"VFrameFormat\" 0;\n"
      "BA_ \"VFrameFormat\" BO_ 1 14;\nBA_ \"VFrameFormat\" BO_ 2 15;\nBA_ \"VFrameFormat\" BO_ 3 1;\n";
  auto r = db::Database::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  std::vector<bool> fd;
  for (const auto& m : r->messages()) fd.push_back(m.fd);
  EXPECT_EQ(fd, (std::vector<bool>{true, true, false, false}));
}

// The pseudo-message that parks signals of no frame is left out with its signals,
// however little its signals fit, and the rest of the file loads.
TEST(DbcReader, IndependentSignalsMessageIsLeftOut) {
  const std::string text =
      "BU_: Ecu Other\n"
      "BO_ 3221225472 VECTOR__INDEPENDENT_SIG_MSG: 0 Vector__XXX\n"
      " SG_ Orphan : 0|8@1+ (1,0) [0|0] \"\" Other\n"
      "BO_ 100 Real: 8 Ecu\n"
      " SG_ S : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
      "CM_ SG_ 3221225472 Orphan \"parked\";\n";
  auto r = db::Database::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Only "Real" remains, and neither the name nor the identifier lookups can find the
  // pseudo-message.
  ASSERT_EQ(r->messages().size(), 1u);
  EXPECT_EQ(r->messages()[0].name, "Real");
  EXPECT_EQ(r->find_by_name("VECTOR__INDEPENDENT_SIG_MSG"), nullptr);
  EXPECT_EQ(r->find_by_id(0x40000000, true), nullptr);
}

// A hundred thousand receivers of one signal and transmitters of one message load
// as unique lists in first-seen order (a quadratic merge took seconds here).
TEST(DbcReader, LongReceiverAndTransmitterListsStayUnique) {
  constexpr int kNames = 100000;
  std::string receivers;
  std::string transmitters;
  for (int i = 0; i < kNames; ++i) {
    // i % 50000 repeats each name from N0 to N49999 once more in the second half of both lists, so
    // each list should come down to 50000 entries.
    const std::string name = "N" + std::to_string(i % (kNames / 2));  // every name twice
    receivers += (i ? "," : "") + name;
    transmitters += (i ? "," : "") + name;
  }
  const std::string text = "BO_ 1 M: 8 N0\n SG_ S : 0|8@1+ (1,0) [0|0] \"\" " + receivers +
                           "\nBO_TX_BU_ 1 : " + transmitters + ";\n";
  auto r = db::Database::parse(text);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const db::Message& m = r->messages()[0];
  ASSERT_EQ(m.receivers.size(), static_cast<std::size_t>(kNames / 2));
  ASSERT_EQ(m.transmitters.size(), static_cast<std::size_t>(kNames / 2));
  EXPECT_EQ(m.receivers.front(), "N0");
  EXPECT_EQ(m.receivers.back(), "N" + std::to_string(kNames / 2 - 1));
  // With no BU_ line, the ECUs are exactly the 50000 distinct names, because N0 is already among
  // them as the BO_ transmitter.
  EXPECT_EQ(r->ecus().size(), static_cast<std::size_t>(kNames / 2));
}

TEST(DbcReader, CycleTimeBeyondSixtyFourBitsSaturates) {
  auto r = db::Database::parse("BO_ 1 M: 8 N\nBA_ \"GenMsgCycleTime\" BO_ 1 1e30;\n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // 1e30 ms is far beyond 64 bits, so the value is clamped to the largest Duration in
  // milliseconds.
  EXPECT_EQ(r->messages()[0].cycle_time, morvek_core::time::Duration::from_millis(UINT64_MAX));
}

TEST(DbcReader, SignalDetails) {
  struct Case {
    const char* what;
    std::string text;
    // Each check inspects the last signal of the first message, that is, the signal under test.
    std::function<void(const db::Signal&)> check;
  };
  const std::vector<Case> cases = {
      {"range 0..100", with_message(" SG_ s : 0|8@1+ (1,0) [0|100] \"\" N"),
       [](const db::Signal& s) { EXPECT_EQ(s.min, 0.0); EXPECT_EQ(s.max, 100.0); }},
      {"start value", with_message(" SG_ s : 0|8@1+ (1,0) [0|0] \"\" N", "BA_ \"GenSigStartValue\" SG_ 1 s 5;"),
       [](const db::Signal& s) { EXPECT_EQ(s.initial, 5.0); }},
      {"start value as text", with_message(" SG_ s : 0|8@1+ (1,0) [0|0] \"\" N", "BA_ \"GenSigStartValue\" SG_ 1 s \"5\";"),
       [](const db::Signal& s) { EXPECT_FALSE(s.initial.has_value()); }},
      {"big-endian 7|16 fits 2 bytes", with_message(" SG_ s : 7|16@0+ (1,0) [0|0] \"\" N", "", 2),
       [](const db::Signal& s) { EXPECT_TRUE(s.motorola); }},
      {"double", with_message(" SG_ s : 0|64@1- (1,0) [0|0] \"\" N", "SIG_VALTYPE_ 1 s : 2;"),
       [](const db::Signal& s) { EXPECT_EQ(s.value_type, db::ValueType::Float64); }},
      {"m without a number is no indicator", with_message(" SG_ s m : 0|8@1+ (1,0) [0|0] \"\" N"),
       [](const db::Signal& s) { EXPECT_FALSE(s.mux.has_value()); }},
      {"receivers with placeholders and blanks", with_message(" SG_ s : 0|8@1+ (1,0) [0|0] \"\" A, VECTOR__XXX,B VectorXXX"),
       [](const db::Signal& s) { EXPECT_EQ(s.receivers, (std::vector<std::string>{"A", "B"})); }},
      {"escaped quote in a unit", with_message(" SG_ s : 0|8@1+ (1,0) [0|0] \"in\\\"\" N"),
       [](const db::Signal& s) { EXPECT_EQ(s.unit, "in\""); }},
      {"exponent numbers", with_message(" SG_ s : 0|8@1- (1E-1,-1.5e+2) [-3.4E+038|3.4E+038] \"\" N"),
       [](const db::Signal& s) {
         EXPECT_EQ(s.factor, 0.1);
         EXPECT_EQ(s.offset, -150.0);
         EXPECT_EQ(s.min, -3.4e38);
       }},
      {"multiplexed by the single M", with_message(" SG_ a M : 0|8@1+ (1,0) [0|0] \"\" N\n SG_ s m7 : 8|8@1+ (1,0) [0|0] \"\" N"),
       [](const db::Signal& s) {
         ASSERT_TRUE(s.mux.has_value());
         EXPECT_EQ(s.mux->multiplexor, 0u);
         EXPECT_EQ(s.mux->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{7, 7}}));
       }},
      {"ranges without any M", with_message(" SG_ a : 0|8@1+ (1,0) [0|0] \"\" N\n SG_ s m7 : 8|8@1+ (1,0) [0|0] \"\" N",
                                            "SG_MUL_VAL_ 1 s a 2-4;"),
       [](const db::Signal& s) {
         ASSERT_TRUE(s.mux.has_value());
         EXPECT_EQ(s.mux->ranges, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 4}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = db::Database::parse(c.text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    c.check(r->messages()[0].signals.back());
  }
}

// Copies the characters byte for byte, with no change of encoding.
std::vector<std::uint8_t> raw(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }

// Writes the little-endian or big-endian byte-order mark, then each UTF-16 code unit as two bytes
// in that order. Characters beyond 16 bits already arrive as two units from the u"" literal.
// Setting odd appends one extra byte, so the total length is odd.
std::vector<std::uint8_t> utf16(std::u16string_view s, bool little, bool odd = false) {
  std::vector<std::uint8_t> out = little ? bytes_of({0xFF, 0xFE}) : bytes_of({0xFE, 0xFF});
  for (char16_t c : s) {
    const auto hi = static_cast<std::uint8_t>(c >> 8), lo = static_cast<std::uint8_t>(c);
    out.push_back(little ? lo : hi);
    out.push_back(little ? hi : lo);
  }
  if (odd) out.push_back(0x20);
  return out;
}

TEST(DbcReader, TextEncodings) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    std::string unit;  // of the one signal, or the error text
  };
  const std::string head = "BO_ 1 M: 8 N\n SG_ s : 0|8@1+ (1,0) [0|0] \"";
  const std::string tail = "\" N\n";
  // Valid text is checked through the unit of the one signal. Text in no accepted encoding must
  // fail with the shared error message.
  const std::vector<Case> cases = {
      {"UTF-8", raw(head + "\xC2\xB5s" + tail), "\xC2\xB5s"},
      {"Windows-1252 degree", raw(head + "\xB0" "C" + tail), "\xC2\xB0" "C"},
      {"Windows-1252 euro and undefined bytes", raw(head + "\x80\x81\x8D\x8F\x90\x9D\x9F" + tail),
       "\xE2\x82\xAC\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D\xC5\xB8"},
      {"UTF-8 by its mark after bad bytes elsewhere", raw("\xEF\xBB\xBF" + head + "\xB0" + tail),
       "DBC parse error: the file is neither UTF-8 nor Windows-1252"},
      {"UTF-16 little-endian", utf16(u"BO_ 1 M: 8 N\n SG_ s : 0|8@1+ (1,0) [0|0] \"\u00B5\U0001F600\" N\n", true),
       "\xC2\xB5\xF0\x9F\x98\x80"},
      {"UTF-16 big-endian", utf16(u"BO_ 1 M: 8 N\n SG_ s : 0|8@1+ (1,0) [0|0] \"\u20AC\" N\n", false), "\xE2\x82\xAC"},
      {"UTF-16 with an odd byte", utf16(u"BO_ 1 M: 8 N\n", true, true),
       "DBC parse error: the file is neither UTF-8 nor Windows-1252"},
      {"UTF-16 with an unpaired surrogate", utf16(u"BO_ 1 M: 8 N\n SG_ s : 0|8@1+ (1,0) [0|0] \"\xD800\" N\n", true),
       "DBC parse error: the file is neither UTF-8 nor Windows-1252"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = db::Database::from_bytes(c.bytes);
    if (r.ok()) {
      EXPECT_EQ(r->messages()[0].signals[0].unit, c.unit);
    } else {
      EXPECT_EQ(r.error().to_string(), c.unit);
    }
  }
}

TEST(DbcReader, IdentifiersByBit31) {
  // Messages keep file order, so X comes first even though it shares the number 300 with S.
  auto r = db::Database::parse("BO_ 2147483948 X: 8 N\nBO_ 300 S: 8 N\n");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->messages()[0].id, 300u);
  EXPECT_TRUE(r->messages()[0].extended);
  EXPECT_FALSE(r->messages()[1].extended);
  // Bits 29 and 30 are not part of the identifier, so 0xE000012C is X again.
  EXPECT_EQ(error_text(db::Database::parse("BO_ 2147483948 X: 8 N\nBO_ 3758096684 Y: 8 N\n")),
            "DBC parse error: duplicate message identifier 0x12C (Y)");
}

TEST(DbcReader, EmptyAndMinimalFiles) {
  // Empty text, text with only whitespace, and files made only of headers all parse to a database
  // with no messages.
  for (const char* text : {"", "VERSION \"\"", "\n\n  \n", "NS_ :\nBS_:\nBU_:\n"}) {
    SCOPED_TRACE(text);
    auto r = db::Database::parse(text);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_TRUE(r->messages().empty());
  }
}

}  // namespace
