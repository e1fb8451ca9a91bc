// Profile files (the wire-format reader), the built-in profiles, lookup and the
// sensor model's checks.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lidar/model.hpp"
#include "lidar/profiles.hpp"
#include "lidar_fixtures.hpp"

using namespace morvek_core::lidar;
using namespace morvek_test::lidar;

namespace {

// Returns "ok" or the error's detail text, which still carries the Protobuf failure prefix checked
// by ErrorTexts.
std::string decode_error(const Bytes& b) {
  auto r = proto::ProfileSet::decode(b);
  if (r.ok()) return "ok";
  return r.error().detail();
}

// Wraps one Profile body as field 1 of a ProfileSet, making it one element of the repeated
// profiles field.
Bytes profile_bytes(const Bytes& body) {
  Bytes out;
  bytes_field(out, 1, body);
  return out;
}

}  // namespace

// Depends on Profile equality covering every field, so any field the reader drops or misreads
// fails here.
TEST(LidarProto, EveryBuiltInRoundTripsThroughTheReader) {
  auto set = proto::ProfileSet::decode(serialize(defaults()));
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  EXPECT_EQ(set->profiles, defaults());
}

TEST(LidarProto, EmptyInputIsAnEmptySet) {
  // Zero bytes form a valid message with no fields, hence an empty set rather than an error.
  auto set = proto::ProfileSet::decode({});
  ASSERT_TRUE(set.ok());
  EXPECT_TRUE(set->profiles.empty());
}

TEST(LidarProto, MergeRules) {
  // Scalars: last wins; repeated: append; a nested message seen twice merges;
  // block flags read packed and unpacked, both appending; unknown fields skipped.
  Bytes layout1, layout2, flags;
  // layout1 sets packet_size (field 1) to 100, block_count (field 4) to 3, and one unpacked block
  // flag (field 6).
  uint_field(layout1, 1, 100);
  uint_field(layout1, 4, 3);
  uint_field(layout1, 6, 0xEEFF);
  varint(flags, 0xDDFF);
  varint(flags, 0xCCFF);
  // layout2 holds the two further flags packed into one length-delimited field 6, then packet_size
  // 200.
  bytes_field(layout2, 6, flags);
  uint_field(layout2, 1, 200);
  Bytes body;
  string_field(body, 1, "first");
  // Name written twice: the second must win.
  string_field(body, 1, "second");
  string_field(body, 4, "a");
  string_field(body, 4, "b");
  bytes_field(body, 5, layout1);
  uint_field(body, 99, 7);                 // unknown varint
  double_field(body, 98, 1.5);             // unknown 64-bit
  bytes_field(body, 97, Bytes{1, 2, 3});   // unknown length-delimited
  // Wire type 5 must be followed by exactly four bytes, supplied on the next line.
  key(body, 96, 5);                        // unknown 32-bit
  body.insert(body.end(), {0, 0, 0, 0});
  // Start-group 3 and end-group 4 for field 95, with a field in between that must be skipped, not
  // read as the name.
  key(body, 95, 3);                        // unknown group with a field inside
  uint_field(body, 1, 5);
  key(body, 95, 4);
  // The second layout merges into the first: packet_size becomes 200, block_count 3 stays, and its
  // flags append to 0xEEFF.
  bytes_field(body, 5, layout2);
  auto set = proto::ProfileSet::decode(profile_bytes(body));
  ASSERT_TRUE(set.ok()) << set.error().to_string();
  const auto& p = set->profiles.at(0);
  EXPECT_EQ(p.name, "second");
  EXPECT_EQ(p.aliases, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(p.layout);
  EXPECT_EQ(p.layout->packet_size, 200u);
  EXPECT_EQ(p.layout->block_count, 3u);
  EXPECT_EQ(p.layout->block_flags, (std::vector<std::uint32_t>{0xEEFF, 0xDDFF, 0xCCFF}));
  // Fields that no input sets stay empty rather than defaulting.
  EXPECT_FALSE(p.layout->fine_azimuth_offset);
  EXPECT_FALSE(p.timing);
}

TEST(LidarProto, NarrowIntegersKeepTheLowBits) {
  Bytes layout, channel;
  // 2^32 + 7 read into the 32-bit packet_size keeps the low 32 bits, giving 7.
  uint_field(layout, 1, (std::uint64_t{1} << 32) + 7);
  // −5 is sent as a 64-bit two's-complement varint; narrowing keeps the low bits, which still read
  // as −5.
  uint_field(channel, 3, static_cast<std::uint64_t>(std::int64_t{-5}));
  Bytes body;
  bytes_field(body, 5, layout);
  bytes_field(body, 6, channel);
  auto set = proto::ProfileSet::decode(profile_bytes(body));
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->profiles[0].layout->packet_size, 7u);
  EXPECT_EQ(set->profiles[0].channels[0].firing_offset_ns, -5);
}

TEST(LidarProto, ErrorTexts) {
  const std::string pre = "failed to decode Protobuf message: ";
  Bytes bad_kind;  // Timestamp.kind with a truncated varint
  {
    // A Timestamp with key 1 (varint) followed by a lone 0x80 continuation byte and nothing after.
    Bytes ts;
    key(ts, 1, 0);
    ts.push_back(0x80);
    Bytes layout;
    // Layout field 18 holds the timestamp, so its length bounds where the varint may read.
    key(layout, 18, 2);
    varint(layout, ts.size());
    layout.insert(layout.end(), ts.begin(), ts.end());
    Bytes body;
    bytes_field(body, 5, layout);
    // The truncated varint swallows nothing past its message: its limit ends it.
    bad_kind = profile_bytes(body);
  }
  Bytes layout_varint;
  // Profile.layout is field 5 but is written here as a varint instead of length-delimited.
  uint_field(layout_varint, 5, 1);
  Bytes long_key;
  // A key of 2^33 does not fit 32 bits.
  varint(long_key, std::uint64_t{1} << 33);
  Bytes wire6;
  // Field 1 with wire type 6, which does not exist.
  varint(wire6, (1 << 3) | 6);
  Bytes tag0;
  // Key 2 is field 0 with wire type 2; field numbers start at 1.
  varint(tag0, 2);
  Bytes bad_utf8;
  // A lone 0xFF byte is never valid UTF-8.
  string_field(bad_utf8, 1, "\xff");
  Bytes overrun;  // a nested field whose bytes run past the nested length
  {
    Bytes inner;
    string_field(inner, 1, "abcdef");
    Bytes outer;
    key(outer, 1, 2);
    // The inner string field needs 8 bytes (key, length, six characters) but the outer length
    // allows only 3.
    varint(outer, 3);  // claims 3 bytes, the field inside needs 8
    outer.insert(outer.end(), inner.begin(), inner.end());
    overrun = outer;
  }
  Bytes underflow;
  key(underflow, 1, 2);
  // A length of 50 with no bytes following runs out of buffer.
  varint(underflow, 50);
  Bytes deep;  // groups nested past the limit
  // 101 nested start groups pass the reader's recursion limit before any end group is reached.
  for (int i = 0; i < 101; ++i) key(deep, 9, 3);
  for (int i = 0; i < 101; ++i) key(deep, 9, 4);
  Bytes stray_end;
  // An end-group key with no open group.
  key(stray_end, 9, 4);
  Bytes short_double;
  {
    Bytes body;
    // Field 9 with wire type 1 (64-bit) gets only three bytes; the error names it min_range.
    key(body, 9, 1);
    body.insert(body.end(), {0, 0, 0});
    short_double = profile_bytes(body);
  }

  struct Case {
    const char* what;
    Bytes input;
    std::string text;
  } cases[] = {
      {"bad varint in a timestamp", bad_kind,
       "Timestamp.kind: Layout.timestamp: Profile.layout: ProfileSet.profiles: invalid varint"},
      {"layout as varint", profile_bytes(layout_varint),
       "Profile.layout: ProfileSet.profiles: invalid wire type: Varint (expected LengthDelimited)"},
      {"key above 32 bits", long_key, "invalid key value: 8589934592"},
      {"wire type 6", wire6, "invalid wire type value: 6"},
      {"tag 0", tag0, "invalid tag value: 0"},
      {"not UTF-8", profile_bytes(bad_utf8),
       "Profile.name: ProfileSet.profiles: invalid string value: data is not UTF-8 encoded"},
      {"nested overrun", overrun, "ProfileSet.profiles: delimited length exceeded"},
      {"length past the end", underflow, "ProfileSet.profiles: buffer underflow"},
      {"truncated key", Bytes{0x80}, "invalid varint"},
      {"eleven-byte varint", Bytes{0x48, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
       "invalid varint"},
      {"groups too deep", deep, "recursion limit reached"},
      {"end group without start", stray_end, "unexpected end group tag"},
      {"short double", short_double, "Profile.min_range: ProfileSet.profiles: buffer underflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each expected text reads from the innermost field outward to ProfileSet.profiles.
    EXPECT_EQ(decode_error(c.input), pre + c.text);
  }
}

TEST(LidarProfiles, BuiltInSetInStoredOrder) {
  EXPECT_EQ(names(), (std::vector<std::string>{"pandar_40p", "pandar_64", "pandar_qt64", "pandar_xt16", "pandar_xt32",
                                               "pandar_xt32m", "pandar_qt128", "pandar_128e3x", "pandar_128e4x",
                                               "pandar_at128", "vlp16", "vlp16_hires", "vlp32c", "vlp32mr", "hdl32e",
                                               "hdl64e", "vls128"}));
  // defaults() hands back the same object on every call.
  EXPECT_EQ(&defaults(), &defaults());
  const std::size_t channels[] = {40, 64, 64, 16, 32, 32, 128, 128, 128, 128, 16, 16, 32, 32, 32, 64, 128};
  for (std::size_t i = 0; i < defaults().size(); ++i) {
    SCOPED_TRACE(defaults()[i].name);
    EXPECT_EQ(defaults()[i].channels.size(), channels[i]);
    // Every built-in listens on port 2368.
    EXPECT_EQ(defaults()[i].port, 2368u);
  }
}

TEST(LidarProfiles, ChannelTablesFollowTheirRules) {
  const auto& p40 = builtin("pandar_40p").channels[0];
  // The tables keep exact decimal values, so plain equality holds.
  EXPECT_EQ(p40.elevation, 14.794);
  EXPECT_EQ(p40.azimuth_offset, -1.042);
  EXPECT_EQ(p40.firing_offset_ns, -42220);
  const auto& vlp16 = builtin("vlp16").channels;
  EXPECT_EQ(vlp16[0].elevation, -15);
  // vlp16 channels interleave: channel 0 is at −15 degrees and channel 1 at +1.
  EXPECT_EQ(vlp16[1].elevation, 1);
  EXPECT_EQ(vlp16[15].elevation, 15);
  // vlp16 channel n fires n × 2304 ns after its firing starts.
  EXPECT_EQ(vlp16[3].firing_offset_ns, 3 * 2304);
  const auto& hires = builtin("vlp16_hires").channels;
  EXPECT_EQ(hires[1].elevation, 0.666667);
  EXPECT_EQ(hires[2].elevation, -8.666667);
  EXPECT_EQ(hires[15].elevation, 10);
  const auto& hdl32 = builtin("hdl32e").channels;
  EXPECT_EQ(hdl32[0].elevation, -30.67);
  EXPECT_EQ(hdl32[1].elevation, -9.33);
  EXPECT_EQ(hdl32[31].elevation, 10.67);
  const auto& at128 = builtin("pandar_at128").channels;
  EXPECT_EQ(at128[0].azimuth_offset, 2.4);
  EXPECT_EQ(at128[17].azimuth_offset, 0.65);
  EXPECT_EQ(at128[5].elevation, 11.93);
  const auto& vls = builtin("vls128").channels;
  EXPECT_EQ(vls[7].azimuth_offset, -6.354);
  EXPECT_EQ(vls[127].firing_offset_ns, 2665 * 7);
  // xt32m channel 17 adds 2888 ns to 368.
  EXPECT_EQ(builtin("pandar_xt32m").channels[17].firing_offset_ns, 368 + 2888);
  // The twins differ only in identity.
  auto e3 = builtin("pandar_128e3x"), e4 = builtin("pandar_128e4x");
  // After copying the identity fields over, the rest must compare equal.
  e4.name = e3.name, e4.model = e3.model, e4.aliases = e3.aliases;
  EXPECT_EQ(e3, e4);
}

TEST(LidarProfiles, LookupByNameModelOrAlias) {
  struct Case {
    const char* name;
    const char* found;
  } cases[] = {
      {"Pandar40P", "pandar_40p"},  {"pandar40", "pandar_40p"},      {"PANDAR-40P", "pandar_40p"},
      {"pandar_40p", "pandar_40p"}, {"hdl-64e s3", "hdl64e"},        {"xt32m 2x", "pandar_xt32m"},
      {"pandar128", "pandar_128e3x"}, {"ot128", "pandar_128e4x"},    {"VLP-16", "vlp16"},
      {"Puck Hi.Res", "vlp16_hires"}, {"VLS-128", "vls128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = find(c.name, {});
    ASSERT_TRUE(p.ok()) << p.error().to_string();
    EXPECT_EQ((*p)->name, c.found);
  }
  // A built-in comes back without a copy.
  EXPECT_EQ(find("vlp16", {}).value().get(), &builtin("vlp16"));
}

TEST(LidarProfiles, VendorsAndUnknownNamesFindNothing) {
  const std::string known =
      "pandar_40p, pandar_64, pandar_qt64, pandar_xt16, pandar_xt32, pandar_xt32m, pandar_qt128, pandar_128e3x, "
      "pandar_128e4x, pandar_at128, vlp16, vlp16_hires, vlp32c, vlp32mr, hdl32e, hdl64e, vls128";
  // Vendor names and unknown strings are not aliases; the error lists every known name in stored
  // order.
  for (const char* name : {"hesai", "velodyne", "foo"}) {
    auto r = find(name, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "unknown LiDAR \"" + std::string(name) + "\" (known: " + known + ")");
  }
}

TEST(LidarProfiles, FileProfilesShadowBuiltIns) {
  proto::Profile mine = builtin("vlp16");
  mine.rpm = 1200;
  proto::Profile nameless;
  nameless.name = "custom";
  nameless.aliases = {"my-sensor"};
  const std::vector<proto::Profile> extra{mine, nameless};
  // "VLP16" reaches the file profile before the built-in, as its 1200 rpm shows.
  auto p = find("VLP16", extra);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->rpm, 1200);
  // File profiles are returned as copies, unlike built-ins.
  EXPECT_NE(p->get(), &extra[0]);  // a copy
  // No model: only a name whose key is empty matches it, and name and aliases still do.
  EXPECT_EQ(find("-", extra).value()->name, "custom");
  EXPECT_EQ(find("MySensor", extra).value()->name, "custom");
  auto miss = find("nope", extra);
  ASSERT_FALSE(miss.ok());
  // Known names list file profiles first, then the built-ins.
  EXPECT_EQ(miss.error().detail().rfind("unknown LiDAR \"nope\" (known: vlp16, custom, pandar_40p, ", 0), 0u);
}

TEST(LidarProfiles, KeyDropsSeparatorsAndLowerCases) {
  EXPECT_EQ(key("Pandar-40P"), "pandar40p");
  EXPECT_EQ(key("PANDAR 40P"), "pandar40p");
  EXPECT_EQ(key("a.b_c-d e"), "abcde");
  // Lowercasing also covers a two-byte UTF-8 letter, not only ASCII.
  EXPECT_EQ(key("\xc3\x84"), "\xc3\xa4");
}

// ---------------------------------------------------------------- the model

TEST(LidarModel, EveryBuiltInBuilds) {
  for (const auto& p : defaults()) {
    SCOPED_TRACE(p.name);
    // The aliasing constructor with an empty owner points at the static built-in without owning or
    // copying it.
    auto m = Model::create(std::shared_ptr<const Profile>(std::shared_ptr<const Profile>(), &p));
    ASSERT_TRUE(m.ok()) << m.error().to_string();
  }
  // min_length is the end of the farthest field the model reads, so it differs between models even
  // though packet sizes may match.
  EXPECT_EQ(model_of(builtin("pandar_40p")).min_length, 1262u);
  EXPECT_EQ(model_of(builtin("vlp16")).min_length, 1205u);
  EXPECT_EQ(model_of(builtin("hdl64e")).min_length, 1204u);
  EXPECT_EQ(model_of(builtin("pandar_64")).min_length, 1194u);
  const Model vls = model_of(builtin("vls128"));
  EXPECT_EQ(vls.banks, 4u);
  // One block flag per bank, in bank order.
  EXPECT_EQ(vls.flags, (std::vector<std::uint16_t>{0xEEFF, 0xDDFF, 0xCCFF, 0xBBFF}));
  // Channels carry precomputed trigonometry of their elevation.
  EXPECT_DOUBLE_EQ(vls.channels[0].sin_elevation, std::sin(-25 * M_PI / 180));
}

namespace {

// A small valid profile that each case breaks in one place.
proto::Profile small() {
  // Two 40-byte blocks from offset 0 end at 80, within the 100-byte packet; units at offset 2 take
  // 2 + 4 × 3 = 14 bytes of each block.
  proto::Profile p;
  p.name = "t";
  proto::Layout l;
  l.packet_size = 100;
  l.block_count = 2;
  l.block_size = 40;
  l.azimuth_offset = 0;
  l.azimuth_scale = 100;
  l.units_offset = 2;
  l.unit_size = 3;
  l.units_per_block = 4;
  l.distance_unit = 0.01;
  p.layout = l;
  p.channels.resize(4);
  p.return_modes = {{0x37, "strongest", {"strongest"}}};
  // A firing period of 1000 ns with no offset and no from_end.
  p.timing = proto::Timing{1000, 0, false};
  p.max_range = 100;
  p.rpm = 600;
  return p;
}

using Edit = std::function<void(proto::Profile&)>;

}  // namespace

TEST(LidarModel, ChecksInOrderWithTheirTexts) {
  // Offsets of u32 max make end sums pass 32 bits. For example, a motor_speed_offset of 4294967295
  // plus 2 bytes ends at 4294967297, and two blocks of that size starting there end at 3 ×
  // 4294967295 = 12884901885.
  const std::uint32_t big = 0xFFFFFFFFu;
  struct Case {
    const char* what;
    Edit edit;
    std::string reason;  // empty: builds
  } cases[] = {
      {"valid", [](auto&) {}, ""},
      {"no layout", [](auto& p) { p.layout.reset(); p.channels.clear(); }, "no layout"},
      {"no channels", [](auto& p) { p.channels.clear(); }, "no channels"},
      {"zero banks and firings count as one",
       [](auto& p) { p.channels.resize(3); },
       "1 bank(s) x 4 units / 1 firing(s) per block do not make 3 channels"},
      {"units not a multiple of firings", [](auto& p) { p.layout->firings_per_block = 3; },
       "1 bank(s) x 4 units / 3 firing(s) per block do not make 4 channels"},
      {"zero units", [](auto& p) { p.layout->units_per_block = 0; },
       "1 bank(s) x 0 units / 1 firing(s) per block do not make 4 channels"},
      {"no blocks", [](auto& p) { p.layout->block_count = 0; }, "0 blocks are not whole firings of 1 bank(s)"},
      {"blocks not whole firings",
       [](auto& p) { p.layout->blocks_per_firing = 2; p.layout->units_per_block = 2; p.layout->block_count = 3; },
       "3 blocks are not whole firings of 2 bank(s)"},
      {"unit too small", [](auto& p) { p.layout->unit_size = 2; },
       "units hold at least a u16 distance and a u8 intensity"},
      {"units overflow the block", [](auto& p) { p.layout->units_offset = 29; },
       "block fields exceed the 40-byte block"},
      {"fine azimuth past the block", [](auto& p) { p.layout->fine_azimuth_offset = 40; },
       "block fields exceed the 40-byte block"},
      {"a flag above u16", [](auto& p) { p.layout->block_flags = {0x10000}; }, "block flags are u16"},
      {"unknown timestamp kind first",
       [](auto& p) { p.layout->timestamp = proto::Timestamp{4, 0, 0, 0}; p.max_range = 0; },
       "unknown timestamp kind"},
      {"kind 0 adds no ends", [](auto& p) { p.layout->timestamp = proto::Timestamp{0, 500, 0, 500}; }, ""},
      {"unverified constant past the end",
       [](auto& p) { p.layout->constants = {{99, {1, 2}, false}}; p.layout->return_mode_offset = 500; },
       "a constant ends at 101, after the packet"},
      {"verified constant at the end", [](auto& p) { p.layout->constants = {{98, {1, 2}, true}}; }, ""},
      {"verified constant past the end", [](auto& p) { p.layout->constants = {{99, {1, 2}, true}}; },
       "a verified constant ends at 101, after the 100-byte packet"},
      {"blocks past the end", [](auto& p) { p.layout->blocks_offset = 21; }, "blocks ends at 101, after the 100-byte packet"},
      {"the first end past the packet is named",
       [](auto& p) { p.layout->sequence_offset = 97; p.layout->timestamp = proto::Timestamp{3, 0, 0, 200}; },
       "sequence_offset ends at 101, after the 100-byte packet"},
      {"date time ends", [](auto& p) { p.layout->timestamp = proto::Timestamp{1, 95, 2000, 0}; },
       "timestamp.seconds_offset ends at 101, after the 100-byte packet"},
      // Sums that pass 32 bits stay large instead of wrapping to small offsets.
      {"offsets summing past 32 bits", [big](auto& p) { p.layout->motor_speed_offset = big; },
       "motor_speed_offset ends at 4294967297, after the 100-byte packet"},
      {"block span past 32 bits",
       [big](auto& p) { p.layout->block_count = 2; p.layout->block_size = big; p.layout->blocks_offset = big; },
       "blocks ends at 12884901885, after the 100-byte packet"},
      {"units span past 32 bits",
       [big](auto& p) { p.layout->units_offset = big; },
       "block fields exceed the 40-byte block"},
      {"zero scale", [](auto& p) { p.layout->azimuth_scale = 0; }, "azimuth_scale and distance_unit must be positive"},
      {"NaN unit", [](auto& p) { p.layout->distance_unit = NAN; }, "azimuth_scale and distance_unit must be positive"},
      {"infinite unit", [](auto& p) { p.layout->distance_unit = INFINITY; },
       "azimuth_scale and distance_unit must be positive"},
      {"subnormal passes", [](auto& p) { p.layout->distance_unit = 5e-324; }, ""},
      {"scale 182.04 fits u16", [](auto& p) { p.layout->azimuth_scale = 182.04; }, ""},
      {"scale 182.05 does not", [](auto& p) { p.layout->azimuth_scale = 182.05; },
       "a u16 azimuth cannot hold 360 degrees at azimuth_scale"},
      {"fine scale 11930465", [](auto& p) { p.layout->fine_azimuth_offset = 3; p.layout->azimuth_scale = 11930465; },
       "azimuth_scale is too large"},
      {"no return modes", [](auto& p) { p.return_modes.clear(); }, "no return modes"},
      {"mode without returns", [](auto& p) { p.return_modes.push_back({0x38, "la\"st", {}}); },
       "return mode \"la\\\"st\" needs a u8 code and at least one return"},
      {"mode code above u8", [](auto& p) { p.return_modes[0].code = 256; },
       "return mode \"strongest\" needs a u8 code and at least one return"},
      {"no timing", [](auto& p) { p.timing.reset(); }, "timing.firing_period_ns must be positive"},
      {"negative period", [](auto& p) { p.timing->firing_period_ns = -1; }, "timing.firing_period_ns must be positive"},
      {"zero ranges", [](auto& p) { p.max_range = 0; }, "needs 0 <= min_range < max_range"},
      {"NaN min range", [](auto& p) { p.min_range = NAN; }, "needs 0 <= min_range < max_range"},
      {"tiny max range", [](auto& p) { p.max_range = 0.001; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from a fresh small() profile, so one edit never leaks into the next.
    proto::Profile p = small();
    c.edit(p);
    // Model::create takes the profile through a shared pointer; here each case owns its own copy.
    auto m = Model::create(std::make_shared<const proto::Profile>(p));
    if (c.reason.empty()) {
      EXPECT_TRUE(m.ok()) << m.error().to_string();
    } else {
      ASSERT_FALSE(m.ok());
      // Every refused profile is reported as Kind::Invalid, with its name quoted ahead of the
      // reason.
      EXPECT_EQ(m.error().kind(), morvek_core::error::Kind::Invalid);
      EXPECT_EQ(m.error().to_string(), "LiDAR profile \"t\": " + c.reason);
    }
  }
}
