// The lidar codec: opening and options, scans per revolution and per packet,
// encoding scans, and paced sending on a simulated clock and in real time.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "channel.hpp"
#include "codec/lidar.hpp"
#include "fakes.hpp"
#include "lidar_fixtures.hpp"
#include "tmp_files.hpp"

using namespace morvek_core;
using morvek_core::codec::CodecBox;
using morvek_core::message::Message;
using morvek_core::message::Packet;
using morvek_core::value::Array;
using morvek_core::value::Options;
using morvek_core::value::Value;
using morvek_test::FakeTransport;
using morvek_test::lidar::Bytes;
using morvek_test::lidar::build_packet;
using morvek_test::lidar::builtin;
using morvek_test::lidar::model_of;
using morvek_test::lidar::PacketSpec;

namespace {

// Built-in model names in the order error messages print them; profiles from a file are listed
// ahead of these.
const std::string kKnown =
    "pandar_40p, pandar_64, pandar_qt64, pandar_xt16, pandar_xt32, pandar_xt32m, pandar_qt128, pandar_128e3x, "
    "pandar_128e4x, pandar_at128, vlp16, vlp16_hires, vlp32c, vlp32mr, hdl32e, hdl64e, vls128";

// Builds codec options from name and value pairs, inserted in the order given.
Options opts(std::initializer_list<std::pair<const char*, Value>> entries) {
  Options o;
  for (const auto& [k, v] : entries) o.insert(k, v);
  return o;
}

// Opens a codec or throws with the error text, so a failed open stops the test and shows its
// reason.
CodecBox open_codec(std::string_view spec, Options o = {}) {
  auto c = codec::open(spec, std::move(o));
  if (!c.ok()) throw std::runtime_error(c.error().to_string());
  return std::move(c).value();
}

// Returns the open error's text, or the literal ok when the codec opens, so each case compares one
// string.
std::string open_error(std::string_view spec, Options o = {}) {
  auto c = codec::open(spec, std::move(o));
  return c.ok() ? "ok" : c.error().to_string();
}

// A vlp16 packet whose twelve groups sit at the given azimuths (degrees).
Packet vlp16_packet(std::vector<double> azimuths, std::optional<std::uint64_t> source = {}, double stamp = 1000.0) {
  // Built once and shared by every call; build_packet lays out the groups from its geometry.
  static const lidar::Model m = model_of(builtin("vlp16"));
  PacketSpec spec;
  // build_packet takes azimuths in hundredths of a degree, so 359.6 becomes 35960.
  for (double a : azimuths) spec.raw_azimuths.push_back(static_cast<std::uint32_t>(std::lround(a * 100)));
  Packet p;
  p.data = build_packet(m, spec);
  // The packet's microseconds past the hour agree with its stamp.
  lidar::packet::put_u32(p.data.data(), 1200, static_cast<std::uint32_t>(std::llround(std::fmod(stamp, 3600) * 1e6)));
  p.source = source;
  p.timestamp = stamp;
  return p;
}

// Returns n azimuths from `from` by `step`, each wrapped into 0..360. run(350, 0.8) gives 350 to
// 358.8, and run(2.1, 30) gives 2.1, 32.1 up to 332.1 with no wrap.
std::vector<double> run(double from, double step, int n = 12) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) out.push_back(std::fmod(from + step * i, 360.0));
  return out;
}

// Decodes one packet and returns every scan it completes; a decode error throws.
std::vector<Message> feed(codec::Codec& c, Packet p) {
  auto r = codec::decode_all(c, std::move(p));
  if (!r.ok()) throw std::runtime_error(r.error().to_string());
  return std::move(r).value();
}

// Counts a scan's points by the length of its x column, which the decoded scans checked here
// carry.
std::size_t points(const Message& m) { return m.field("x")->if_array()->size(); }

}  // namespace

TEST(LidarCodec, OpeningErrors) {
  morvek_test::TmpDir dir;
  const std::string garbage = dir.file("garbage.pb");
  {
    std::ofstream(garbage, std::ios::binary) << "\x28";  // field 5 varint, cut short
  }
  struct Case {
    const char* spec;
    Options options;
    std::string text;
  } cases[] = {
      {"lidar", {}, "the lidar codec needs a model: lidar:MODEL (default models: " + kKnown + ")"},
      {"lidar:", {}, "the lidar codec needs a model: lidar:MODEL (default models: " + kKnown + ")"},
      {"lidar:foo", {}, "unknown LiDAR \"foo\" (known: " + kKnown + ")"},
      {"lidar:VLP-16", opts({{"port", Value(std::int64_t{2368})}, {"pace", Value(false)}}),
       "the lidar codec does not take the option(s) port"},
      {"lidar:vlp16", opts({{"frame", Value("Scan")}}), "option frame: \"Scan\" is not scan or packet"},
      {"lidar:vlp16", opts({{"phase", Value(INFINITY)}}), "option phase must be finite"},
      {"lidar:vlp16", opts({{"phase", Value("abc")}}), "option phase: \"abc\" is not a number"},
      {"lidar:vlp16", opts({{"rpm", Value(0.0)}}), "rpm must be positive, not 0"},
      {"lidar:vlp16", opts({{"return_mode", Value("Last-Strongest")}}),
       "encoding writes single-return packets; \"last_strongest\" has 2 returns"},
      {"lidar:vlp16", opts({{"pace", Value("maybe")}}), "option pace: \"maybe\" is not a boolean"},
      {"lidar:vlp16", opts({{"profiles", Value(dir.file("missing.pb"))}}),
       "LiDAR profiles " + dir.file("missing.pb") + ": No such file or directory (os error 2)"},
      {"lidar:vlp16", opts({{"profiles", Value(garbage)}}),
       garbage + " is not a serialized morvek.lidar.ProfileSet: failed to decode Protobuf message: invalid varint"},
  };
  // Not const, because each case's options are moved into the open call.
  for (auto& c : cases) {
    SCOPED_TRACE(c.spec + (" " + c.text));
    EXPECT_EQ(open_error(c.spec, std::move(c.options)), c.text);
  }
  // The frame check comes after the profile is found and built.
  EXPECT_EQ(open_error("lidar:foo", opts({{"frame", Value("x")}})).rfind("unknown LiDAR", 0), 0u);
}

TEST(LidarCodec, ProfileFilesShadowAndAreChecked) {
  morvek_test::TmpDir dir;
  auto mine = builtin("vlp16");
  // A vlp16 profile in the file replaces the built-in one; only rpm differs, so the packet count
  // shows which profile was used.
  mine.rpm = 1200;
  auto broken = builtin("hdl32e");
  broken.name = "broken";
  broken.aliases = {};
  // broken has no model, aliases or timing. The file still loads; the fault is reported only when
  // that profile is opened.
  broken.model = "";
  broken.timing.reset();
  const std::string path = dir.file("profiles.pb");
  {
    const Bytes b = morvek_test::lidar::serialize(std::vector<lidar::proto::Profile>{mine, broken});
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
  }
  // puck is not among the default names, yet it opens through the aliases the file's vlp16 copied
  // from the built-in profile.
  auto c = open_codec("lidar:puck", opts({{"profiles", Value(path)}}));
  // The file's vlp16 encodes at its own 1200 rpm: 38 packets instead of 75.
  Message scan;
  scan.name = "scan";
  scan.fields = {{"timestamp", Value(1000.0)}, {"x", Value(Array(std::vector<double>{}))},
                 {"y", Value(Array(std::vector<double>{}))}, {"z", Value(Array(std::vector<double>{}))}};
  EXPECT_EQ(codec::encode_all(*c, scan).value().size(), 38u);
  EXPECT_EQ(open_error("lidar:broken", opts({{"profiles", Value(path)}})),
            "LiDAR profile \"broken\": timing.firing_period_ns must be positive");
  // Known names list the file's profiles first, in file order, then the built-ins.
  EXPECT_EQ(open_error("lidar:nope", opts({{"profiles", Value(path)}})).rfind(
                "unknown LiDAR \"nope\" (known: vlp16, broken, pandar_40p", 0),
            0u);
}

TEST(LidarCodec, RevolutionsEndWhereTheAzimuthWraps) {
  auto c = open_codec("lidar:vlp16");
  // A codec opened without options paces its output.
  EXPECT_TRUE(c->paced());
  // 350.0 .. 358.8, then 359.6, 359.9, 0.1 (the wrap) ..
  EXPECT_TRUE(feed(*c, vlp16_packet(run(350, 0.8))).empty());
  std::vector<double> second{359.6, 359.9};
  for (double a : run(0.1, 0.2, 10)) second.push_back(a);
  // The second packet is stamped one packet after the first: 24 firings of 55.296 us.
  auto out = feed(*c, vlp16_packet(second, {}, 1000.0 + 24 * 55.296e-6));
  ASSERT_EQ(out.size(), 1u);
  const Message& m = out[0];
  EXPECT_EQ(m.name, "scan");
  std::vector<std::string> names;
  for (const auto& f : m.fields) names.push_back(f.first.str());
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "model", "return_mode", "rpm", "packets", "x", "y", "z",
                                             "intensity", "channel", "azimuth", "distance", "return", "time"}));
  EXPECT_EQ(*m.field("model"), Value("vlp16"));
  EXPECT_EQ(*m.field("return_mode"), Value("strongest"));
  // vlp16 packets give no rpm here, so the field is present but null.
  EXPECT_TRUE(m.field("rpm")->is_null());
  // Both packets contribute; the wrap at 0.1 closes the revolution after 12 + 2 groups, 32 points
  // each.
  EXPECT_EQ(*m.field("packets"), Value(std::int64_t{2}));
  EXPECT_EQ(points(m), 14u * 32);
  // Expected Array type code per column, index by index with cols; f is float, as the time column
  // read with get_if<float> shows.
  const char* codes[] = {"f", "f", "f", "B", "H", "f", "f", "B", "f"};
  const char* cols[] = {"x", "y", "z", "intensity", "channel", "azimuth", "distance", "return", "time"};
  for (int i = 0; i < 9; ++i) {
    SCOPED_TRACE(cols[i]);
    EXPECT_EQ(m.field(cols[i])->if_array()->type_code(), codes[i][0]);
    EXPECT_EQ(m.field(cols[i])->if_array()->size(), points(m));
  }
  // Times are relative to the first group of the revolution; the packet carries
  // the timestamp and no bytes.
  const auto& times = *m.field("time")->if_array()->get_if<float>();
  EXPECT_EQ(times.front(), 0.0f);
  // The 14 groups hold 28 firing sequences. The last one starts 27 periods of 55.296 us after the
  // first, and its last channel adds 15 steps of 2.304 us.
  EXPECT_NEAR(times.back(), (2 * 12 + 2 * 2 - 1) * 55.296e-6 + 15 * 2.304e-6, 5e-7);  // whole microseconds
  ASSERT_TRUE(m.packet);
  EXPECT_TRUE(m.packet->data.empty());
  EXPECT_EQ(m.packet->timestamp, *m.field("timestamp")->if_float());
  EXPECT_NEAR(*m.packet->timestamp, 1000.0, 1e-6);
  // The next revolution holds the rest of the second packet.
  out = feed(*c, vlp16_packet(run(2.1, 30)));
  ASSERT_EQ(out.size(), 0u);
  // 0.5 drops below 332.1 and wraps at once. The closed scan holds those ten groups plus twelve,
  // from two packets.
  out = feed(*c, vlp16_packet(run(0.5, 1)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(points(out[0]), (10u + 12) * 32);
  EXPECT_EQ(*out[0].field("packets"), Value(std::int64_t{2}));
}

TEST(LidarCodec, PhaseMovesTheCut) {
  // Phase 90 moves the cut from 0 to 90 degrees.
  auto c = open_codec("lidar:vlp16", opts({{"phase", Value(90.0)}}));
  EXPECT_TRUE(feed(*c, vlp16_packet(run(100, 2))).empty());
  // The step from 122 down to 80 is not the cut; the cut comes between 88 and 90. The scan
  // therefore holds the first packet's 12 groups plus 80, 82, 84, 86 and 88.
  auto out = feed(*c, vlp16_packet(run(80, 2)));  // 80 .. 102: cut at 90
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(points(out[0]), (12u + 5) * 32);
}

TEST(LidarCodec, PacketsThatWrapTwice) {
  auto c = open_codec("lidar:vlp16");
  EXPECT_TRUE(feed(*c, vlp16_packet(run(100, 1))).empty());
  // After 100..111, 300 still rises. Each 10 drops below the 300 before it and closes a scan:
  // first one of 13 groups, then five of a 10 and a 300. The last 10 is left open.
  auto out = feed(*c, vlp16_packet({300, 10, 300, 10, 300, 10, 300, 10, 300, 10, 300, 10}));
  // The first group (300) continues the revolution; each 10 after a 300 wraps.
  ASSERT_EQ(out.size(), 6u);
  // Only the first scan closed by a packet carries return_mode; later ones from the same packet
  // leave it and rpm null.
  EXPECT_EQ(*out[0].field("return_mode"), Value("strongest"));
  EXPECT_TRUE(out[1].field("return_mode")->is_null());
  EXPECT_TRUE(out[1].field("rpm")->is_null());
  EXPECT_EQ(points(out[0]), 13u * 32);
  EXPECT_EQ(points(out[1]), 2u * 32);
}

TEST(LidarCodec, ABadPacketLeavesTheRevolutionAsItWas) {
  auto c = open_codec("lidar:vlp16");
  auto d = open_codec("lidar:vlp16");
  // c and d start from the same open revolution, so their later outputs can be compared.
  for (auto* codec : {c.get(), d.get()}) EXPECT_TRUE(feed(*codec, vlp16_packet(run(300, 1))).empty());
  Packet bad = vlp16_packet(run(0, 1));
  // Writes the byte the codec reads as the return mode with a value it does not know.
  bad.data[1204] = 0x3A;
  auto r = codec::decode_all(*c, bad);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "decode error: vlp16: unknown return mode 0x3A (known: 0x37 strongest, 0x38 last, 0x39 last_strongest)");
  auto a = feed(*c, vlp16_packet(run(0, 1)));
  auto b = feed(*d, vlp16_packet(run(0, 1)));
  ASSERT_EQ(a.size(), 1u);
  // Equal output shows that the failed decode neither added to nor closed c's revolution.
  EXPECT_EQ(a, b);
}

TEST(LidarCodec, SourcesKeepSeparateRevolutions) {
  auto c = open_codec("lidar:vlp16");
  // Sources 1, 2 and none each open a revolution of their own.
  EXPECT_TRUE(feed(*c, vlp16_packet(run(300, 1), 1)).empty());
  EXPECT_TRUE(feed(*c, vlp16_packet(run(200, 1), 2)).empty());
  EXPECT_TRUE(feed(*c, vlp16_packet(run(250, 1), {})).empty());
  auto two = feed(*c, vlp16_packet(run(100, 1), 2));  // source 2 wraps (200 -> 100)
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].packet->source, 2u);
  EXPECT_EQ(points(two[0]), 12u * 32);
  // 312 follows source 1's 300..311; the 250 and 100 from other sources in between did not disturb
  // it.
  EXPECT_TRUE(feed(*c, vlp16_packet(run(312, 1), 1)).empty());  // source 1 goes on
  // The source-less revolution left at 250 wraps at 0, and its scan carries no source.
  auto none = feed(*c, vlp16_packet(run(0, 1), {}));
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0].packet->source);
}

// A source that ended (a departed TCP client) takes its open revolution with
// it: nothing of it comes out, and a later source of that number starts anew.
TEST(LidarCodec, TheEndOfASourceDropsItsOpenRevolution) {
  auto c = open_codec("lidar:vlp16");
  EXPECT_TRUE(feed(*c, vlp16_packet(run(300, 1), 1)).empty());
  EXPECT_TRUE(feed(*c, vlp16_packet(run(200, 1), 2)).empty());
  EXPECT_TRUE(feed(*c, vlp16_packet(run(250, 1), {})).empty());
  // Ending source 1 drops its revolution at 300. Ending the unseen 9 is accepted. Ending the empty
  // source drops the one at 250.
  c->end_source(1);
  c->end_source(9);  // never seen
  c->end_source({});
  // 300 -> 100 would have closed source 1's revolution; it starts one instead.
  EXPECT_TRUE(feed(*c, vlp16_packet(run(100, 1), 1)).empty());
  // The scan holds only the packet at 100, the first one after source 1 restarted.
  auto one = feed(*c, vlp16_packet(run(0, 1), 1));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(*one[0].field("packets"), Value(std::int64_t{1}));
  EXPECT_EQ(points(one[0]), 12u * 32);
  EXPECT_TRUE(feed(*c, vlp16_packet(run(0, 1), {})).empty());  // no revolution left to close
  auto two = feed(*c, vlp16_packet(run(100, 1), 2));             // the other source kept its own
  ASSERT_EQ(two.size(), 1u);
  EXPECT_EQ(two[0].packet->source, 2u);
  EXPECT_EQ(points(two[0]), 12u * 32);
}

TEST(LidarCodec, OneScanPerPacket) {
  // With frame packet, every packet becomes a scan of its own, and nothing is held between
  // packets.
  auto c = open_codec("lidar:pandar_xt16", opts({{"frame", Value("packet")}}));
  const lidar::Model m = model_of(builtin("pandar_xt16"));
  Packet p;
  p.data = build_packet(m, {});
  // Low byte first: 0x58 + 0x02 * 256 = 600.
  p.data[551] = 0x58;  // motor speed 600
  p.data[552] = 0x02;
  p.timestamp = 5.0;
  p.source = 7;
  const Bytes bytes = p.data;
  // Feeding the same packet twice must give the same scan. Each scan keeps the packet's bytes and
  // source.
  for (int i = 0; i < 2; ++i) {
    auto out = feed(*c, p);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(*out[0].field("packets"), Value(std::int64_t{1}));
    EXPECT_EQ(*out[0].field("rpm"), Value(std::int64_t{600}));
    EXPECT_EQ(out[0].packet->data, bytes);
    EXPECT_EQ(out[0].packet->source, 7u);
    EXPECT_EQ(points(out[0]), 8u * 16);
  }
}

TEST(LidarCodec, EncodeErrors) {
  auto c = open_codec("lidar:vlp16");
  auto arr = [](std::vector<double> v) { return Value(Array(std::move(v))); };
  auto scan = [](message::Fields f) {
    Message m;
    m.name = "scan";
    m.fields = std::move(f);
    return m;
  };
  Message frame;
  frame.name = "frame";
  Message nameless;
  nameless.packet = Packet{};
  // One-point columns, for cases that need a valid x, y and z.
  const Value xs = arr({1}), ys = arr({1}), zs = arr({1});
  struct Case {
    const char* what;
    Message msg;
    std::string text;
  } cases[] = {
      {"other name", frame, "the lidar codec encodes \"scan\" messages, not \"frame\""},
      {"no name", nameless, "the lidar codec encodes \"scan\" messages, not \"\""},
      {"xyz and azimuth", scan({{"x", xs}, {"y", ys}, {"z", zs}, {"azimuth", xs}}),
       "encode error: a scan needs x, y and z, or distance, azimuth and channel"},
      {"no points", scan({}), "encode error: a scan needs x, y and z, or distance, azimuth and channel"},
      {"extra field", scan({{"x", xs}, {"y", ys}, {"z", zs}, {"foo", Value(1.0)}}),
       "encode error: a scan has no field \"foo\""},
      {"two x", scan({{"x", xs}, {"y", ys}, {"z", zs}, {"x", xs}}), "encode error: a scan has no field \"x\""},
      {"timestamp list", scan({{"timestamp", arr({1.0, 2.0})}, {"x", xs}, {"y", ys}, {"z", zs}}),
       "encode error: field timestamp: expected one number"},
      {"timestamp text", scan({{"timestamp", Value("now")}}), "encode error: field timestamp: \"now\" is not numbers"},
      {"timestamp NaN", scan({{"timestamp", Value(NAN)}}), "encode error: field timestamp: NaN is not a finite time"},
      {"x as a map", scan({{"x", Value(value::Map{})}}), "encode error: field x: {} is not numbers"},
      {"channel out of range", scan({{"distance", xs}, {"azimuth", xs}, {"channel", arr({16})}}),
       "encode error: vlp16: channel 16 is not in 0..16"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    auto r = codec::encode_all(*c, k.msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), k.text);
  }
  // Null fields count as absent; booleans and plain numbers are one number each.
  auto ok = codec::encode_all(
      *c, scan({{"timestamp", Value(std::int64_t{100})}, {"distance", Value(5.0)}, {"azimuth", Value(true)},
                {"channel", Value(std::int64_t{3})}, {"x", Value()}, {"intensity", Value(std::uint64_t{7})}}));
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // A single point still fills a whole revolution of 75 packets, the same count an empty scan
  // gives.
  EXPECT_EQ(ok->size(), 75u);
}

TEST(LidarCodec, DecodedScansEncodeUnchanged) {
  auto dec = open_codec("lidar:vlp16", opts({{"frame", Value("packet")}}));
  auto enc = open_codec("lidar:vlp16");
  // One packet of azimuths 10 to 14.4, decoded as its own scan.
  auto out = feed(*dec, vlp16_packet(run(10, 0.4)));
  ASSERT_EQ(out.size(), 1u);
  auto packets = codec::encode_all(*enc, out[0]);
  ASSERT_TRUE(packets.ok()) << packets.error().to_string();
  // The scan is spread over a full revolution of 75 packets, and the first packet takes the scan's
  // timestamp.
  ASSERT_EQ(packets->size(), 75u);
  EXPECT_NEAR(*packets->front().timestamp, *out[0].field("timestamp")->if_float(), 1e-6);
  // Every point comes back (one per cell) with its distance and intensity.
  auto again = open_codec("lidar:vlp16", opts({{"frame", Value("packet")}}));
  std::size_t total = 0;
  // Decoding each encoded packet and summing the points must give back the original count.
  for (auto& p : *packets) {
    for (auto& m : feed(*again, p)) total += points(m);
  }
  EXPECT_EQ(total, points(out[0]));
}

// ---------------------------------------------------------------- pacing

namespace {

struct Rig {
  // Records what the channel sends and when.
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::optional<clock::Clock> clock;
  std::optional<channel::Channel> channel;
  // A start time makes a simulated clock that moves only on advance. nullopt leaves clock empty,
  // so the channel paces in real time.
  Rig(std::optional<double> start, Options o = {}) {
    if (start) clock = *clock::Clock::create(*start);
    channel = channel::Channel::assemble(transport, open_codec("lidar:vlp16", std::move(o)), clock);
  }
};

Message empty_scan(std::optional<double> t) {
  Message m;
  m.name = "scan";
  // The timestamp is optional, so the clock-time fallback can be tested.
  if (t) m.fields.emplace_back("timestamp", Value(*t));
  // Empty distance, azimuth and channel columns make a scan with no points, which still encodes to
  // 75 packets.
  m.fields.emplace_back("distance", Value(Array(std::vector<double>{})));
  m.fields.emplace_back("azimuth", Value(Array(std::vector<double>{})));
  m.fields.emplace_back("channel", Value(Array(std::vector<double>{})));
  return m;
}

}  // namespace

TEST(LidarPacing, OnASimulatedClock) {
  Rig rig(100.0);
  // The scan's stamp 50 differs from the clock's 100; sent timestamps keep the packets' spacing
  // within the scan.
  ASSERT_TRUE(rig.channel->send(empty_scan(50.0)).ok());
  // The first packet goes at once; the others are due at their offsets
  // (24 firings of 55.296 us apart: 1.327 ms per packet).
  EXPECT_EQ(rig.transport->sent_count(), 1u);
  EXPECT_EQ(rig.clock->pending(), 74u);
  ASSERT_TRUE(rig.clock->advance(0.05).ok());  // 37 more are due by 50 ms (0.05 / 0.0013271 = 37.7)
  EXPECT_EQ(rig.transport->sent_count(), 38u);
  ASSERT_TRUE(rig.clock->advance(1).ok());
  const auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 75u);
  // 74 gaps of one packet: 74 * 24 * 55.296 us is about 98.2 ms.
  EXPECT_NEAR(*sent[74].timestamp - *sent[0].timestamp, 74 * 24 * 55.296e-6, 1e-6);

  // A close before the advance: the scheduled sends are skipped.
  Rig closed(0.0);
  ASSERT_TRUE(closed.channel->send(empty_scan(50.0)).ok());
  // Close after send leaves 74 sends scheduled; advancing runs them without sending anything.
  closed.channel->close();
  ASSERT_TRUE(closed.clock->advance(1).ok());
  EXPECT_EQ(closed.transport->sent_count(), 1u);

  // Without pacing everything goes at once.
  Rig unpaced(0.0, opts({{"pace", Value(false)}}));
  ASSERT_TRUE(unpaced.channel->send(empty_scan(50.0)).ok());
  EXPECT_EQ(unpaced.transport->sent_count(), 75u);
}

TEST(LidarPacing, WithoutATimestampTheClockTimeIsUsed) {
  Rig rig(1234.5);
  ASSERT_TRUE(rig.channel->send(empty_scan(std::nullopt)).ok());
  const auto sent = rig.transport->sent();
  ASSERT_EQ(sent.size(), 1u);
  // The first packet takes the clock's 1234.5 as the scan time.
  EXPECT_NEAR(*sent[0].timestamp, 1234.5, 1e-9);
  // Pending sends hold the channel until they run.
  rig.channel->close();
  // Advancing after close must still succeed while the pending sends run out.
  ASSERT_TRUE(rig.clock->advance(1).ok());
}

TEST(LidarPacing, InRealTime) {
  // With no simulated clock, send waits on the real clock and returns only after the last packet
  // has gone.
  Rig rig(std::nullopt);
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(rig.channel->send(empty_scan(50.0)).ok());
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(rig.transport->sent_count(), 75u);
  // The last packet is due 98 ms after the first.
  EXPECT_GE(took, 0.095);
  const auto at = rig.transport->sent_at();
  // The recorded first and last send times must also be that far apart.
  EXPECT_GE(std::chrono::duration<double>(at.back() - at.front()).count(), 0.095);
}
