/*
 * Tests gnss::nmea::parse on single checksummed lines: the type name it reports, the fields it
 * fills (printed with show for comparison), and which lines it refuses. A table holds one sentence
 * for each decoded type, in the same order as decoded_types(). The other tests cover empty fields,
 * the forms that values take, number reading checked against std::from_chars, unknown types, the
 * most fields a sentence may have, refused lines, and bytes at every position in a body.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>

#include "gnss/nmea_sentence.hpp"
#include "gnss_show.hpp"
#include "nmea_lines.hpp"

using namespace morvek_core;
using morvek_test::nmea_line;
using morvek_test::show;

namespace {

// The outcome of one parse: whether it was accepted, the type name, and the fields rendered as one
// string.
struct Parsed {
  bool ok = false;
  std::string type;
  std::string fields;
};

// On top of recording the result, it checks that a refused line leaves no fields behind.
Parsed parse_line(std::string_view line) {
  std::string_view type;
  message::Fields fields;
  Parsed p;
  p.ok = gnss::nmea::parse(line, type, fields);
  p.type = type;
  p.fields = show(fields);
  if (!p.ok) {
    EXPECT_TRUE(fields.empty());
  }
  return p;
}

// A sentence body without '$' or checksum, the type it must decode as, and its expected fields as
// printed by show.
struct Case {
  const char* body;
  const char* type;
  const char* fields;
};

// One sentence of each decoded type. Floats with an "f" are held as 32-bit floats.
const Case kEveryType[] = {
    {"GPAAM,A,A,0.10,N,WPTNME", "AAM",
     "arrival_circle_entered=true; arrival_circle_radius=0.1f; perpendicular_passed=true; radius_units=\"N\"; "
     "waypoint_id=\"WPTNME\""},
    {"GPALM,1,1,15,1159,00,441d,4e,16be,fd5e,a10c9f,4a2da4,686e81,58cbe1,0a4,001", "ALM",
     "almanac_reference_time=78; argument_of_perigee=4861348; eccentricity=17437; f0_clock_parameter=164; "
     "f1_clock_parameter=1; gps_week_number=1159; inclination_angle=5822; longitude_of_ascension_node=6844033; "
     "mean_anomaly=5819361; rate_of_right_ascension=64862; root_of_semi_major_axis=10554527; "
     "satellite_prn_number=15; sentence_number=1; sv_health=0; total_number_of_messages=1"},
    {"GPAPA,V,A,0.10,R,N,A,V,011,M,DEST", "APA",
     "bearing_origin_destination=11.0; cross_track_error_magnitude=0.1f; cross_track_units=\"Nautical\"; "
     "magnetic_true=\"Magnetic\"; status_arrived=true; status_cycle_warning=false; status_passed=false; "
     "status_warning=true; steer_direction=\"Right\"; waypoint_id=\"DEST\""},
    {"GPBOD,099.3,T,105.6,M,POINTB,POINTA", "BOD",
     "bearing_magnetic=105.6f; bearing_true=99.3f; from_waypoint=\"POINTA\"; to_waypoint=\"POINTB\""},
    {"GPBWC,220516,5130.02,N,00046.34,W,213.8,T,218.0,M,0004.6,N,EGLM", "BWC",
     "distance=4.6f; fix_time=\"22:05:16\"; latitude=51.50033333333333; longitude=-0.7723333333333334; "
     "magnetic_bearing=218.0; true_bearing=213.8f; waypoint_id=\"EGLM\""},
    {"GPBWW,099.3,T,105.6,M,POINTB,POINTA", "BWW",
     "from_waypoint_id=\"POINTA\"; magnetic_bearing=105.6f; to_waypoint_id=\"POINTB\"; true_bearing=99.3f"},
    {"SDDBK,1330.5,f,0405.5,M,0221.6,F", "DBK", "depth_fathoms=221.6f; depth_feet=1330.5f; depth_meters=405.5f"},
    {"SDDBS,1330.5,f,0405.5,M,0221.6,F", "DBS",
     "water_depth_fathoms=221.6f; water_depth_feet=1330.5f; water_depth_meters=405.5f"},
    {"IIDPT,2.4,-0.5,", "DPT", "max_range_scale=null; offset=-0.5f; water_depth=2.4f"},
    {"GPGBS,235458.00,1.4,1.3,3.1,03,,-21.4,3.8", "GBS",
     "alt_error=3.1f; bias_estimate=-21.4f; bias_standard_deviation=3.8f; lat_error=1.4f; lon_error=1.3f; "
     "missed_probability=null; most_likely_failed_sat=3; time=\"23:54:58\""},
    {"GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,", "GGA",
     "altitude=545.4f; fix_satellites=8; fix_time=\"12:35:19\"; fix_type=\"Gps\"; geoid_separation=46.9f; "
     "hdop=0.9f; latitude=48.1173; longitude=11.516666666666667"},
    {"GPGLL,4916.45,N,12311.12,W,225444,A,A", "GLL",
     "faa_mode=\"Autonomous\"; fix_time=\"22:54:44\"; latitude=49.274166666666666; "
     "longitude=-123.18533333333333; valid=true"},
    {"GNGNS,014035.00,4332.69262,S,17235.48549,E,RR,13,0.9,25.63,11.24,,,S", "GNS",
     "alt=25.63f; faa_modes={sys_state0: \"FixedRtk\", sys_state1: \"FixedRtk\"}; fix_time=\"01:40:35\"; "
     "geoid_separation=11.24f; hdop=0.9f; lat=-43.544877; lon=172.59142483333332; nav_status=\"Safe\"; "
     "nsattelites=13"},
    {"GNGSA,A,3,80,71,73,79,69,,,,,,,,1.83,1.09,1.47,2", "GSA",
     "fix_sats_prn=array('q', [80, 71, 73, 79, 69]); hdop=1.09f; mode1=\"Automatic\"; mode2=\"Fix3D\"; "
     "pdop=1.83f; system_id=\"Glonass\"; talker_id=\"GN\"; vdop=1.47f"},
    {"GPGST,172814.0,0.006,0.023,0.020,273.6,0.023,0.020,0.031", "GST",
     "alt_sd=0.031f; ellipse_semi_major_sd=0.023f; ellipse_semi_minor_sd=0.02f; err_ellipse_orientation=273.6f; "
     "lat_sd=0.023f; long_sd=0.02f; rms_sd=0.006f; time=\"17:28:14\""},
    {"GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00", "GSV",
     "gnss_type=\"Gps\"; number_of_sentences=3; sats_in_view=11; sats_info=["
     "{azimuth: 111.0, elevation: 3.0, gnss_type: \"Gps\", prn: 3, snr: 0.0}, "
     "{azimuth: 270.0, elevation: 15.0, gnss_type: \"Gps\", prn: 4, snr: 0.0}, "
     "{azimuth: 10.0, elevation: 1.0, gnss_type: \"Gps\", prn: 6, snr: 0.0}, "
     "{azimuth: 292.0, elevation: 6.0, gnss_type: \"Gps\", prn: 13, snr: 0.0}]; sentence_num=1"},
    {"HEHDT,274.07,T", "HDT", "heading=274.07f"},
    {"WIMDA,30.2,I,1.0,B,22.1,C,,C,45.0,,12.3,C,180.0,T,185.0,M,5.0,N,2.6,M", "MDA",
     "abs_humidity=null; air_temp_deg=22.1f; dew_point=12.3f; pressure_bar=1.0; pressure_in_hg=30.2f; "
     "rel_humidity=45.0; water_temp_deg=null; wind_direction_magnetic=185.0; wind_direction_true=180.0; "
     "wind_speed_knots=5.0; wind_speed_ms=2.6f"},
    {"YXMTW,17.75,C", "MTW", "temperature=17.75f"},
    {"WIMWV,214.8,R,0.1,K,A", "MWV",
     "data_valid=true; reference=\"Relative\"; wind_direction=214.8f; wind_speed=0.1f; "
     "wind_speed_units=\"KilometersPerHour\""},
    {"PGRMZ,246,f,3", "PGRMZ", "altitude=246.0; fix_type=\"ThreeDimensional\""},
    {"GPRMC,123519,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W", "RMC",
     "faa_mode=null; fix_date=\"1994-03-23\"; fix_time=\"12:35:19\"; lat=48.1173; lon=11.516666666666667; "
     "magnetic_variation=-3.1f; nav_status=null; speed_over_ground=22.4f; status_of_fix=\"Autonomous\"; "
     "true_course=84.4f"},
    {"RATTM,11,11.4,13.6,T,7.0,20.0,R,10.1,20.2,N,THEM,Q,R,083000.00,A", "TTM",
     "bearing_from_own_ship={angle: 13.6f, reference: \"Theoretical\"}; distance_of_cpa=10.1f; "
     "is_target_reference=true; speed_or_distance_unit=\"NauticalMile\"; "
     "target_course={angle: 20.0, reference: \"Relative\"}; target_distance=11.4f; target_name=\"THEM\"; "
     "target_number=11; target_speed=7.0; target_status=\"Query\"; time_of_data=\"08:30:00\"; "
     "time_to_cpa=20.2f; type_of_acquisition=\"Automatic\""},
    {"GPTXT,01,01,02,u-blox ag - www.u-blox.com", "TXT",
     "count=1; seq=1; text=\"u-blox ag - www.u-blox.com\"; text_ident=2"},
    {"VWVHW,045.0,T,043.0,M,3.5,N,6.4,K", "VHW",
     "heading_magnetic=43.0; heading_true=45.0; relative_speed_kmph=6.4f; relative_speed_knots=3.5f"},
    {"GPVTG,054.7,T,034.4,M,005.5,N,010.2,K,A", "VTG", "speed_over_ground=5.5f; true_course=54.7f"},
    {"GPWNC,200.00,N,370.40,K,Dest,Origin", "WNC",
     "distance_kilometers=370.4f; distance_nautical_miles=200.0; waypoint_id_destination=\"Dest\"; "
     "waypoint_id_origin=\"Origin\""},
    {"GPZDA,160012.71,11,03,2004,-1,00", "ZDA",
     "day=11; local_zone_hours=-1; local_zone_minutes=0; month=3; utc_time=\"16:00:12.710\"; year=2004"},
    {"GPZFO,145832.12,042359.17,WPT", "ZFO",
     "fix_duration=\"04:23:59.170\"; fix_time=\"14:58:32.120\"; waypoint_id=\"WPT\""},
    {"GPZTG,145832.12,992359,WPT", "ZTG", "fix_duration=\"99:23:59\"; fix_time=\"14:58:32.120\"; waypoint_id=\"WPT\""},
};

}  // namespace

// The table's order must equal decoded_types(), which holds 30 types, and each row must decode
// exactly as written.
TEST(NmeaSentence, EveryDecodedType) {
  std::vector<std::string> seen;
  for (const Case& c : kEveryType) {
    SCOPED_TRACE(c.body);
    const Parsed p = parse_line(nmea_line(c.body));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.fields, c.fields);
    seen.push_back(p.type);
  }
  // Comparing the full list also catches a decoded type with no table row.
  const auto types = gnss::nmea::decoded_types();
  EXPECT_EQ(types.size(), 30u);
  EXPECT_EQ(seen, std::vector<std::string>(types.begin(), types.end()));
}

// GSA still reports system_id and talker_id from its address when every field is empty, and GSV
// takes its type from the GL talker.
TEST(NmeaSentence, EmptyFieldsAreNull) {
  // Every field of a decoded type present and Null when the sentence leaves it empty.
  const Case cases[] = {
      {"GPGGA,,,,,,,,,,,,,,", "GGA",
       "altitude=null; fix_satellites=null; fix_time=null; fix_type=null; geoid_separation=null; hdop=null; "
       "latitude=null; longitude=null"},
      {"GPRMC,,,,,,,,,,,", "RMC",
       "faa_mode=null; fix_date=null; fix_time=null; lat=null; lon=null; magnetic_variation=null; "
       "nav_status=null; speed_over_ground=null; status_of_fix=null; true_course=null"},
      {"GPGSA,,,,,,,,,,,,,,,,,", "GSA",
       "fix_sats_prn=[]; hdop=null; mode1=null; mode2=null; pdop=null; system_id=\"Gps\"; talker_id=\"GP\"; "
       "vdop=null"},
      {"GNGNS,,,,,,,,,,,,", "GNS",
       "alt=null; faa_modes=null; fix_time=null; geoid_separation=null; hdop=null; lat=null; lon=null; "
       "nav_status=null; nsattelites=null"},
      {"GLGSV,1,1,00", "GSV",
       "gnss_type=\"Glonass\"; number_of_sentences=1; sats_in_view=0; sats_info=[]; sentence_num=1"},
      {"RATTM,,,,,,,,,,,,,,", "TTM",
       "bearing_from_own_ship=null; distance_of_cpa=null; is_target_reference=null; "
       "speed_or_distance_unit=null; target_course=null; target_distance=null; target_name=null; "
       "target_number=null; target_speed=null; target_status=null; time_of_data=null; time_to_cpa=null; "
       "type_of_acquisition=null"},
      {"HEHDT,,T", "HDT", "heading=null"},
  };
  // Each body is given its checksum by nmea_line before parsing.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const Parsed p = parse_line(nmea_line(c.body));
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.type, c.type);
    EXPECT_EQ(p.fields, c.fields);
  }
}

// Each case checks one field of one sentence; latitude 4807 N is 48 + 7/60 = 48.11666666666667,
// and longitude 00000.5 E is 0.5/60 = 0.008333333333333333.
TEST(NmeaSentence, ValueForms) {
  const struct {
    const char* body;
    const char* field;
    const char* want;
  } cases[] = {
      // Two-digit years: 80 to 99 are 1980 to 1999, 00 to 79 are 2000 to 2079.
      {"GPRMC,000000,A,,,,,,,010180,,", "fix_date", "\"1980-01-01\""},
      {"GPRMC,000000,A,,,,,,,311299,,", "fix_date", "\"1999-12-31\""},
      {"GPRMC,000000,A,,,,,,,290200,,", "fix_date", "\"2000-02-29\""},
      {"GPRMC,000000,A,,,,,,,311279,,", "fix_date", "\"2079-12-31\""},
      // Fractions of a second in 3, 6 or 9 digits; beyond nanoseconds cut off; a leap second.
      {"GPGGA,123519.5,,,,,,,,,,,,,", "fix_time", "\"12:35:19.500\""},
      {"GPGGA,123519.000,,,,,,,,,,,,,", "fix_time", "\"12:35:19\""},
      {"GPGGA,123519.0001,,,,,,,,,,,,,", "fix_time", "\"12:35:19.000100\""},
      {"GPGGA,123519.1234567891,,,,,,,,,,,,,", "fix_time", "\"12:35:19.123456789\""},
      {"GPGGA,235960,,,,,,,,,,,,,", "fix_time", "\"23:59:60\""},
      {"GPGGA,123519.10,,,,,,,,,,,,,", "fix_time", "\"12:35:19.100\""},
      {"GPGGA,123519.123456,,,,,,,,,,,,,", "fix_time", "\"12:35:19.123456\""},
      {"GPGGA,123519.000000001,,,,,,,,,,,,,", "fix_time", "\"12:35:19.000000001\""},
      // Latitude and longitude keep 64-bit precision; the poles and the antimeridian.
      {"GPGGA,,4807.0381234,N,,,,,,,,,,,", "latitude", "48.11730205666667"},
      {"GPGGA,,9000.000,S,,,,,,,,,,,", "latitude", "-90.0"},
      {"GPGGA,,,,18000.0,W,,,,,,,,,", "longitude", "-180.0"},
      {"GPGGA,,,,00000.5,E,,,,,,,,,", "longitude", "0.008333333333333333"},
      {"GPGGA,,4807,N,,,,,,,,,,,", "latitude", "48.11666666666667"},
      // Signs, a leading '+', a bare fraction; integers stay integers.
      {"GPZDA,,,,,+05,-30", "local_zone_hours", "5"},
      {"GPZDA,,,,,+05,-30", "local_zone_minutes", "-30"},
      {"GPZDA,,,,,123456789012345678,", "local_zone_hours", "123456789012345678"},  // 18 digits
      {"HEHDT,.5,T", "heading", "0.5f"},
      {"HEHDT,+5.,T", "heading", "5.0"},
      {"SDDPT,-0.0,,", "water_depth", "-0.0"},
      // RMC status: the mode letter D marks a differential fix; D as status too.
      {"GPRMC,,A,,,,,,,,,,D", "status_of_fix", "\"Differential\""},
      {"GPRMC,,D,,,,,,,,,,", "status_of_fix", "\"Differential\""},
      {"GPRMC,,V,,,,,,,,,,N", "status_of_fix", "\"Invalid\""},
      {"GPRMC,,A,,,,,,,,,,A,S", "nav_status", "\"Valid\""},
      {"GPRMC,,A,,,,,,,,,,A,V", "nav_status", "\"NotValid\""},
      {"GPRMC,,A,,,,,,,,,,A,C", "nav_status", "null"},
      {"GPRMC,,A,,,,,,,,0.5,E", "magnetic_variation", "0.5f"},
      {"GPRMC,,A,,,,,,,,0.0,,A", "magnetic_variation", "0.0"},  // no direction: as written
      // GNS modes beyond the first two: sys_state2, ... in byte order of their keys.
      {"GNGNS,,,,,,A,,,,,,", "faa_modes", "{sys_state0: \"Autonomous\", sys_state1: null}"},
      {"GNGNS,,,,,,ADEFMNPRSCU,,,,,,", "faa_modes",
       "{sys_state0: \"Autonomous\", sys_state1: \"Differential\", sys_state10: \"Unsafe\", "
       "sys_state2: \"Estimated\", sys_state3: \"FloatRtk\", sys_state4: \"Manual\", sys_state5: \"DataNotValid\", "
       "sys_state6: \"Precise\", sys_state7: \"FixedRtk\", sys_state8: \"Simulator\", sys_state9: \"Caution\"}"},
      // GSA and GSV name the system by the 4.1 system ID, else by the talker.
      {"GNGSA,A,3,,,,,,,,,,,,,,,,5", "system_id", "\"Qzss\""},
      {"GNGSA,A,3,,,,,,,,,,,,,,,,", "system_id", "null"},
      {"BDGSA,A,3,,,,,,,,,,,,,,,", "system_id", "\"Beidou\""},
      {"GIGSV,1,1,01,10,,,,1", "gnss_type", "\"NavIC\""},
      {"GNGSV,1,1,01,10,,,", "sats_info", "[{azimuth: null, elevation: null, gnss_type: null, prn: 10, snr: null}]"},
      // Text with bytes that are not UTF-8 is read with replacement characters.
      {"GPTXT,01,01,02,caf\xc3\xa9 \xff", "text", "\"caf\xc3\xa9 \xef\xbf\xbd\""},
      // Almanac words are unsigned.
      {"GPALM,1,1,1,1,ff,ffffffffffffffff,,,,,,,,,", "eccentricity", "18446744073709551615u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    std::string_view type;
    message::Fields fields;
    ASSERT_TRUE(gnss::nmea::parse(nmea_line(c.body), type, fields));
    // Fields are looked up by name, since each case names a single field.
    auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == c.field; });
    ASSERT_NE(it, fields.end());
    EXPECT_EQ(show(it->second), c.want);
  }
}

// Numbers read as the general reader reads them, over the forms receivers send
// (short fractions) and the ones past exact arithmetic (long digit runs, many
// fraction digits): a 32-bit heading and the 64-bit minutes of a latitude.
TEST(NmeaSentence, NumbersReadAsTheGeneralReader) {
  // A fixed seed, so every run checks the same 20000 numbers and a failure can be repeated.
  std::mt19937 rng(19);
  // Builds a run of n random decimal digits from the seeded generator.
  auto digits = [&](int n) {
    std::string d;
    for (int i = 0; i < n; ++i) d += static_cast<char>('0' + rng() % 10);
    return d;
  };
  for (int i = 0; i < 20000; ++i) {
    // Every third number is negative and every fifth has no fraction; the others have up to 9
    // whole digits and 0 to 13 fraction digits, so forms such as "5." occur too.
    const std::string number = (i % 3 == 0 ? "-" : "") + digits(1 + static_cast<int>(rng() % 9)) +
                               (i % 5 == 0 ? "" : "." + digits(static_cast<int>(rng() % 14)));
    // Minutes 50 to 59 with 1 to 16 fraction digits, placed after "47" to make a latitude of 47
    // degrees.
    const std::string minutes = "5" + digits(1) + "." + digits(1 + static_cast<int>(rng() % 16));
    SCOPED_TRACE(number + " / " + minutes);
    std::string_view type;
    message::Fields fields;
    const std::string hdt = nmea_line("HEHDT," + number + ",T");
    ASSERT_TRUE(gnss::nmea::parse(hdt, type, fields));
    float f = 0;
    // Reading straight into a float gives the correctly rounded 32-bit value to compare with the
    // parsed heading; fixed format admits no exponent, like the parser.
    std::from_chars(number.data(), number.data() + number.size(), f, std::chars_format::fixed);
    // The heading is HDT's only field, held as a 32-bit float and compared after widening to
    // double.
    ASSERT_EQ(*fields[0].second.if_float(), static_cast<double>(f));

    fields.clear();
    ASSERT_TRUE(gnss::nmea::parse(nmea_line("GPGLL,47" + minutes + ",N,,,,,"), type, fields));
    double m = 0;
    std::from_chars(minutes.data(), minutes.data() + minutes.size(), m, std::chars_format::fixed);
    // In GLL the latitude is fields[2], and it must equal degrees plus minutes/60 computed in
    // double.
    ASSERT_EQ(*fields[2].second.if_float(), 47 + m / 60.0);
  }
}

// Well-formed lines of unknown types parse with type "Unsupported" and no fields, including a
// known type with an extra letter and '!' sentences.
TEST(NmeaSentence, UnsupportedTypesParseWithoutFields) {
  for (const char* body : {"GPXXX,1,2", "PUBX,00,1", "PGRME,1,M", "GPGGAX,1", "!AIVDM,1,1,,B,15M67FC000G?ufbE`FepT@3n00Sa,0",
                           "!AIVDO,1,1,,,B,0"}) {
    SCOPED_TRACE(body);
    const Parsed p = parse_line(nmea_line(body));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.type, "Unsupported");
    EXPECT_EQ(p.fields, "");
  }
}

// Concatenates s n times; an n of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The most fields a decoded sentence may have (30 after the address).
TEST(NmeaSentence, LongestSentence) {
  // "A,3" gives 2 fields, the 25 ",01" give 25 more and the three numbers 3 more, 30 in all.
  const Parsed p = parse_line(nmea_line("GPGSA,A,3" + repeat(",01", 25) + ",1.0,1.0,1.0"));
  EXPECT_TRUE(p.ok);
  EXPECT_EQ(p.type, "GSA");
}

TEST(NmeaSentence, RefusedLines) {
  const std::string gga = nmea_line("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,");
  std::string wrong_sum = gga;
  // Flipping the last checksum character between '0' and '1' always gives a mismatch.
  wrong_sum.back() = wrong_sum.back() == '0' ? '1' : '0';
  std::string lower_sum = nmea_line("GPHDT,1.5,T");
  // Lower-case hex digits in the checksum are accepted.
  std::transform(lower_sum.end() - 2, lower_sum.end(), lower_sum.end() - 2, ::tolower);
  EXPECT_TRUE(parse_line(lower_sum).ok);

  // Each of these must be refused.
  const std::string cases[] = {
      wrong_sum,
      "$GPHDT,1.5,T",                    // no checksum
      "$GPHDT,1.5,T*",                   // half of one
      "$GPHDT,1.5,T*3G",
      nmea_line("GPHDT,1.5,T") + " ",     // anything after the checksum
      "$*00", "$G*47",                    // no address to speak of
      nmea_line("\xc3\xa9GHDT,1.5,T"),    // a talker that is not ASCII
      nmea_line("\xff\xfeHDT,1.5,T"),
      nmea_line("gpHDT,1.5,T"),           // lower-case address
      nmea_line("GPHDT,1.5\t,T"),         // a control character
      nmea_line("GPHDT,1*5,T"),
      // Fields out of their form.
      nmea_line("GPHDT,1.5.0,T"), nmea_line("GPHDT,1e3,T"), nmea_line("GPHDT,nan,T"), nmea_line("GPHDT,-,T"),
      nmea_line("GPHDT,.,T"), nmea_line("GPHDT,+,T"), nmea_line("GPHDT,5..,T"), nmea_line("GPHDT,+-1,T"),
      nmea_line("GPZDA,,,,,+,00"), nmea_line("GPZDA,,,,,1234567890123456789,00"),  // 19 digits
      nmea_line("GPGGA,,4.807,N,,,,,,,,,,,"), nmea_line("GPGGA,,480703.8,N,,,,,,,,,,,"),  // degrees' digits
      nmea_line("GPGGA,,48A7.038,N,,,,,,,,,,,"), nmea_line("GPGGA,,4807.03.8,N,,,,,,,,,,,"),
      nmea_line("GPGGA,123519,4807.038,X,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),   // hemisphere
      nmea_line("GPGGA,123519,4807.038,,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),    // no hemisphere
      nmea_line("GPGGA,123519,4860.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),   // 60 minutes
      nmea_line("GPGGA,123519,9100.000,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),   // beyond the pole
      nmea_line("GPGGA,123519,-4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
      nmea_line("GPGGA,243519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),   // hour 24
      nmea_line("GPGGA,126019,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),   // minute 60
      nmea_line("GPGGA,12351,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"),
      nmea_line("GPGGA,123519,4807.038,N,01131.000,E,9,08,0.9,545.4,M,46.9,M,,"),   // fix quality 9
      nmea_line("GPGGA,123519,4807.038,N,01131.000,E,1,8.5,0.9,545.4,M,46.9,M,,"),  // a count with a fraction
      nmea_line("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M"),            // too few fields
      nmea_line("GPRMC,123519,A,,,,,,310294,,"),     // 31 February
      nmea_line("GPRMC,123519,A,,,,,,010194,3.1,X"),  // variation direction
      nmea_line("GPRMC,123519,X,,,,,,010194,,"),      // status letter
      nmea_line("GNGNS,,,,,,AX,,,,,,"),               // mode letter
      nmea_line("GPGSV,1,1,02,01,,,,02,10,20"),       // half a satellite
      nmea_line("GPGSA,A,3,x,,,,,,,,,,,,,,"),
      nmea_line("GPGSA,A,3,,,,,,,,,,,,,,,,X"),        // system ID
      nmea_line("GPAAM,X,A,0.10,N,WPT"),
      nmea_line("GPAAM,A,A,0.10,NM,WPT"),             // units of one character
      nmea_line("GPALM,1,1,15,1159,00,441g,4e,16be,fd5e,a10c9f,4a2da4,686e81,58cbe1,0a4,001"),
      nmea_line("GPGSV,1,1,40" + std::string(40, ',')),  // more fields than the type has
      nmea_line("GPGSA,A,3" + repeat(",01", 26) + ",1.0,1.0,1.0"),  // 31 fields
  };
  // Each line must be refused with no fields left behind.
  for (const std::string& line : cases) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_line(line).ok);
  }
}

// The body is read a block of bytes at a time: a refused byte, a comma and the
// checksum count wherever they fall in a block, and in a last block of any
// length, as in a body short of one block.
TEST(NmeaSentence, EveryPlaceOfABodyWord) {
  // Bodies of 0 to 39 pad bytes put every position at every place within a block, and last blocks
  // of every length.
  for (std::size_t len = 0; len < 40; ++len) {
    SCOPED_TRACE(len);
    const std::string pad(len, 'a');
    EXPECT_TRUE(parse_line(nmea_line("GPXXX," + pad)).ok);
    if (len < 6) {
      // An address of "GP" plus 0 to 5 letters, with no fields, still parses.
      EXPECT_TRUE(parse_line(nmea_line("GP" + std::string(len, 'X'))).ok);  // 2 to 7 bytes
    }
    for (std::size_t at = 0; at < len; ++at) {
      // Control bytes, DEL and '*' inside the body are refused wherever they fall.
      for (char refused : {'\x01', '\x1F', '\x7F', '*'}) {
        std::string body = "GPXXX," + pad;
        body[6 + at] = refused;
        EXPECT_FALSE(parse_line(nmea_line(body)).ok) << at << ' ' << int(refused);
      }
      std::string plain = "GPXXX," + pad;
      // A byte of 0xFF in the body is accepted.
      plain[6 + at] = '\xff';
      EXPECT_TRUE(parse_line(nmea_line(plain)).ok) << at;
      std::string line = nmea_line("GPXXX," + pad);
      // Index 7 + at is pad byte at, after "$GPXXX,"; changing it after the checksum was computed
      // leaves the sum wrong.
      line[7 + at] = 'b';  // a checksum off by one byte
      EXPECT_FALSE(parse_line(line).ok) << at;
    }
    // A heading whose digits move the commas around it through the words.
    const Parsed p = parse_line(nmea_line("GPHDT," + std::string(len, '0') + "7.5,T"));
    EXPECT_TRUE(p.ok);
    EXPECT_EQ(p.fields, "heading=7.5f");
  }
}
