// Data packet decoding and the packet time format.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lidar/model.hpp"
#include "lidar_fixtures.hpp"

using namespace morvek_core::lidar;
using namespace morvek_test::lidar;

namespace {

// Reference Unix time in seconds passed to every decode. When a packet's own time fields are
// rejected, the decoded time falls back to this value in nanoseconds, so its .25 fraction shows in
// those results.
constexpr double kRef = 1700000000.25;  // 2023-11-14 22:13:20.25 UTC
// One hour in nanoseconds (3600 × 10^9), for building the expected results of the hour-relative
// time format.
constexpr std::int64_t kHour = 3'600'000'000'000;

// Collapses a decode result to "ok" or the error's full text, so refusals can be compared as whole
// strings.
std::string decode_text(const Model& m, const Bytes& b, double ref = kRef) {
  auto r = m.decode(b, ref);
  return r.ok() ? "ok" : r.error().to_string();
}

// Unix seconds of a UTC date, by a different road than the decoder's.
std::int64_t utc(int y, int mo, int d, int h, int mi, int s) {
  // tm_year counts from 1900 and tm_mon from 0, so 2023-11 becomes 123 and 10.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // timegm reads the fields as UTC, unlike mktime, so the expected values do not depend on the
  // host's time zone.
  return static_cast<std::int64_t>(timegm(&tm));
}

}  // namespace

// Every built-in: a packet laid out by hand decodes into the points its layout
// says, with geometry, offsets, intensities and times checked point by point.
class EveryProfile : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryProfile, HandBuiltPacketDecodes) {
  const Profile& prof = builtin(GetParam());
  const Model m = model_of(prof);
  // A group is `banks` consecutive blocks that share one azimuth, so the packet holds block_count
  // / banks groups.
  const std::size_t groups = m.block_count / m.banks;
  const double step_deg = 0.2;
  PacketSpec spec;
  for (std::size_t g = 0; g < groups; ++g) {
    // Group g sits at 10 + 0.2·g degrees, turned into raw counts by azimuth_scale and rounded. For
    // example, at scale 100, group 3 gives lround(1060.0) = 1060.
    spec.raw_azimuths.push_back(static_cast<std::uint32_t>(std::lround((10 + step_deg * g) * m.azimuth_scale)));
  }
  // Raw distance in units; the decoded distance is 1000 × distance_unit, as checked below.
  spec.distance = 1000;
  const Bytes data = build_packet(m, spec);
  auto r = m.decode(data, kRef);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto& d = *r;
  const packet::Cloud& c = d.cloud;
  ASSERT_EQ(d.groups.size(), groups);
  // Each group yields banks × firings × units_per_firing points, and the channel count is banks ×
  // units_per_firing, hence groups × firings × channels.
  ASSERT_EQ(c.size(), groups * m.firings * m.channels.size());
  // The spec gives no mode, so the packet is expected to carry the profile's first return mode.
  EXPECT_EQ(d.return_mode->code, prof.return_modes.front().code);
  for (auto* col : {&c.y, &c.z, &c.azimuth, &c.distance}) EXPECT_EQ(col->size(), c.size());
  EXPECT_EQ(c.time.size(), c.size());

  // Index of the firing that the packet time stamps. With from_end it is the final firing, so
  // earlier firings get negative offsets; otherwise it is firing 0. For example, 8 groups of one
  // firing give last = 7.
  const std::int64_t last = m.from_end ? static_cast<std::int64_t>(groups * m.firings) - 1 : 0;
  // Firing times are measured from the packet time shifted by the model's fixed offset_ns.
  const std::int64_t base = d.time + m.offset_ns;
  std::size_t i = 0;
  for (std::size_t g = 0; g < groups; ++g) {
    const double group_az = spec.raw_azimuths[g] / m.azimuth_scale;
    EXPECT_NEAR(d.groups[g].azimuth, group_az, 1e-9);
    // first_point indexes the cloud columns where this group's points begin; i advances once per
    // point in output order.
    EXPECT_EQ(d.groups[g].first_point, i);
    // Azimuth advance per firing inside a group. With several groups, the 0.2-degree group step is
    // shared evenly among the firings. With a single group there is no neighbour, so the step
    // comes from the speed: rpm × 6 is degrees per second, and multiplying by the period in
    // seconds gives degrees per firing.
    const double firing_step = (groups > 1 ? step_deg : prof.rpm * 6 * m.firing_period_ns * 1e-9 * m.firings) / m.firings;
    for (std::size_t b = 0; b < m.banks; ++b) {
      for (std::size_t f = 0; f < m.firings; ++f) {
        // Firing index g·firings + f, shifted by `last`, times the period, plus base. For example,
        // with 2 firings, g = 1, f = 1 and last = 0, the index is 3, giving base + 3 periods.
        const std::int64_t firing_time = (static_cast<std::int64_t>(g * m.firings + f) - last) * m.firing_period_ns + base;
        if (b == 0 && f == 0) {
          // A group's time is that of its first firing in bank 0.
          EXPECT_EQ(d.groups[g].time, firing_time);
        }
        for (std::size_t k = 0; k < m.units_per_firing; ++k, ++i) {
          SCOPED_TRACE("point " + std::to_string(i));
          // Bank b holds channels b·units_per_firing onward; since the bank loop is outermost,
          // points come out ordered by bank, then firing, then unit.
          const std::size_t ch = b * m.units_per_firing + k;
          const auto& geo = prof.channels[ch];
          // fmod keeps the sign of its input, so a negative channel offset can leave az below 0;
          // the next line adds 360 to bring it into 0..360.
          double az = std::fmod(group_az + f * firing_step + geo.azimuth_offset, 360.0);
          if (az < 0) az += 360;
          const double dist = 1000 * prof.layout->distance_unit;
          const double rho = az * M_PI / 180, el = geo.elevation * M_PI / 180;
          ASSERT_EQ(c.channel[i], ch);
          // The fixture is expected to write each channel's intensity as its index mod 256.
          EXPECT_EQ(c.intensity[i], ch % 256);
          EXPECT_NEAR(c.azimuth[i], az, 1e-4);
          EXPECT_FLOAT_EQ(c.distance[i], static_cast<float>(dist));
          EXPECT_NEAR(c.x[i], std::cos(rho) * std::cos(el) * dist, 1e-5);
          // y takes the negated sine, so azimuth grows towards negative y; z depends only on
          // elevation.
          EXPECT_NEAR(c.y[i], -std::sin(rho) * std::cos(el) * dist, 1e-5);
          EXPECT_NEAR(c.z[i], std::sin(el) * dist, 1e-5);
          EXPECT_EQ(c.ret[i], 0);
          // Each point adds its channel's firing_offset_ns to the time of its firing.
          EXPECT_EQ(c.time[i], firing_time + geo.firing_offset_ns);
        }
      }
    }
  }
  // A sequence number is decoded exactly when the model has a sequence offset.
  EXPECT_EQ(d.sequence.has_value(), m.sequence_offset.has_value());
}

// Runs the test once for each built-in profile name.
INSTANTIATE_TEST_SUITE_P(Lidar, EveryProfile, ::testing::ValuesIn(names()));

TEST(LidarDecode, RefusedPackets) {
  const Model vlp16 = model_of(builtin("vlp16"));
  const Model p64 = model_of(builtin("pandar_64"));
  Bytes full = build_packet(vlp16, {});
  // vlp16's minimum length is 1205, so cutting one more byte must flip the result from ok to
  // refused.
  Bytes short1205(full.begin(), full.begin() + 1205);
  Bytes short1204(full.begin(), full.begin() + 1204);
  Bytes bad_mode = full;
  // Byte 1204 is vlp16's return-mode byte; 0x3A is outside its known codes.
  bad_mode[1204] = 0x3A;
  Bytes bad_const = build_packet(p64, {});
  // pandar_64 packets must start with the verified constant EE FF; zeroing those two bytes fails
  // that check.
  bad_const[0] = bad_const[1] = 0;
  EXPECT_EQ(decode_text(vlp16, short1205), "ok");
  EXPECT_EQ(decode_text(vlp16, short1204),
            "decode error: a 1204-byte packet is not a vlp16 data packet (at least 1205 bytes)");
  EXPECT_EQ(decode_text(vlp16, bad_mode),
            "decode error: vlp16: unknown return mode 0x3A (known: 0x37 strongest, 0x38 last, 0x39 last_strongest)");
  EXPECT_EQ(decode_text(p64, bad_const), "decode error: not a pandar_64 data packet: bytes 0.. are [00, 00], not [ee, ff]");
  // An empty packet is refused by the length check before anything else is read.
  EXPECT_EQ(decode_text(vlp16, {}), "decode error: a 0-byte packet is not a vlp16 data packet (at least 1205 bytes)");

  // A dual-return mode whose blocks cannot make whole groups.
  Profile odd = builtin("vlp16");
  odd.layout->block_count = 11;
  odd.layout->packet_size = 1206;
  const Model m = model_of(odd);
  // The packet is built single-return so that it can be built at all; switching byte 1204 to the
  // two-return mode afterwards means only decode sees 11 blocks that cannot pair up.
  Bytes dual = build_packet(m, {{}, 1000, 0x37});
  dual[1204] = 0x39;
  EXPECT_EQ(decode_text(m, dual), "decode error: vlp16: 11 blocks do not hold whole firings of 2 returns");
}

TEST(LidarDecode, EmptyVerifiedConstantsMatchEveryPacket) {
  // A profile file may hold a verified constant without bytes: it checks
  // nothing, wherever it stands, the very end of the packet included.
  Profile p = builtin("vlp16");
  // Empty verified constants at the start, the middle and offset 1206, which is the packet end
  // itself.
  for (std::uint32_t at : {0u, 600u, 1206u}) p.layout->constants.push_back({at, {}, true});
  // Passing through serialize and the reader shows that constants without bytes survive the file
  // format.
  auto set = proto::ProfileSet::decode(serialize(std::vector<Profile>{p}));
  ASSERT_TRUE(set.ok());
  ASSERT_EQ(set->profiles.size(), 1u);
  const Model m = model_of(set->profiles[0]);
  // The three empty constants are kept alongside whatever the plain vlp16 layout already
  // contributes.
  ASSERT_EQ(m.constants.size(), 4u);
  // A zero-length constant at 1206 ends at 1206, which raises min_length from 1205.
  EXPECT_EQ(m.min_length, 1206u);  // the last one ends at the end of the packet
  const Bytes data = build_packet(m, {});
  auto r = m.decode(data, kRef);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto plain = model_of(builtin("vlp16")).decode(data, kRef);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(r->cloud.size(), plain->cloud.size());
  EXPECT_EQ(r->cloud.distance, plain->cloud.distance);
}

TEST(LidarDecode, DualReturnGroupsShareAzimuthAndTime) {
  const Model m = model_of(builtin("vlp16"));
  // At scale 100 these raw azimuths are 0, 0.4, … 2.0 degrees; 0x39 selects the two-return
  // last_strongest mode.
  PacketSpec spec{{0, 40, 80, 120, 160, 200}, 1000, 0x39};
  const Bytes data = build_packet(m, spec);
  auto r = m.decode(data, kRef);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // With two returns, the 12 blocks pair up into 6 groups.
  ASSERT_EQ(r->groups.size(), 6u);
  EXPECT_EQ(r->return_mode->name, "last_strongest");
  EXPECT_DOUBLE_EQ(r->groups[1].azimuth, 0.4);
  const auto& c = r->cloud;
  ASSERT_EQ(c.size(), 6u * 2 * 32);
  // Within group 0: 32 points of return 0 (two firings of 16), then the same of return 1.
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(c.ret[i], 0);
    EXPECT_EQ(c.ret[32 + i], 1);
    // Both returns of one firing share its azimuth and time; only ret tells them apart.
    EXPECT_EQ(c.azimuth[i], c.azimuth[32 + i]);
    EXPECT_EQ(c.time[i], c.time[32 + i]);
  }
}

TEST(LidarDecode, BlocksChosenByFlag) {
  // HDL-64E: upper (EE FF) and lower (DD FF) blocks alternate; a block with a
  // wrong flag gives no points and no error.
  const Model m = model_of(builtin("hdl64e"));
  Bytes data = build_packet(m, {});
  auto all = m.decode(data, kRef);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->cloud.size(), 6u * 64);
  // Group 0's upper block gives channels 0..31, so point 32 is the first of its lower block.
  EXPECT_EQ(all->cloud.channel[32], 32);  // the second block holds the lower 32 channels
  // Blocks are 100 bytes long and each begins with its flag.
  data[1 * 100] = 0x00;                   // block 1's flag
  auto some = m.decode(data, kRef);
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(some->cloud.size(), 6u * 64 - 32);
  // With block 1 dropped, index 32 is already group 1's first upper-block point.
  EXPECT_EQ(some->cloud.channel[32], 0);  // group 1 follows at once
}

TEST(LidarDecode, RangeLimitsAndZeroDistances) {
  const Model m = model_of(builtin("pandar_40p"));
  struct Case {
    std::uint16_t raw;
    bool point;
  } cases[] = {{0, false}, {74, false}, {75, true}, {50000, true}, {50001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = m.decode(build_packet(m, {{}, c.raw}), kRef);
    ASSERT_TRUE(r.ok());
    // A full packet is 10 groups of 40 channels.
    EXPECT_EQ(r->cloud.size(), c.point ? 400u : 0u);
    if (c.point && c.raw == 75) {
      EXPECT_FLOAT_EQ(r->cloud.distance[0], 0.3f);
    }
  }
}

TEST(LidarDecode, AzimuthStepAcrossZeroAndFallbacks) {
  const Model m = model_of(builtin("vlp16"));
  // Groups at 359.9 and 0.1 then 0.3 ...: the step is 0.2 across the wrap.
  PacketSpec spec{{35990, 10, 30, 50, 70, 90, 110, 130, 150, 170, 190, 210}};
  auto r = m.decode(build_packet(m, spec), kRef);
  ASSERT_TRUE(r.ok());
  // The second firing of group 0 is half a step on: 359.9 + 0.1 -> 0.0.
  EXPECT_NEAR(std::remainder(r->cloud.azimuth[16], 360.0), 0.0, 1e-3);
  // A jump past four fallback steps uses the fallback: 600 rpm turns 0.1990656 degrees a firing.
  PacketSpec jump{{0, 9000, 9020, 9040, 9060, 9080, 9100, 9120, 9140, 9160, 9180, 9200}};
  auto j = m.decode(build_packet(m, jump), kRef);
  ASSERT_TRUE(j.ok());
  // 0.1990656 equals 600 × 6 × 55296e-9, the speed-derived step from the profile's rpm.
  EXPECT_NEAR(j->cloud.azimuth[16], 0.1990656, 1e-6);
}

TEST(LidarDecode, MotorSpeedZeroFallsBackToTheProfile) {
  const Model m = model_of(builtin("pandar_40p"));
  // The fixture leaves the motor-speed field zero, which is treated as unknown rather than as 0
  // rpm.
  Bytes data = build_packet(m, {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0}});
  auto r = m.decode(data, kRef);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r->motor_rpm);
  // The field is a little-endian u16 at 1248.
  data[1248] = 0x58;  // 600 -> 0x0258
  data[1249] = 0x02;
  auto s = m.decode(data, kRef);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->motor_rpm, 600);
}

TEST(LidarDecode, DateTimeAndFallbacks) {
  const Model m = model_of(builtin("pandar_40p"));  // base 2000, seconds at 1256, micros at 1250
  // Writes six date bytes at 1256 — year past 2000, month, day, hour, minute, second — and a u32
  // of microseconds at 1250, then returns the decoded packet time.
  auto at = [&](std::array<std::uint8_t, 6> fields, std::uint32_t micros) {
    Bytes data = build_packet(m, {});
    std::copy(fields.begin(), fields.end(), data.begin() + 1256);
    packet::put_u32(data.data(), 1250, micros);
    return m.decode(data, kRef).value().time;
  };
  EXPECT_EQ(at({23, 11, 14, 22, 13, 20}, 250000), utc(2023, 11, 14, 22, 13, 20) * 1'000'000'000 + 250'000'000);
  // Second 60 rolls into the next minute instead of being refused.
  EXPECT_EQ(at({23, 11, 14, 22, 13, 60}, 0), at({23, 11, 14, 22, 14, 0}, 0));
  // Day 31 of November normalizes to December 1 rather than falling back.
  EXPECT_EQ(at({23, 11, 31, 0, 0, 0}, 0), at({23, 12, 1, 0, 0, 0}, 0));  // day 31 of November
  // Year byte 0 means 2000, and its February 29 exists.
  EXPECT_EQ(at({0, 2, 29, 0, 0, 0}, 0), utc(2000, 2, 29, 0, 0, 0) * 1'000'000'000);
  // Micros are not range-checked.
  EXPECT_EQ(at({23, 11, 14, 22, 13, 20}, 2'000'000), at({23, 11, 14, 22, 13, 22}, 0));
  const std::int64_t ref_ns = static_cast<std::int64_t>(kRef * 1e9);
  // Out-of-range fields make the decoder use the reference time; second 61 is refused here while
  // second 60 above is accepted.
  EXPECT_EQ(at({23, 0, 14, 22, 13, 20}, 0), ref_ns);   // month 0
  EXPECT_EQ(at({23, 13, 14, 22, 13, 20}, 0), ref_ns);  // month 13
  EXPECT_EQ(at({23, 11, 0, 22, 13, 20}, 0), ref_ns);
  EXPECT_EQ(at({23, 11, 14, 24, 13, 20}, 0), ref_ns);
  EXPECT_EQ(at({23, 11, 14, 22, 60, 20}, 0), ref_ns);
  EXPECT_EQ(at({23, 11, 14, 22, 13, 61}, 0), ref_ns);
}

TEST(LidarDecode, HourMicrosNearestTheReference) {
  const Model m = model_of(builtin("vlp16"));
  const std::int64_t day = utc(2023, 11, 14, 0, 0, 0) * 1'000'000'000;
  auto decode_at = [&](double ref, std::uint32_t h) {
    Bytes data = build_packet(m, {});
    // vlp16 stores microseconds past the hour as a u32 at 1200; the decoder picks the hour that
    // puts the result nearest the reference.
    packet::put_u32(data.data(), 1200, h);
    return m.decode(data, ref).value().time;
  };
  const double d = static_cast<double>(day) / 1e9;
  // The reference is 10:59:59.9 and the field says 0.1 s past the hour; 11:00:00.1 is 0.2 s away,
  // much nearer than 10:00:00.1.
  EXPECT_EQ(decode_at(d + 10 * 3600 + 3599.9, 100'000), day + 11 * kHour + 100'000'000);
  // The reference is just past 11:00 and the field is 3599.9 s, so the previous hour gives
  // 10:59:59.9.
  EXPECT_EQ(decode_at(d + 11 * 3600 + 0.05, 3'599'900'000), day + 10 * kHour + 3'599'900'000'000);
  // A reference of 11:01:00 with 120 s stays in the same hour: 11:02:00.
  EXPECT_EQ(decode_at(d + 11 * 3600 + 60, 120'000'000), day + 11 * kHour + 120'000'000'000);
  // Beyond an hour's microseconds: the reference.
  EXPECT_EQ(decode_at(1.5, 3'600'000'000), 1'500'000'000);
}

TEST(LidarDecode, TimesBeyondTheNanosecondRangeStillDecode) {
  // 40-bit Unix seconds and far reference times overflow 64-bit nanoseconds;
  // the packet decodes with saturated times instead of failing or wrapping.
  const Model at128 = model_of(builtin("pandar_at128"));
  Bytes data = build_packet(at128, {});
  // Five 0xFF bytes at 1073 set the 40-bit seconds to 2^40 − 1, whose nanoseconds exceed the int64
  // maximum of about 9.22e18.
  for (int i = 0; i < 5; ++i) data[1073 + i] = 0xFF;
  auto r = at128.decode(data, kRef);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->time, std::numeric_limits<std::int64_t>::max());
  // Point times derived from the saturated packet time must not wrap to negative values.
  for (auto t : r->cloud.time) EXPECT_GT(t, 0);

  Profile far = builtin("pandar_40p");
  // A year base of 4e9 puts the date far past the nanosecond range.
  far.layout->timestamp->year_base = 4000000000u;
  const Model fm = model_of(far);
  Bytes fd = build_packet(fm, {});
  const std::uint8_t date[6] = {1, 1, 1, 0, 0, 0};
  std::copy(date, date + 6, fd.begin() + 1256);
  auto f = fm.decode(fd, kRef);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->time, std::numeric_limits<std::int64_t>::max());

  const Model vlp = model_of(builtin("vlp16"));
  // Infinite-like, NaN and near-limit references (9.2e9 s is about 9.2e18 ns) must still decode.
  for (double ref : {1e300, -1e300, std::nan(""), 9.2e9, -9.2e9}) {
    SCOPED_TRACE(ref);
    auto v = vlp.decode(build_packet(vlp, {}), ref);
    EXPECT_TRUE(v.ok());
  }
}

TEST(LidarDecode, FromEndTiming) {
  const Model m = model_of(builtin("pandar_xt32"));  // from_end, offset 5632, 8 groups
  auto r = m.decode(build_packet(m, {}), kRef);
  ASSERT_TRUE(r.ok());
  // from_end: the last of the 8 groups carries packet time + 5632 ns, and the first is 7 periods
  // of 50000 ns earlier.
  EXPECT_EQ(r->groups.back().time, r->time + 5632);
  EXPECT_EQ(r->groups.front().time, r->time + 5632 - 7 * 50000);
}

TEST(LidarDecode, SequenceNumber) {
  const Model m = model_of(builtin("pandar_xt16"));
  Bytes data = build_packet(m, {});
  // The full 32-bit value must come back unchanged.
  packet::put_u32(data.data(), 564, 0xDEADBEEF);
  EXPECT_EQ(m.decode(data, kRef).value().sequence, 0xDEADBEEFu);
}

TEST(LidarWriteTime, FormatsAndErrors) {
  const Model p40 = model_of(builtin("pandar_40p"));
  const Model at128 = model_of(builtin("pandar_at128"));
  const Model vlp = model_of(builtin("vlp16"));
  Bytes buf(1262, 0);
  // Year 1999 is below the format's base of 2000.
  auto err = p40.write_time(buf, static_cast<double>(utc(1999, 12, 31, 23, 0, 0)));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().to_string(), "encode error: pandar_40p: year 1999 does not fit the packet (base 2000)");
  Bytes at(1078, 0);
  auto neg = at128.write_time(at, -1.5);
  ASSERT_FALSE(neg.ok());
  EXPECT_EQ(neg.error().to_string(), "encode error: pandar_at128: time -1.5 out of range");
  // 1099511627776 is 2^40, one past the largest 40-bit seconds value.
  auto big = at128.write_time(at, 1099511627776.0);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().to_string(), "encode error: pandar_at128: time 1099511627776 out of range");
  EXPECT_FALSE(at128.write_time(at, std::numeric_limits<double>::infinity()).ok());

  // Round trips through decoding, with micros rounding up into the next second.
  const double t = static_cast<double>(utc(2024, 2, 29, 23, 59, 59)) + 0.9999999;
  ASSERT_TRUE(p40.write_time(buf, t).ok());
  EXPECT_EQ(buf[1256 + 2], 1);  // March 1st
  // After the carry, the microsecond field is 0.
  EXPECT_EQ(packet::u32_at(buf, 1250), 0u);
  ASSERT_TRUE(at128.write_time(at, 1.9999999).ok());
  // 1.9999999 rounds to 2 s, and the 2 lands in the last of the five seconds bytes at 1073..1077,
  // so the most significant byte is stored first.
  EXPECT_EQ(at[1077], 2);
  EXPECT_EQ(at[1072], 0);
  EXPECT_EQ(packet::u32_at(at, 1066), 0u);
  Bytes v(1206, 0);
  ASSERT_TRUE(vlp.write_time(v, 7200 + 12.5).ok());
  // 7212.5 s is two whole hours plus 12.5 s, so only 12,500,000 µs are stored.
  EXPECT_EQ(packet::u32_at(v, 1200), 12'500'000u);
  ASSERT_TRUE(vlp.write_time(v, -0.25).ok());
  // −0.25 s lies 3599.75 s into the previous hour.
  EXPECT_EQ(packet::u32_at(v, 1200), 3'599'750'000u);
  // For vlp16, a NaN time is still written without an error.
  ASSERT_TRUE(vlp.write_time(v, std::nan("")).ok());
}

TEST(LidarCloud, AppendAndSplitMoveWholeColumns) {
  const Model m = model_of(builtin("vlp16"));
  auto a = m.decode(build_packet(m, {}), kRef).value().cloud;
  auto b = m.decode(build_packet(m, {{}, 2000}), kRef).value().cloud;
  const std::size_t na = a.size(), nb = b.size();
  packet::Cloud whole;
  whole.append(a);  // into an empty cloud: takes the storage
  EXPECT_TRUE(a.empty());
  whole.append(b);
  EXPECT_TRUE(b.empty());
  ASSERT_EQ(whole.size(), na + nb);
  EXPECT_EQ(whole.time.size(), na + nb);
  // With vlp16's 0.002 m unit, raw 2000 is 4 m and the fixture's default 1000 is 2 m.
  EXPECT_FLOAT_EQ(whole.distance[na], 4.0f);
  packet::Cloud tail = whole.split_off(na);
  EXPECT_EQ(whole.size(), na);
  EXPECT_EQ(whole.channel.size(), na);
  EXPECT_EQ(tail.size(), nb);
  EXPECT_FLOAT_EQ(tail.distance[0], 4.0f);
  EXPECT_FLOAT_EQ(whole.distance[0], 2.0f);
  // Splitting at the current size leaves an empty tail and changes nothing.
  EXPECT_TRUE(whole.split_off(na).empty());
}
