/*
 * Checks the RTCM message layer on bare payloads. decode fills a Map from a message number and
 * payload and reports success as a bool; encode writes a Map into a kMaxPayload-byte buffer and
 * returns the bytes used or an error. Random payloads of every supported number go through decode,
 * encode, decode and encode again. Hand-built payloads are checked against scaled values and exact
 * bytes, along with MSM masks rebuilt from record lists, text conversions, short payloads and the
 * detail text of each encode error. Helpers fetch fields by name, shape random payloads so they
 * can decode, and compare re-encoded bytes while ignoring fill bits.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <random>
#include <set>

#include "gnss/rtcm_message.hpp"
#include "rtcm_fixtures.hpp"

using namespace morvek_core;
using namespace morvek_core::gnss::rtcm;
using namespace rtcm_fixtures;
using value::to_text;

namespace {

// The buffer starts zeroed at the largest payload size. encode returns how many bytes it used and
// the buffer is cut to that length, so callers compare exact payloads.
Result<std::vector<std::uint8_t>> encode_payload(std::uint16_t number, const Map& fields) {
  std::vector<std::uint8_t> buf(kMaxPayload, 0);
  auto n = encode(number, fields, buf.data());
  if (!n) return n.error();
  buf.resize(*n);
  return buf;
}

// A failed decode is recorded with its number, but the possibly partly filled map is still
// returned so the test can go on.
Map decoded(std::uint16_t number, const std::vector<std::uint8_t>& payload) {
  Map m;
  EXPECT_TRUE(decode(number, payload, m)) << number;
  return m;
}

// Returns the first field with that name. A missing name records a failure and returns a static
// placeholder text, so the comparison that follows also fails rather than reading an invalid
// reference.
const Value& get(const Map& m, std::string_view name) {
  for (const auto& [k, v] : m) {
    if (k == name) return v;
  }
  static const Value missing = S("<missing>");
  ADD_FAILURE() << "no field " << name;
  return missing;
}

// Both assume the value holds that shape. The tests only call them on fields that decode gives as
// records or lists.
const Map& map_of(const Value& v) { return *v.if_map(); }
const List& list_of(const Value& v) { return *v.if_list(); }

// Keeps map order, so on decoded maps the names come out sorted.
std::vector<std::string> names_of(const Map& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k.str());
  return out;
}

// Fields at every level come sorted byte by byte.
void expect_sorted(const Value& v) {
  // Strict less-than means a repeated name fails as well as names out of order. Nested maps and
  // lists of records are checked the same way.
  if (const Map* m = v.if_map()) {
    for (std::size_t i = 1; i < m->size(); ++i) EXPECT_LT((*m)[i - 1].first, (*m)[i].first);
    for (const auto& [k, x] : *m) expect_sorted(x);
  } else if (const List* l = v.if_list()) {
    for (const auto& x : *l) expect_sorted(x);
  }
}

// MSM signals each system's table has, for generated cells.
std::pair<unsigned, unsigned> two_signals(std::uint16_t number) {
  switch ((number - 1070) / 10) {
    case 0: return {2, 15};
    case 1: return {2, 8};
    case 2: return {2, 22};
    case 3: return {2, 24};
    case 4: return {2, 17};
    case 5: return {2, 14};
    default: return {8, 22};
  }
}

// A payload of `number` with random data, shaped where random bits would not
// make a valid message (MSM masks, bias signal codes, UTF-8 text).
std::vector<std::uint8_t> random_payload(std::uint16_t number, std::mt19937& rng) {
  // Gives a random value of that many bits. At 32 or more it joins two draws into 64 bits, since
  // the mask below is built from a 32-bit shift. Example: r(3) keeps the low three bits of one
  // draw, 0 to 7.
  auto r = [&](unsigned bits) { return bits >= 32 ? (std::uint64_t{rng()} << 32 | rng()) : rng() & ((1u << bits) - 1); };
  Bits b;
  b.u(12, number);
  // MSM payloads get random header values, except that the reserved field is kept zero.
  if (number >= 1071 && number <= 1137) {
    b.u(12, r(12)).u(30, r(30)).u(1, r(1)).u(3, r(3)).u(7, 0).u(2, r(2)).u(2, r(2)).u(1, r(1)).u(3, r(3));
    std::uint64_t sats = 0;
    while (std::popcount(sats) < 4) sats |= std::uint64_t{1} << (rng() % 64);
    const auto [s1, s2] = two_signals(number);
    // Every signal has a cell: the encoder derives the signal mask from the cells.
    b.u(64, sats).u(32, (1u << (32 - s1)) | (1u << (32 - s2))).u(8, r(8) | 0xC0);
    // 200 random bytes supply the rest of the cell mask and the data. A payload that runs short
    // just fails to decode and is retried by the caller.
    for (int i = 0; i < 200; ++i) b.u(8, r(8));
  } else if (number == 1059 || number == 1065) {
    // GLONASS and GPS payloads differ only in field widths. Each declares two satellites of three
    // biases, matching the loops below, and the bias codes are limited to 0 to 3.
    const bool glo = number == 1065;
    b.u(glo ? 17 : 20, r(17)).u(4, r(4)).u(1, r(1)).u(4, r(4)).u(16, r(16)).u(4, r(4)).u(6, 2);
    const unsigned codes[] = {0, 1, 2, 3};
    for (int s = 0; s < 2; ++s) {
      b.u(glo ? 5 : 6, r(5)).u(5, 3);
      for (int k = 0; k < 3; ++k) b.u(5, codes[rng() % 4]).u(14, r(14));
    }
  } else if (number == 1230) {
    // The reserved field is kept zero, and four bias values always follow the random mask.
    b.u(12, r(12)).u(1, r(1)).u(3, 0).u(4, r(4));
    for (int i = 0; i < 4; ++i) b.u(16, r(16));
  } else if (number == 1029) {
    // The character count and byte count are both n, which is under 60. Every byte is printable
    // ASCII from 0x20 to 0x7E, so the text is valid UTF-8 and the two counts agree.
    const unsigned n = rng() % 60;
    b.u(12, r(12)).u(16, r(16)).u(17, r(17)).u(7, n).u(8, n);
    for (unsigned i = 0; i < n; ++i) b.u(8, 0x20 + rng() % 95);
  } else {
    // Other numbers get 1000 random bytes. When decode rejects them, the caller tries again.
    for (int i = 0; i < 1000; ++i) b.u(8, r(8));
  }
  return b.payload();
}

// Messages whose re-encoding normalizes what random bits may hold: texts cut
// to 31 characters, sign-magnitude negative zeros.
bool normalizes(std::uint16_t n) {
  // These numbers skip the byte comparison in the round-trip test. They must still give the same
  // fields and bytes on the second round.
  return n == 1007 || n == 1008 || n == 1033 || n == 1021 || n == 1022 || n == 1300 || n == 1301 ||
         n == 1302 || n == 1020;
}

// Whether `encoded` holds the bits `original` starts with: equal bytes, and a
// last byte that is the original's with its fill bits cleared.
bool same_bits(const std::vector<std::uint8_t>& encoded, const std::vector<std::uint8_t>& original) {
  // The re-encoding may be shorter than the random payload, which has spare bytes, but it is never
  // accepted when empty or longer.
  if (encoded.empty() || encoded.size() > original.size()) return false;
  const std::size_t last = encoded.size() - 1;
  if (!std::equal(encoded.begin(), encoded.begin() + static_cast<long>(last), original.begin())) return false;
  // Tries clearing 0 to 7 low bits of the last compared byte. Example: an original 0xB7 and an
  // encoded 0xB0 match once three bits are cleared.
  for (int fill = 0; fill < 8; ++fill) {
    if (encoded[last] == (original[last] & (0xFF << fill) & 0xFF)) return true;
  }
  return false;
}

}  // namespace

TEST(RtcmMessages, TheSupportedNumbers) {
  const auto nums = supported_numbers();
  // 108 numbers, in ascending order. Each listed number, including 1018 and 4094 used as
  // unsupported in the codec test, must report false.
  EXPECT_EQ(nums.size(), 108u);
  EXPECT_TRUE(std::is_sorted(nums.begin(), nums.end()));
  for (std::uint16_t n : {1018, 1028, 1036, 1040, 1043, 1070, 1078, 1138, 1240, 4094}) {
    EXPECT_FALSE(supported(n)) << n;
  }
}

// Every number: a frame with random content decodes with sorted fields, and the
// decoded fields encode to the same payload bits, and back to the same fields.
TEST(RtcmMessages, EveryNumberDecodesAndReencodesToTheSameBytes) {
  // The fixed seed means the same payloads are tried on every run.
  std::mt19937 rng(20);
  for (std::uint16_t number : supported_numbers()) {
    SCOPED_TRACE(number);
    int done = 0;
    // Makes up to 400 attempts per number and stops after three payloads that decode.
    for (int attempt = 0; attempt < 400 && done < 3; ++attempt) {
      const auto payload = random_payload(number, rng);
      Map fields;
      // A random payload that fails to decode is skipped and not counted.
      if (!decode(number, payload, fields)) continue;
      ++done;
      expect_sorted(Value(fields));
      auto again = encode_payload(number, fields);
      ASSERT_TRUE(again.ok()) << again.error().to_string() << "\n" << to_text(Value(fields));
      if (!normalizes(number)) {
        // The bits must match the random payload up to the encoder's fill bits.
        EXPECT_TRUE(same_bits(*again, payload)) << to_text(Value(fields));
      }
      Map back;
      ASSERT_TRUE(decode(number, *again, back));
      // Decoding the re-encoding gives the first decode's fields, and a third encode repeats the
      // second's bytes. So even the normalizing numbers settle after one round.
      EXPECT_EQ(Value(back), Value(fields));
      auto third = encode_payload(number, back);
      ASSERT_TRUE(third.ok());
      EXPECT_EQ(*third, *again);
    }
    // Fails when fewer than three of the 400 random payloads decoded.
    EXPECT_EQ(done, 3) << "no decodable random payload";
  }
}

TEST(RtcmMessages, StationArp1005PublishedFrame) {
  const std::vector<std::uint8_t> payload = {0x3E, 0xD7, 0xD3, 0x02, 0x02, 0x98, 0x0E, 0xDE, 0xEF, 0x34,
                                             0xB4, 0xBD, 0x62, 0xAC, 0x09, 0x41, 0x98, 0x6F, 0x33};
  const Map m = decoded(1005, payload);
  // All twelve fields, reserved ones included, come out sorted byte by byte, so the map holds
  // everything the encoder needs.
  EXPECT_EQ(names_of(m), (std::vector<std::string>{
                             "antenna_ref_point_ecef_x_m", "antenna_ref_point_ecef_y_m",
                             "antenna_ref_point_ecef_z_m", "galileo_flag", "glonass_flag", "gps_flag",
                             "quarter_cycle_ind", "reference_station_id", "reference_station_ind",
                             "reserved_24_6", "reserved_73_1", "single_receiver_osc_ind"}));
  EXPECT_EQ(get(m, "reference_station_id"), I(2003));
  EXPECT_EQ(get(m, "antenna_ref_point_ecef_x_m"), D(1114104.5999));
  EXPECT_EQ(get(m, "antenna_ref_point_ecef_y_m"), D(-4850729.7108));
  EXPECT_EQ(get(m, "antenna_ref_point_ecef_z_m"), D(3975521.4643));
  EXPECT_EQ(get(m, "gps_flag"), I(1));
  EXPECT_EQ(get(m, "glonass_flag"), I(0));
  auto again = encode_payload(1005, m);
  ASSERT_TRUE(again.ok());
  // Re-encoding reproduces the payload byte for byte.
  EXPECT_EQ(*again, payload);
  // 1006 is 1005 and the antenna height.
  Map m6 = m;
  // The 1005 fields plus antenna_height_m are enough to encode 1006, and the height reads back as
  // given.
  m6.emplace_back("antenna_height_m", D(1.5));
  auto p6 = encode_payload(1006, m6);
  ASSERT_TRUE(p6.ok());
  EXPECT_EQ(get(decoded(1006, *p6), "antenna_height_m"), D(1.5));
}

TEST(RtcmMessages, LegacyObservablesAndTheirNotAvailableCodes) {
  // 1004: one satellite with every code set, one with values.
  Bits b;
  b.u(12, 1004).u(12, 7).u(30, 345600000).u(1, 1).u(5, 2).u(1, 0).u(3, 5);
  // PRN 3: L1 pseudorange all ones, phase diff most negative, CNR 0, L2 codes too.
  b.u(6, 3).u(1, 0).u(24, 0xFFFFFF).s(20, -524288).u(7, 9).u(8, 0).u(8, 0);
  b.u(2, 0).s(14, -8192).s(20, -524288).u(7, 1).u(8, 0);
  // PRN 12: plain values.
  b.u(6, 12).u(1, 1).u(24, 1000000).s(20, -2000).u(7, 127).u(8, 70).u(8, 180);
  b.u(2, 3).s(14, -50).s(20, 4000).u(7, 40).u(8, 160);
  // Six top-level fields, sorted, with the per-satellite data under "satellites".
  const Map m = decoded(1004, b.payload());
  EXPECT_EQ(names_of(m), (std::vector<std::string>{"divergence_free_smoothing_flag", "gps_epoch_time_ms",
                                                   "reference_station_id", "satellites",
                                                   "smoothing_interval_index", "synchronous_gnss_msg_flag"}));
  const List& sats = list_of(get(m, "satellites"));
  ASSERT_EQ(sats.size(), 2u);
  const Map& na = map_of(sats[0]);
  // Each satellite record has twelve fields. Sorting puts both code indicators before
  // gps_satellite_id.
  EXPECT_EQ(names_of(na).size(), 12u);
  EXPECT_EQ(names_of(na)[0], "gps_l1_code_ind");
  EXPECT_EQ(names_of(na)[1], "gps_l2_code_ind");
  EXPECT_EQ(names_of(na)[2], "gps_satellite_id");
  for (const char* f : {"l1_pseudorange_m", "l1_phase_pseudorange_diff_m", "l1_cnr_dbhz",
                        "l2_l1_pseudorange_diff_m", "l2_phase_l1_pseudorange_diff_m", "l2_cnr_dbhz"}) {
    // Every not-available code decodes to null rather than to a number.
    EXPECT_TRUE(get(na, f).is_null()) << f;
  }
  const Map& v = map_of(sats[1]);
  EXPECT_EQ(get(v, "gps_satellite_id"), I(12));
  // Scaled examples: 1000000 × 0.02 = 20000 m, −2000 × 0.0005 = −1 m, and an ambiguity of 70 ×
  // 299792.458 m.
  EXPECT_EQ(get(v, "l1_pseudorange_m"), D(1000000 * 0.02));
  EXPECT_EQ(get(v, "l1_phase_pseudorange_diff_m"), D(-2000 * 0.0005));
  EXPECT_EQ(get(v, "l1_pseudorange_amb_m"), D(70 * 299792.458));
  // CNR values 180 and 160 read as 45.0 and 40.0 dB-Hz, a step of 0.25.
  EXPECT_EQ(get(v, "l1_cnr_dbhz"), D(45.0));
  EXPECT_EQ(get(v, "l2_l1_pseudorange_diff_m"), D(static_cast<float>(-50 * 0.02)));  // single precision
  EXPECT_EQ(get(v, "l2_cnr_dbhz"), D(40.0));
  // Re-encoding writes the not-available codes back from the nulls.
  EXPECT_EQ(*encode_payload(1004, m), b.payload());

  // Leaving the nullable fields out writes their codes.
  Map lean = m;
  Map sat = map_of(sats[0]);
  // With the null fields removed entirely the bytes stay the same, so absent nullable fields are
  // written as their codes.
  std::erase_if(sat, [](const auto& e) { return e.second.is_null(); });
  for (auto& [k, x] : lean) {
    if (k == "satellites") x = L({Value(sat), sats[1]});
  }
  EXPECT_EQ(*encode_payload(1004, lean), b.payload());

  // GLONASS: channel -7 and 1012's thirteen satellite fields.
  Bits g;
  g.u(12, 1012).u(12, 1).u(27, 1000).u(1, 0).u(5, 1).u(1, 0).u(3, 0);
  g.u(6, 24).u(1, 0).u(5, 0).u(25, 123).s(20, 1).u(7, 2).u(7, 3).u(8, 4).u(2, 1).s(14, 5).s(20, 6).u(7, 7).u(8, 8);
  const Map gm = decoded(1012, g.payload());
  const Map& gs = map_of(list_of(get(gm, "satellites"))[0]);
  // The GLONASS 1012 record holds thirteen fields.
  EXPECT_EQ(gs.size(), 13u);
  // A channel value of 0 reads as −7.
  EXPECT_EQ(get(gs, "glo_satellite_freq_chan_number"), I(-7));
  // The GLONASS ambiguity is 3 × 599584.916 m.
  EXPECT_EQ(get(gs, "l1_pseudorange_amb_m"), D(3 * 599584.916));
  EXPECT_EQ(get(gm, "glo_epoch_time_ms"), I(1000));
}

TEST(RtcmMessages, Ephemerides) {
  // GPS 1019 with the published scale factors.
  Bits b;
  b.u(12, 1019).u(6, 5).u(10, 200).u(4, 2).u(2, 1).s(14, -100).u(8, 77).u(16, 22500).s(8, -1).s(16, 3)
      .s(22, -123456).u(10, 333).s(16, 40).s(16, 1000).s(32, -2000000000).s(16, -7).u(32, 80000000)
      .s(16, 9).u(32, 2702000000u).u(16, 22500).s(16, 11).s(32, 1500000000).s(16, -13).s(32, 660000000)
      .s(16, 800).s(32, -55).s(24, -8000).s(8, -11).u(6, 0).u(1, 1).u(1, 0);
  const Map m = decoded(1019, b.payload());
  // All 30 fields of 1019 are present.
  EXPECT_EQ(m.size(), 30u);
  EXPECT_EQ(get(m, "gps_satellite_id"), I(5));
  EXPECT_EQ(get(m, "gps_week_number"), I(200));
  // toc is 22500 × 16 s = 360000.0.
  EXPECT_EQ(get(m, "toc_s"), D(360000.0));
  // idot, af0, m0, eccentricity and sqrt_a are the raw values times their powers of two, kept in
  // double precision.
  EXPECT_EQ(get(m, "idot_sc_s"), D(-100 * 0x1p-43));
  EXPECT_EQ(get(m, "af0_s"), D(-123456 * 0x1p-31));
  EXPECT_EQ(get(m, "m0_sc"), D(-2000000000 * 0x1p-31));
  EXPECT_EQ(get(m, "eccentricity"), D(80000000 * 0x1p-33));
  EXPECT_EQ(get(m, "sqrt_a_sqrt_m"), D(2702000000.0 * 0x1p-19));
  // crs is 40 × 2^-5 = 1.25 m.
  EXPECT_EQ(get(m, "crs_m"), D(1.25));
  // tgd is kept in single precision, so the expected value passes through float.
  EXPECT_EQ(get(m, "tgd_s"), D(static_cast<float>(-11 * 0x1p-31)));
  EXPECT_EQ(get(m, "l2_p_data_flag"), I(1));
  // The 30 fields encode back to the same bytes.
  EXPECT_EQ(*encode_payload(1019, m), b.payload());

  // GLONASS 1020: tk in hours, minutes and seconds (0 or 30); tb in minutes; sign-magnitude.
  Bits g;
  g.u(12, 1020).u(6, 3).u(5, 8).u(1, 1).u(1, 1).u(2, 0).u(5, 13).u(6, 45).u(1, 1).u(1, 0).u(1, 1).u(7, 52)
      .sm(24, -1048576).sm(27, 20000000).sm(5, -3).sm(24, 5).sm(27, -6).sm(5, 7).sm(24, 8).sm(27, 9).sm(5, 1)
      .u(1, 0).sm(11, -2).u(2, 3).u(1, 1).sm(22, -1000).sm(5, 2).u(5, 4).u(1, 0).u(4, 5).u(11, 1500).u(2, 1)
      .u(1, 1).u(11, 1400).sm(32, -77).u(5, 8).sm(22, 99).u(1, 1).u(7, 0);
  const Map gm = decoded(1020, g.payload());
  // 1020 decodes to 38 fields.
  EXPECT_EQ(gm.size(), 38u);
  EXPECT_EQ(get(gm, "glo_satellite_freq_chan_number"), I(1));
  // tk is 13 h 45 min; the seconds flag set gives 30 s. tb is 52 × 15 = 780 min.
  EXPECT_EQ(get(gm, "tk_h"), I(13));
  EXPECT_EQ(get(gm, "tk_min"), I(45));
  EXPECT_EQ(get(gm, "tk_s"), I(30));
  EXPECT_EQ(get(gm, "tb_min"), I(780));
  // −1048576 × 2^-20 = −1.0 km/s, read from sign-magnitude.
  EXPECT_EQ(get(gm, "xn_first_deriv_km_s"), D(-1.0));
  EXPECT_EQ(get(gm, "xn_km"), D(20000000 * 0x1p-11));
  EXPECT_EQ(get(gm, "xn_second_deriv_km_s2"), D(static_cast<float>(-3 * 0x1p-30)));
  // tau_n is −1000 × 2^-30 s in double precision, while the second derivative above stays single.
  EXPECT_EQ(get(gm, "tau_n_s"), D(-1000 * 0x1p-30));
  // Sign-magnitude values and the split tk re-encode to the same bytes.
  EXPECT_EQ(*encode_payload(1020, gm), g.payload());
  // tb is a multiple of 15 minutes, tk seconds 0 or 30.
  for (auto [name, v] : {std::pair{"tb_min", 781}, std::pair{"tk_s", 15}}) {
    Map bad = gm;
    for (auto& [k, x] : bad) if (k == name) x = I(v);
    // Encoding rejects these values rather than rounding them.
    auto r = encode_payload(1020, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().detail(), "OutOfRange") << name;
  }

  // Galileo: idot is single precision in 1045/1046, af1 double.
  Bits e;
  e.u(12, 1046).u(6, 11).u(12, 1200).u(10, 99).u(8, 107).s(14, -3).u(14, 500).s(6, -1).s(21, -7).s(31, 12345);
  for (int i = 0; i < 30; ++i) e.u(16, 0);  // enough zero bits for the rest
  const Map em = decoded(1046, e.payload());
  // 1046 decodes to 31 fields, one more than GPS 1019.
  EXPECT_EQ(em.size(), 31u);
  // toc is 500 × 60 = 30000 s.
  EXPECT_EQ(get(em, "toc_s"), D(30000.0));
  // idot goes through float, −3 × 2^-43, while af1 stays double, −7 × 2^-46.
  EXPECT_EQ(get(em, "idot_sc_s"), D(static_cast<float>(-3 * 0x1p-43)));
  EXPECT_EQ(get(em, "af1_s_s"), D(-7 * 0x1p-46));
  EXPECT_EQ(get(em, "sisa_e1_e5b_index"), I(107));
}

TEST(RtcmMessages, StateSpaceCorrections) {
  // 1059: two satellites of three biases each give six flat records.
  Bits b;
  // The 1059 header has provider 300 and announces two satellites.
  b.u(12, 1059).u(20, 5000).u(4, 2).u(1, 0).u(4, 1).u(16, 300).u(4, 2).u(6, 2);
  b.u(6, 7).u(5, 3).u(5, 0).s(14, -150).u(5, 11).s(14, 20).u(5, 14).s(14, 8191);
  b.u(6, 30).u(5, 3).u(5, 1).s(14, 1).u(5, 7).s(14, -8192).u(5, 19).s(14, 0);
  const Map m = decoded(1059, b.payload());
  const List& biases = list_of(get(m, "biases"));
  ASSERT_EQ(biases.size(), 6u);
  // Code 0 with −150 gives signal (1, "C") and −150 × 0.01 = −1.5 m as float.
  EXPECT_EQ(Value(map_of(biases[0])), M({{"bias_m", D(static_cast<float>(-1.5))}, {"satellite_id", I(7)},
                                          {"signal_id", Sig(1, "C")}}));
  // Codes 11, 7 and 19 read as (2, "W"), (2, "S") and (1, "X").
  EXPECT_EQ(get(map_of(biases[1]), "signal_id"), Sig(2, "W"));
  EXPECT_EQ(get(map_of(biases[4]), "signal_id"), Sig(2, "S"));
  EXPECT_EQ(get(map_of(biases[5]), "signal_id"), Sig(1, "X"));
  EXPECT_EQ(get(m, "ssr_provider_id"), I(300));
  // The six flat records encode back to the two satellite groups, byte for byte.
  EXPECT_EQ(*encode_payload(1059, m), b.payload());

  // 1060: orbit then clock per satellite, in metres.
  Bits c;
  c.u(12, 1060).u(20, 86399).u(4, 0).u(1, 1).u(1, 0).u(4, 3).u(16, 1).u(4, 0).u(6, 1);
  c.u(6, 31).u(8, 40).s(22, -10000).s(20, 2500).s(20, -1).s(21, 1000000).s(19, -4).s(19, 3)
      .s(22, 1).s(21, -2).s(27, 50000000);
  const Map cm = decoded(1060, c.payload());
  const Map& sat = map_of(list_of(get(cm, "satellites"))[0]);
  // Eleven fields per satellite: id, iode, six orbit terms and three clock terms.
  EXPECT_EQ(sat.size(), 11u);
  // −10000 × 0.0001 = −1 m, 2500 × 0.0004 = 1 m, 1000000 × 0.000001 = 1 m/s, and 50000000 ×
  // 0.00000002 = 1 m/s².
  EXPECT_EQ(get(sat, "delta_radial_m"), D(-10000 * 0.0001));
  EXPECT_EQ(get(sat, "delta_along_track_m"), D(2500 * 0.0004));
  EXPECT_EQ(get(sat, "dot_delta_radial_m_s"), D(1000000 * 0.000001));
  EXPECT_EQ(get(sat, "delta_clock_c2_m_s2"), D(50000000 * 0.00000002));
  // Orbit and clock records encode back to the same bytes.
  EXPECT_EQ(*encode_payload(1060, cm), c.payload());
}

TEST(RtcmMessages, DescriptorsAndTexts) {
  // 31 ISO 8859-1 bytes, one above 0x7F: the last character would make 32 UTF-8 bytes.
  Bits b;
  b.u(12, 1007).u(12, 1).u(8, 31).u(8, 0xE9);
  for (int i = 0; i < 30; ++i) b.u(8, 'A');
  b.u(8, 0);
  const Map m = decoded(1007, b.payload());
  const std::string& s = *get(m, "antenna_descriptor_str").if_str();
  // 0xE9 becomes two UTF-8 bytes, so it and 29 A's fill 31 bytes and the thirtieth A is dropped.
  EXPECT_EQ(s, "\xC3\xA9" + std::string(29, 'A'));
  Bits z;
  z.u(12, 1008).u(12, 1).u(8, 2).u(8, 'X').u(8, 0).u(8, 5).u(8, 1).u(8, 'Y');
  // A zero byte inside the text reads as U+00A4. The 'Y' belongs to the serial number that
  // follows.
  EXPECT_EQ(get(decoded(1008, z.payload()), "antenna_descriptor_str"), S("X\xC2\xA4"));

  // 40 characters write the first 31; a character outside ISO 8859-1 is 0xA4.
  Map enc = {{"reference_station_id", I(2)}, {"antenna_descriptor_str", S("\xE2\x82\xAC" "123456789012345678901234567890123456789")},
             {"antenna_setup_id", I(0)}, {"antenna_serial_number_str", S("\xC3\xBC")},
             {"receiver_type_descriptor_str", S("")}, {"receiver_firmware_version_str", S("1.0")},
             {"receiver_serial_number_str", S("SN")}};
  auto p = encode_payload(1033, enc);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ((*p)[3], 31);                 // the count: 12 + 12 bits in, then 8
  // The euro sign lies outside ISO 8859-1, so the first text byte is 0xA4.
  EXPECT_EQ((*p)[4], 0xA4);
  const Map back = decoded(1033, *p);
  // Read back, the 0xA4 takes two UTF-8 bytes, so the last digit no longer fits in 31.
  EXPECT_EQ(get(back, "antenna_descriptor_str"), S("\xC2\xA4" "12345678901234567890123456789"));
  // ü lies inside ISO 8859-1, so it round-trips.
  EXPECT_EQ(get(back, "antenna_serial_number_str"), S("\xC3\xBC"));

  // 1029: UTF-8 text; both counts must fit (127 characters, 255 bytes).
  const struct {
    std::string text;
    std::size_t chars, bytes;
  } texts[] = {
      {"hello", 5, 5},
      {std::string(200, 'a'), 127, 127},
      {[] { std::string s; for (int i = 0; i < 100; ++i) s += "\xE2\x82\xAC"; return s; }(), 85, 255},
      {[] { std::string s; for (int i = 0; i < 130; ++i) s += "\xC3\xA9"; return s; }(), 127, 254},
  };
  // Whichever limit is reached first cuts the text. 200 'a' stop at 127 characters, 100 euro signs
  // at 85 characters and 255 bytes, and 130 'é' at 127 characters and 254 bytes.
  for (const auto& t : texts) {
    SCOPED_TRACE(t.text.size());
    Map f = {{"reference_station_id", I(1)}, {"modified_julian_day_number", I(60000)},
             {"seconds_of_day_s", I(3600)}, {"text_str", Value(t.text)}};
    auto tp = encode_payload(1029, f);
    ASSERT_TRUE(tp.ok());
    BitReader r(tp->data(), tp->size());
    // Skips the fields before the two counts.
    r.skip(12 + 12 + 16 + 17);
    EXPECT_EQ(r.u(7), t.chars);
    EXPECT_EQ(r.u(8), t.bytes);
    // The decoded text is the first t.bytes bytes of the input.
    EXPECT_EQ(get(decoded(1029, *tp), "text_str"), Value(t.text.substr(0, t.bytes)));
  }
  // Text that is not UTF-8 makes the frame corrupt.
  Bits bad;
  // The byte 0xFF never occurs in UTF-8.
  bad.u(12, 1029).u(12, 1).u(16, 1).u(17, 1).u(7, 1).u(8, 1).u(8, 0xFF);
  Map out;
  EXPECT_FALSE(decode(1029, bad.payload(), out));
}

namespace {

// One MSM case: satellite ids in mask order, MSM signal ids, and the signal pair each cell should
// decode to.
struct MsmCase {
  std::uint16_t number;
  std::vector<unsigned> sats;
  std::vector<unsigned> sigs;  // MSM signal identifiers
  std::vector<Value> want_sigs;
};

}  // namespace

TEST(RtcmMessages, Msm4AndMsm7) {
  const MsmCase cases[] = {
      {1074, {3, 17}, {2, 15}, {Sig(1, "C"), Sig(2, "S")}},
      {1077, {3, 17}, {2, 15}, {Sig(1, "C"), Sig(2, "S")}},
      {1084, {1, 24}, {2, 8}, {Sig(1, "C"), Sig(2, "C")}},
      {1087, {1, 24}, {2, 8}, {Sig(1, "C"), Sig(2, "C")}},
      {1094, {5, 36}, {2, 22}, {Sig(1, "C"), Sig(5, "I")}},
      {1097, {5, 36}, {2, 22}, {Sig(1, "C"), Sig(5, "I")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.number);
    // 108x numbers are GLONASS; numbers ending in 7 are MSM7, the rest MSM4.
    const bool glo = c.number / 10 == 108;
    const bool seven = c.number % 10 == 7;
    Bits b;
    b.u(12, c.number).u(12, 100);
    // GLONASS splits the epoch into a day of week, here 7, and a time. The 7 decodes as null.
    if (glo) b.u(3, 7).u(27, 5000); else b.u(30, 5000);
    b.u(1, 0).u(3, 2).u(7, 0).u(2, 1).u(2, 0).u(1, 0).u(3, 0);
    std::uint64_t sat_mask = 0;
    // Satellite id s sets bit 64 − s, so id 1 is the top bit. Signal ids use 32 − s the same way.
    for (unsigned s : c.sats) sat_mask |= std::uint64_t{1} << (64 - s);
    std::uint32_t sig_mask = 0;
    for (unsigned s : c.sigs) sig_mask |= 1u << (32 - s);
    b.u(64, sat_mask).u(32, sig_mask).u(4, 0b1101);  // cells: sat1 both, sat2 its second signal
    b.u(8, 70).u(8, 0xFF);                             // rough integer ms; the second not available
    // For GLONASS, 9 reads as channel 2 and 15 as null. Other systems store these values in
    // reserved_8_4, giving 3 for the second satellite.
    if (seven) b.u(4, glo ? 9 : 0).u(4, glo ? 15 : 3);
    // Mod-1ms values: 512 / 1024 = 0.5 ms for the first satellite.
    b.u(10, 512).u(10, 1);
    // −300 m/s for the first satellite. The smallest value, −8192, marks the second as not
    // available.
    if (seven) b.s(14, -300).s(14, -8192);
    if (seven) {
      // Each group holds one value per cell. The smallest value of each width, and a CNR of 0,
      // mark a cell as not available.
      b.s(20, 1000).s(20, -524288).s(20, -1);
      b.s(24, 2000).s(24, 3).s(24, -8388608);
      b.u(10, 1023).u(10, 0).u(10, 500);
      b.u(1, 1).u(1, 0).u(1, 0);
      // 720 × 0.0625 = 45.0 dB-Hz.
      b.u(10, 720).u(10, 0).u(10, 16);
      b.s(15, 5).s(15, -16384).s(15, 0);
    } else {
      b.s(15, 1000).s(15, -16384).s(15, -1);
      b.s(22, 2000).s(22, 3).s(22, -2097152);
      b.u(4, 15).u(4, 0).u(4, 7);
      b.u(1, 1).u(1, 0).u(1, 0);
      b.u(6, 45).u(6, 0).u(6, 1);
    }
    const Map m = decoded(c.number, b.payload());
    expect_sorted(Value(m));
    // GLONASS adds glo_day_of_week, giving 11 top-level fields instead of 10.
    EXPECT_EQ(m.size(), glo ? 11u : 10u);
    if (glo) {
      EXPECT_TRUE(get(m, "glo_day_of_week").is_null());
    }
    EXPECT_EQ(get(m, "issue_of_data_station"), I(2));
    const Map& seg = map_of(get(m, "data_segment"));
    const List& sats = list_of(get(seg, "satellite_data"));
    const List& cells = list_of(get(seg, "signal_data"));
    ASSERT_EQ(sats.size(), 2u);
    ASSERT_EQ(cells.size(), 3u);
    const Map& s0 = map_of(sats[0]);
    const Map& s1 = map_of(sats[1]);
    EXPECT_EQ(get(s0, "satellite_id"), I(c.sats[0]));
    EXPECT_EQ(get(s1, "satellite_id"), I(c.sats[1]));
    EXPECT_EQ(get(s0, "gnss_satellite_rough_range_integer_ms"), I(70));
    EXPECT_TRUE(get(s1, "gnss_satellite_rough_range_integer_ms").is_null());
    EXPECT_EQ(get(s0, "gnss_satellite_rough_range_mod1ms_ms"), D(0.5));
    if (seven) {
      // MSM7 satellite records have five fields, MSM4 records three.
      EXPECT_EQ(s0.size(), 5u);
      if (glo) {
        EXPECT_EQ(get(s0, "glonass_satellite_frequency_channel_number"), I(2));
        EXPECT_TRUE(get(s1, "glonass_satellite_frequency_channel_number").is_null());
      } else {
        EXPECT_EQ(get(s1, "reserved_8_4"), I(3));
      }
      EXPECT_EQ(get(s0, "gnss_satellite_rough_phaserange_rates_m_s"), I(-300));
      EXPECT_TRUE(get(s1, "gnss_satellite_rough_phaserange_rates_m_s").is_null());
    } else {
      EXPECT_EQ(s0.size(), 3u);
    }
    const Map& c0 = map_of(cells[0]);
    const Map& c1 = map_of(cells[1]);
    const Map& c2 = map_of(cells[2]);
    EXPECT_EQ(get(c0, "signal_id"), c.want_sigs[0]);
    EXPECT_EQ(get(c1, "signal_id"), c.want_sigs[1]);
    // Cells come ordered by satellite then signal, so the third cell is satellite two's second
    // signal.
    EXPECT_EQ(get(c2, "signal_id"), c.want_sigs[1]);
    EXPECT_EQ(get(c2, "satellite_id"), I(c.sats[1]));
    EXPECT_EQ(c0.size(), seven ? 8u : 7u);
    if (seven) {
      // 1000 × 2^-29 ms and 2000 × 2^-31 ms.
      EXPECT_EQ(get(c0, "gnss_signal_fine_pseudorange_ext_ms"), D(1000 * 0x1p-29));
      EXPECT_TRUE(get(c1, "gnss_signal_fine_pseudorange_ext_ms").is_null());
      EXPECT_EQ(get(c0, "gnss_signal_fine_phaserange_ext_ms"), D(2000 * 0x1p-31));
      EXPECT_TRUE(get(c2, "gnss_signal_fine_phaserange_ext_ms").is_null());
      EXPECT_EQ(get(c0, "gnss_phaserange_lock_time_ext_ind"), I(1023));
      EXPECT_EQ(get(c0, "gnss_signal_cnr_ext_dbhz"), D(45.0));
      EXPECT_TRUE(get(c1, "gnss_signal_cnr_ext_dbhz").is_null());
      EXPECT_EQ(get(c0, "gnss_signal_fine_phaserange_rate_m_s"), D(5 * 0.0001));
      EXPECT_TRUE(get(c1, "gnss_signal_fine_phaserange_rate_m_s").is_null());
    } else {
      // 1000 × 2^-24 ms. The MSM4 CNR stays an integer.
      EXPECT_EQ(get(c0, "gnss_signal_fine_pseudorange_ms"), D(1000 * 0x1p-24));
      EXPECT_TRUE(get(c1, "gnss_signal_fine_pseudorange_ms").is_null());
      EXPECT_EQ(get(c0, "gnss_phaserange_lock_time_ind"), I(15));
      EXPECT_EQ(get(c0, "gnss_signal_cnr_dbhz"), I(45));
      EXPECT_TRUE(get(c1, "gnss_signal_cnr_dbhz").is_null());
    }
    EXPECT_EQ(get(c0, "half_cycle_ambiguity_ind"), I(1));
    // The bytes match, including every not-available code.
    EXPECT_EQ(*encode_payload(c.number, m), b.payload());

    // The masks come from the lists, whatever order the records are in.
    Map shuffled = m;
    for (auto& [k, v] : shuffled) {
      if (k != "data_segment") continue;
      List ss = sats, cs = cells;
      std::reverse(ss.begin(), ss.end());
      std::reverse(cs.begin(), cs.end());
      // Both lists are reversed and the keys swapped. The encoder still rebuilds the same masks
      // and cell order.
      v = M({{"signal_data", Value(cs)}, {"satellite_data", Value(ss)}});
    }
    EXPECT_EQ(*encode_payload(c.number, shuffled), b.payload());
  }
}

TEST(RtcmMessages, MsmWithoutSatellitesAndSatelliteIdsOfEverySystem) {
  Map m = {{"reference_station_id", I(0)}, {"gps_epoch_time_ms", I(0)}, {"msm_multiple_message_flag", I(0)},
           {"issue_of_data_station", I(0)}, {"reserved_58_7", I(0)}, {"clock_steering_ind", I(0)},
           {"external_clock_ind", I(0)}, {"gnss_smoothing_type_ind", I(0)},
           {"gnss_smoothing_interval_index", I(0)},
           {"data_segment", M({{"satellite_data", L({})}, {"signal_data", L({})}})}};
  // No satellites and no cells encode, and decode back to empty lists.
  auto p = encode_payload(1077, m);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  const Map back = decoded(1077, *p);
  EXPECT_EQ(get(back, "data_segment"), M({{"satellite_data", L({})}, {"signal_data", L({})}}));
  // SBAS satellites are numbered by mask position (1 for PRN 120), like every system.
  for (auto& [k, v] : m) {
    if (k == "data_segment") {
      // One satellite, id 1, with one cell.
      v = M({{"satellite_data", L({M({{"satellite_id", I(1)}, {"gnss_satellite_rough_range_mod1ms_ms", D(0)}})})},
             {"signal_data", L({M({{"satellite_id", I(1)}, {"signal_id", Sig(1, "C")},
                                   {"gnss_signal_fine_pseudorange_ms", D(0)}})})}});
    }
  }
  // 1101 is an SBAS number, and id 1 still lands on the top bit of the satellite mask.
  auto sb = encode_payload(1101, m);
  ASSERT_TRUE(sb.ok()) << sb.error().to_string();
  BitReader r(sb->data(), sb->size());
  // Skips the header fields in front of the satellite mask.
  r.skip(12 + 12 + 30 + 1 + 3 + 7 + 2 + 2 + 1 + 3);
  EXPECT_EQ(r.u(64), std::uint64_t{1} << 63);
}

TEST(RtcmMessages, NetworkTransformationAndBiasMessages) {
  // 1023 needs exactly 16 grid points; they decode in order.
  Bits b;
  b.u(12, 1023).u(8, 1).u(1, 1).u(1, 0).s(21, -100).s(22, 200).u(12, 0xFFF).u(12, 10).s(8, -1).s(8, 2).s(15, 3);
  // Each of the sixteen grid points holds values derived from its index, so any reordering would
  // show.
  for (int i = 0; i < 16; ++i) b.s(9, i - 8).s(9, 8 - i).s(9, i);
  b.u(2, 1).u(2, 2).u(3, 3).u(3, 4).u(16, 59000);
  const Map m = decoded(1023, b.payload());
  // The all-ones value in that slot reads as null. 10 reads as 5.0 and −100 as −50.0, steps of
  // half an arcsecond.
  EXPECT_TRUE(get(m, "delta_phi_asec").is_null());
  EXPECT_EQ(get(m, "delta_lambda_asec"), D(5.0));
  EXPECT_EQ(get(m, "phi_0_asec"), D(-50.0));
  const List& grid = list_of(get(m, "grid"));
  ASSERT_EQ(grid.size(), 16u);
  // grid[15] has delta_h of 15 × 0.001 m, as a float.
  EXPECT_EQ(get(map_of(grid[15]), "delta_h_m"), D(static_cast<float>(15 * 0.001)));
  EXPECT_EQ(get(m, "modified_julian_day_number"), I(59000));
  EXPECT_EQ(*encode_payload(1023, m), b.payload());

  // 1230: one record per signal whose bias the frame carries.
  Bits g;
  // Mask 0b1010 carries two biases: (1, "C") at −50 × 0.02 = −1.0 m and (2, "C") at 2.0 m.
  g.u(12, 1230).u(12, 9).u(1, 1).u(3, 7).u(4, 0b1010).s(16, -50).s(16, 100);
  const Map gm = decoded(1230, g.payload());
  EXPECT_EQ(get(gm, "glo_code_phase_biases"),
            L({M({{"bias_m", D(static_cast<float>(-1.0))}, {"signal_id", Sig(1, "C")}}),
               M({{"bias_m", D(static_cast<float>(2.0))}, {"signal_id", Sig(2, "C")}})}));
  auto again = encode_payload(1230, gm);
  ASSERT_TRUE(again.ok());
  Bits cleared;  // the reserved bits are written as zero
  cleared.u(12, 1230).u(12, 9).u(1, 1).u(3, 0).u(4, 0b1010).s(16, -50).s(16, 100);
  // The reserved 7 comes back as zero, so the bytes match the cleared payload rather than g.
  EXPECT_EQ(*again, cleared.payload());

  // 1303 and 1304 are 1030 with their own names.
  for (auto [number, epoch, sat] : {std::tuple{1030, "gps_resid_epoch_time_s", "gps_satellite_id"},
                                    std::tuple{1303, "bds_resid_epoch_time_s", "bds_satellite_id"},
                                    std::tuple{1304, "gal_resid_epoch_time_s", "gal_satellite_id"}}) {
    Bits r;
    r.u(12, static_cast<std::uint64_t>(number)).u(20, 1234).u(12, 5).u(7, 3).u(5, 1).u(6, 9).u(8, 2).u(9, 3).u(6, 4).u(10, 5).u(10, 6);
    const Map rm = decoded(static_cast<std::uint16_t>(number), r.payload());
    EXPECT_EQ(get(rm, epoch), I(1234));
    const Map& s = map_of(list_of(get(rm, "satellites"))[0]);
    EXPECT_EQ(get(s, sat), I(9));
    EXPECT_EQ(get(s, "s_oc_mm"), D(1.0));
    // Each of the three encodes back to its own bytes.
    EXPECT_EQ(*encode_payload(static_cast<std::uint16_t>(number), rm), r.payload());
  }
}

TEST(RtcmMessages, ShortPayloadsAreCorruptNotCrashes) {
  std::mt19937 rng(7);
  for (std::uint16_t number : supported_numbers()) {
    const auto full = random_payload(number, rng);
    for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{5}}) {
      // Payloads of 0, 1, 2 and 5 bytes, or the whole payload when it is shorter, must be refused
      // by decode rather than crash it.
      std::vector<std::uint8_t> p(full.begin(), full.begin() + static_cast<long>(std::min(len, full.size())));
      Map m;
      EXPECT_FALSE(decode(number, p, m)) << number << " in " << len << " bytes";
    }
  }
}

namespace {

// A valid 1001 map around the given satellite list.
Map obs1001(Value sats) {
  return {{"reference_station_id", I(1)}, {"gps_epoch_time_ms", I(0)}, {"synchronous_gnss_msg_flag", I(0)},
          {"divergence_free_smoothing_flag", I(0)}, {"smoothing_interval_index", I(0)},
          {"satellites", std::move(sats)}};
}
// A 1001 satellite record with the given id.
Value sat1001(Value id) {
  return M({{"gps_satellite_id", std::move(id)}, {"gps_l1_code_ind", I(0)}, {"l1_pseudorange_m", D(1.0)},
            {"l1_phase_pseudorange_diff_m", D(0.0)}, {"l1_lock_time_index", I(0)}});
}

// Replaces every field of that name, or appends the field when none exists.
Map with(Map m, const char* name, Value v) {
  bool found = false;
  for (auto& [k, x] : m) {
    if (k == name) { x = v; found = true; }
  }
  if (!found) m.emplace_back(name, std::move(v));
  return m;
}
// Removes every field of that name.
Map without(Map m, const char* name) {
  std::erase_if(m, [&](const auto& e) { return e.first == name; });
  return m;
}

}  // namespace

TEST(RtcmMessages, EncodeErrorTexts) {
  const Map base = obs1001(L({sat1001(I(5))}));
  List many;
  // 32 records, one past the 31 that the error names as the limit.
  for (int i = 0; i < 32; ++i) many.push_back(sat1001(I(i)));
  const Map msm = {{"reference_station_id", I(0)}, {"gps_epoch_time_ms", I(0)}, {"msm_multiple_message_flag", I(0)},
                   {"issue_of_data_station", I(0)}, {"reserved_58_7", I(0)}, {"clock_steering_ind", I(0)},
                   {"external_clock_ind", I(0)}, {"gnss_smoothing_type_ind", I(0)},
                   {"gnss_smoothing_interval_index", I(0)}};
  auto seg = [&](Value sats, Value cells) {
    return with(msm, "data_segment", M({{"satellite_data", std::move(sats)}, {"signal_data", std::move(cells)}}));
  };
  auto msat = [](std::int64_t id) { return M({{"satellite_id", I(id)}, {"gnss_satellite_rough_range_mod1ms_ms", D(0)}}); };
  auto mcell = [](std::int64_t id, Value sig) {
    return M({{"satellite_id", I(id)}, {"signal_id", std::move(sig)}, {"gnss_signal_fine_pseudorange_ms", D(0)}});
  };
  List sats64, cells64;
  // Nine satellites, with up to eight signals each, cut at 64 cells. Their mask would need 9 × 8 =
  // 72 cells, more than 64.
  for (int i = 1; i <= 9; ++i) sats64.push_back(msat(i));
  for (int i = 1; i <= 9; ++i) {
    for (auto [b, a] : {std::pair{1, "C"}, std::pair{2, "S"}, std::pair{5, "I"}, std::pair{2, "L"},
                        std::pair{1, "P"}, std::pair{2, "W"}, std::pair{5, "Q"}, std::pair{1, "W"}}) {
      if (cells64.size() < 64) cells64.push_back(mcell(i, Sig(b, a)));
    }
  }
  // Each case gives the message number, the fields and the exact detail text expected from encode.
  const struct {
    const char* what;
    std::uint16_t number;
    Map fields;
    const char* want;
  } cases[] = {
      {"too many satellites", 1001, obs1001(Value(many)), "invalid length 31, expected a sequence"},
      {"u8 out of range", 1001, obs1001(L({sat1001(I(300))})), "invalid value: integer `300`, expected u8"},
      {"negative u8", 1001, obs1001(L({sat1001(I(-1))})), "invalid value: integer `-1`, expected u8"},
      {"missing list", 1001, without(base, "satellites"), "missing field `satellites`"},
      {"float for an integer", 1001, with(base, "reference_station_id", D(1.5)),
       "invalid type: floating point `1.5`, expected u16"},
      {"text for an integer", 1001, with(base, "reference_station_id", S("1")),
       "invalid type: string \"1\", expected u16"},
      {"bool for an integer", 1001, with(base, "reference_station_id", Value(true)),
       "invalid type: boolean `true`, expected u16"},
      {"null where not nullable", 1001, with(base, "gps_epoch_time_ms", Value()),
       "invalid type: null, expected u32"},
      {"text for a float", 1006, {{"reference_station_id", I(1)}, {"reserved_24_6", I(0)}, {"gps_flag", I(1)},
                                  {"glonass_flag", I(0)}, {"galileo_flag", I(0)}, {"reference_station_ind", I(0)},
                                  {"antenna_ref_point_ecef_x_m", S("x")}},
       "invalid type: string \"x\", expected f64"},
      {"record as a short list", 1001, obs1001(L({L({I(1), I(0)})})),
       "invalid length 2, expected a record of 5 fields"},
      {"record as a text", 1001, obs1001(L({S("sat")})), "invalid type: string \"sat\", expected a record"},
      {"list for a list of records", 1001, with(base, "satellites", I(3)),
       "invalid type: integer `3`, expected a sequence"},
      {"station id too wide", 1001, with(base, "reference_station_id", I(4096)), "OutOfRange"},
      {"float out of range", 1001, obs1001(L({with(*sat1001(I(1)).if_map(), "l1_pseudorange_m", D(1e9))})),
       "OutOfRange"},
      {"grid of 3", 1023, {{"grid", L({I(1), I(2), I(3)})}, {"system_id", I(0)}, {"hor_shift_flag", I(0)},
                           {"ver_shift_flag", I(0)}, {"phi_0_asec", D(0)}, {"lambda_0_asec", D(0)},
                           {"mean_delta_phi_asec", D(0)}, {"mean_delta_lambda_asec", D(0)},
                           {"mean_delta_h_m", D(0)}},
       "invalid length 3, expected an array of length 16"},
      {"signal of one element", 1077, seg(L({msat(1)}), L({mcell(1, L({I(1)}))})),
       "invalid length 1, expected a tuple of size 2"},
      {"signal letter of two", 1077, seg(L({msat(1)}), L({mcell(1, Sig(1, "CA"))})),
       "invalid value: string \"CA\", expected a character"},
      {"signal not in the table", 1074, seg(L({msat(1)}), L({mcell(1, Sig(1, "Z"))})), "InvalidSignalId"},
      {"cell of a missing satellite", 1074, seg(L({msat(1)}), L({mcell(2, Sig(1, "C"))})), "SatelliteMismatch"},
      {"satellite 0", 1074, seg(L({msat(0)}), L({})), "InvalidSatelliteId"},
      {"satellite 65", 1074, seg(L({msat(65)}), L({})), "InvalidSatelliteId"},
      {"same satellite twice", 1074, seg(L({msat(3), msat(3)}), L({})), "DuplicateSatellite"},
      {"same cell twice", 1074, seg(L({msat(3)}), L({mcell(3, Sig(1, "C")), mcell(3, Sig(1, "C"))})),
       "DuplicateSatelliteSignal"},
      {"more than 64 cells in the mask", 1071, seg(Value(sats64), Value(cells64)), "InvalidSatelliteSignalCount"},
      {"missing data segment", 1077, msm, "missing field `data_segment`"},
      {"iode 256", 1019, {{"iode", I(256)}, {"gps_satellite_id", I(1)}, {"gps_week_number", I(1)},
                          {"ura_index", I(0)}, {"code_on_l2_ind", I(0)}, {"idot_sc_s", D(0)}},
       "invalid value: integer `256`, expected u8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case must fail as an Encode error, and only the detail text is compared.
    auto r = encode_payload(c.number, c.fields);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind(), error::Kind::Encode);
    EXPECT_EQ(r.error().detail(), c.want);
  }
}

// A record may come as its field values in frame order; from Python a list of
// numbers arrives as a typed array.
TEST(RtcmMessages, RecordsByPosition) {
  // The same satellite given by field names, as values in frame order, and as a typed array of
  // doubles must all give one payload.
  const Map by_name = obs1001(L({sat1001(I(5))}));
  const Map by_list = obs1001(L({L({I(5), I(0), D(1.0), D(0.0), I(0)})}));
  const Map by_array = obs1001(L({Value(value::Array(std::vector<double>{5, 0, 1.0, 0.0, 0}))}));
  const auto want = encode_payload(1001, by_name);
  ASSERT_TRUE(want.ok());
  EXPECT_EQ(*encode_payload(1001, by_list), *want);
  EXPECT_EQ(*encode_payload(1001, by_array), *want);
  // 1.5 sits in the pseudorange slot, which takes a float, so encoding succeeds.
  auto bad = encode_payload(1001, obs1001(L({Value(value::Array(std::vector<double>{5, 0, 1.5, 0.0, 0}))})));
  ASSERT_TRUE(bad.ok());  // 1.5 m is a pseudorange, not an id
  // 5.5 in the id slot fails just as a float given for an integer does.
  auto wrong = encode_payload(1001, obs1001(L({Value(value::Array(std::vector<double>{5.5, 0, 1.0, 0.0, 0}))})));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().detail(), "invalid type: floating point `5.5`, expected u8");
}

TEST(RtcmMessages, TheLargestListsFitOneFrame) {
  // 1033 with five 31-character texts fits; 1060 with 39 satellites fits; a
  // 1013 with 31 announcements fits. MSM7 with 64 cells does not.
  List sats, cells;
  // 16 satellites with four signals each give 64 cells.
  for (int s = 1; s <= 16; ++s) {
    sats.push_back(M({{"satellite_id", I(s)}, {"gnss_satellite_rough_range_integer_ms", I(1)},
                      {"reserved_8_4", I(0)}, {"gnss_satellite_rough_range_mod1ms_ms", D(0)},
                      {"gnss_satellite_rough_phaserange_rates_m_s", I(0)}}));
    for (auto [b, a] : {std::pair{1, "C"}, std::pair{2, "S"}, std::pair{5, "I"}, std::pair{2, "L"}}) {
      cells.push_back(M({{"satellite_id", I(s)}, {"signal_id", Sig(b, a)},
                         {"gnss_signal_fine_pseudorange_ext_ms", D(0)}, {"gnss_signal_fine_phaserange_ext_ms", D(0)},
                         {"gnss_phaserange_lock_time_ext_ind", I(0)}, {"half_cycle_ambiguity_ind", I(0)},
                         {"gnss_signal_cnr_ext_dbhz", D(40)}, {"gnss_signal_fine_phaserange_rate_m_s", D(0)}}));
    }
  }
  Map m = {{"reference_station_id", I(0)}, {"gps_epoch_time_ms", I(0)}, {"msm_multiple_message_flag", I(0)},
           {"issue_of_data_station", I(0)}, {"reserved_58_7", I(0)}, {"clock_steering_ind", I(0)},
           {"external_clock_ind", I(0)}, {"gnss_smoothing_type_ind", I(0)}, {"gnss_smoothing_interval_index", I(0)},
           {"data_segment", M({{"satellite_data", Value(sats)}, {"signal_data", Value(cells)}})}};
  auto p = encode_payload(1077, m);
  // 169 + 16 × 36 + 64 × 80 = 5865 bits, or 734 bytes.
  ASSERT_TRUE(p.ok()) << p.error().to_string();  // 64 cells of MSM7: 169 + 16*36 + 64*80 bits fit
  EXPECT_LE(p->size(), kMaxPayload);
  List orbits;
  for (int i = 0; i < 60; ++i) {
    // 60 records with ids 0 to 59.
    orbits.push_back(M({{"gps_satellite_id", I(i % 64)}, {"iode", I(0)}, {"delta_radial_m", D(0)},
                        {"delta_along_track_m", D(0)}, {"delta_cross_track_m", D(0)}, {"dot_delta_radial_m_s", D(0)},
                        {"dot_delta_along_track_m_s", D(0)}, {"dot_delta_cross_track_m_s", D(0)},
                        {"delta_clock_c0_m", D(0)}, {"delta_clock_c1_m_s", D(0)}, {"delta_clock_c2_m_s2", D(0)}}));
  }
  Map orbit = {{"gps_epoch_time_s", I(0)}, {"ssr_update_interval_index", I(0)}, {"multiple_message_flag", I(0)},
               {"satellite_reference_datum_ind", I(0)}, {"iod_ssr", I(0)}, {"ssr_provider_id", I(0)},
               {"ssr_solution_id", I(0)}, {"satellites", Value(orbits)}};
  // 1057 accepts all 60 records.
  auto full = encode_payload(1057, orbit);
  EXPECT_TRUE(full.ok()) << full.error().to_string();
  // For 1060 the error names 39 as the limit.
  auto over60 = encode_payload(1060, orbit);  // 60 records where 39 fit
  ASSERT_FALSE(over60.ok());
  EXPECT_EQ(over60.error().detail(), "invalid length 39, expected a sequence");
  List biases;
  // 390 records spread over satellite ids 0 to 62.
  for (int i = 0; i < 390; ++i) biases.push_back(M({{"satellite_id", I(i % 63)}, {"signal_id", Sig(1, "C")}, {"bias_m", D(0)}}));
  Map cb = {{"gps_epoch_time_s", I(0)}, {"ssr_update_interval_index", I(0)}, {"multiple_message_flag", I(0)},
            {"iod_ssr", I(0)}, {"ssr_provider_id", I(0)}, {"ssr_solution_id", I(0)}, {"biases", Value(biases)}};
  auto b = encode_payload(1059, cb);  // 63 satellites: 1022 bytes
  ASSERT_TRUE(b.ok()) << b.error().to_string();
  EXPECT_EQ(b->size(), 1022u);
  // A 391st record passes the 390 limit named in the error.
  biases.push_back(biases.back());
  cb.back().second = Value(biases);
  auto over = encode_payload(1059, cb);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().detail(), "invalid length 390, expected a sequence");
}
