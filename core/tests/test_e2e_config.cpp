/*
 * Checks how Protection::create validates an e2e configuration map for a message named Msg of a
 * given byte size, and how the sender and receiver it builds behave. The run helper builds each
 * case and expects either both sender and receiver, or an Invalid error with exact text. The case
 * names record which check wins when several would fail: bad profile values, bad key values,
 * length rules and profile parameter limits. Later tests check that signal names keep their order
 * and duplicates, that data_id_list elements narrow with saturation, and that sender and receiver
 * keep separate counters.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "e2e_test_util.hpp"

using namespace morvek_core;
using namespace e2e_test;
using codec::e2e::CheckStatus;
using codec::e2e::Protection;
using value::List;

namespace {

// size is the frame length in bytes handed to create along with the message name Msg.
struct Case {
  const char* name;
  std::size_t size;
  Value config;
  std::string error;  // empty: the configuration builds
};

// Wraps a Map, an ordered list of key and value pairs, into a Value; the order matters when keys
// repeat or more than one key is unknown.
Value M(Map m) { return Value(std::move(m)); }
// A default Value, which the cases treat as an absent key: a null profile still needs a profile,
// and null parameters take their defaults.
const Value kNull;

void run(const Case& c) {
  SCOPED_TRACE(c.name);
  auto r = Protection::create("Msg", c.size, c.config);
  if (c.error.empty()) {
    EXPECT_TRUE(r.ok()) << r.error().to_string();
    if (r.ok()) {
      // A successful build must yield both a sender and a receiver, not just one.
      EXPECT_TRUE(r->sender && r->receiver);
    }
    return;
  }
  // ASSERT inside this helper returns from run only, so the remaining cases of the calling loop
  // still execute.
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind(), error::Kind::Invalid);
  EXPECT_EQ(r.error().to_string(), c.error);
}

}  // namespace

TEST(E2eConfig, ProfileAndSignals) {
  // Every error text begins with the message name given to create.
  const std::string pre = "e2e config of Msg: ";
  // Profile 5.0 and unsigned 5 are accepted. Profile 5.5, NaN, 256, -1, 1e300 and text are out of
  // range. true counts as 1 and is unsupported. A missing, null or 0 profile asks for a profile.
  // The unknown key reported is the first in byte order: "Zeta" sorts before "alpha" and "zeta"
  // because uppercase letters have lower byte values. A repeated key keeps its last value.
  const Case cases[] = {
      {"not a mapping", 8, I(5), "e2e config of Msg: expected a mapping, not 5"},
      {"list", 8, Value(List{I(5)}), "e2e config of Msg: expected a mapping, not [5]"},
      {"no profile", 8, M({}), pre + "needs a profile (4, 5, 6, 7, 8, 11 or 22)"},
      {"null profile", 8, M({{"profile", kNull}}), pre + "needs a profile (4, 5, 6, 7, 8, 11 or 22)"},
      {"profile 0", 8, M({{"profile", I(0)}}), pre + "needs a profile (4, 5, 6, 7, 8, 11 or 22)"},
      {"profile 9", 8, M({{"profile", I(9)}}), pre + "unsupported profile 9 (4, 5, 6, 7, 8, 11, 22)"},
      {"profile as text", 8, M({{"profile", Value("5")}}), pre + "profile: \"5\" is out of range"},
      {"profile 5.0", 8, M({{"profile", Value(5.0)}}), ""},
      {"profile unsigned", 8, M({{"profile", Value(std::uint64_t{5})}}), ""},
      {"profile 5.5", 8, M({{"profile", Value(5.5)}}), pre + "profile: 5.5 is out of range"},
      {"profile NaN", 8, M({{"profile", Value(std::nan(""))}}), pre + "profile: NaN is out of range"},
      {"profile true", 8, M({{"profile", Value(true)}}), pre + "unsupported profile 1 (4, 5, 6, 7, 8, 11, 22)"},
      {"profile 256", 8, M({{"profile", I(256)}}), pre + "profile: 256 is out of range"},
      {"profile -1", 8, M({{"profile", I(-1)}}), pre + "profile: -1 is out of range"},
      {"profile huge float", 8, M({{"profile", Value(1e300)}}), pre + "profile: 1e300 is out of range"},
      {"bad profile before bad signals", 8, M({{"signals", I(3)}, {"profile", Value("x")}}),
       pre + "profile: \"x\" is out of range"},
      {"bad signals before unsupported profile", 8, M({{"profile", I(9)}, {"signals", I(3)}}),
       pre + "signals: 3 is not a list of names"},
      {"signal not text", 8, M({{"profile", I(5)}, {"signals", Value(List{Value("a"), I(1)})}}),
       pre + "signals: 1 is not a signal name"},
      {"signals typed array", 8, M({{"profile", I(5)}, {"signals", Value(value::Array(std::vector<std::uint8_t>{}))}}),
       pre + "signals: array('B', <0 items>) is not a list of names"},
      {"signals null", 8, M({{"profile", I(5)}, {"signals", kNull}}), ""},
      {"unknown keys, first byte-wise", 8, M({{"profile", I(5)}, {"zeta", I(1)}, {"Zeta", I(1)}, {"alpha", I(1)}}),
       pre + "unknown key \"Zeta\""},
      {"unknown key quoted", 8, M({{"profile", I(5)}, {"a\"b", I(1)}}), pre + "unknown key \"a\\\"b\""},
      {"key given twice keeps the last", 8, M({{"profile", I(9)}, {"profile", I(5)}}), ""},
      {"keys of another profile are unknown", 8, M({{"profile", I(5)}, {"mode", Value("both")}}),
       pre + "unknown key \"mode\""},
  };
  for (const Case& c : cases) run(c);
}

TEST(E2eConfig, ParameterRanges) {
  const std::string pre = "e2e config of Msg: ";
  // Texts with this extra prefix come from the profile parameter checks, after the keys themselves
  // have been read and range-checked.
  const std::string lib = pre + "Invalid configuration: ";
  // Puts profile first in the map, ahead of the per-case parameters.
  auto p = [](std::int64_t profile, Map rest) {
    rest.insert(rest.begin(), {"profile", I(profile)});
    return M(std::move(rest));
  };
  // A list the profile 22 cases accept as data_id_list, shared by them.
  const Value ids = id_list_1_to_16();
  // Offsets are in bits: a 16-byte P4 frame has 128 bits and a 96-bit header, so offset 32 fits
  // and 40 does not. P5 on 8 bytes allows up to 64 - 24 = 40, and P22 allows up to 64 - 16 = 48.
  // Profile 11 accepts 30 bytes, while 31 and 32 bytes fail different checks with different texts.
  // P5 accepts a max_delta_counter of 254, while 256 already fails the key's own range.
  const Case cases[] = {
      {"P4 on 8 bytes", 8, p(4, {}), lib + "Minimum Data length shall be between 12B and 4096B"},
      {"P4 too long", 8192, p(4, {}), pre + "too long"},
      {"P4 bad offset before too long", 8192, p(4, {{"offset", I(70000)}}), pre + "offset: 70000 is out of range"},
      {"P4 data id 32-bit", 16, p(4, {{"data_id", I(4294967295)}}), ""},
      {"P4 data id 33-bit", 16, p(4, {{"data_id", I(4294967296)}}), pre + "data_id: 4294967296 is out of range"},
      {"P4 max delta 65534", 16, p(4, {{"max_delta_counter", I(65534)}}), ""},
      {"P4 max delta 65535", 16, p(4, {{"max_delta_counter", I(65535)}}), lib + "Max delta counter must be between 1 and 65535"},
      {"P4 header past frame", 16, p(4, {{"offset", I(40)}}), lib + "Offset shall be between 0 and data length - 12B"},
      {"P4 header at frame end", 16, p(4, {{"offset", I(32)}}), ""},
      {"P5 too long before keys", 8192, p(5, {{"data_id", Value("x")}}), pre + "too long"},
      {"P5 on 2 bytes", 2, p(5, {}), lib + "Minimum Data length shall be between 3B and 4096B"},
      {"P5 data id 16-bit", 8, p(5, {{"data_id", I(65536)}}), pre + "data_id: 65536 is out of range"},
      {"P5 max delta 254", 8, p(5, {{"max_delta_counter", I(254)}}), ""},
      {"P5 max delta 255", 8, p(5, {{"max_delta_counter", I(255)}}), lib + "Max delta counter must be between 1 and 255"},
      {"P5 max delta 256", 8, p(5, {{"max_delta_counter", I(256)}}), pre + "max_delta_counter: 256 is out of range"},
      {"P5 offset at L - 24", 8, p(5, {{"offset", I(40)}}), ""},
      {"P5 offset past", 8, p(5, {{"offset", I(41)}}), lib + "Offset shall be between 0 and data length - 3B"},
      {"P5 nulls take defaults", 8, p(5, {{"data_id", kNull}, {"offset", kNull}, {"max_delta_counter", kNull}, {"signals", kNull}}), ""},
      {"P5 float offset", 8, p(5, {{"offset", Value(8.0)}}), ""},
      {"P6 on 4 bytes", 4, p(6, {}), lib + "Minimum Data length shall be between 5B and 4096B"},
      {"P6 max delta 255", 8, p(6, {{"max_delta_counter", I(255)}}), lib + "Max delta counter must be between 1 and 255"},
      {"P6 header past frame", 8, p(6, {{"offset", I(32)}}), lib + "Offset shall be between 0 and data length - 5B"},
      {"P7 on 19 bytes", 19, p(7, {}), lib + "Minimum Data length shall be larger than 20B"},
      {"P7 on 300 bytes", 300, p(7, {}), ""},
      {"P7 max delta 2^32 - 1", 20, p(7, {{"max_delta_counter", I(4294967295)}}), lib + "Max delta counter must be between 1 and 4294967295"},
      {"P7 offset 33-bit", 20, p(7, {{"offset", I(4294967296)}}), pre + "offset: 4294967296 is out of range"},
      {"P7 header past frame", 24, p(7, {{"offset", I(40)}}), lib + "Offset shall be between 0 and data length - 20B"},
      {"P8 on 15 bytes", 15, p(8, {}), lib + "Minimum Data length shall be larger than 16B"},
      {"P8 max delta 2^32 - 2", 16, p(8, {{"max_delta_counter", I(4294967294)}}), ""},
      {"P11 30 bytes", 30, p(11, {}), ""},
      {"P11 31 bytes", 31, p(11, {}), lib + "Maximum data length for Profile 11 is 240 bits"},
      {"P11 32 bytes", 32, p(11, {}), pre + "profile 11 protects at most 30 bytes"},
      {"P11 bad key before length rule", 40, p(11, {{"crc_offset", I(256)}}), pre + "crc_offset: 256 is out of range"},
      {"P11 mode BOTH", 8, p(11, {{"mode", Value("BOTH")}}), ""},
      {"P11 mode Nibble", 8, p(11, {{"mode", Value("Nibble")}}), ""},
      {"P11 mode text", 8, p(11, {{"mode", Value("both ")}}), pre + "mode: \"both \" is not nibble or both"},
      {"P11 mode number", 8, p(11, {{"mode", I(1)}}), pre + "mode: 1 is not nibble or both"},
      {"P11 mode null", 8, p(11, {{"mode", kNull}}), ""},
      {"P11 max delta 14", 8, p(11, {{"max_delta_counter", I(14)}}), ""},
      {"P11 max delta 15", 8, p(11, {{"max_delta_counter", I(15)}}), lib + "Max delta counter must be between 1 and 14"},
      {"P11 counter offset", 8, p(11, {{"counter_offset", I(10)}}), lib + "Counter offset shall be a multiple of 4"},
      {"P11 crc offset", 8, p(11, {{"crc_offset", I(4)}}), lib + "Crc offset shall be a multiple of 8"},
      {"P11 nibble offset", 8, p(11, {{"nibble_offset", I(14)}}), lib + "Nibble offset must be a multiple of 4 bits"},
      {"P11 nibble offset unused in both mode", 8, p(11, {{"mode", Value("both")}, {"nibble_offset", I(14)}}), ""},
      {"P11 crc past frame", 8, p(11, {{"crc_offset", I(64)}}), lib + "Crc offset shall be within the data length"},
      {"P11 counter past frame", 2, p(11, {{"counter_offset", I(16)}}), lib + "Counter offset shall be within the data length"},
      {"P11 nibble past frame", 2, p(11, {{"nibble_offset", I(16)}}), lib + "Nibble offset shall be within the data length"},
      {"P11 data id 16-bit", 8, p(11, {{"data_id", I(65536)}}), pre + "data_id: 65536 is out of range"},
      {"P22 without list", 8, p(22, {}), pre + "profile 22 needs data_id_list (16 numbers)"},
      {"P22 null list", 8, p(22, {{"data_id_list", kNull}}), pre + "data_id_list: expected 16 numbers"},
      {"P22 15 numbers", 8, p(22, {{"data_id_list", id_list({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})}}),
       pre + "data_id_list: expected 16 numbers"},
      {"P22 a number", 8, p(22, {{"data_id_list", I(1)}}), pre + "data_id_list: expected 16 numbers"},
      {"P22 list of numbers", 8,
       p(22, {{"data_id_list", Value(List(16, I(1)))}}), pre + "data_id_list: expected 16 numbers"},
      {"P22 max delta 15", 8, p(22, {{"data_id_list", ids}, {"max_delta_counter", I(15)}}), ""},
      {"P22 max delta 16", 8, p(22, {{"data_id_list", ids}, {"max_delta_counter", I(16)}}),
       lib + "Max delta counter must be between 1 and 15"},
      {"P22 huge offset", 8, p(22, {{"data_id_list", ids}, {"offset", Value(1e300)}}),
       lib + "Offset shall be between 0 and data length - 2B"},
      {"P22 header past frame", 8, p(22, {{"data_id_list", ids}, {"offset", I(56)}}),
       lib + "Offset shall be between 0 and data length - 2B"},
      {"P22 header at frame end", 8, p(22, {{"data_id_list", ids}, {"offset", I(48)}}), ""},
      {"P22 on 1 byte", 1, p(22, {{"data_id_list", ids}}), lib + "Offset shall be between 0 and data length - 2B"},
  };
  for (const Case& c : cases) run(c);
  // A max_delta_counter of 0 must be refused by every profile. 24 bytes meets each profile's
  // length rule shown above, so the counter is the only fault.
  for (std::int64_t profile : {4, 5, 6, 7, 8, 11, 22}) {
    SCOPED_TRACE(profile);
    Map m{{"profile", I(profile)}, {"max_delta_counter", I(0)}};
    // Profile 22 needs its data id list; without it the error would name the list instead of the
    // counter.
    if (profile == 22) m.emplace_back("data_id_list", ids);
    auto r = Protection::create("Msg", 24, M(m));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().to_string().find("Max delta counter must be between 1 and "), std::string::npos);
  }
}

TEST(E2eConfig, SignalsKeepTheirOrder) {
  // Signal names are kept as given, duplicates included, and an absent signals key leaves the list
  // empty.
  Protection p = protection(8, {{"profile", I(5)}, {"signals", Value(List{Value("crc"), Value("counter"), Value("crc")})}});
  EXPECT_EQ(p.signals, (std::vector<std::string>{"crc", "counter", "crc"}));
  EXPECT_TRUE(protection(8, {{"profile", I(5)}}).signals.empty());
}

TEST(E2eConfig, DataIdListElementsSaturate) {
  // Elements convert by truncation toward zero with saturation: frames protected
  // with the raw list equal those protected with the converted one.
  auto list_of = [](std::vector<double> v) { return Value(value::Array(std::move(v))); };
  // The first eight entries cover each conversion: 300 → 255, -5 → 0, 1.9 → 1, NaN → 0, -0.7 → 0,
  // 255.9 → 255, 1e300 → 255, -1e300 → 0.
  const std::vector<double> raw = {300, -5, 1.9, std::nan(""), -0.7, 255.9, 1e300, -1e300,
                                   9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<double> converted = {255, 0, 1, 0, 0, 255, 255, 0, 9, 10, 11, 12, 13, 14, 15, 16};
  Protection a = protection(8, {{"profile", I(22)}, {"data_id_list", list_of(raw)}});
  Protection b = protection(8, {{"profile", I(22)}, {"data_id_list", list_of(converted)}});
  // The same narrowed values given as an integer list must protect identically to both double
  // arrays.
  Protection c = protection(8, {{"profile", I(22)}, {"data_id_list", id_list({255, 0, 1, 0, 0, 255, 255, 0, 9, 10, 11, 12, 13, 14, 15, 16})}});
  ASSERT_TRUE(a.sender && b.sender && c.sender);
  // Each pass protects a fresh frame of eight 0x11 bytes with all three protections, whose
  // counters advance in step, so a differing list element would show up as differing frames.
  for (int k = 0; k < 16; ++k) {
    SCOPED_TRACE(k);
    Bytes fa(8, 0x11), fb(8, 0x11), fc(8, 0x11);
    ASSERT_TRUE(a.sender->protect(fa).ok());
    ASSERT_TRUE(b.sender->protect(fb).ok());
    ASSERT_TRUE(c.sender->protect(fc).ok());
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(fa, fc);
  }
  // An integer array of 64-bit values past the 8-bit range saturates too.
  Protection d = protection(8, {{"profile", I(22)},
                                {"data_id_list", id_list({std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
                                                          1, 0, 0, 255, 255, 0, 9, 10, 11, 12, 13, 14, 15, 16})}});
  // The e list equals d after saturation: INT64_MAX → 255 and INT64_MIN → 0.
  Protection e = protection(8, {{"profile", I(22)},
                                {"data_id_list", id_list({255, 0, 1, 0, 0, 255, 255, 0, 9, 10, 11, 12, 13, 14, 15, 16})}});
  for (int k = 0; k < 16; ++k) {
    Bytes fd(8), fe(8);
    ASSERT_TRUE(d.sender->protect(fd).ok());
    ASSERT_TRUE(e.sender->protect(fe).ok());
    EXPECT_EQ(fd, fe) << k;
  }
}

TEST(E2eConfig, SenderAndReceiverKeepSeparateCounters) {
  // Protecting does not advance the receiver: its first check of the sender's
  // third frame is out of sequence.
  Protection p = protection(8, {{"profile", I(5)}});
  Bytes f(8);
  // protect rewrites f in place each time, so f ends up holding the third protected frame.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(p.sender->protect(f).ok());
  EXPECT_EQ(*p.receiver->check(f), CheckStatus::WrongSequence);
}
