/*
 * Tests the DBC codec, which turns named messages into CAN packets and back using a parsed
 * database and signal options. The fixture writes the `kNetwork` text to a temporary file once per
 * suite, for cases that open it by path. Other cases parse the same text in memory through `make`.
 * The tests cover the order in which opening reports errors, strict and lax encoding, ECU
 * filtering, CAN FD lengths, decoding options, cycle times from attributes, lookup by scheme name,
 * and end-to-end protection with its counter and CRC checks.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "codec/dbc.hpp"
#include "dbc_fixtures.hpp"

namespace {

using morvek_core::Error;
using morvek_core::codec::CodecBox;
using morvek_core::codec::dbc::Dbc;
using morvek_core::codec::dbc::SignalOptions;
using morvek_core::message::CanHeader;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::url::CodecSpec;
using morvek_core::value::Options;
using morvek_core::value::Value;
using dbc_fixtures::error_text;

// Identifier 2147483848 has bit 31 set, the DBC mark for a 29-bit frame, so Ext goes out as
// extended identifier 200. Fd's 10 bytes and Full's 64 need CAN FD. Short has no transmitter and a
// signal named e2e. BO_TX_BU_ makes Gateway a second sender of Engine. The attribute gives Engine
// a 50 ms cycle, and VAL_ names Mode's raw 0 and 1.
constexpr const char* kNetwork = R"(VERSION ""
BU_: Engine Gateway Dash
BO_ 100 Engine: 8 Engine
 SG_ Speed : 0|16@1+ (0.5,0) [0|1000] "" Dash
 SG_ Mode : 16|8@1+ (1,0) [0|0] "" Dash
BO_ 2147483848 Ext: 3 Gateway
 SG_ X : 0|8@1+ (1,0) [0|0] "" Engine
BO_ 300 Fd: 10 Gateway
 SG_ Y : 0|8@1+ (1,0) [0|0] "" Dash
BO_ 301 Full: 64 Gateway
 SG_ Z : 0|8@1+ (1,0) [0|0] "" Dash
BO_ 302 Short: 3 Vector__XXX
 SG_ W : 0|8@1+ (1,0) [0|0] "" Dash
 SG_ e2e : 8|8@1+ (1,0) [0|0] "" Dash
BO_ 400 Prot: 8 Engine
 SG_ Crc : 0|16@1+ (1,0) [0|0] "" Dash
 SG_ Counter : 16|8@1+ (1,0) [0|0] "" Dash
 SG_ Value : 24|16@1+ (1,0) [0|0] "" Dash
BO_ 401 Big: 8 Engine
 SG_ Huge : 0|64@1+ (1,0) [0|0] "" Dash
BO_TX_BU_ 100 : Gateway;
BA_DEF_ BO_ "GenMsgCycleTime" INT 0 10000;
BA_ "GenMsgCycleTime" BO_ 100 50;
VAL_ 100 Mode 0 "off" 1 "on";
)";

// `path_` is static so that every test in the suite reads the one file written in SetUpTestSuite.
class DbcCodec : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the file name keeps test processes running at the same time from writing
    // the same file.
    path_ = new std::string((std::filesystem::temp_directory_path() /
                             ("morvek_dbc_codec_" + std::to_string(::getpid()) + ".dbc")).string());
    std::ofstream(*path_) << kNetwork;
  }
  static void TearDownTestSuite() {
    std::remove(path_->c_str());
    delete path_;
  }

  // Opens through the same entry point as a codec spec, so the file is read and the options are
  // checked as in normal use.
  static morvek_core::Result<CodecBox> open(Options options = {}) {
    return Dbc::open(CodecSpec{"dbc", *path_, std::move(options)});
  }
  // Parses the network from memory instead of the file. MORVEK_ASSIGN returns early with the error
  // when `SignalOptions::take` rejects the options, which is how option errors such as an
  // unsupported e2e profile surface from `make`.
  static morvek_core::Result<Dbc> make(Options options) {
    auto d = morvek_core::dbc::Database::parse(kNetwork);
    EXPECT_TRUE(d.ok());
    MORVEK_ASSIGN(SignalOptions o, SignalOptions::take(options));
    return Dbc::create(std::move(*d), std::move(o));
  }
  static Message named(std::string name, morvek_core::message::Fields fields) {
    Message m;
    m.name = std::move(name);
    m.fields = std::move(fields);
    return m;
  }
  // A classic CAN header with only the identifier and the extended flag set; both trailing flags
  // are false.
  static Packet can(std::uint32_t id, bool extended, std::vector<std::uint8_t> data) {
    Packet p;
    p.can = CanHeader{id, extended, false, false};
    p.data = std::move(data);
    return p;
  }

  static std::string* path_;
};
std::string* DbcCodec::path_ = nullptr;

Value I(std::int64_t v) { return Value(v); }

Options opts(std::initializer_list<std::pair<const char*, Value>> l) {
  Options o;
  for (const auto& [k, v] : l) o.insert(k, v);
  return o;
}

// The cases show the order of the checks. A missing argument is reported first, even when options
// are present. Unknown options come before the file is opened, and strict comes before ecu. The
// ECU name is matched against the network only after the file is read, and case matters ("engine"
// differs from "Engine"). An ecu error also wins over a bad e2e. "on" and 0 are accepted as
// boolean values, and a null e2e opens.
TEST_F(DbcCodec, OpeningAndItsErrors) {
  struct Case {
    const char* what;
    CodecSpec spec;
    std::string want;  // empty: opens
  };
  const std::vector<Case> cases = {
      {"no argument", CodecSpec{"dbc", std::nullopt, opts({{"strict", "no"}})},
       "the dbc codec needs a file: \"dbc:path/to/file.dbc\""},
      {"unknown option before the file", CodecSpec{"dbc", "/nonexistent/x.dbc", opts({{"bogus", I(1)}, {"zz", I(2)}})},
       "the dbc codec does not take the option(s) bogus, zz"},
      {"bad strict hides bad ecu", CodecSpec{"dbc", *path_, opts({{"strict", "maybe"}, {"ecu", 1.5}})},
       "option strict: \"maybe\" is not a boolean"},
      {"bad ecu type", CodecSpec{"dbc", *path_, opts({{"ecu", 1.5}})}, "option ecu: 1.5 is not a string"},
      {"missing file", CodecSpec{"dbc", "/nonexistent/x.dbc", {}},
       "/nonexistent/x.dbc: No such file or directory (os error 2)"},
      {"a directory (opens, the read fails)", CodecSpec{"dbc", "/", {}}, "/: Is a directory (os error 21)"},
      {"a read error", CodecSpec{"dbc", "/proc/self/mem", {}}, "/proc/self/mem: Input/output error (os error 5)"},
      {"ecu of another case", CodecSpec{"dbc", *path_, opts({{"ecu", "engine"}})},
       "option ecu: no ECU \"engine\" (ECUs: Engine, Gateway, Dash)"},
      {"ecu and e2e both wrong", CodecSpec{"dbc", *path_, opts({{"ecu", "x"}, {"e2e", I(5)}})},
       "option ecu: no ECU \"x\" (ECUs: Engine, Gateway, Dash)"},
      {"e2e not a mapping", CodecSpec{"dbc", *path_, opts({{"e2e", I(5)}})},
       "option e2e: expected a mapping of message names to configurations, not 5"},
      {"e2e of an unknown message",
       CodecSpec{"dbc", *path_, opts({{"e2e", Value(morvek_core::value::Map{{"Nope", Value()}})}})},
       "no message named \"Nope\""},
      {"e2e null", CodecSpec{"dbc", *path_, opts({{"e2e", Value()}})}, ""},
      {"all options", CodecSpec{"dbc", *path_, opts({{"strict", false}, {"scaling", "on"}, {"decode_choices", I(0)},
                                                     {"ecu", "Dash"}})},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Dbc::open(c.spec);
    EXPECT_EQ(r.ok() ? std::string() : r.error().to_string(), c.want);
  }
  // Besides its text, a missing file's error keeps an I/O kind that callers can test.
  auto missing = Dbc::open(CodecSpec{"dbc", "/nonexistent/x.dbc", {}});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().io_kind(), morvek_core::error::IoKind::NotFound);
}

// With no ECUs named anywhere, the error says so instead of listing an empty set. A name that
// appears only as a message's transmitter or a signal's receiver, with no BU_ line, is still a
// known ECU.
TEST_F(DbcCodec, EcuMustBeKnown) {
  auto none = morvek_core::dbc::Database::parse("BO_ 1 M: 8 Vector__XXX\n");
  ASSERT_TRUE(none.ok());
  SignalOptions o;
  o.ecu = "Engine";
  EXPECT_EQ(error_text(Dbc::create(std::move(*none), o)), "option ecu: no ECU \"Engine\" (the network names no ECUs)");
  // Known only as a transmitter or a receiver of some message.
  auto only = morvek_core::dbc::Database::parse("BO_ 1 M: 8 Tx\n SG_ s : 0|8@1+ (1,0) [0|0] \"\" Rx\n");
  ASSERT_TRUE(only.ok());
  for (const char* ecu : {"Tx", "Rx"}) {
    o.ecu = ecu;
    EXPECT_TRUE(Dbc::create(*only, o).ok()) << ecu;
  }
}

TEST_F(DbcCodec, Encoding) {
  auto strict = make({});
  auto lax = make(opts({{"strict", false}}));
  auto as_dash = make(opts({{"ecu", "Dash"}}));
  auto as_gateway = make(opts({{"ecu", "Gateway"}}));
  // Four codecs over the same network: the default, which is strict; lax (`strict` false); and two
  // that act as a given ECU, which limits the messages they may send.
  ASSERT_TRUE(strict.ok() && lax.ok() && as_dash.ok() && as_gateway.ok());
  struct Case {
    const char* what;
    Dbc* codec;
    Message message;
    std::vector<std::uint8_t> data;  // when `error` is empty
    CanHeader header;
    std::string error;
  };
  const CanHeader engine{100, false, false, false};
  // Speed 100.25 at factor 0.5 is raw 200.5, which rounds to 201 (0xC9). Mode "on" maps to 1
  // through its value table, and `true` also encodes as 1. Under lax options, absent signals take
  // their initial value and an `e2e` field is skipped. In Short that field is dropped even though
  // a signal bears the name, so strict still reports it missing. Fd's 10 bytes are padded to 12.
  // The two 64-bit values must come out bit-exact, with no detour through a double.
  const std::vector<Case> cases = {
      {"physical values", &*strict, named("Engine", {{"Speed", 100.25}, {"Mode", "on"}}),
       {0xC9, 0, 1, 0, 0, 0, 0, 0}, engine, ""},
      {"bool field", &*strict, named("Engine", {{"Speed", I(2)}, {"Mode", true}}),
       {4, 0, 1, 0, 0, 0, 0, 0}, engine, ""},
      {"e2e field skipped", &*lax, named("Engine", {{"e2e", "anything"}}), {0, 0, 0, 0, 0, 0, 0, 0}, engine, ""},
      {"e2e field never reaches a signal of that name", &*strict, named("Short", {{"W", I(1)}, {"e2e", I(9)}}),
       {}, {}, "encode error: missing value for signal e2e of Short (pass strict=False to use its initial value)"},
      {"missing value under strict", &*strict, named("Engine", {{"Speed", 1.0}}), {}, {},
       "encode error: missing value for signal Mode of Engine (pass strict=False to use its initial value)"},
      {"extended identifier", &*strict, named("Ext", {{"X", I(7)}}), {7, 0, 0},
       CanHeader{200, true, false, false}, ""},
      {"CAN FD padding", &*strict, named("Fd", {{"Y", I(1)}}), {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       CanHeader{300, false, true, true}, ""},
      {"CAN FD of 64 bytes", &*lax, named("Full", {}), std::vector<std::uint8_t>(64, 0),
       CanHeader{301, false, true, true}, ""},
      {"classic of 3 bytes", &*lax, named("Short", {}), {0, 0, 0}, CanHeader{302, false, false, false}, ""},
      {"unknown message", &*strict, named("Nope", {}), {}, {}, "no message named \"Nope\""},
      {"nameless message", &*strict, Message{}, {}, {}, "no message named \"\""},
      {"map field", &*strict, named("Engine", {{"Speed", Value(morvek_core::value::Map{})}}), {}, {},
       "encode error: signal Speed: {} is not a signal value"},
      {"null field", &*strict, named("Engine", {{"Speed", Value()}}), {}, {},
       "encode error: signal Speed: null is not a signal value"},
      {"largest unsigned field is exact", &*strict,
       named("Big", {{"Huge", Value(std::numeric_limits<std::uint64_t>::max())}}),
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, CanHeader{401, false, false, false}, ""},
      {"unsigned field above the signed range is exact", &*strict,
       named("Big", {{"Huge", Value(std::uint64_t{15070619322005036916u})}}),
       {0x74, 0x9F, 0x3F, 0x01, 0x6D, 0x98, 0x25, 0xD1}, CanHeader{401, false, false, false}, ""},
      {"ecu is not a transmitter", &*as_dash, named("Engine", {{"Speed", 1.0}, {"Mode", "on"}}), {}, {},
       "encode error: Engine is sent by Engine, Gateway, not Dash"},
      {"ecu and a message without transmitters", &*as_dash, named("Short", {}), {}, {},
       "encode error: Short has no transmitter, so Dash does not send it"},
      {"ecu among the transmitters", &*as_gateway, named("Engine", {{"Speed", 0.5}, {"Mode", "off"}}),
       {1, 0, 0, 0, 0, 0, 0, 0}, engine, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each successful case must yield exactly one packet, which carries only CAN data: no LIN,
    // FlexRay, timestamp or source.
    auto r = morvek_core::codec::encode_all(*c.codec, c.message);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const Packet& p = r->front();
    EXPECT_EQ(p.data, c.data);
    EXPECT_EQ(p.can, c.header);
    EXPECT_FALSE(p.lin || p.flexray || p.timestamp || p.source);
  }
}

TEST_F(DbcCodec, Decoding) {
  auto plain = make({});
  auto numbers = make(opts({{"decode_choices", false}, {"strict", "yes"}}));
  auto as_engine = make(opts({{"ecu", "Engine"}}));
  ASSERT_TRUE(plain.ok() && numbers.ok() && as_engine.ok());
  struct Case {
    const char* what;
    Dbc* codec;
    Packet packet;
    std::optional<std::string> name;
    morvek_core::message::Fields fields;
    std::string error;
  };
  Packet no_header;
  no_header.data = {1, 2, 3};
  // Raw 201 times 0.5 gives 100.5. With `decode_choices` off, Mode stays the integer 1, and "yes"
  // is accepted for strict. An unmatched identifier, a 29-bit frame carrying an 11-bit message's
  // number, a packet with no CAN header, or a message the ECU does not receive all give a nameless
  // message with no fields, not an error. The 3-byte frame sent to `as_engine` is skipped before
  // its length is checked. Two bytes do hold Speed, so the short-frame error names Mode.
  const std::vector<Case> cases = {
      {"named values", &*plain, can(100, false, {0xC9, 0, 1, 0, 0, 0, 0, 0}), "Engine",
       {{"Speed", 100.5}, {"Mode", "on"}}, ""},
      {"choices off", &*numbers, can(100, false, {0xC9, 0, 1, 0, 0, 0, 0, 0}), "Engine",
       {{"Speed", 100.5}, {"Mode", I(1)}}, ""},
      {"unknown identifier", &*plain, can(101, false, {1}), std::nullopt, {}, ""},
      {"29-bit frame of an 11-bit message", &*plain, can(100, true, {0, 0, 0}), std::nullopt, {}, ""},
      {"no CAN header", &*plain, no_header, std::nullopt, {}, ""},
      {"not received by the ecu", &*as_engine, can(100, false, {0xC9, 0, 1}), std::nullopt, {}, ""},
      {"received by the ecu", &*as_engine, can(200, true, {9, 9, 9}), "Ext", {{"X", I(9)}}, ""},
      {"short frame", &*plain, can(100, false, {0xC9, 0}), std::nullopt, {},
       "decode error: 2 bytes is too short for signal Mode of Engine (8 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A timestamp and source are put on the input so the check below can show that the decoded
    // message keeps the whole packet unchanged.
    Packet in = c.packet;
    in.timestamp = 12.5;
    in.source = 3;
    auto r = morvek_core::codec::decode_all(*c.codec, in);
    if (!c.error.empty()) {
      EXPECT_EQ(error_text(r), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    const Message& m = r->front();
    EXPECT_EQ(m.name, c.name);
    EXPECT_EQ(m.fields, c.fields);
    EXPECT_EQ(m.packet, in);
  }
}

// The message is 65 bytes and flagged FD, and is built with `Database::create` instead of parsed.
// `encode_all` refuses it because it exceeds CAN FD, but `payload` still lays out all 65 bytes, so
// the size limit applies only when packets are made.
TEST_F(DbcCodec, FramesBeyondCanFd) {
  // Databases from network descriptions may hold longer frames than a DBC file can.
  morvek_core::dbc::Message big = dbc_fixtures::msg("Huge", 65, {dbc_fixtures::sig("s", 0, 8)}, 7);
  big.fd = true;
  auto d = morvek_core::dbc::Database::create("", {}, {big});
  ASSERT_TRUE(d.ok());
  auto c = Dbc::create(std::move(*d), {});
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(error_text(morvek_core::codec::encode_all(*c, named("Huge", {{"s", I(1)}}))), "encode error: 65 bytes exceeds CAN FD");
  auto payload = c->payload(named("Huge", {{"s", I(1)}}));
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->size(), 65u);
}

TEST_F(DbcCodec, CycleTimes) {
  auto c = make({});
  ASSERT_TRUE(c.ok());
  // The cycle time comes from Engine's GenMsgCycleTime attribute. A message without the attribute,
  // an unknown name and a nameless message all give nullopt, not an error.
  EXPECT_EQ(c->cycle_time(named("Engine", {})), morvek_core::time::Duration::from_millis(50));
  EXPECT_EQ(c->cycle_time(named("Ext", {})), std::nullopt);
  EXPECT_EQ(c->cycle_time(named("Nope", {})), std::nullopt);
  EXPECT_EQ(c->cycle_time(Message{}), std::nullopt);
}

TEST_F(DbcCodec, RegisteredUnderItsName) {
  // The scheme is matched without regard to case ("DBC:"), and the separate options reach the
  // encoder. Encoding Engine with no fields succeeds only because strict is off.
  auto r = morvek_core::codec::open("DBC:" + *path_, opts({{"strict", false}}));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto packets = morvek_core::codec::encode_all(**r, named("Engine", {}));
  ASSERT_TRUE(packets.ok()) << packets.error().to_string();  // strict=False reached the encoder
}

TEST_F(DbcCodec, EndToEndProtection) {
  using morvek_core::value::Map;
  // Profile 5 guards Prot using its Crc and Counter signals. `tx` and `rx` are separate codecs, so
  // each keeps its own counter state.
  const Value config(Map{{"Prot", Value(Map{{"profile", I(5)},
                                            {"signals", Value(morvek_core::value::List{"Crc", "Counter"})}})}});
  auto tx = make(opts({{"e2e", config}}));
  auto rx = make(opts({{"e2e", config}}));
  ASSERT_TRUE(tx.ok()) << tx.error().to_string();
  ASSERT_TRUE(rx.ok());
  std::vector<Packet> sent;
  for (int i = 0; i < 2; ++i) {
    auto r = morvek_core::codec::encode_all(*tx, named("Prot", {{"Value", I(0x1234)}}));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    sent.push_back(r->front());
  }
  // Counter sits at bit 16 (byte 2) and goes up by one with each encode. Byte 3 holds the low byte
  // of Value 0x1234 at bit 24.
  EXPECT_EQ(sent[0].data[2], 0);  // the counter
  EXPECT_EQ(sent[1].data[2], 1);
  EXPECT_EQ(sent[0].data[3], 0x34);
  // Decoding adds an `e2e` field after the message's three signals, with the check status as text,
  // or returns the decode error's text.
  auto status = [&](const Packet& p) -> std::string {
    auto r = morvek_core::codec::decode_all(*rx, p);
    if (!r.ok()) return r.error().to_string();
    const Message& m = r->front();
    EXPECT_EQ(m.fields.back().first, "e2e");
    EXPECT_EQ(m.fields.size(), 4u);
    return *m.fields.back().second.if_str();
  };
  EXPECT_EQ(status(sent[0]), "Ok");
  EXPECT_EQ(status(sent[1]), "Ok");
  // The receiver remembers the last counter it saw, so decoding the same packet again is reported
  // as Repeated.
  EXPECT_EQ(status(sent[1]), "Repeated");
  Packet corrupt = sent[1];
  // Byte 4 is the high byte of Value; flipping one of its bits leaves the counter alone but breaks
  // the CRC.
  corrupt.data[4] ^= 1;
  EXPECT_EQ(status(corrupt), "CrcError");
  Packet shorter = sent[1];
  shorter.data.pop_back();
  EXPECT_EQ(status(shorter), "decode error: E2E: Invalid data format: Expected 8 bytes, got 7 bytes");

  // A protected signal that the message lacks is accepted when the codec is made and reported only
  // at encode time. An unsupported profile is rejected at creation, with the supported profiles
  // listed.
  const Value missing(Map{{"Prot", Value(Map{{"profile", I(5)},
                                             {"signals", Value(morvek_core::value::List{"Nope"})}})}});
  auto bad = make(opts({{"e2e", missing}}));
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(error_text(morvek_core::codec::encode_all(*bad, named("Prot", {{"Crc", I(0)}, {"Counter", I(0)},
                                                  {"Value", I(0)}}))),
            "encode error: message Prot has no signal \"Nope\"");
  const Value wrong(Map{{"Prot", Value(Map{{"profile", I(9)}})}});
  EXPECT_EQ(error_text(make(opts({{"e2e", wrong}}))), "e2e config of Prot: unsupported profile 9 (4, 5, 6, 7, 8, 11, 22)");
}

}  // namespace
