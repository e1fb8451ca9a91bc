/*
 * Exercises the rtcm codec through open, decode_all, encode_all and the codec's own decode and
 * encode. It covers splitting byte streams into frames, keeping an unfinished frame per source
 * across packets, dropping frames whose checks fail while still finding frames inside them, and
 * turning encode failures into error kinds and texts. The helpers build a fresh codec, packets
 * with an optional source and time, and synthetic frames. number_frame makes a frame whose payload
 * holds only a message number and zero bytes, which shows how a supported number with too little
 * data is reported.
 */
#include <gtest/gtest.h>

#include <random>

#include "codec/rtcm.hpp"
#include "rtcm_fixtures.hpp"

using namespace morvek_core;
using namespace morvek_core::codec;
using namespace rtcm_fixtures;
using message::Bytes;

namespace {

// Every test opens its own codec, so bytes buffered by one test never reach another. A bare name
// with no options is the only form the factory test accepts.
CodecBox make() {
  auto c = open("rtcm", {});
  EXPECT_TRUE(c.ok());
  return std::move(*c);
}

// Source and timestamp stay empty unless given. The encode test relies on this to check that
// encoded packets carry neither.
Packet packet(const Bytes& data, std::optional<std::uint64_t> source = std::nullopt, std::optional<double> ts = std::nullopt) {
  Packet p;
  p.data = data;
  p.source = source;
  p.timestamp = ts;
  return p;
}

// Returns every message the packet completes. An empty result means all its bytes were buffered or
// discarded.
std::vector<Message> feed(Codec& c, Packet p) {
  auto r = decode_all(c, std::move(p));
  EXPECT_TRUE(r.ok());
  return std::move(*r);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes k1005 = {0xD3, 0x00, 0x13, 0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                     0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33, 0x36, 0x0B, 0x98};
const Bytes kEmpty = {0xD3, 0x00, 0x00, 0x47, 0xEA, 0x4B};

// Example: number_frame(1005, 2) gives a well-framed payload far too short for 1005. The codec
// still names it "1005", but with no fields.
Bytes number_frame(unsigned number, std::size_t extra = 0) {
  Bits b;
  b.u(12, number);
  for (std::size_t i = 0; i < extra; ++i) b.u(8, 0);
  return frame_of(b.payload());
}

std::vector<std::string> names(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.name.value_or("<none>"));
  return out;
}

}  // namespace

// An empty argument after the colon is refused just like a non-empty one. Any option name is
// listed in the error text.
TEST(RtcmCodec, FactoryRefusesArgumentsAndOptions) {
  auto a = open("rtcm:x", {});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().to_string(), "the rtcm codec takes no argument");
  auto e = open("rtcm:", {});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().to_string(), "the rtcm codec takes no argument");
  Options o;
  o.insert("speed", Value(std::int64_t{1}));
  auto b = open("rtcm", std::move(o));
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().to_string(), "the rtcm codec does not take the option(s) speed");
}

TEST(RtcmCodec, FramesBecomeMessagesWithTheirOwnBytes) {
  auto c = make();
  const Bytes corrupt1005 = number_frame(1005, 2);
  // The leading 0x00 0x11 and the trailing 0x01 produce no message. 4094 and 1018 frame correctly
  // but are unsupported, so they come out as NotSupported carrying only message_number.
  const auto out = feed(*c, packet(cat({{0x00, 0x11}, k1005, number_frame(4094), number_frame(1018),
                                       corrupt1005, kEmpty, {0x01}}), 7, 1.5));
  EXPECT_EQ(names(out), (std::vector<std::string>{"1005", "NotSupported", "NotSupported", "1005", "RTCM"}));
  EXPECT_EQ(out[0].fields.size(), 12u);
  // Each message points at a packet holding just its own frame bytes, while source 7 and time 1.5
  // are copied from the input packet.
  EXPECT_EQ(out[0].packet->data, k1005);
  EXPECT_EQ(out[0].packet->source, 7u);
  EXPECT_EQ(out[0].packet->timestamp, 1.5);
  EXPECT_EQ(out[1].fields, (message::Fields{{"message_number", I(4094)}}));
  EXPECT_EQ(out[2].fields, (message::Fields{{"message_number", I(1018)}}));
  EXPECT_TRUE(out[3].fields.empty());
  EXPECT_EQ(out[3].packet->data, corrupt1005);
  EXPECT_TRUE(out[4].fields.empty());
  EXPECT_EQ(out[4].packet->data, kEmpty);
}

TEST(RtcmCodec, SplitsAtEveryByteAndInterleavedSources) {
  const Bytes stream = cat({k1005, kEmpty, number_frame(1077, 30)});
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto c = make();
    // cut runs from 0 to the full size, so an empty head and an empty tail are both tried.
    const Bytes head(stream.begin(), stream.begin() + static_cast<long>(cut));
    const Bytes tail(stream.begin() + static_cast<long>(cut), stream.end());
    auto first = feed(*c, packet(head, 1, 1.0));
    // Another source's bytes in between, and a half frame of a third.
    auto other = feed(*c, packet(cat({kEmpty, {0xD3, 0x00}}), 2, 9.0));
    // Source 2's complete empty frame comes out at once. Its two trailing bytes stay buffered for
    // source 2 without disturbing source 1's partial frame.
    ASSERT_EQ(names(other), std::vector<std::string>{"RTCM"});
    auto second = feed(*c, packet(tail, 1, 2.0));
    first.insert(first.end(), second.begin(), second.end());
    ASSERT_EQ(names(first), (std::vector<std::string>{"1005", "RTCM", "1077"}));
    // A frame completed by the second packet carries that packet's time.
    EXPECT_EQ(first[0].packet->timestamp, cut >= k1005.size() ? 1.0 : 2.0);
    // The last frame, finished by the second packet, carries source 1 whichever packet started it.
    EXPECT_EQ(first[2].packet->source, 1u);
  }
}

TEST(RtcmCodec, BadCrcAndLengthsAreDroppedAndFramesInsideThemFound) {
  auto c = make();
  Bytes bad = k1005;
  // Flipping one payload bit makes the frame fail its check, so the whole frame is dropped with no
  // message.
  bad[10] ^= 0x01;
  // A stray preamble that claims 1023 bytes holds the frames behind it back
  // until enough bytes came to check it; then they are found.
  const Bytes stray = {0xD3, 0x03, 0xFF};
  auto out = feed(*c, packet(cat({bad, stray, k1005, kEmpty})));
  EXPECT_TRUE(out.empty());
  // The 1100 zero bytes go past the stray's claimed length, so it can be checked and rejected.
  // k1005 and kEmpty then come out, while the zeros themselves produce nothing.
  out = feed(*c, packet(Bytes(1100, 0x00)));
  EXPECT_EQ(names(out), (std::vector<std::string>{"1005", "RTCM"}));
  // A frame inside a corrupted candidate.
  Bits b;
  // One leading zero byte followed by all of k1005 becomes the payload of an outer frame.
  b.u(8, 0);
  for (auto x : k1005) b.u(8, x);
  Bytes outer = frame_of(b.payload());
  // Spoiling the outer frame's last byte makes its check fail. Instead of the outer frame, the
  // decoder finds k1005 inside its payload.
  outer.back() ^= 0x55;
  out = feed(*c, packet(outer));
  EXPECT_EQ(names(out), std::vector<std::string>{"1005"});
  out = feed(*c, packet(frame_of({0x3E, 0xD0})));  // 1005 too short: no fields
  ASSERT_EQ(names(out), std::vector<std::string>{"1005"});
  EXPECT_TRUE(out[0].fields.empty());
}

TEST(RtcmCodec, ReservedBitsInTheHeaderAreAccepted) {
  auto c = make();
  Bytes f = frame_of({});
  // Changing the second header byte changes what the checksum covers. The checksum is therefore
  // recomputed over the first three bytes and stored most significant byte first in bytes 3 to 5,
  // so only the header bits differ from a plain empty frame.
  f[1] = 0xFC;
  const std::uint32_t crc = gnss::rtcm::crc24q(f.data(), 3);
  f[3] = static_cast<std::uint8_t>(crc >> 16);
  f[4] = static_cast<std::uint8_t>(crc >> 8);
  f[5] = static_cast<std::uint8_t>(crc);
  EXPECT_EQ(names(feed(*c, packet(f))), std::vector<std::string>{"RTCM"});
}

TEST(RtcmCodec, RandomNoiseNeverFailsAndKeepsLittle) {
  auto c = make();
  // The fixed seed makes the 300 noise packets the same on every run.
  std::mt19937 rng(3);
  for (int i = 0; i < 300; ++i) {
    // Packet lengths run from 1 to 700 bytes.
    Bytes noise(1 + rng() % 700);
    // About one byte in four is forced to the preamble byte, plus random hits. Many candidate
    // frames therefore start and must be rejected or held.
    for (auto& x : noise) x = static_cast<std::uint8_t>(rng() % 4 == 0 ? 0xD3 : rng());
    std::vector<Message> out;
    // Sources 0 to 2 receive interleaved noise. Only the status is checked; the decoded output is
    // thrown away.
    EXPECT_TRUE(c->decode(packet(noise, rng() % 3), out).ok());
  }
  // What is left is at most one unfinished candidate per source: a valid frame
  // after enough bytes still comes out.
  auto out = feed(*c, packet(cat({Bytes(1100, 0), k1005}), 0));
  ASSERT_FALSE(out.empty());
  // Noise still buffered for source 0 may complete as other messages first, so only the last
  // message is checked.
  EXPECT_EQ(out.back().name, "1005");
}

TEST(RtcmCodec, EncodeNamesAndErrors) {
  auto c = make();
  Message m;
  m.name = "1005";
  // The message carries a packet with a source and a time, yet the encoded packet has neither.
  m.packet = packet({}, 3, 12.0);
  m.fields = {{"reference_station_id", I(2003)}, {"reserved_24_6", I(0)}, {"gps_flag", I(1)},
              {"glonass_flag", I(0)}, {"galileo_flag", I(0)}, {"reference_station_ind", I(0)},
              {"antenna_ref_point_ecef_x_m", D(1114104.5999)}, {"single_receiver_osc_ind", I(0)},
              {"reserved_73_1", I(0)}, {"antenna_ref_point_ecef_y_m", D(-4850729.7108)},
              {"quarter_cycle_ind", I(0)}, {"antenna_ref_point_ecef_z_m", D(3975521.4643)},
              {"antenna_height_m", D(9.0)}};  // not a field of 1005: ignored
  // k1005's own field values encode back to its exact bytes. The extra antenna_height_m is not
  // read for 1005.
  auto out = encode_all(*c, m);
  ASSERT_TRUE(out.ok()) << out.error().to_string();
  ASSERT_EQ(out->size(), 1u);
  EXPECT_EQ((*out)[0].data, k1005);
  EXPECT_FALSE((*out)[0].timestamp);
  EXPECT_FALSE((*out)[0].source);
  // The working frame is cleared between builds: a shorter frame after a longer one.
  Message e;
  e.name = "1029";
  e.fields = {{"reference_station_id", I(1)}, {"modified_julian_day_number", I(2)}, {"seconds_of_day_s", I(3)},
              {"text_str", S("")}};
  auto ef = encode_all(*c, e);
  ASSERT_TRUE(ef.ok());
  // Decoding the 1029 packet returns its fields sorted by name, not in the order they were given.
  auto back = decode_all(*c, (*ef)[0]);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ((*back)[0].fields, (message::Fields{{"modified_julian_day_number", I(2)}, {"reference_station_id", I(1)},
                                                {"seconds_of_day_s", I(3)}, {"text_str", S("")}}));
  // Decoded fields re-encode to the same frame.
  auto dec = decode_all(*c, packet(k1005));
  Message again;
  again.name = "1005";
  again.fields = (*dec)[0].fields;
  EXPECT_EQ((*encode_all(*c, again))[0].data, k1005);

  // The expected unknown-variant text lists the three special variants, then one Msg entry for
  // each supported number in supported_numbers order.
  const std::string variants = [] {
    std::string s = "`Empty`, `Corrupt`, `MsgNotSupported`";
    for (auto n : gnss::rtcm::supported_numbers()) s += ", `Msg" + std::to_string(n) + "`";
    return s;
  }();
  // Dropping the last field of m removes antenna_height_m, which 1006 needs.
  Message bad6 = m;
  bad6.name = "1006";
  bad6.fields.pop_back();
  // Names that are not all digits, including empty and absent ones, give Unsupported. All-digit
  // names that are not supported numbers fail as Encode errors, even with a leading zero or a
  // value past 64 bits.
  const struct {
    std::optional<std::string> name;
    Message base;
    error::Kind kind;
    std::string text;
  } cases[] = {
      {"GGA", m, error::Kind::Unsupported,
       R"(the rtcm codec encodes messages named by number (1005, 1077, ...), not "GGA")"},
      {"", m, error::Kind::Unsupported, R"(the rtcm codec encodes messages named by number (1005, 1077, ...), not "")"},
      {std::nullopt, m, error::Kind::Unsupported,
       R"(the rtcm codec encodes messages named by number (1005, 1077, ...), not "")"},
      {"1005a", m, error::Kind::Unsupported,
       R"(the rtcm codec encodes messages named by number (1005, 1077, ...), not "1005a")"},
      {"1018", m, error::Kind::Encode, "encode error: RTCM 1018: unknown variant `Msg1018`, expected one of " + variants},
      {"01005", m, error::Kind::Encode, "encode error: RTCM 01005: unknown variant `Msg01005`, expected one of " + variants},
      {"99999999999999999999", m, error::Kind::Encode,
       "encode error: RTCM 99999999999999999999: unknown variant `Msg99999999999999999999`, expected one of " + variants},
      {"1006", bad6, error::Kind::Encode, "encode error: RTCM 1006: missing field `antenna_height_m`"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.text.substr(0, 60));
    Message x = k.base;
    x.name = k.name;
    std::vector<Packet> pk;
    // The codec's own encode is called so the error kind can be compared, not only the text.
    auto r = c->encode(x, pk);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), k.kind);
    EXPECT_EQ(r.error().to_string(), k.text);
  }
  Message range = m;
  // fields[0] is reference_station_id. 5000 does not fit it, so encoding fails with the OutOfRange
  // detail.
  range.fields[0].second = I(5000);
  std::vector<Packet> pk;
  auto r = c->encode(range, pk);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "encode error: RTCM 1005: OutOfRange");
}
