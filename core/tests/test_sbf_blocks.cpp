/*
 * Runs the SBF block interpreter end to end and checks it against hand-built blocks. Helpers lay
 * out block bodies field by field at offsets counted from the block start. The body size leaves
 * out the 8-byte header, so SbfBody(8) fills offsets 8 to 15. SbfBody::block adds the block number
 * and an optional revision. interpret runs sbf::interpret and renders the decoded fields as text
 * with show. The expected strings therefore pin field names, their order, scaling and which
 * sentinel values come out as null.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <random>

#include "gnss/sbf_blocks.hpp"
#include "gnss_show.hpp"
#include "sbf_build.hpp"

using namespace morvek_core;
using morvek_test::SbfBody;
using morvek_test::show;

namespace {

// The sentinel the interpreter shows as null in float and double fields; written at offset 28 of a
// DOP block, it yields vpl=null.
constexpr float kDnuF32 = -2e10f;
constexpr double kDnuF64 = -2e10;

// Outcome of one interpretation: name is empty when the block is rejected, has_fields tells
// whether the type has a field table, and fields holds the rendered text.
struct Interpreted {
  std::optional<std::string> name;
  bool has_fields = false;
  std::string fields;
};

Interpreted interpret(const std::vector<std::uint8_t>& block) {
  message::Fields fields;
  Interpreted r;
  // fields is rendered even when the block is rejected; the tests expect it to be empty then.
  if (auto n = sbf::interpret(block, fields, r.has_fields)) r.name = std::string(*n);
  r.fields = show(fields);
  return r;
}

// Builds the 88-byte body shared by PVTCartesian and PVTGeodetic. a, b and c fill the three
// doubles (x, y, z or latitude, longitude, height) and v1 to v3 the three velocity floats. Every
// other field is fixed, and mode byte 0x84 decodes as mode 4, RTK Fixed.
SbfBody pvt(double a, double b, double c, float v1, float v2, float v3) {
  SbfBody body(88);
  body.u32(8, 345600000).u16(12, 2345).u8(14, 0x84).u8(15, 3);
  body.f64(16, a).f64(24, b).f64(32, c).f32(40, 47.5f).f32(44, v1).f32(48, v2).f32(52, v3).f32(56, 0.1f);
  body.f64(60, 1.25e-3).f32(68, -0.5f).u8(72, 0).u8(73, 250).u8(74, 17).u8(75, 9).u16(76, 1001).u16(78, 230);
  body.u32(80, 0x12345678).u8(84, 5).u8(85, 2).u16(86, 7).u16(88, 12).u16(90, 150).u16(92, 300).u8(94, 1);
  return body;
}

// The body grows by 12 bytes per sub-block from offset 56. Sub-block i holds 0.1*(i+1), 0.2*(i+1)
// and the null sentinel, so the second one reads 0.2, 0.4, null. sb_list at offset 54 says which
// sub-blocks are present.
SbfBody ins_nav_geod(std::uint16_t sb_list, std::size_t sub_blocks) {
  SbfBody body(48 + 12 * sub_blocks);
  // Here 0x0A0B renders as info=2571 and byte 0x34 as gnss_mode=4. The 65535 and 255 values for
  // gnss_age, accuracy and datum come out null.
  body.u32(8, 1000).u16(12, 2200).u8(14, 0x34).u8(15, 1).u16(16, 0x0A0B).u16(18, 65535);
  body.f64(20, 50.5).f64(28, 4.25).f64(36, 120.75).f32(44, 47.5f).u16(48, 65535).u16(50, 20).u8(52, 255);
  body.u8(53, 0xAA).u16(54, sb_list);
  for (std::size_t i = 0; i < sub_blocks; ++i)
    body.f32(56 + 12 * i, 0.1f * (i + 1)).f32(60 + 12 * i, 0.2f * (i + 1)).f32(64 + 12 * i, kDnuF32);
  return body;
}

// Ten covariance floats from offset 16, either 0.5 through 9.5 or all null sentinels; mode byte
// 0xF2 decodes as mode 2.
SbfBody covariance(bool dnu) {
  SbfBody body(48);
  body.u32(8, 5).u16(12, 6).u8(14, 0xF2).u8(15, 0);
  for (int i = 0; i < 10; ++i) body.f32(16 + 4 * i, dnu ? kDnuF32 : 0.5f + static_cast<float>(i));
  return body;
}

}  // namespace

// Each case is one of the eleven types with a field table. In the DOP case, raw 123 at offset 16
// gives pdop=1.23 and raw 65535 gives hdop=655.35, yet a raw 0 gives vdop=null. ReceiverTime's
// all-ones tow and wnc come out null.
TEST(SbfBlocks, TheElevenDecodedTypes) {
  const struct {
    std::vector<std::uint8_t> block;
    const char* name;
    const char* fields;
  } cases[] = {
      {SbfBody(24).u32(8, 1).u16(12, 2).u8(14, 9).u16(16, 123).u16(18, 1).u16(20, 65535).u16(22, 0)
           .f32(24, 0.1f).f32(28, kDnuF32).block(4001),
       "DOP", "tow=1; wnc=2; nr_sv=9; pdop=1.23; tdop=0.01; hdop=655.35; vdop=null; hpl=0.1; vpl=null"},
      {pvt(4.5e6, 5.5e5, 4.4e6, 0.25f, -1.5f, 3.0f).block(4006, 1), "PVTCartesian",
       "tow=345600000; wnc=2345; mode=4; mode_name=\"RTK Fixed\"; error=3; x=4500000.0; y=550000.0; z=4400000.0; "
       "undulation=47.5f; vx=0.25f; vy=-1.5f; vz=3.0; cog=0.1; rx_clk_bias=0.00125; rx_clk_drift=-0.5f; time_system=0; "
       "datum=250; nr_sv=17; reference_id=1001; mean_corr_age=230; signal_info=305419896; nr_bases=2; latency=12; "
       "h_accuracy=150; v_accuracy=300"},
      {pvt(0.8, 0.2, 300.5, 0.25f, -1.5f, 3.0f).block(4007, 2), "PVTGeodetic",
       "tow=345600000; wnc=2345; mode=4; mode_name=\"RTK Fixed\"; mode_2d=true; error=3; latitude=0.8; "
       "longitude=0.2; height=300.5f; undulation=47.5f; vn=0.25f; ve=-1.5f; vu=3.0; cog=0.1; rx_clk_bias=0.00125; "
       "rx_clk_drift=-0.5f; time_system=0; datum=250; nr_sv=17; reference_id=1001; mean_corr_age=230; "
       "signal_info=305419896; nr_bases=2; latency=12; h_accuracy=150; v_accuracy=300"},
      {ins_nav_geod(0x0109, 2).block(4226, 1), "INSNavGeod",
       "tow=1000; wnc=2200; error=1; info=2571; gnss_mode=4; gnss_age=null; latitude=50.5f; longitude=4.25f; "
       "height=120.75f; undulation=47.5f; accuracy=null; latency=20; datum=null; sb_list=265; "
       "pos_std_dev={latitude: 0.1, longitude: 0.2, height: null}; att=null; att_std_dev=null; "
       "vel={ve: 0.2, vn: 0.4, vu: null}; vel_std_dev=null"},
      {covariance(false).block(5906), "PosCovGeodetic",
       "tow=5; wnc=6; mode=2; error=0; cov_latlat=0.5f; cov_lonlon=1.5f; cov_hgthgt=2.5f; cov_bb=3.5f; "
       "cov_latlon=4.5f; cov_lathgt=5.5f; cov_latb=6.5f; cov_lonhgt=7.5f; cov_lonb=8.5f; cov_hb=9.5f"},
      {covariance(true).block(5908), "VelCovGeodetic",
       "tow=5; wnc=6; mode=2; error=0; cov_vnvn=null; cov_veve=null; cov_vuvu=null; cov_dd=null; cov_vnve=null; "
       "cov_vnvu=null; cov_vnd=null; cov_vevu=null; cov_ved=null; cov_vud=null"},
      {SbfBody(16).u32(8, 4294967295u).u16(12, 65535).i8(14, 26).i8(15, 12).i8(16, 31).i8(17, 23).i8(18, 59)
           .i8(19, 60).i8(20, -2).u8(21, 3).block(5914),
       "ReceiverTime",
       "tow=null; wnc=null; utc_year=26; utc_month=12; utc_day=31; utc_hour=23; utc_min=59; utc_sec=60; "
       "delta_ls=-2; sync_level=3"},
      {SbfBody(36).u32(8, 7).u16(12, 8).u8(14, 255).u8(15, 4).u16(16, 0x13).u16(18, 0xBEEF).f32(20, 123.25f)
           .f32(24, -2.5f).f32(28, kDnuF32).f32(32, 0.1f).f32(36, 1e-7f).f32(40, kDnuF32).block(5938),
       "AttEuler",
       "tow=7; wnc=8; nr_sv=null; mode=3; mode_name=\"HeadingPitchRollFloat\"; heading=123.25f; pitch=-2.5f; "
       "roll=null; pitch_dot=0.1; roll_dot=1e-7; heading_dot=null"},
      {SbfBody(8).u32(8, 10).u16(12, 11).block(5921, 1), "EndOfPVT", "tow=10; wnc=11"},
      {SbfBody(8).u32(8, 10).u16(12, 65535).block(5922), "EndOfMeas", "tow=10; wnc=null"},
      {SbfBody(8).u32(8, 4294967295u).u16(12, 11).block(5943), "EndOfAtt", "tow=null; wnc=11"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Interpreted r = interpret(c.block);
    // ASSERT_EQ ends the test at the first wrong name, since field text for a misread type would
    // only add noise.
    ASSERT_EQ(r.name, c.name);
    EXPECT_TRUE(r.has_fields);
    EXPECT_EQ(r.fields, c.fields);
  }
}

// Every PVTGeodetic field is set to its sentinel: all-ones integers, 255 bytes and -2e10 floats
// and doubles. signal_info and nr_bases still print 4294967295 and 255 as numbers, and mode 9
// prints as Unknown(9).
TEST(SbfBlocks, DoNotUseValuesAreNull) {
  SbfBody body = pvt(kDnuF64, kDnuF64, kDnuF64, kDnuF32, kDnuF32, kDnuF32);
  body.u32(8, 4294967295u).u16(12, 65535).u8(14, 9).f32(40, kDnuF32).f32(56, kDnuF32).f64(60, kDnuF64);
  body.f32(68, kDnuF32).u8(72, 255).u8(73, 255).u8(74, 255).u16(76, 65535).u16(78, 65535).u32(80, 4294967295u);
  body.u8(85, 255).u16(88, 65535).u16(90, 65535).u16(92, 65535);
  EXPECT_EQ(interpret(body.block(4007)).fields,
            "tow=null; wnc=null; mode=9; mode_name=\"Unknown(9)\"; mode_2d=false; error=3; latitude=null; "
            "longitude=null; height=null; undulation=null; vn=null; ve=null; vu=null; cog=null; rx_clk_bias=null; "
            "rx_clk_drift=null; time_system=null; datum=null; nr_sv=null; reference_id=null; mean_corr_age=null; "
            "signal_info=4294967295; nr_bases=255; latency=null; h_accuracy=null; v_accuracy=null");
  // -128 of the signed ReceiverTime bytes; 0 of the DOP values.
  EXPECT_EQ(interpret(SbfBody(16).i8(14, -128).i8(20, -128).block(5914)).fields,
            "tow=0; wnc=0; utc_year=null; utc_month=0; utc_day=0; utc_hour=0; utc_min=0; utc_sec=0; "
            "delta_ls=null; sync_level=0");
  // In an all-zero DOP body, nr_sv and the four scaled DOPs read as null, while the zero float
  // protection levels stay 0.0.
  EXPECT_EQ(interpret(SbfBody(24).block(4001)).fields,
            "tow=0; wnc=0; nr_sv=null; pdop=null; tdop=null; hdop=null; vdop=null; hpl=0.0; vpl=0.0");
}

// For PVT blocks the mode is the low four bits of byte 14, so 0x1A gives 10 and 0xF0 gives 0. 0xF0
// and 0x84 set mode_2d while 0x1A and 0x0F do not. PVTCartesian has no mode_2d, so its expected
// text runs straight into error. AttEuler takes a 16-bit mode at offset 16.
TEST(SbfBlocks, ModeValues) {
  const struct {
    std::uint16_t number;
    std::uint16_t mode;
    const char* want;
  } cases[] = {
      {4007, 0x1A, "mode=10; mode_name=\"PPP\"; mode_2d=false"},
      {4007, 0x0F, "mode=15; mode_name=\"Unknown(15)\"; mode_2d=false"},
      {4007, 0xF0, "mode=0; mode_name=\"No PVT\"; mode_2d=true"},
      {4006, 0x84, "mode=4; mode_name=\"RTK Fixed\"; error"},
      {5938, 7, "mode=0; mode_name=\"NoAttitude\""},
      {5938, 0x13, "mode=3; mode_name=\"HeadingPitchRollFloat\""},
      {5938, 0xFFF4, "mode=4; mode_name=\"HeadingPitchRollFixed\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // AttEuler needs a 36-byte body and the PVT blocks 88. The rest stays zero, so only the mode
    // part of the text is matched.
    SbfBody body(c.number == 5938 ? 36 : 88);
    if (c.number == 5938) body.u16(16, c.mode);
    else body.u8(14, static_cast<std::uint8_t>(c.mode));
    const std::string fields = interpret(body.block(c.number)).fields;
    EXPECT_NE(fields.find(c.want), std::string::npos) << fields;
  }
}

// Every float reads back as the double its shortest text reads as, across the
// exponent range (subnormals, the powers of ten past 1e22, both signs).
TEST(SbfBlocks, WidenedFloatsAgreeWithTheirShortestText) {
  std::mt19937 rng(19);
  // Formats f in its shortest round-trip text, parses that text as a double, and demands that
  // widen returns exactly that double. So 0.1f must widen to 0.1, not to the float's exact binary
  // value. It returns false at the first mismatch so one bad input reports once.
  auto check = [](float f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double want = 0;
    std::from_chars(buf, r.ptr, want);
    const double got = sbf::widen(f);
    // memcmp rather than == so that -0.0 against 0.0 counts as a mismatch.
    if (std::memcmp(&got, &want, sizeof got) != 0) {
      ADD_FAILURE() << std::string(buf, r.ptr) << ": " << got << " != " << want;
      return false;
    }
    return true;
  };
  // Powers of ten on both sides of 1e22, the smallest subnormal, the smallest normal and a
  // nine-digit value, each with both signs.
  for (float f : {1e22f, 1e23f, 1.5e-22f, 1e-23f, 1e-45f, 1.17549435e-38f, 123456789.0f, 0.5f, 1.0f, 1e-5f})
    if (!check(f) || !check(-f)) return;
  // Both ends of every binade (a power of two has a narrower interval below it),
  // where the rounding intervals and the counts of digits change.
  for (std::uint32_t exponent = 0; exponent < 255; ++exponent)
    for (std::uint32_t mantissa : {0u, 1u, 2u, 3u, 0x7FFFFDu, 0x7FFFFEu, 0x7FFFFFu}) {
      // Exponent 0 yields zero and the subnormals. Stopping below 255 leaves out infinities and
      // NaN, which WidenedFloats covers.
      const std::uint32_t bits = exponent << 23 | mantissa;
      float f;
      std::memcpy(&f, &bits, sizeof f);
      if (!check(f) || !check(-f)) return;
    }
  for (int i = 0; i < 300'000; ++i) {
    const std::uint32_t bits = static_cast<std::uint32_t>(rng());
    float f;
    std::memcpy(&f, &bits, sizeof f);
    // Random bit patterns; non-finite ones are skipped.
    if (std::isfinite(f) && !check(f)) return;
  }
  // The values a receiver's fields hold: small numbers of few digits and noisy
  // measurements.
  for (int i = 0; i < 200'000; ++i) {
    // Values in [-1000, 1000), plus the same values rounded to two decimals such as 12.34f, whose
    // shortest text is short.
    const float f = std::uniform_real_distribution<float>(-1000.0f, 1000.0f)(rng);
    if (!check(f) || !check(std::round(f * 100.0f) / 100.0f)) return;
  }
}

// 16777217 is not representable as a float and becomes 16777216 before widening. NaN, infinity and
// the sign of zero pass through unchanged.
TEST(SbfBlocks, WidenedFloats) {
  EXPECT_EQ(sbf::widen(0.1f), 0.1);
  EXPECT_EQ(sbf::widen(1e-7f), 1e-7);
  EXPECT_EQ(sbf::widen(16777217.0f), 16777216.0);
  EXPECT_EQ(sbf::widen(3.4028235e38f), 3.4028235e38);
  EXPECT_TRUE(std::isnan(sbf::widen(NAN)));
  EXPECT_EQ(sbf::widen(-INFINITY), -INFINITY);
  EXPECT_TRUE(std::signbit(sbf::widen(-0.0f)));
  // NaN and infinities in a block stay what they are.
  EXPECT_EQ(interpret(SbfBody(24).f32(24, INFINITY).f32(28, NAN).block(4001)).fields,
            "tow=0; wnc=0; nr_sv=null; pdop=null; tdop=null; hdop=null; vdop=null; hpl=inf; vpl=NaN");
}

// Bits 0 to 4 of sb_list select position std dev, attitude, attitude std dev, velocity and
// velocity std dev. They are filled from consecutive sub-blocks in bit order, so 0x001F with five
// sub-blocks gives att from the second and vel_std_dev from the fifth. In 0xFF22, bit 1 takes the
// first sub-block and bit 5 consumes the second.
TEST(SbfBlocks, InsNavGeodSubBlocks) {
  // The position standard deviations come in latitude, longitude, height order.
  EXPECT_NE(interpret(ins_nav_geod(0x0001, 1).block(4226)).fields.find(
                "pos_std_dev={latitude: 0.1, longitude: 0.2, height: null}; att=null"),
            std::string::npos);
  const struct {
    std::uint16_t sb_list;
    std::size_t sub_blocks;
    const char* tail;
  } cases[] = {
      {0x0009, 2,
       "pos_std_dev={latitude: 0.1, longitude: 0.2, height: null}; att=null; att_std_dev=null; "
       "vel={ve: 0.2, vn: 0.4, vu: null}; vel_std_dev=null"},
      {0x001F, 5,
       "pos_std_dev={latitude: 0.1, longitude: 0.2, height: null}; "
       "att={heading: 0.2, pitch: 0.4, roll: null}; att_std_dev={heading: 0.3, pitch: 0.6, roll: null}; "
       "vel={ve: 0.4, vn: 0.8, vu: null}; vel_std_dev={ve: 0.5f, vn: 1.0, vu: null}"},
      // Covariances are read past, not reported; bits 8 to 15 are ignored.
      {0x0020, 1, "pos_std_dev=null; att=null; att_std_dev=null; vel=null; vel_std_dev=null"},
      {0xFF22, 2,
       "pos_std_dev=null; att={heading: 0.1, pitch: 0.2, roll: null}; att_std_dev=null; vel=null; "
       "vel_std_dev=null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sb_list);
    const std::string fields = interpret(ins_nav_geod(c.sb_list, c.sub_blocks).block(4226)).fields;
    EXPECT_TRUE(fields.ends_with(c.tail)) << fields;
  }
  // The body must hold every flagged sub-block.
  EXPECT_FALSE(interpret(ins_nav_geod(0x0009, 1).block(4226)).name);
  EXPECT_FALSE(interpret(ins_nav_geod(0x00E0, 2).block(4226)).name);
}

TEST(SbfBlocks, NamesAndWhatDoesNotParse) {
  // Known types without a table: a name, no fields, whatever the revision.
  for (auto [number, name] : {std::pair<std::uint16_t, const char*>{4027, "MeasEpoch"}, {4000, "MeasExtra"},
                              {5943, "EndOfAtt"}, {5936, "Comment"}, {4272, "NavCart"}, {5902, "ReceiverSetup"}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(sbf::type_name(number), name);
    // 5943 does have a field table, so only its name is checked here; revision 5 on the others
    // shows the revision does not matter.
    if (number == 5943) continue;
    const Interpreted r = interpret(SbfBody(8).block(number, 5));
    EXPECT_EQ(r.name, name);
    EXPECT_FALSE(r.has_fields);
    EXPECT_EQ(r.fields, "");
  }
  int known = 0;
  // Block numbers span 13 bits, so 0 to 8191 covers every number; exactly 56 of them have names.
  for (int n = 0; n < 8192; ++n) known += sbf::type_name(static_cast<std::uint16_t>(n)).has_value();
  EXPECT_EQ(known, 56);

  // Rejected inputs include bodies shorter than their layout (PVTGeodetic needs 88, AttEuler 36,
  // DOP 24, ReceiverTime 14), an unnamed number, a body too short for tow and wnc, and two
  // near-maximum lengths. Rejection gives no name, no fields and empty text, even for named types.
  const std::vector<std::uint8_t> cases[] = {
      SbfBody(80).block(4007),                    // PVTGeodetic of 88 bytes
      SbfBody(28).block(5938),                    // AttEuler short of its last float
      SbfBody(20).block(4001),
      SbfBody(8).block(4100),                     // a number not in the table
      SbfBody(4).block(4027),                     // no time tag
      SbfBody(65520).block(4027),                 // Length 65528
      SbfBody(65524).block(4027),                 // Length 65532
      SbfBody(12).block(5914),                    // ReceiverTime without SyncLevel
  };
  for (const auto& block : cases) {
    SCOPED_TRACE(block.size());
    const Interpreted r = interpret(block);
    EXPECT_FALSE(r.name);
    EXPECT_FALSE(r.has_fields);
    EXPECT_EQ(r.fields, "");
  }
  // Longer than the layout: the extra bytes are ignored.
  EXPECT_EQ(interpret(SbfBody(92).block(4007)).name, "PVTGeodetic");
  EXPECT_EQ(interpret(SbfBody(88).block(4007, 7)).name, "PVTGeodetic");
}
