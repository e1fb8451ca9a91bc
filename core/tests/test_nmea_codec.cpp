/*
 * Tests the "nmea" codec as opened through the codec factory. They cover option checks, the
 * decoding of byte packets into messages one finished line at a time for each source, the refusing
 * of bad lines, the capping of waiting partial lines, and the encoding of five sentence types back
 * into checksummed text. The helpers build packets, run decode_all and encode_all, and turn a
 * result or error into strings for comparison. Decode state stays inside a codec between calls, so
 * each test opens its own codec and several depend on the order of their decode calls.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "codec/nmea.hpp"
#include "gnss_show.hpp"
#include "nmea_lines.hpp"

using namespace morvek_core;
using codec::Codec;
using codec::CodecBox;
using message::Message;
using message::Packet;
using morvek_test::nmea_line;
using morvek_test::show;
using value::Value;

namespace {

// Full checksummed lines ending in CR LF; the tests cut them at fixed offsets to feed partial
// sentences.
const std::string kGga = nmea_line("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,") + "\r\n";
const std::string kRmc = nmea_line("GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W") + "\r\n";

// Opens the codec by its bare spec name with the given options; a failed open is recorded as a
// test failure carrying the error text.
CodecBox open_nmea(value::Options options = {}) {
  auto r = codec::open("nmea", std::move(options));
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

// The data is copied byte for byte; timestamp and source stay empty unless given, and the decoded
// messages are checked to carry them back.
Packet packet(std::string_view data, std::optional<double> timestamp = std::nullopt,
              std::optional<std::uint64_t> source = std::nullopt) {
  Packet p;
  p.data.assign(data.begin(), data.end());
  p.timestamp = timestamp;
  p.source = source;
  return p;
}

// On error the failure is recorded and an empty vector comes back, so callers can go on to compare
// sizes.
std::vector<Message> decode(Codec& c, Packet p) {
  auto r = codec::decode_all(c, std::move(p));
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : std::vector<Message>{};
}

// Dereferences the message's packet, so it is only used on messages the decoder returned, which
// carry the line's bytes as data.
std::string data_of(const Message& m) { return std::string(m.packet->data.begin(), m.packet->data.end()); }

// A packet is attached only when a timestamp is given; the encoder then takes missing times and
// dates from it, e.g. timestamp t gives "GPGGA,123519.50,..." when no fix_time is set.
Message named(const char* name, message::Fields fields, std::optional<double> timestamp = std::nullopt) {
  Message m;
  m.name = name;
  m.fields = std::move(fields);
  if (timestamp) m.packet.emplace().timestamp = timestamp;
  return m;
}

// The sentence text an encode gives, or the error text.
std::string encode(Codec& c, const Message& m) {
  auto r = codec::encode_all(c, m);
  if (!r.ok()) return "error: " + r.error().to_string();
  // Each successful encode must give exactly one packet, and that packet must carry no timestamp
  // or source even when the message's packet had a timestamp.
  EXPECT_EQ(r->size(), 1u);
  const Packet& p = r->front();
  EXPECT_FALSE(p.timestamp);
  EXPECT_FALSE(p.source);
  return std::string(p.data.begin(), p.data.end());
}

}  // namespace

// Each case must fail to open, and the whole error text is compared; the last part shows a valid
// talker option taking effect.
TEST(NmeaCodec, Factory) {
  const struct {
    const char* spec;
    const char* option;
    Value value;
    const char* error;
  } cases[] = {
      {"nmea:x", nullptr, {}, "the nmea codec takes no argument"},
      {"nmea:", nullptr, {}, "the nmea codec takes no argument"},
      {"nmea", "talker", Value("gp"), "option talker: \"gp\" is not two capital letters (GP, GN, ...)"},
      {"nmea", "talker", Value("GPS"), "option talker: \"GPS\" is not two capital letters (GP, GN, ...)"},
      {"nmea", "talker", Value("\xc3\x89G"), "option talker: \"\xc3\x89G\" is not two capital letters (GP, GN, ...)"},
      {"nmea", "talker", Value(std::int64_t{12}), "option talker: \"12\" is not two capital letters (GP, GN, ...)"},
      {"nmea", "talker", Value(1.5), "option talker: 1.5 is not a string"},
      {"nmea", "rate", Value(1.0), "the nmea codec does not take the option(s) rate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    value::Options o;
    // Cases with no option name run with empty options, so only the spec itself is checked.
    if (c.option) o.insert(c.option, c.value);
    auto r = codec::open(c.spec, std::move(o));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  value::Options o;
  o.insert("talker", Value("GN"));
  auto gn = open_nmea(std::move(o));
  // The talker given at open replaces GP in the address, and the checksum covers the body between
  // '$' and '*'.
  EXPECT_EQ(encode(*gn, named("HDT", {})), "$GNHDT,,T*" + morvek_test::nmea_checksum("GNHDT,,T") + "\r\n");
}

TEST(NmeaCodec, DecodesLinesWithTheirPacket) {
  auto c = open_nmea();
  // A sentence split over two packets: one message when the line feed comes, with
  // that packet's timestamp and source and the whole line as data.
  EXPECT_TRUE(decode(*c, packet(kGga.substr(0, 20), 1.0, 7)).empty());
  // The second packet finishes GGA and brings a whole RMC and the start of an HDT; both finished
  // lines take this packet's timestamp 2.0, not the 1.0 of the packet that began GGA.
  auto out = decode(*c, packet(kGga.substr(20) + kRmc + "$GPHDT,1", 2.0, 7));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(*out[0].name, "GGA");
  EXPECT_EQ(data_of(out[0]), kGga);
  EXPECT_EQ(out[0].packet->timestamp, 2.0);
  EXPECT_EQ(out[0].packet->source, 7u);
  // Decoded packets carry none of the bus-specific parts.
  EXPECT_FALSE(out[0].packet->can || out[0].packet->lin || out[0].packet->flexray);
  // Fields print sorted by name, with 'f' for 32-bit floats; latitude 4807.038 N is 48 + 7.038/60
  // = 48.1173, and the decoder adds a talker field taken from the address.
  EXPECT_EQ(show(out[0].fields),
            "altitude=545.4f; fix_satellites=8; fix_time=\"12:35:19\"; fix_type=\"Gps\"; geoid_separation=46.9f; "
            "hdop=0.9f; latitude=48.1173; longitude=11.516666666666667; talker=\"GP\"");
  EXPECT_EQ(*out[1].name, "RMC");
  EXPECT_EQ(data_of(out[1]), kRmc);
  // The trailing partial sentence waits.
  out = decode(*c, packet(".5,T*" + morvek_test::nmea_checksum("GPHDT,1.5,T") + "\n", 3.0, 7));
  // A lone line feed ends a line as CR LF does; the data kept is the joined bytes from both
  // packets.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(show(out[0].fields), "heading=1.5f; talker=\"GP\"");
  EXPECT_EQ(data_of(out[0]), nmea_line("GPHDT,1.5,T") + "\n");
}

// Every line that starts with '$' or '!' and ends in a line feed gives one message, even a refused
// one, so its raw bytes are passed on; "noise" with no start byte and the trailing "\r\r" give
// none.
TEST(NmeaCodec, RefusedAndUnsupportedLines) {
  auto c = open_nmea();
  std::string bad = kGga;
  // One changed body byte leaves the stored checksum wrong, so the line is refused.
  bad[10] = '9';  // checksum no longer matches
  const std::string ais = nmea_line("!AIVDM,1,1,,B,15M67FC000G?ufbE`FepT@3n00Sa,0") + "\r\n";
  const std::string garmin = nmea_line("PGRMZ,246,f,3") + "\r\n";
  const std::string other = nmea_line("GPXXX,1") + "\n";
  const std::string not_ascii = nmea_line("\xc3\xa9PHDT,1.5,T") + "\n";
  auto out = decode(*c, packet("noise\r\n" + bad + ais + garmin + other + not_ascii + "\r\r"));
  ASSERT_EQ(out.size(), 5u);
  // A refused line has no name at all, while a well-formed line of an unknown type is named
  // "Unsupported".
  EXPECT_FALSE(out[0].name);
  EXPECT_TRUE(out[0].fields.empty());
  EXPECT_EQ(data_of(out[0]), bad);
  EXPECT_EQ(*out[1].name, "Unsupported");
  EXPECT_TRUE(out[1].fields.empty());  // '!' sentences carry no talker
  EXPECT_EQ(data_of(out[1]), ais);
  EXPECT_EQ(*out[2].name, "PGRMZ");
  // For this proprietary sentence the talker is its first two letters, "PG", while the name keeps
  // all five.
  EXPECT_EQ(show(out[2].fields), "altitude=246.0; fix_type=\"ThreeDimensional\"; talker=\"PG\"");
  EXPECT_EQ(*out[3].name, "Unsupported");
  // An unknown type still reports the talker from its address.
  EXPECT_EQ(show(out[3].fields), "talker=\"GP\"");
  EXPECT_FALSE(out[4].name);  // a talker that is not ASCII is refused like any bad line
  EXPECT_TRUE(out[4].fields.empty());
  EXPECT_EQ(data_of(out[4]), not_ascii);
}

// The cap on a waiting partial line is 1024 bytes, counted from its start byte.
TEST(NmeaCodec, LongPartialLines) {
  std::string kept(1024, 'A');  // 1024 bytes from the '$'
  kept[0] = '$';
  const std::string dropped = kept + "A";
  auto c = open_nmea();
  // Exactly 1024 bytes still wait and later come out as one refused line with the line feed.
  EXPECT_TRUE(decode(*c, packet(kept)).empty());
  auto out = decode(*c, packet("\n"));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(data_of(out[0]), kept + "\n");
  EXPECT_FALSE(out[0].name);

  // One byte more passes the cap, so the waiting line is dropped; its line feed then ends nothing,
  // and the GGA that follows decodes alone.
  EXPECT_TRUE(decode(*c, packet(dropped)).empty());
  out = decode(*c, packet("\n" + kGga));  // the rest of the long line goes; the next line comes through
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(data_of(out[0]), kGga);
  // Garbage that never holds a '$' or '!' is dropped as it comes.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(decode(*c, packet(std::string(1000, 'x'))).empty());
  // A complete line longer than the cap in one packet is still a line.
  const std::string whole = nmea_line("GPTXT,01,01,02," + std::string(2000, 'y')) + "\r\n";
  // The cap applies only to bytes left waiting between packets; a line finished inside one packet
  // is decoded whatever its length.
  out = decode(*c, packet(whole));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(*out[0].name, "TXT");
}

// Each source value has its own buffer, and so do packets with no source, so three interleaved
// partial lines finish separately and come back with their own source.
TEST(NmeaCodec, SourcesAreKeptApart) {
  auto c = open_nmea();
  EXPECT_TRUE(decode(*c, packet(kGga.substr(0, 30), 1.0, 1)).empty());
  EXPECT_TRUE(decode(*c, packet(kRmc.substr(0, 30), 1.0)).empty());  // no source: a key of its own
  EXPECT_TRUE(decode(*c, packet(kRmc.substr(0, 10), 1.0, 2)).empty());
  auto a = decode(*c, packet(kGga.substr(30), 2.0, 1));
  auto none = decode(*c, packet(kRmc.substr(30), 3.0));
  auto b = decode(*c, packet(kRmc.substr(10), 4.0, 2));
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(none.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(data_of(a[0]), kGga);
  EXPECT_EQ(data_of(none[0]), kRmc);
  EXPECT_FALSE(none[0].packet->source);
  EXPECT_EQ(data_of(b[0]), kRmc);
  EXPECT_EQ(b[0].packet->source, 2u);
}

// The stray "xx" and the "\r" before RMC hold no start byte and add nothing, leaving four messages
// from four lines.
TEST(NmeaCodec, EveryByteBoundary) {
  const std::string stream = "xx" + kGga + "\r" + kRmc + "$GPXXX*00\n" + nmea_line("GPHDT,90,T") + "\n";
  auto whole_codec = open_nmea();
  const auto whole = decode(*whole_codec, packet(stream));
  ASSERT_EQ(whole.size(), 4u);
  // Cut points run from 0 to the full size, so both the empty-first and empty-second splits are
  // covered, each with a fresh codec so no state carries between cuts.
  for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    auto c = open_nmea();
    auto out = decode(*c, packet(stream.substr(0, cut)));
    auto rest = decode(*c, packet(stream.substr(cut)));
    out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(out, whole);
  }
}

// '$' and '!' start every line and stand inside none, so on a stream mixed with
// binary frames a start byte in the binary data begins a line that ends at the
// next start byte: refused on its own, it takes no sentence down with it.
TEST(NmeaCodec, StartBytesInBinaryDataEndTheLineTheyBegin) {
  const std::string hdt = nmea_line("GPHDT,123.4,T") + "\r\n";
  const std::string ais = nmea_line("!AIVDM,1,1,,B,15M67FC000G?ufbE`FepT@3n00Sa,0") + "\r\n";
  // The '$' sits at offset 6 of these 12 bytes, so each refused part is ubx.substr(6), from that
  // '$' to the frame's end.
  const std::string ubx("\xB5\x62\x01\x07\x04\x00$\x00\x10\x02\x4A\x8E", 12);  // a '$' in its payload
  const struct {
    std::string stream;
    std::vector<std::pair<const char*, std::string>> lines;  // name (null: refused) and data
    // Bytes still waiting for source 4 after both packets.
    std::size_t pending;
  } cases[] = {
      {ubx + hdt, {{nullptr, ubx.substr(6)}, {"HDT", hdt}}, 0},
      {ubx + ais + ubx + hdt, {{nullptr, ubx.substr(6)}, {"Unsupported", ais}, {nullptr, ubx.substr(6)}, {"HDT", hdt}}, 0},
      {"!\x01\x02$\x03" + hdt, {{nullptr, "!\x01\x02$\x03"}, {"HDT", hdt}}, 0},
      // A checked sentence that lost its line end is refused like any other part.
      {hdt.substr(0, hdt.size() - 2) + hdt, {{nullptr, hdt.substr(0, hdt.size() - 2)}, {"HDT", hdt}}, 0},
      // A line feed in the binary data still ends the line there.
      {"$\x01\n\x02" + hdt, {{nullptr, "$\x01\n"}, {"HDT", hdt}}, 0},
      // A line waits for its line feed before it is cut, so that one refused
      // part comes whatever the packets; a lone start byte at the end waits too.
      {ubx + hdt.substr(0, 9), {}, 6 + 9},
      {hdt + "\x01$", {{"HDT", hdt}}, 1},
      {hdt + "$$", {{"HDT", hdt}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.stream));
    // In two packets cut at every byte (whole when one is empty).
    for (std::size_t cut = 0; cut <= c.stream.size(); ++cut) {
      SCOPED_TRACE(cut);
      // Built directly rather than through the factory so that streams().pending can be read.
      codec::nmea::Nmea nmea("GP");
      auto out = decode(nmea, packet(c.stream.substr(0, cut), 1.0, 4));
      auto rest = decode(nmea, packet(c.stream.substr(cut), 2.0, 4));
      out.insert(out.end(), rest.begin(), rest.end());
      ASSERT_EQ(out.size(), c.lines.size());
      for (std::size_t i = 0; i < out.size(); ++i) {
        // A null name in the table means the line must be refused: no name and no fields.
        EXPECT_EQ(out[i].name, c.lines[i].first ? std::optional<std::string>(c.lines[i].first) : std::nullopt);
        EXPECT_EQ(data_of(out[i]), c.lines[i].second);
        if (!c.lines[i].first) {
          EXPECT_TRUE(out[i].fields.empty());
        }
        EXPECT_EQ(out[i].packet->source, 4u);
      }
      // For the cut HDT case, the 6 bytes from the frame's '$' plus the 9 HDT bytes make 15
      // waiting; "$$" leaves both start bytes, 2.
      EXPECT_EQ(nmea.streams().pending(4), c.pending);
    }
  }
}

// A waiting line beyond the cap keeps what follows its last start byte, so long
// binary data before a sentence does not cost the sentence.
TEST(NmeaCodec, AnOverLongWaitingLineKeepsItsLastStart) {
  const std::string hdt = nmea_line("GPHDT,123.4,T") + "\r\n";
  // One '$' then 2000 non-start bytes, well past the 1024 cap.
  const std::string junk = "$" + std::string(2000, '\x01');
  codec::nmea::Nmea nmea("GP");
  EXPECT_TRUE(decode(nmea, packet(junk + hdt.substr(0, 8))).empty());
  // Past the cap, only the bytes from the last start byte are kept, here the 8 of the HDT prefix;
  // nullopt is the key for packets without a source.
  EXPECT_EQ(nmea.streams().pending(std::nullopt), 8u);
  auto out = decode(nmea, packet(hdt.substr(8)));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, std::optional<std::string>("HDT"));
  EXPECT_EQ(data_of(out[0]), hdt);
}

// Values are written with fixed decimals: latitude 48.1173 becomes 48 degrees and 0.1173 × 60 =
// 7.038 minutes, "4807.03800", and a negative value switches N/E to S/W. A missing field is left
// empty, GGA's fix type defaults to 1, a count such as 123.9 is written as 123, and VTG's km/h
// comes from knots, 10 × 1.852 = 18.52. RMC writes its mode letter from the status (A, D, N), and
// its date takes signed parts such as "+2101-+1-5", written as 050101.
TEST(NmeaCodec, EncodesTheFiveSentences) {
  auto c = open_nmea();
  const double t = 764426119.5;  // 1994-03-23 12:35:19.5 UTC
  const struct {
    Message msg;
    const char* body;
  } cases[] = {
      {named("GGA", {{"fix_time", Value("12:35:19")}, {"fix_type", Value("Gps")}, {"latitude", Value(48.1173)},
                     {"longitude", Value(11.5166667)}, {"fix_satellites", Value(std::int64_t{8})},
                     {"hdop", Value(0.9)}, {"altitude", Value(545.4)}, {"geoid_separation", Value(46.9)}}),
       "GPGGA,123519.00,4807.03800,N,01131.00000,E,1,08,0.90,545.400,M,46.900,M,,"},
      {named("GGA", {}, t), "GPGGA,123519.50,,,,,1,,,,M,,M,,"},
      {named("GGA", {{"latitude", Value(-48.1173)}, {"longitude", Value(-11.5166667)},
                     {"fix_type", Value(std::int64_t{4})}, {"fix_satellites", Value(123.9)}}, t),
       "GPGGA,123519.50,4807.03800,S,01131.00000,W,4,123,,,M,,M,,"},
      {named("RMC", {{"fix_time", Value("12:35:19")}, {"fix_date", Value("1994-03-23")}, {"lat", Value(48.1173)},
                     {"lon", Value(11.5166667)}, {"speed_over_ground", Value(22.4)}, {"true_course", Value(84.4)},
                     {"magnetic_variation", Value(-3.1)}}),
       "GPRMC,123519.00,A,4807.03800,N,01131.00000,E,22.40,84.40,230394,3.1,W,A"},
      {named("RMC", {{"status_of_fix", Value("Differential")}, {"magnetic_variation", Value(0.0)}}, t),
       "GPRMC,123519.50,D,,,,,,,230394,0.0,E,D"},
      {named("RMC", {{"status_of_fix", Value("Invalid")}, {"fix_date", Value("+2101-+1-5")}}, t),
       "GPRMC,123519.50,V,,,,,,,050101,,,N"},
      {named("RMC", {{"fix_date", Value("-1-2-3")}}, t), "error: encode error: \"-1-2-3\" is not a date (YYYY-MM-DD)"},
      {named("RMC", {{"fix_date", Value("1999-12-31")}, {"faa_mode", Value("Autonomous")}, {"nav_status", Value("Valid")}}, t),
       "GPRMC,123519.50,A,,,,,,,311299,,,A"},
      {named("VTG", {{"speed_over_ground", Value(std::int64_t{10})}, {"true_course", Value(54.7)}}),
       "GPVTG,54.70,T,,M,10.00,N,18.52,K,A"},
      {named("VTG", {}), "GPVTG,,T,,M,,N,,K,A"},
      {named("HDT", {}), "GPHDT,,T"},
      {named("HDT", {{"heading", Value(std::int64_t{90})}}), "GPHDT,90.00,T"},
      {named("HDT", {{"heading", Value(true)}}), "GPHDT,1.00,T"},
      {named("HDT", {{"heading", Value(0.125)}}), "GPHDT,0.12,T"},  // the binary value rounds, ties to even
      {named("ZDA", {{"local_zone_hours", Value(std::int64_t{-5})}, {"local_zone_minutes", Value(std::int64_t{-12})}}, t),
       "GPZDA,123519.50,23,03,1994,-5,-12"},
      {named("ZDA", {{"utc_time", Value("1:2:3.456")}, {"day", Value(-3.0)}, {"month", Value(7.9)},
                     {"year", Value(std::int64_t{-5})}}, t),
       "GPZDA,010203.46,00,07,-005,00,00"},
      // The time of day wraps at 24 hours.
      {named("ZDA", {{"utc_time", Value("25:00:00")}}, t), "GPZDA,010000.00,23,03,1994,00,00"},
      {named("GGA", {{"fix_time", Value("+1e1:-0:0.5")}}), "GPGGA,100000.50,,,,,1,,,,M,,M,,"},
      // The talker field is used as given.
      {named("HDT", {{"talker", Value("GN")}}), "GNHDT,,T"},
      {named("HDT", {{"talker", Value("hello")}}), "helloHDT,,T"},
  };
  // The loop runs each case through one shared codec, so the cases also check that encoding keeps
  // no state between messages.
  for (const auto& c2 : cases) {
    SCOPED_TRACE(c2.body);
    const std::string got = encode(*c, c2.msg);
    // A body starting with "error:" is the expected error text; any other body gets its checksum
    // and CR LF added by nmea_line.
    if (std::string_view(c2.body).substr(0, 6) == "error:") {
      EXPECT_EQ(got, c2.body);
    } else {
      EXPECT_EQ(got, nmea_line(c2.body) + "\r\n");
    }
  }
}

// Fix type names match in any letter case, Null gives the default 1, false gives 0, and a number
// counts only when it is a whole value from 0 to 8.
TEST(NmeaCodec, FixTypes) {
  auto c = open_nmea();
  const struct {
    Value v;
    const char* want;
  } cases[] = {
      {Value("rtk"), "4"},
      {Value("RTK"), "4"},
      {Value("floatrtk"), "5"},
      {Value("Simulation"), "8"},
      {Value(), "1"},
      {Value(false), "0"},
      {Value(std::uint64_t{3}), "3"},
      {Value(8.0), "8"},
      {Value(std::int64_t{9}), "error: encode error: field fix_type: 9 is not a fix type"},
      {Value(std::int64_t{-1}), "error: encode error: field fix_type: -1 is not a fix type"},
      {Value(2.5), "error: encode error: field fix_type: 2.5 is not a fix type"},
      {Value(NAN), "error: encode error: field fix_type: NaN is not a fix type"},
      {Value(value::List{}), "error: encode error: field fix_type: [] is not a fix type"},
      {Value("Fixed"),
       "error: encode error: field fix_type: \"Fixed\" is not one of Invalid, Gps, DGps, Pps, Rtk, FloatRtk, "
       "Estimated, Manual, Simulation"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.want);
    // A timestamp of 0.0 fixes the time at 000000.00, so the fix type digit sits at a known
    // offset.
    std::string got = encode(*c, named("GGA", {{"fix_type", k.v}}, 0.0));
    // The fix type is the one byte after "$GPGGA,000000.00,,,,," in an otherwise empty GGA.
    if (got.rfind("error:", 0) != 0) got = got.substr(std::string("$GPGGA,000000.00,,,,,").size(), 1);
    EXPECT_EQ(got, k.want);
  }
}

// Each case must fail, and the whole error text is compared.
TEST(NmeaCodec, EncodeErrors) {
  auto c = open_nmea();
  const struct {
    Message msg;
    const char* error;
  } cases[] = {
      {named("GSV", {}),
       "the nmea codec cannot encode \"GSV\" (GGA, RMC, VTG, HDT, ZDA; other sentences: send their text as data)"},
      {named("gga", {}),
       "the nmea codec cannot encode \"gga\" (GGA, RMC, VTG, HDT, ZDA; other sentences: send their text as data)"},
      {Message{},
       "the nmea codec cannot encode \"\" (GGA, RMC, VTG, HDT, ZDA; other sentences: send their text as data)"},
      // The talker is read before the name is checked.
      {named("GSV", {{"talker", Value(std::int64_t{1})}}), "encode error: field talker: 1 is not a string"},
      {named("HDT", {{"heading", Value("north")}}), "encode error: field heading: \"north\" is not a number"},
      {named("GGA", {{"fix_time", Value(12.5)}}), "encode error: field fix_time: 12.5 is not a string"},
      {named("GGA", {{"fix_time", Value("12:35")}}), "encode error: \"12:35\" is not a time (HH:MM:SS)"},
      {named("GGA", {{"fix_time", Value("12:35:19:00")}}), "encode error: \"12:35:19:00\" is not a time (HH:MM:SS)"},
      {named("GGA", {{"fix_time", Value("12:35:x")}}), "encode error: \"12:35:x\" is not a time (HH:MM:SS)"},
      {named("GGA", {{"fix_time", Value("12: 35:19")}}), "encode error: \"12: 35:19\" is not a time (HH:MM:SS)"},
      // A time with no hhmmss form is refused rather than written malformed.
      {named("GGA", {{"fix_time", Value("-01:00:00")}}), "encode error: \"-01:00:00\" is not a time (HH:MM:SS)"},
      {named("GGA", {{"fix_time", Value("00:00:-0.01")}}), "encode error: \"00:00:-0.01\" is not a time (HH:MM:SS)"},
      {named("ZDA", {{"utc_time", Value("nan:00:00")}}), "encode error: \"nan:00:00\" is not a time (HH:MM:SS)"},
      {named("ZDA", {{"utc_time", Value("inf:00:00")}}), "encode error: \"inf:00:00\" is not a time (HH:MM:SS)"},
      {named("ZDA", {{"utc_time", Value("1e300:00:00")}}), "encode error: \"1e300:00:00\" is not a time (HH:MM:SS)"},
      {named("RMC", {{"fix_date", Value("1994-03")}}), "encode error: \"1994-03\" is not a date (YYYY-MM-DD)"},
      {named("RMC", {{"fix_date", Value("1994-03--1")}}), "encode error: \"1994-03--1\" is not a date (YYYY-MM-DD)"},
      {named("RMC", {{"fix_date", Value("1994-3.0-1")}}), "encode error: \"1994-3.0-1\" is not a date (YYYY-MM-DD)"},
      {named("RMC", {{"status_of_fix", Value("autonomous")}}),
       "encode error: field status_of_fix: \"autonomous\" is not Autonomous, Differential or Invalid"},
      {named("RMC", {{"latitude", Value(1.0)}}), "encode error: RMC has no field \"latitude\""},
      {named("GGA", {{"lat", Value(1.0)}}), "encode error: GGA has no field \"lat\""},
      {named("HDT", {{"heading", Value(1.0)}, {"heading", Value(2.0)}}), "encode error: HDT has no field \"heading\""},
      {named("HDT", {{"heading", Value()}, {"heading", Value(2.0)}}), "encode error: HDT has no field \"heading\""},
      // The first failure decides: fields are read in the sentence's order.
      {named("GGA", {{"hdop", Value("x")}, {"latitude", Value("y")}}),
       "encode error: field latitude: \"y\" is not a number"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.error);
    // Errors are read through encode_all directly, since the encode helper would turn them into a
    // string.
    auto r = codec::encode_all(*c, k.msg);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), k.error);
  }
  // A Null field counts as absent.
  EXPECT_EQ(encode(*c, named("HDT", {{"heading", Value()}})), nmea_line("GPHDT,,T") + "\r\n");
}

// These lines are already in the encoder's own number formats, so decoding and encoding them again
// must give the same bytes, talkers such as GN and HE included.
TEST(NmeaCodec, DecodedMessagesEncodeAgain) {
  auto c = open_nmea();
  const std::string lines[] = {
      nmea_line("GPGGA,123519.00,4807.03800,N,01131.00000,E,1,08,0.90,545.400,M,46.900,M,,"),
      nmea_line("GNGGA,000001.25,0000.00060,S,17959.99999,W,5,12,99.99,-12.500,M,0.000,M,,"),
      nmea_line("GPRMC,123519.00,A,4807.03800,N,01131.00000,E,22.40,84.40,230394,3.1,W,A"),
      nmea_line("GPRMC,235959.99,D,4807.03800,N,01131.00000,E,0.00,359.90,010180,0.0,E,D"),
      nmea_line("GPRMC,000000.00,V,,,,,,,311279,,,N"),
      nmea_line("GPVTG,54.70,T,,M,5.50,N,10.19,K,A"),
      nmea_line("HEHDT,274.07,T"),
      nmea_line("GPZDA,160012.71,11,03,2004,-1,00"),
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    auto out = decode(*c, packet(line + "\r\n"));
    ASSERT_EQ(out.size(), 1u);
    ASSERT_TRUE(out[0].name);
    // With the packet gone, only the name and fields go into the encode.
    out[0].packet.reset();
    EXPECT_EQ(encode(*c, out[0]), line + "\r\n");
  }
}

// With no time field and no packet timestamp, the encoder takes the current time; the ZDA is
// parsed back and must fall between the clock readings taken before and after.
TEST(NmeaCodec, TimeDefaultsFromTheWallClock) {
  auto c = open_nmea();
  const double before = message::now_timestamp();
  const std::string zda = encode(*c, named("ZDA", {}));
  const double after = message::now_timestamp();
  // $GPZDA,hhmmss.ss,dd,mm,yyyy,00,00*hh
  const int h = std::stoi(zda.substr(7, 2)), m = std::stoi(zda.substr(9, 2));
  const double s = std::stod(zda.substr(11, 5));
  const int day = std::stoi(zda.substr(17, 2)), month = std::stoi(zda.substr(20, 2)), year = std::stoi(zda.substr(23, 4));
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  // timegm reads the broken-down time as UTC, giving seconds that compare directly with
  // now_timestamp.
  const double t = static_cast<double>(timegm(&tm)) + s;
  // The encoder writes hundredths, so the lower bound is the earlier reading rounded down to
  // hundredths, less 0.01 of slack.
  EXPECT_GE(t, std::floor(before * 100) / 100 - 0.01);
  EXPECT_LE(t, after + 0.01);
}
