/*
 * Checks the message catalogue: how each type is named and identified by class and id, which
 * payloads select which type, and what field keys and values a recognised payload decodes to. The
 * local decode helper runs recognise first, and only on a match calls message_name and
 * append_fields; Decoded then answers lookups by key. Payloads are raw Bytes or are built with
 * Payload, which writes values at given byte offsets. A seeded random pass checks, for every type,
 * that decoded keys come sorted and include class and msg_id.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "gnss/ubx_catalogue.hpp"
#include "ubx_fixtures.hpp"

using namespace morvek_test::ubx;
using morvek_core::message::Fields;
using morvek_core::value::Array;
using morvek_core::value::List;
using morvek_core::value::Map;
namespace cat = morvek_core::gnss::ubx;

namespace {

// One decode result: the message name, left empty when no type matched, and the fields in the
// order append_fields produced them.
struct Decoded {
  std::string name;  // "" when unknown
  Fields fields;
  // Linear search by key. An absent key returns a shared static Value holding "<missing>", so an
  // expectation on an absent key fails with a readable mismatch instead of throwing.
  const Value& operator[](std::string_view key) const {
    for (const auto& [k, v] : fields)
      if (k == key) return v;
    static const Value missing("<missing>");
    return missing;
  }
  // Keys are copied in field order, so comparing them with a vector also checks their order.
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.first.str());
    return out;
  }
};

// An unrecognised payload leaves both name and fields empty, which the payload-rule test reads as
// the expected name "".
Decoded decode(std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
  Decoded d;
  if (const cat::Type* t = cat::recognise(cls, id, payload)) {
    d.name = cat::message_name(*t);
    cat::append_fields(*t, payload, d.fields);
  }
  return d;
}

// Shorthand for an integer Array value, the expected form for fixed runs of integers such as
// reserved bytes.
Value ints(std::vector<std::int64_t> v) { return Value(Array(std::move(v))); }
// Wraps a Map as a Value, for expected bit-field groups and list entries.
Value map_of(Map m) { return Value(std::move(m)); }

}  // namespace

// Only one hyphen is inserted, before the second capital, so later capitals join the tail:
// NavTimeUTC gives NAV-TIMEUTC. With no second capital the hyphen goes at the end, even for an
// empty name, and a lowercase first letter is upper-cased as well.
TEST(UbxCatalogue, MessageNamesSplitBeforeTheSecondCapital) {
  const struct { const char* type; const char* name; } cases[] = {
      {"NavPvt", "NAV-PVT"}, {"NavTimeUTC", "NAV-TIMEUTC"}, {"MonHw2", "MON-HW2"}, {"CfgPrtUart", "CFG-PRTUART"},
      {"Nav", "NAV-"},       {"N", "N-"},                    {"", "-"},            {"aB", "A-B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(cat::message_name_of(c.type), c.name);
  }
}

// The table lists the whole catalogue. Several types share a class and id, such as the three
// CFG-PRT types and groups of MGA types, and only payload rules tell them apart.
TEST(UbxCatalogue, EveryTypeWithItsClassAndId) {
  const struct { const char* type; const char* name; int cls, id; } want[] = {
      {"AckAck", "ACK-ACK", 0x05, 0x01}, {"AckNak", "ACK-NAK", 0x05, 0x00}, {"CfgAnt", "CFG-ANT", 0x06, 0x13},
      {"CfgEsfAlg", "CFG-ESFALG", 0x06, 0x56}, {"CfgEsfWt", "CFG-ESFWT", 0x06, 0x82},
      {"CfgGnss", "CFG-GNSS", 0x06, 0x3E}, {"CfgInf", "CFG-INF", 0x06, 0x02}, {"CfgItfm", "CFG-ITFM", 0x06, 0x39},
      {"CfgNav5", "CFG-NAV5", 0x06, 0x24}, {"CfgOdo", "CFG-ODO", 0x06, 0x1E},
      {"CfgPrtI2c", "CFG-PRTI2C", 0x06, 0x00}, {"CfgPrtSpi", "CFG-PRTSPI", 0x06, 0x00},
      {"CfgPrtUart", "CFG-PRTUART", 0x06, 0x00}, {"CfgSmgr", "CFG-SMGR", 0x06, 0x62},
      {"CfgTmode2", "CFG-TMODE2", 0x06, 0x3D}, {"CfgTmode3", "CFG-TMODE3", 0x06, 0x71},
      {"CfgTp5", "CFG-TP5", 0x06, 0x31}, {"EsfAlg", "ESF-ALG", 0x10, 0x14}, {"EsfIns", "ESF-INS", 0x10, 0x15},
      {"EsfMeas", "ESF-MEAS", 0x10, 0x02}, {"EsfStatus", "ESF-STATUS", 0x10, 0x10},
      {"EsfRaw", "ESF-RAW", 0x10, 0x03}, {"InfError", "INF-ERROR", 0x04, 0x00},
      {"InfWarning", "INF-WARNING", 0x04, 0x01}, {"InfNotice", "INF-NOTICE", 0x04, 0x02},
      {"InfTest", "INF-TEST", 0x04, 0x03}, {"InfDebug", "INF-DEBUG", 0x04, 0x04}, {"HnrAtt", "HNR-ATT", 0x28, 0x01},
      {"HnrIns", "HNR-INS", 0x28, 0x02}, {"HnrPvt", "HNR-PVT", 0x28, 0x00}, {"MonVer", "MON-VER", 0x0A, 0x04},
      {"MonGnss", "MON-GNSS", 0x0A, 0x28}, {"MonHw", "MON-HW", 0x0A, 0x09}, {"MonHw2", "MON-HW2", 0x0A, 0x0B},
      {"MonIo", "MON-IO", 0x0A, 0x02}, {"MonPatch", "MON-PATCH", 0x0A, 0x27}, {"MonMsgpp", "MON-MSGPP", 0x0A, 0x06},
      {"MonRxr", "MON-RXR", 0x0A, 0x21}, {"MonRxbuf", "MON-RXBUF", 0x0A, 0x07},
      {"MonTxbuf", "MON-TXBUF", 0x0A, 0x08}, {"MgaAck", "MGA-ACK", 0x13, 0x60},
      {"MgaGpsIono", "MGA-GPSIONO", 0x13, 0x00}, {"MgaGpsEph", "MGA-GPSEPH", 0x13, 0x00},
      {"MgaGpsUtc", "MGA-GPSUTC", 0x13, 0x00}, {"MgaBdsEph", "MGA-BDSEPH", 0x13, 0x03},
      {"MgaBdsUtc", "MGA-BDSUTC", 0x13, 0x03}, {"MgaGalEph", "MGA-GALEPH", 0x13, 0x02},
      {"MgaGalTime", "MGA-GALTIME", 0x13, 0x02}, {"MgaGloEph", "MGA-GLOEPH", 0x13, 0x06},
      {"NavAtt", "NAV-ATT", 0x01, 0x05}, {"NavClock", "NAV-CLOCK", 0x01, 0x22}, {"NavDop", "NAV-DOP", 0x01, 0x04},
      {"NavEoe", "NAV-EOE", 0x01, 0x61}, {"NavHpPosLlh", "NAV-HPPOSLLH", 0x01, 0x14},
      {"NavHpPosEcef", "NAV-HPPOSECEF", 0x01, 0x13}, {"NavOdo", "NAV-ODO", 0x01, 0x09},
      {"NavPvt", "NAV-PVT", 0x01, 0x07}, {"NavPosLlh", "NAV-POSLLH", 0x01, 0x02},
      {"NavRelPosNed", "NAV-RELPOSNED", 0x01, 0x3C}, {"NavSat", "NAV-SAT", 0x01, 0x35},
      {"NavSol", "NAV-SOL", 0x01, 0x06}, {"NavStatus", "NAV-STATUS", 0x01, 0x03},
      {"NavVelNed", "NAV-VELNED", 0x01, 0x12}, {"NavTimeGps", "NAV-TIMEGPS", 0x01, 0x20},
      {"NavTimeUTC", "NAV-TIMEUTC", 0x01, 0x21}, {"NavTimeLs", "NAV-TIMELS", 0x01, 0x26},
      {"NavVelECEF", "NAV-VELECEF", 0x01, 0x11}, {"RxmRawx", "RXM-RAWX", 0x02, 0x15},
      {"RxmRtcm", "RXM-RTCM", 0x02, 0x32}, {"RxmSfrbx", "RXM-SFRBX", 0x02, 0x13},
      {"SecUniqId", "SEC-UNIQID", 0x27, 0x03}, {"TimSvin", "TIM-SVIN", 0x0D, 0x04}, {"TimTp", "TIM-TP", 0x0D, 0x01},
      {"TimTm2", "TIM-TM2", 0x0D, 0x03}, {"TimTos", "TIM-TOS", 0x0D, 0x12},
  };
  // Collecting names in a set makes any duplicate type name shrink the set below the table size;
  // the size of all_types is checked against the same table separately.
  std::set<std::string> seen;
  for (const cat::Type* t : cat::all_types()) seen.insert(std::string(cat::type_name(*t)));
  EXPECT_EQ(seen.size(), std::size(want));
  EXPECT_EQ(cat::all_types().size(), std::size(want));
  for (const auto& w : want) {
    SCOPED_TRACE(w.type);
    const cat::Type* found = nullptr;
    // The search runs to the end, so found holds the last match; the unique names checked above
    // make it the only match.
    for (const cat::Type* t : cat::all_types())
      if (cat::type_name(*t) == w.type) found = t;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(cat::message_name(*found), w.name);
    EXPECT_EQ(cat::type_class(*found), w.cls);
    EXPECT_EQ(cat::type_id(*found), w.id);
  }
}

// Any payload a type accepts gives keys in strictly increasing byte order, with
// class and msg_id, and reads nothing outside the payload (the sanitizer builds
// see every byte read).
TEST(UbxCatalogue, RandomAcceptedPayloadsGiveSortedKeys) {
  // A fixed seed makes each run draw the same payloads, so a failure can be reproduced.
  std::mt19937 rng(6106);
  int recognised = 0;
  for (const cat::Type* t : cat::all_types()) {
    // The sizes mix fixed lengths used by several types with odd ones and 8176, the largest INF
    // payload the rules test accepts. Each size is filled at random four times.
    for (std::size_t n : {0, 1, 2, 4, 8, 9, 10, 12, 16, 18, 20, 24, 28, 32, 36, 40, 44, 48, 52, 56, 60, 68, 70, 72, 76, 88,
                          92, 100, 112, 120, 132, 160, 8176}) {
      for (int round = 0; round < 4; ++round) {
        Bytes payload(n);
        for (auto& b : payload) b = static_cast<std::uint8_t>(rng());
        // Random bytes would almost never form valid MON-VER texts. From 40 bytes on, a zero goes
        // at the end of every 10-byte slot, which puts one inside each text field, and all bytes
        // are cut to 7 bits, so the texts end in their fields and are valid UTF-8.
        if (cat::type_name(*t) == "MonVer" && n >= 40) {
          for (std::size_t at = 0; at + 10 <= n; at += 10) payload[at + 9] = 0;  // texts end inside their fields
          for (auto& b : payload) b &= 0x7F;
        }
        // Only payloads that recognise maps back to this same type are decoded. A random size or
        // fill may break the type's rules, or select a sibling that shares its class and id; such
        // payloads are skipped.
        const cat::Type* got = cat::recognise(cat::type_class(*t), cat::type_id(*t), payload);
        if (got != t) continue;
        ++recognised;
        Fields fields;
        cat::append_fields(*t, payload, fields);
        SCOPED_TRACE(std::string(cat::type_name(*t)) + " " + std::to_string(n));
        // Comparing each neighbouring pair with < also rules out a repeated key.
        for (std::size_t i = 1; i < fields.size(); ++i) EXPECT_LT(fields[i - 1].first, fields[i].first);
        bool has_class = false, has_id = false;
        for (const auto& f : fields) {
          has_class = has_class || f.first == "class";
          has_id = has_id || f.first == "msg_id";
        }
        EXPECT_TRUE(has_class && has_id);
      }
    }
  }
  // The floor keeps the test from passing when almost no random payload was recognised and so
  // almost nothing was checked.
  EXPECT_GT(recognised, 150);
}

// The payload comes from the fixtures. The expected values carry the scale factors: lon and lat
// use 1e-7, heights, accuracies and speeds use 1e-3, headings use 1e-5, and pdop and magnetic
// declination use 0.01.
TEST(UbxCatalogue, NavPvtFieldsAndValues) {
  const Decoded d = decode(0x01, 0x07, nav_pvt_payload().b);
  ASSERT_EQ(d.name, "NAV-PVT");
  // Keys are listed in sorted byte order, the order append_fields must produce. flags3 decodes to
  // a map and reserved1 to an array.
  const std::vector<std::string> keys = {
      "class", "day", "fix_type", "flags", "flags2", "flags3", "g_speed", "h_acc", "head_acc", "head_motion",
      "head_vehicle", "height", "height_msl", "hour", "itow", "lat", "lon", "magnetic_declination",
      "magnetic_declination_accuracy", "min", "month", "msg_id", "nanosec", "num_satellites", "pdop", "reserved1",
      "s_acc", "sec", "time_accuracy", "v_acc", "valid", "vel_down", "vel_east", "vel_north", "year"};
  EXPECT_EQ(d.keys(), keys);
  const struct { const char* key; Value want; } cases[] = {
      {"class", I(1)}, {"msg_id", I(7)}, {"itow", I(345600123)}, {"year", I(2024)}, {"month", I(3)},
      {"day", I(14)}, {"hour", I(15)}, {"min", I(9)}, {"sec", I(26)}, {"valid", I(0x37)},
      {"time_accuracy", I(25)}, {"nanosec", I(-123456)}, {"fix_type", I(3)}, {"flags", I(0x81)},
      {"flags2", I(0xE0)}, {"num_satellites", I(17)}, {"lon", F(115166667 * 1e-7)}, {"lat", F(481173000 * 1e-7)},
      {"height", F(545400 * 1e-3)}, {"height_msl", F(498500 * 1e-3)}, {"h_acc", F(1200 * 1e-3)},
      {"v_acc", F(2500 * 1e-3)}, {"vel_north", F(-150 * 1e-3)}, {"vel_east", F(275 * 1e-3)},
      {"vel_down", F(12 * 1e-3)}, {"g_speed", F(312 * 1e-3)}, {"head_motion", F(18000000 * 1e-5)},
      {"s_acc", F(80 * 1e-3)}, {"head_acc", F(1500000 * 1e-5)}, {"pdop", F(135 * 0.01)},
      {"flags3", map_of({{"invalid_llh", Value(true)}, {"last_correction_age", I(5)}})},
      {"reserved1", ints({1, 2, 3, 4})}, {"head_vehicle", F(-9000000 * 1e-5)},
      {"magnetic_declination", F(-312 * 0.01)}, {"magnetic_declination_accuracy", F(250 * 0.01)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(d[c.key], c.want);
  }
}

// Each row gives a class, an id and a payload built field by field, the name the payload must be
// recognised as, and only the keys worth checking.
TEST(UbxCatalogue, ValueFormsPerFamily) {
  // A NaN written into RXM-RAWX's do_mes slot is expected to decode to an empty Value, not to a
  // NaN number.
  const float nan_f = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    int cls, id;
    Bytes payload;
    const char* name;
    std::vector<std::pair<const char*, Value>> want;
  };
  // ACK types report the acknowledged class and id from their payload in place of their own, and
  // MGA-ACK does so for the id alone. The DOP rows expect 157.0f * 0.01f widened to double, so
  // that scaling is done in 32-bit float. NAV-SAT reads its count at byte 5 but builds entries
  // only from whole 12-byte slots after an 8-byte header, so a count of 4 with no slots gives an
  // empty list. In MGA-GPSUTC, 1 << 20 decodes to 2^-30, a factor of 2^-50; in TIM-TOS, -512
  // decodes to -2.0.
  const Case cases[] = {
      {"ack replaces class and id", 0x05, 0x01, Payload(2).u1(0, 6).u1(1, 0).b, "ACK-ACK",
       {{"class", I(6)}, {"msg_id", I(0)}}},
      {"nak", 0x05, 0x00, Payload(2).u1(0, 0x01).u1(1, 0x07).b, "ACK-NAK", {{"class", I(1)}, {"msg_id", I(7)}}},
      {"mga-ack replaces msg_id", 0x13, 0x60, Payload(8).u1(0, 1).u1(3, 0x40).u1(4, 9).b, "MGA-ACK",
       {{"class", I(0x13)}, {"msg_id", I(0x40)}, {"ack_type", I(1)}, {"msg_payload_start", ints({9, 0, 0, 0})}}},
      {"dop in 32-bit floats", 0x01, 0x04, Payload(18).u4(0, 7).u2(4, 157).u2(16, 3).b, "NAV-DOP",
       {{"itow", I(7)},
        {"geometric_dop", F(static_cast<double>(157.0f * 0.01f))},
        {"easting_dop", F(static_cast<double>(3.0f * 0.01f))},
        {"time_dop", F(0.0)}}},
      {"clock scaling", 0x01, 0x22, Payload(20).u4(0, 1500).i4(4, -25).i4(8, 3).u4(12, 40).u4(16, 700).b,
       "NAV-CLOCK",
       {{"itow", F(1500 * 1e-3)}, {"clk_bias", F(-25 * 1e-9)}, {"clk_drift", F(3 * 1e-9)},
        {"time_acc", F(40 * 1e-9)}, {"freq_acc", F(700 * 1e-12)}}},
      {"sat groups", 0x01, 0x35,
       Payload(32).u4(0, 99).u1(4, 1).u1(5, 2).u1(8, 0).u1(9, 12).u1(10, 41).i1(11, -7).i2(12, 271).i2(14, -33)
           .u4(16, 0x1F).u1(20, 6).u1(21, 3).b,
       "NAV-SAT",
       {{"num_svs", I(2)},
        {"svs", Value(List{map_of({{"azim", I(271)}, {"cno", I(41)}, {"elev", I(-7)}, {"flags", I(0x1F)},
                                   {"gnss_id", I(0)}, {"pr_res", I(-33)}, {"sv_id", I(12)}}),
                           map_of({{"azim", I(0)}, {"cno", I(0)}, {"elev", I(0)}, {"flags", I(0)}, {"gnss_id", I(6)},
                                   {"pr_res", I(0)}, {"sv_id", I(3)}})})}}},
      {"sat without entries", 0x01, 0x35, Payload(8).u1(5, 4).b, "NAV-SAT",
       {{"num_svs", I(4)}, {"svs", Value(List{})}, {"reserved", ints({0, 0})}}},
      {"raw measurements", 0x02, 0x15,
       Payload(48).r8(0, 345600.5).u2(8, 2290).i1(10, 18).u1(11, 1).u1(13, 1).r8(16, 2.2e7).r8(24, -1.5)
           .r4(32, nan_f).u1(36, 2).u1(37, 11).u2(40, 64500).u1(42, 45).b,
       "RXM-RAWX",
       {{"rcv_tow", F(345600.5)},
        {"leap_s", I(18)},
        {"measurements",
         Value(List{map_of({{"cno", I(45)}, {"cp_mes", F(-1.5)}, {"cp_stdev", I(0)}, {"do_mes", Value()},
                            {"do_stdev", I(0)}, {"freq_id", I(0)}, {"gnss_id", I(2)}, {"lock_time", I(64500)},
                            {"pr_mes", F(2.2e7)}, {"pr_stdev", I(0)}, {"reserved2", I(0)}, {"reserved3", I(0)},
                            {"sv_id", I(11)}, {"trk_stat", I(0)}})})}}},
      {"uart mode texts", 0x06, 0x00, Payload(20).u1(0, 1).u4(4, 0x8D0).u4(8, 115200).b, "CFG-PRTUART",
       {{"mode", map_of({{"data_bits", Value("Eight")}, {"parity", Value("None")}, {"stop_bits", Value("One")}})},
        {"baud_rate", I(115200)}}},
      {"uart odd parity, two stop bits, 7 bits", 0x06, 0x00, Payload(20).u1(0, 3).u4(4, 0x2280).b, "CFG-PRTUART",
       {{"mode", map_of({{"data_bits", Value("Seven")}, {"parity", Value("Odd")}, {"stop_bits", Value("Two")}})}}},
      {"uart 5 bits and a reserved parity", 0x06, 0x00, Payload(20).u1(0, 2).u4(4, 0x3600).b, "CFG-PRTUART",
       {{"mode", map_of({{"data_bits", Value("Five")}, {"parity", Value("Reserved")}, {"stop_bits", Value("Half")}})}}},
      {"i2c reserved words are integers", 0x06, 0x00, Payload(20).u1(0, 0).u4(4, 0x84).u4(8, 0x01020304).u2(18, 0x0506).b,
       "CFG-PRTI2C", {{"mode", I(0x84)}, {"reserved2", I(0x01020304)}, {"reserved3", I(0x0506)}}},
      {"spi", 0x06, 0x00, Payload(20).u1(0, 4).b, "CFG-PRTSPI", {{"portid", I(4)}, {"reserved3", I(0)}}},
      {"esf alignment flags", 0x06, 0x56, Payload(12).u4(0, 0x0000'0107).u4(4, 35999).i2(8, -150).i2(10, 20).b,
       "CFG-ESFALG",
       {{"flags", map_of({{"auto_alignment", Value(true)}, {"version", I(7)}})},
        {"yaw", F(35999 * 0.01)},
        {"pitch", F(-150 * 0.01)}}},
      {"itfm", 0x06, 0x39, Payload(8).u4(0, 0x8000'2C53).u4(4, 0x0000'6ABC).b, "CFG-ITFM",
       {{"config", map_of({{"algorithm_bits", I(0x16)}, {"bb_threshold", I(3)}, {"cw_threshold", I(5)},
                           {"enable", Value(true)}})},
        {"config2", map_of({{"antenna", I(2)}, {"general", I(0xABC)}, {"scan_aux_bands", Value(true)}})}}},
      {"smgr floats", 0x06, 0x62, Payload(20).u2(2, 100).u2(4, 200).u2(6, 0x0102).u2(8, 300).u2(10, 400).u2(14, 5).b,
       "CFG-SMGR",
       {{"max_freq_change_rate", F(100)}, {"max_phase_corr_rate", I(200)}, {"reserved1", I(0x0102)},
        {"freq_tolerance", F(300)}, {"time_tolerance", F(400)}, {"max_slew_rate", F(5 * 1e-6)}}},
      {"tmode3 high-precision parts", 0x06, 0x71,
       Payload(40).u1(2, 2).u1(3, 1).i4(4, 123456).i1(16, -9).i1(18, 7).u4(20, 5000).b, "CFG-TMODE3",
       {{"rcvr_mode", I(2)}, {"flags", I(1)}, {"ecef_x_or_lat", F(123456 * 0.01)}, {"ecef_x_or_lat_hp", F(-9)},
        {"ecef_z_or_alt_hp", F(7)}, {"fixed_pos_acc", F(5000 * 0.0001)}, {"reserved3", ints({0, 0, 0, 0, 0, 0, 0, 0})}}},
      {"tp5", 0x06, 0x31, Payload(32).u1(0, 1).i2(4, 50).i4(24, -20).b, "CFG-TP5",
       {{"tp_idx", I(1)}, {"ant_cable_delay", I(50)}, {"user_delay", F(-20)}}},
      {"gnss blocks by their count", 0x06, 0x3E,
       Payload(28).u1(0, 0).u1(1, 32).u1(3, 2).u1(4, 6).u1(6, 14).u4(8, 0x01010001).u1(12, 9).b, "CFG-GNSS",
       {{"num_config_blocks", I(2)},
        {"blocks", Value(List{map_of({{"flags", I(0x01010001)}, {"gnss_id", Value("GLONASS")}, {"max_trk_ch", I(14)},
                                      {"res_trk_ch", I(0)}, {"reserved1", I(0)}}),
                              map_of({{"flags", I(0)}, {"gnss_id", Value("9")}, {"max_trk_ch", I(0)},
                                      {"res_trk_ch", I(0)}, {"reserved1", I(0)}})})}}},
      {"esf status", 0x10, 0x10, Payload(20).u4(0, 5).u1(15, 1).u1(16, 0x80 | 0x40 | 11).u1(17, 0x0E).u1(18, 10).b,
       "ESF-STATUS",
       {{"num_sens", I(1)},
        {"data", Value(List{map_of({{"faults", I(0)}, {"freq", I(10)},
                                    {"sens_status1", map_of({{"ready", Value(true)}, {"sensor_type", Value("Speed")},
                                                             {"used", Value(true)}})},
                                    {"sens_status2", map_of({{"calibration_status", Value("Calibrated")},
                                                             {"time_status", Value("TimeTagFromData")}})}})})}}},
      {"esf meas with calibration tag", 0x10, 0x02,
       Payload(20).u4(0, 1).u2(4, 0x1008).u4(8, 0x0B7FFFFF).u4(12, 0x10800000).u4(16, 777).b, "ESF-MEAS",
       {{"calib_tag", I(777)},
        {"data", Value(List{map_of({{"data_field", I(0x7FFFFF)}, {"data_type", Value("Speed")}}),
                            map_of({{"data_field", I(-0x800000)}, {"data_type", Value("AccX")}})})}}},
      {"esf meas without", 0x10, 0x02, Payload(12).u2(4, 0x0800).u4(8, 0x05000001).b, "ESF-MEAS",
       {{"calib_tag", Value()}, {"data", Value(List{map_of({{"data_field", I(1)}, {"data_type", Value("GyroZ")}})})}}},
      {"esf raw", 0x10, 0x03, Payload(12).u4(0, 3).u4(4, 0x0EFFFFFE).u4(8, 123).b, "ESF-RAW",
       {{"msss", I(3)},
        {"data", Value(List{map_of({{"data_field", I(-2)}, {"data_type", I(14)}, {"sensor_time_tag", I(123)}})})}}},
      {"mon-ver texts", 0x0A, 0x04,
       Payload(100).text(0, "ROM CORE 3.01").text(30, "00080000").text(40, "PROTVER=18.00").text(70, "GPS;GLO").b,
       "MON-VER",
       {{"software_version", Value("ROM CORE 3.01")}, {"hardware_version", Value("00080000")},
        {"extension", Value(List{Value("PROTVER=18.00"), Value("GPS;GLO")})}}},
      {"inf text", 0x04, 0x02, Payload(4).text(0, "hi\xC3\xA9").b, "INF-NOTICE", {{"message", Value("hi\xC3\xA9")}}},
      {"inf not utf-8", 0x04, 0x02, Payload(2).u1(0, 0xFF).b, "INF-NOTICE", {{"message", Value()}}},
      {"rxbuf lists", 0x0A, 0x07, Payload(24).u2(0, 300).u2(10, 65535).u1(12, 5).u1(23, 9).b, "MON-RXBUF",
       {{"pending", ints({300, 0, 0, 0, 0, 65535})}, {"usage", ints({5, 0, 0, 0, 0, 0})},
        {"peak_usage", ints({0, 0, 0, 0, 0, 9})}}},
      {"sfrbx words", 0x02, 0x13, Payload(16).u1(4, 9).u4(8, 0xFFFFFFFF).u4(12, 1).b, "RXM-SFRBX",
       {{"num_words", I(9)}, {"dwrd", ints({0xFFFFFFFF, 1})}}},
      {"gps utc, power-of-two factors", 0x13, 0x00, Payload(20).i4(4, -3).i4(8, 1 << 20).i1(12, 18).b, "MGA-GPSUTC",
       {{"utc_a0", F(-3 * 0x1p-30)}, {"utc_a1", F(0x1p-30)}, {"utc_dt_ls", I(18)}}},
      {"tim-tos oscillator factors", 0x0D, 0x12, Payload(56).u1(15, 3).i4(40, -512).u4(52, 256).b, "TIM-TOS",
       {{"int_osc_offset", F(-2.0)}, {"ext_osc_uncertainty", F(1.0)}, {"utc_standard", I(3)}}},
      {"hp llh", 0x01, 0x14, Payload(36).i1(24, -5).i1(26, 7).u4(28, 15).b, "NAV-HPPOSLLH",
       {{"lon_hp", F(-5 * 1e-9)}, {"height_hp_meters", F(7 * 0.1)}, {"horizontal_accuracy", F(15 * 0.1)}}},
      {"posllh h_ack", 0x01, 0x02, Payload(28).u4(20, 1500).b, "NAV-POSLLH", {{"h_ack", F(1500 * 1e-3)}}},
      {"sol pdop in 32-bit", 0x01, 0x06, Payload(52).u2(44, 123).i2(8, -1).u4(24, 250).b, "NAV-SOL",
       {{"pdop", F(static_cast<double>(123.0f * 0.01f))}, {"week", I(-1)},
        {"position_accuracy_estimate", F(250 * 0.01)}}},
      {"unique id", 0x27, 0x03, Payload(9).u1(4, 0xAA).u1(8, 0x55).b, "SEC-UNIQID",
       {{"unique_id", ints({0xAA, 0, 0, 0, 0x55})}}},
  };
  // More rows to note: ESF-MEAS takes its measurement count from the bits of byte 5 from bit 3 up,
  // reads a calibration tag when byte 4 is 0x08, and sign-extends each 24-bit data field, so
  // 0x800000 becomes -0x800000. CFG-GNSS shows an unknown gnss id as its decimal text, and an INF
  // payload that is not UTF-8 gives an empty message value.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table keeps cls and id as int and narrows them here; every value used fits in a byte.
    const Decoded d = decode(static_cast<std::uint8_t>(c.cls), static_cast<std::uint8_t>(c.id), c.payload);
    EXPECT_EQ(d.name, c.name);
    // Keys not listed in a row are not compared; an expected key that was not decoded shows as
    // "<missing>" in the failure.
    for (const auto& [key, want] : c.want) {
      SCOPED_TRACE(key);
      EXPECT_EQ(d[key], want);
    }
  }
}

// Acceptance depends on length and on field values. NAV-PVT needs 92 bytes, so 84 fails. The port
// id at byte 0 picks among the CFG-PRT types, and 5 picks none. The MGA GPS types share a class
// and id and differ only by length: 16, 20 and 68 each select one, and 24 selects none.
TEST(UbxCatalogue, PayloadRulesDecideTheType) {
  // Builds an all-zero payload of n bytes with chosen bytes set, for rules that read single
  // fields.
  auto payload = [](std::size_t n, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes) {
    Bytes b(n, 0);
    for (auto [at, v] : bytes) b[at] = v;
    return b;
  };
  // MON-VER's fixed texts sit in a 30-byte slot and a 10-byte slot. One variant fills the second
  // slot to the end so it has no zero. The other puts a lone lead byte after "x", so the first
  // text is not UTF-8.
  Bytes mon_ver = Payload(40).text(0, "x").text(30, "y").b;
  Bytes mon_ver_unterminated = mon_ver;
  std::fill(mon_ver_unterminated.begin() + 30, mon_ver_unterminated.end(), 'y');
  Bytes mon_ver_bad_utf8 = mon_ver;
  mon_ver_bad_utf8[1] = 0xC3;
  // NAV-SAT accepts an 8-byte header plus whole 12-byte entries, so 21 fails. CFG-GNSS needs room
  // for the block count at byte 3: 12 bytes for 2 blocks fails, while 20 bytes for 1 block passes
  // with bytes to spare. ESF-MEAS fails when the payload cannot hold its counted measurements or
  // the tag byte 4 asks for. MON-VER of 50 leaves a partial slot after its 40 fixed bytes. INF
  // names ids 0 to 4, and id 5 matches nothing.
  const struct { const char* what; int cls, id; Bytes payload; const char* name; } cases[] = {
      {"pvt of 84 bytes", 0x01, 0x07, Bytes(84), ""},
      {"pvt of 92 bytes", 0x01, 0x07, Bytes(92), "NAV-PVT"},
      {"unknown class", 0x0A, 0x36, Bytes(4), ""},
      {"port 3", 0x06, 0x00, payload(20, {{0, 3}}), "CFG-PRTUART"},
      {"port 5", 0x06, 0x00, payload(20, {{0, 5}}), ""},
      {"port 0 of 19 bytes", 0x06, 0x00, Bytes(19), ""},
      {"nav5 dynamic model 1", 0x06, 0x24, payload(36, {{2, 1}, {3, 1}}), ""},
      {"nav5 dynamic model 13", 0x06, 0x24, payload(36, {{2, 13}, {3, 3}, {30, 7}}), "CFG-NAV5"},
      {"nav5 fix mode 0", 0x06, 0x24, payload(36, {{2, 0}, {3, 0}}), ""},
      {"nav5 utc standard 5", 0x06, 0x24, payload(36, {{3, 2}, {30, 5}}), ""},
      {"odo profile 5", 0x06, 0x1E, payload(20, {{5, 5}}), ""},
      {"odo profile 4", 0x06, 0x1E, payload(20, {{5, 4}}), "CFG-ODO"},
      {"tp5 index 2", 0x06, 0x31, payload(32, {{0, 2}}), ""},
      {"tmode2 mode 3", 0x06, 0x3D, payload(28, {{0, 3}}), ""},
      {"gnss: fewer bytes than blocks", 0x06, 0x3E, payload(12, {{3, 2}}), ""},
      {"gnss: more bytes than blocks", 0x06, 0x3E, payload(20, {{3, 1}}), "CFG-GNSS"},
      {"mga gps 16", 0x13, 0x00, Bytes(16), "MGA-GPSIONO"},
      {"mga gps 20", 0x13, 0x00, Bytes(20), "MGA-GPSUTC"},
      {"mga gps 68", 0x13, 0x00, Bytes(68), "MGA-GPSEPH"},
      {"mga gps 24", 0x13, 0x00, Bytes(24), ""},
      {"mga gal 12", 0x13, 0x02, Bytes(12), "MGA-GALTIME"},
      {"mga bds 88", 0x13, 0x03, Bytes(88), "MGA-BDSEPH"},
      {"sat of 20", 0x01, 0x35, Bytes(20), "NAV-SAT"},
      {"sat of 21", 0x01, 0x35, Bytes(21), ""},
      {"rawx of 48", 0x02, 0x15, Bytes(48), "RXM-RAWX"},
      {"rawx of 32", 0x02, 0x15, Bytes(32), ""},
      {"sfrbx of 6", 0x02, 0x13, Bytes(6), ""},
      {"esf meas short of its count", 0x10, 0x02, payload(12, {{5, 2 << 3}}), ""},
      {"esf meas short of its tag", 0x10, 0x02, payload(12, {{4, 8}, {5, 1 << 3}}), ""},
      {"esf raw of 12", 0x10, 0x03, Bytes(12), "ESF-RAW"},
      {"esf status of 18", 0x10, 0x10, Bytes(18), ""},
      {"tos utc standard 1", 0x0D, 0x12, payload(56, {{15, 1}}), ""},
      {"mon-ver", 0x0A, 0x04, mon_ver, "MON-VER"},
      {"mon-ver text without its zero", 0x0A, 0x04, mon_ver_unterminated, ""},
      {"mon-ver text not utf-8", 0x0A, 0x04, mon_ver_bad_utf8, ""},
      {"mon-ver of 50", 0x0A, 0x04, Bytes(50), ""},
      {"io of 0", 0x0A, 0x02, Bytes(0), "MON-IO"},
      {"patch of 20", 0x0A, 0x27, Bytes(20), "MON-PATCH"},
      {"inf of 0", 0x04, 0x04, Bytes(0), "INF-DEBUG"},
      {"inf class, id 5", 0x04, 0x05, Bytes(1), ""},
      {"inf of 8176", 0x04, 0x00, Bytes(8176, 'a'), "INF-ERROR"},
      // A longer payload is never recognised, whatever it holds: not even a
      // complete frame inside it stands in for the frame that carries it.
      {"inf of 8177", 0x04, 0x00, Bytes(8177, 'a'), ""},
  };
  // Only the name is compared here; an expected "" means recognise must match no type.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode(static_cast<std::uint8_t>(c.cls), static_cast<std::uint8_t>(c.id), c.payload).name, c.name);
  }
}
