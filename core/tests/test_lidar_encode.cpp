// Packet encoding: firing geometry, binning, packet contents and round trips
// through the decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lidar/encoder.hpp"
#include "text.hpp"
#include "lidar_fixtures.hpp"

using namespace morvek_core::lidar;
using namespace morvek_core::lidar::packet;
using namespace morvek_test::lidar;
using morvek_core::message::Packet;

namespace {

constexpr double kT = 1700000000.0;

Encoder encoder_of(const Model& m, std::optional<double> rpm = {}, std::optional<std::string_view> mode = {}) {
  auto e = Encoder::create(m, rpm, mode);
  if (!e.ok()) throw std::runtime_error(e.error().to_string());
  return *e;
}

std::vector<Packet> encode(const Model& m, Encoder& e, const Points& pts, const std::vector<double>* inten = nullptr,
                           double t = kT) {
  std::vector<Packet> out;
  auto s = e.encode(m, pts, inten, t, out);
  if (!s.ok()) throw std::runtime_error(s.error().to_string());
  return out;
}

std::string encode_error(const Model& m, Encoder& e, const Points& pts, const std::vector<double>* inten = nullptr,
                         double t = kT) {
  std::vector<Packet> out;
  auto s = e.encode(m, pts, inten, t, out);
  return s.ok() ? "ok" : s.error().to_string();
}

// Every point of every packet, decoded with each packet's own time as reference.
Cloud decode_all(const Model& m, const std::vector<Packet>& packets) {
  Cloud all;
  for (const auto& p : packets) {
    auto d = m.decode(p.data, p.timestamp);
    if (!d.ok()) throw std::runtime_error(d.error().to_string());
    all.append(d->cloud);
  }
  return all;
}

}  // namespace

TEST(LidarEncode, PacketCountsFollowTheFiringGeometry) {
  struct Case {
    const char* name;
    std::optional<double> rpm;
    std::size_t packets;
  } cases[] = {
      {"vlp16", {}, 75}, {"vlp16", 1200, 38}, {"hdl32e", {}, 181}, {"pandar_40p", {}, 180}, {"pandar_at128", {}, 1200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Model m = model_of(builtin(c.name));
    Encoder e = encoder_of(m, c.rpm);
    const auto packets = encode(m, e, Cartesian{});
    ASSERT_EQ(packets.size(), c.packets);
    for (const auto& p : packets) EXPECT_EQ(p.data.size(), m.packet_size);
    // An empty scan still carries times, azimuths and flags and decodes to no points.
    EXPECT_TRUE(decode_all(m, packets).empty());
  }
}

TEST(LidarEncode, PacketContents) {
  const Model m = model_of(builtin("pandar_xt16"));
  Encoder e = encoder_of(m);
  EXPECT_EQ(e.code(), 0x37);
  auto first = encode(m, e, Cartesian{});
  auto second = encode(m, e, Cartesian{});
  ASSERT_FALSE(first.empty());
  // Constants (verified or not), return mode, motor speed and sequence numbers
  // carried on from scan to scan.
  const auto& d = first[1].data;
  EXPECT_EQ(d[0], 0xEE);
  EXPECT_EQ(d[2], 0x06);
  EXPECT_EQ(d[563], 0x42);
  EXPECT_EQ(d[550], 0x37);
  EXPECT_EQ(u16_at(d.data(), 551), 600);
  EXPECT_EQ(u32_at(d, 564), 1u);
  EXPECT_EQ(u32_at(second.front().data, 564), first.size());
  // Packet times: decoding gives firing q the time t + q x period.
  const double period = 50000e-9;
  auto dec = m.decode(first[3].data, first[3].timestamp);
  ASSERT_TRUE(dec.ok());
  EXPECT_NEAR(dec->groups[0].time * 1e-9, kT + 3 * 8 * period, 2e-6);
  // Velodyne blocks carry their flags; the group azimuths step by the window / F.
  const Model v = model_of(builtin("vls128"));
  Encoder ve = encoder_of(v);
  auto vp = encode(v, ve, Cartesian{});
  EXPECT_EQ(u16_at(vp[0].data.data(), 300), 0xBBFF);
  auto vd = v.decode(vp[1].data, vp[1].timestamp);
  ASSERT_TRUE(vd.ok());
  EXPECT_NEAR(vd->groups[0].azimuth, 3 * 360.0 / (vp.size() * 3), 0.006);
}

TEST(LidarEncode, PolarRoundTripThroughTheDecoder) {
  for (const char* name : {"vlp16", "pandar_40p", "hdl64e", "pandar_at128", "pandar_qt64"}) {
    SCOPED_TRACE(name);
    const Model m = model_of(builtin(name));
    const Profile& prof = m.profile();
    Encoder e = encoder_of(m);
    Polar pts;
    std::vector<double> inten;
    for (std::size_t c = 0; c < m.channels.size(); ++c) {
      pts.distance.push_back(5.0 + 0.004 * c);
      pts.azimuth.push_back(60.0 + prof.channels[c].azimuth_offset);
      pts.channel.push_back(static_cast<double>(c));
      inten.push_back(static_cast<double>(c % 200));
    }
    const Cloud got = decode_all(m, encode(m, e, pts, &inten));
    ASSERT_EQ(got.size(), m.channels.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      const std::size_t c = got.channel[i];
      EXPECT_NEAR(got.distance[i], pts.distance[c], prof.layout->distance_unit / 2 + 1e-6);
      EXPECT_EQ(got.intensity[i], c % 200);
      // Within half a firing of where it was put.
      EXPECT_NEAR(std::remainder(got.azimuth[i] - pts.azimuth[c], 360.0), 0, 0.2);
    }
  }
}

TEST(LidarEncode, CartesianPointsTakeTheNearestElevation) {
  const Model m = model_of(builtin("vlp16"));  // elevations -15, -13, ..., -1 and 1, 3, ..., 15
  Encoder e = encoder_of(m);
  auto at = [](double elevation_deg, double azimuth_deg) {
    const double r = 10, el = elevation_deg * M_PI / 180, az = azimuth_deg * M_PI / 180;
    return std::array<double, 3>{r * std::cos(el) * std::cos(az), -r * std::cos(el) * std::sin(az), r * std::sin(el)};
  };
  struct Case {
    double elevation;
    std::uint16_t channel;
  } cases[] = {{0.3, 1}, {-0.3, 14}, {2.9, 3}, {40, 15}, {-40, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elevation);
    const auto p = at(c.elevation, 90);
    const Cloud got = decode_all(m, encode(m, e, Cartesian{{p[0]}, {p[1]}, {p[2]}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got.channel[0], c.channel);
    EXPECT_NEAR(got.azimuth[0], 90, 0.2);
  }
  // Exactly between -1 (channel 14) and 1 (channel 1): the lower one.
  const Cloud mid = decode_all(m, encode(m, e, Cartesian{{10}, {0}, {0}}));
  ASSERT_EQ(mid.size(), 1u);
  EXPECT_EQ(mid.channel[0], 14);
}

TEST(LidarEncode, NearestPointWinsAndIntensityRules) {
  const Model m = model_of(builtin("vlp16"));
  Encoder e = encoder_of(m);
  // Three points in one cell: the nearest wins; on a tie the first stays.
  Polar pts{{7, 5, 5}, {10, 10, 10}, {3, 3, 3}};
  std::vector<double> inten{1, 2, 3};
  Cloud got = decode_all(m, encode(m, e, pts, &inten));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FLOAT_EQ(got.distance[0], 5);
  EXPECT_EQ(got.intensity[0], 2);
  // Intensities are rounded and clamped; one value applies to every point.
  Polar three{{5, 5, 5, 5}, {10, 20, 30, 40}, {0, 0, 0, 0}};
  std::vector<double> levels{300, -5, 12.5, std::nan("")};
  got = decode_all(m, encode(m, e, three, &levels));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(std::vector<std::uint8_t>(got.intensity.begin(), got.intensity.end()),
            (std::vector<std::uint8_t>{255, 0, 13, 0}));
  std::vector<double> one{42};
  got = decode_all(m, encode(m, e, three, &one));
  for (auto i : got.intensity) EXPECT_EQ(i, 42);
}

TEST(LidarEncode, PointsDroppedSilently) {
  const Model at128 = model_of(builtin("pandar_at128"));
  Encoder ae = encoder_of(at128);
  // Outside the 30..150 window, out of range, not finite.
  Polar pts{{10, 10, 0.5, 500, 10, std::nan("")}, {10, 90, 90, 90, std::nan(""), 90}, {0, 0, 0, 0, 0, 0}};
  const Cloud got = decode_all(at128, encode(at128, ae, pts));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NEAR(got.azimuth[0], 90, 0.2);
  // Distances that round to 0 or more than 65535 units.
  Profile wide = builtin("vlp16");
  wide.min_range = 0;
  wide.max_range = 1000;
  const Model w = model_of(wide);
  Encoder we = encoder_of(w);
  const Cloud g2 = decode_all(w, encode(w, we, Polar{{0.0009, 0.001, 131.07, 131.071}, {5, 15, 25, 35}, {0, 0, 0, 0}}));
  ASSERT_EQ(g2.size(), 2u);
  EXPECT_FLOAT_EQ(g2.distance[0], 0.002f);
  EXPECT_FLOAT_EQ(g2.distance[1], 131.07f);
}

TEST(LidarEncode, ModeAndSpeedChoice) {
  EXPECT_EQ(encoder_of(model_of(builtin("pandar_qt64"))).code(), 0x33);
  EXPECT_EQ(encoder_of(model_of(builtin("vlp16"))).code(), 0x37);
  EXPECT_EQ(encoder_of(model_of(builtin("vlp16")), {}, "LAST").code(), 0x38);
  const Model vlp = model_of(builtin("vlp16"));
  struct Case {
    std::optional<double> rpm;
    std::optional<std::string_view> mode;
    std::string text;
  } cases[] = {
      {0.0, {}, "rpm must be positive, not 0"},
      {-1.5, {}, "rpm must be positive, not -1.5"},
      {std::numeric_limits<double>::infinity(), {}, "rpm must be positive, not inf"},
      {std::nan(""), {}, "rpm must be positive, not NaN"},
      {{}, "Last-Strongest", "encoding writes single-return packets; \"last_strongest\" has 2 returns"},
      {{}, "dual", "vlp16 has no return mode \"dual\" (known: strongest, last, last_strongest)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto e = Encoder::create(vlp, c.rpm, c.mode);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().kind(), morvek_core::error::Kind::Invalid);
    EXPECT_EQ(e.error().to_string(), c.text);
  }
}

TEST(LidarEncode, ErrorTexts) {
  const Model vlp = model_of(builtin("vlp16"));
  Encoder e = encoder_of(vlp);
  std::vector<double> two{1, 2};
  struct Case {
    const char* what;
    Points pts;
    const std::vector<double>* inten;
    std::string text;
  } cases[] = {
      {"xyz lengths", Cartesian{{1, 2}, {1}, {1, 2, 3}}, nullptr, "encode error: vlp16: x, y and z have 2, 1 and 3 points"},
      {"polar lengths", Polar{{1}, {1, 2}, {}}, nullptr,
       "encode error: vlp16: distance, azimuth and channel have 1, 2 and 0 points"},
      {"intensity count", Polar{{5, 5, 5}, {1, 2, 3}, {0, 0, 0}}, &two, "encode error: vlp16: 3 points but 2 intensities"},
      {"channel 16", Polar{{5}, {1}, {16}}, nullptr, "encode error: vlp16: channel 16 is not in 0..16"},
      {"channel 1.5", Polar{{5}, {1}, {1.5}}, nullptr, "encode error: vlp16: channel 1.5 is not in 0..16"},
      {"channel -1", Polar{{5}, {1}, {-1}}, nullptr, "encode error: vlp16: channel -1 is not in 0..16"},
      {"channel NaN even when out of range", Polar{{500}, {1}, {std::nan("")}}, nullptr,
       "encode error: vlp16: channel NaN is not in 0..16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(encode_error(vlp, e, c.pts, c.inten), c.text);
  }
  // Times the packet format cannot hold fail the whole call.
  const Model p40 = model_of(builtin("pandar_40p"));
  Encoder pe = encoder_of(p40);
  EXPECT_EQ(encode_error(p40, pe, Cartesian{}, nullptr, 900000000.0),
            "encode error: pandar_40p: year 1998 does not fit the packet (base 2000)");
  const Model at = model_of(builtin("pandar_at128"));
  Encoder ate = encoder_of(at);
  // The first packet's time: t - offset + one firing of tail.
  EXPECT_EQ(encode_error(at, ate, Cartesian{}, nullptr, -100.0),
            "encode error: pandar_at128: time " + morvek_core::text::plain(-100.0 + 50915e-9 + 41666e-9) +
                " out of range");
}

TEST(LidarEncode, RevolutionsOfHugePacketsAreRefused) {
  // A profile file may declare 4 GiB packets; a revolution of them is refused
  // before anything is allocated.
  Profile huge = builtin("vlp16");
  huge.layout->packet_size = 0xFFFFFFFFu;
  const Model m = model_of(huge);
  Encoder e = encoder_of(m);
  EXPECT_EQ(encode_error(m, e, Cartesian{}),
            "encode error: vlp16: a revolution of 75 packets of 4294967295 bytes is more than 256 MiB");
}

TEST(LidarEncode, TinySpeedsAndScalesAreRefused) {
  // A speed so low that the firing count saturates is the too-many-firings error.
  const Model vlp = model_of(builtin("vlp16"));
  for (double rpm : {0.001, 5e-324}) {
    SCOPED_TRACE(rpm);
    Encoder e = encoder_of(vlp, rpm);
    const std::string text = encode_error(vlp, e, Cartesian{});
    EXPECT_EQ(text.rfind("vlp16 at ", 0), 0u) << text;
    EXPECT_NE(text.find(" rpm makes too many firings per revolution"), std::string::npos) << text;
  }
  // A scale below 1/720 rounds the azimuth modulus to 0.
  Profile tiny = builtin("vlp16");
  tiny.layout->azimuth_scale = 0.001;
  const Model tm = model_of(tiny);
  Encoder te = encoder_of(tm);
  EXPECT_EQ(encode_error(tm, te, Cartesian{}), "encode error: vlp16: azimuth_scale 0.001 is too small to write azimuths");
  // With a fine azimuth byte the scale may reach 2^32 / 360, but the 16-bit
  // field above the fine byte holds only 24 bits of count.
  Profile fine = builtin("pandar_at128");
  fine.layout->azimuth_scale = 11930464;
  const Model fm = model_of(fine);
  Encoder fe = encoder_of(fm);
  const std::string text = encode_error(fm, fe, Cartesian{});
  EXPECT_EQ(text.rfind("encode error: pandar_at128: azimuth 30 is 357913920 counts", 0), 0u) << text;
}
