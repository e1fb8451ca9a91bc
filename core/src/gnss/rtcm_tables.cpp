// The records of every supported message number: field names, widths, raw
// coding, scale and not-available code, in frame order.
#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "rtcm_table.hpp"

namespace morvek_core::gnss::rtcm::table {

namespace {

using F = Form;

// Builds an unsigned, unscaled Field of `b` bits. The other field builders start from it or repeat
// its steps, so every Item member it does not set keeps the default from the struct: Enc::U, scale
// 0 (an unscaled integer), offset 0 and divisor 0.
constexpr Item u(const char* n, std::uint8_t b, Form f = F::U8, Na na = Na::None) {
  Item i{Kind::Field, n};
  i.bits = b;
  i.form = f;
  i.na = na;
  return i;
}
// Same as u() but read as two's complement. Form has no default here, so the caller must pick a
// signed form that fits the width, e.g. I16 for the 14-bit rough phaserange rate, whose
// not-available code is MinNeg.
constexpr Item s(const char* n, std::uint8_t b, Form f, Na na = Na::None) {
  Item i = u(n, b, f, na);
  i.enc = Enc::S;
  return i;
}
// An unsigned field with an offset (GLONASS frequency channels: raw - 7).
constexpr Item uo(const char* n, std::uint8_t b, Form f, double offset, Na na = Na::None) {
  // Only the offset is added; scale stays 0, so the field remains an integer. The forms passed are
  // I8, because the offset makes the value negative for small raw codes: by the comment above, raw
  // 3 gives 3 - 7 = -4, and a 5-bit raw 0..31 spans -7..24.
  Item i = u(n, b, f, na);
  i.offset = offset;
  return i;
}
// An unsigned integer field in units of `scale` (GLONASS tk seconds, tb minutes).
constexpr Item us(const char* n, std::uint8_t b, Form f, double scale) {
  // Scale is set but divisor stays 0, unlike fl(), and the form stays an integer form. By the
  // header's value = raw * scale + offset, tk_s with 1 bit and scale 30 gives 0 or 30, and tb_min
  // with 7 bits and scale 15 reaches 127 * 15 = 1905, which is why it is U16.
  Item i = u(n, b, f);
  i.scale = scale;
  return i;
}
// Returns 1 / scale when it is a whole number within 1e-12, and 0 otherwise. For 0.02: inv = 50, k
// = 50, err ≈ 0, so the result is 50. For 0x1p-31 the result is exactly 2^31. For 1.1e-8: inv ≈
// 90909090.9, k = 90909091 and err ≈ 1e-9, so the result is 0 and the field keeps multiplying by
// scale.
constexpr double divisor_of(double scale) {
  const double inv = 1.0 / scale;
  // Rejects reciprocals below 1, which come from scales above 1 such as 2, 10 or 16, and ones too
  // large to round through long long exactly. The negated comparison also sends NaN to 0.
  if (!(inv >= 1 && inv < 0x1p53)) return 0;
  // Rounds to the nearest whole number by adding 0.5 and truncating. This is correct because inv
  // is positive here, so truncation equals floor.
  const double k = static_cast<double>(static_cast<long long>(inv + 0.5));
  // Checks the rounded k against the inexact scale rather than against inv. A scale whose
  // reciprocal merely happens to be near a whole number then fails unless k * scale really lands
  // on 1.
  const double err = k * scale - 1.0;
  return (k >= 1 && k < 0x1p53 && err < 1e-12 && err > -1e-12) ? k : 0;
}

// Builds a scaled F64 field. The divisor is computed here, at compile time, once per table row.
// For example, l1_pseudorange_m with scale 0.02 gets divisor 50, and the Helmert a_s_m gets scale
// 0.001 with divisor 1000 and offset 6370000.
constexpr Item fl(const char* n, std::uint8_t b, Enc e, double scale, Na na = Na::None, double offset = 0) {
  Item i{Kind::Field, n};
  i.divisor = divisor_of(scale);
  i.bits = b;
  i.enc = e;
  i.form = F::F64;
  i.na = na;
  i.scale = scale;
  i.offset = offset;
  return i;
}
// Identical to fl(), divisor included, except for the F32 form. Per the library header, such
// values are widened exactly to double when decoded.
constexpr Item f32(const char* n, std::uint8_t b, Enc e, double scale, Na na = Na::None, double offset = 0) {
  Item i = fl(n, b, e, scale, na, offset);
  i.form = F::F32;
  return i;
}
// An unnamed item, so index() leaves it out of sorted, rank and names. Its width bounds the record
// count of the next List. The caps used match: count(5) with cap 31, count(4) with 15, count(3)
// with 7. The Count need not sit right before its List: in OBS_HEADER, two smoothing fields lie
// between count(5) and "satellites".
constexpr Item count(std::uint8_t b) {
  Item i{Kind::Count, nullptr};
  i.bits = b;
  return i;
}
// `cap` is the largest record count the list allows. With a preceding count(6), the SSR rows use
// caps of 60, 39 or 63, below the 63 that 6 bits can hold.
constexpr Item list(const char* n, const Record* sub, std::uint16_t cap) {
  Item i{Kind::List, n};
  i.sub = sub;
  i.cap = cap;
  return i;
}
// A List with `fixed` set: exactly `len` records and no Count item in the frame. The 1023 and 1024
// grids are each 16 records.
constexpr Item grid(const char* n, const Record* sub, std::uint16_t len) {
  Item i = list(n, sub, len);
  i.fixed = true;
  return i;
}
// `bits` is the width of the byte count in front of the text. With 8 bits a text holds up to 255
// bytes; with 5 bits, up to 31.
constexpr Item text(const char* n, std::uint8_t count_bits) {
  Item i{Kind::Text, n};
  i.bits = count_bits;
  return i;
}
// The UTF-8 text needs no width, because its two counts have fixed widths per the header.
constexpr Item utf8(const char* n) { return Item{Kind::Utf8Text, n}; }
// A Tail carries only its name. Its layout is chosen by the MessageDef's TailKind, so the same
// name "biases" serves both 1059 and 1065.
constexpr Item tail(const char* n) { return Item{Kind::Tail, n}; }
// The mask items have fixed names, so every MSM, code-bias and FDMA-bias record presents its
// signal as "signal_id". MSM records also present their satellite as "satellite_id".
constexpr Item mask_sat() { return Item{Kind::MaskSat, "satellite_id"}; }
constexpr Item mask_sig() { return Item{Kind::MaskSig, "signal_id"}; }

// Short aliases, so that table rows can write U, S and SM.
constexpr Enc U = Enc::U;
constexpr Enc S = Enc::S;
constexpr Enc SM = Enc::SM;

// Defines a constexpr item array and a mutable Record viewing it, with empty index vectors and
// named = 0. A Record is only usable after index() has filled it, which tables() does for every
// record. Any new record must be added to `all` or to a def there, or it keeps named = 0.
#define RECORD(name, ...)                           \
  constexpr Item name##_items[] = {__VA_ARGS__};    \
  Record name{std::span<const Item>(name##_items), {}, {}, {}, 0};

// ---------------------------------------------------------------- observables

#define GPS_L1 u("gps_satellite_id", 6), u("gps_l1_code_ind", 1), \
    fl("l1_pseudorange_m", 24, U, 0.02, Na::Ones),                  \
    fl("l1_phase_pseudorange_diff_m", 20, S, 0.0005, Na::MinNeg), u("l1_lock_time_index", 7)
// Width and scale are parameters because GPS rows pass 8 bits and 299792.458, while GLONASS rows
// pass 7 bits and 599584.916. Neither scale has a whole reciprocal, so the divisor is 0.
#define L1_EXT(amb_bits, amb) fl("l1_pseudorange_amb_m", amb_bits, U, amb), \
    f32("l1_cnr_dbhz", 8, U, 0.25, Na::Zero)
// Only the code-indicator name differs by system. The three L2 difference and lock fields keep the
// same names in GPS and GLONASS records.
#define L2(code) u(code, 2), f32("l2_l1_pseudorange_diff_m", 14, S, 0.02, Na::MinNeg), \
    fl("l2_phase_l1_pseudorange_diff_m", 20, S, 0.0005, Na::MinNeg), u("l2_lock_time_index", 7)
// Kept apart from L2 because only the 1004 and 1012 records carry it, and there it follows the
// whole L2 group in frame order.
#define L2_CNR f32("l2_cnr_dbhz", 8, U, 0.25, Na::Zero)

// Each satellite record appends groups in frame order. Since items are read in sequence, the order
// of macros here is the bit layout: 1004 is L1, then L1_EXT, then L2, then L2_CNR.
RECORD(sat1001, GPS_L1)
RECORD(sat1002, GPS_L1, L1_EXT(8, 299792.458))
RECORD(sat1003, GPS_L1, L2("gps_l2_code_ind"))
RECORD(sat1004, GPS_L1, L1_EXT(8, 299792.458), L2("gps_l2_code_ind"), L2_CNR)

#define GLO_L1 u("glo_satellite_id", 6), u("glo_l1_code_ind", 1),         \
    uo("glo_satellite_freq_chan_number", 5, F::I8, -7),                     \
    fl("l1_pseudorange_m", 25, U, 0.02, Na::Ones),                          \
    fl("l1_phase_pseudorange_diff_m", 20, S, 0.0005, Na::MinNeg), u("l1_lock_time_index", 7)

RECORD(sat1009, GLO_L1)
RECORD(sat1010, GLO_L1, L1_EXT(7, 599584.916))
RECORD(sat1011, GLO_L1, L2("glo_l2_code_ind"))
RECORD(sat1012, GLO_L1, L1_EXT(7, 599584.916), L2("glo_l2_code_ind"), L2_CNR)

#define OBS_HEADER(epoch, epoch_bits, sats)                                          \
  u("reference_station_id", 12, F::U16), u(epoch, epoch_bits, F::U32),                \
      u("synchronous_gnss_msg_flag", 1), count(5), u("divergence_free_smoothing_flag", 1), \
      u("smoothing_interval_index", 3), list("satellites", &sats, 31)

RECORD(m1001, OBS_HEADER("gps_epoch_time_ms", 30, sat1001))
RECORD(m1002, OBS_HEADER("gps_epoch_time_ms", 30, sat1002))
RECORD(m1003, OBS_HEADER("gps_epoch_time_ms", 30, sat1003))
RECORD(m1004, OBS_HEADER("gps_epoch_time_ms", 30, sat1004))
RECORD(m1009, OBS_HEADER("glo_epoch_time_ms", 27, sat1009))
RECORD(m1010, OBS_HEADER("glo_epoch_time_ms", 27, sat1010))
RECORD(m1011, OBS_HEADER("glo_epoch_time_ms", 27, sat1011))
RECORD(m1012, OBS_HEADER("glo_epoch_time_ms", 27, sat1012))

// ---------------------------------------------------------------- stations

#define ARP u("reference_station_id", 12, F::U16), u("reserved_24_6", 6), u("gps_flag", 1), \
    u("glonass_flag", 1), u("galileo_flag", 1), u("reference_station_ind", 1),             \
    fl("antenna_ref_point_ecef_x_m", 38, S, 0.0001), u("single_receiver_osc_ind", 1),       \
    u("reserved_73_1", 1), fl("antenna_ref_point_ecef_y_m", 38, S, 0.0001),                 \
    u("quarter_cycle_ind", 2), fl("antenna_ref_point_ecef_z_m", 38, S, 0.0001)

RECORD(m1005, ARP)
RECORD(m1006, ARP, fl("antenna_height_m", 16, U, 0.0001))
RECORD(m1007, u("reference_station_id", 12, F::U16), text("antenna_descriptor_str", 8),
       u("antenna_setup_id", 8))
RECORD(m1008, u("reference_station_id", 12, F::U16), text("antenna_descriptor_str", 8),
       u("antenna_setup_id", 8), text("antenna_serial_number_str", 8))
RECORD(m1033, u("reference_station_id", 12, F::U16), text("antenna_descriptor_str", 8),
       u("antenna_setup_id", 8), text("antenna_serial_number_str", 8),
       text("receiver_type_descriptor_str", 8), text("receiver_firmware_version_str", 8),
       text("receiver_serial_number_str", 8))
RECORD(m1032, u("non_physical_reference_station_id", 12, F::U16),
       u("physical_reference_station_id", 12, F::U16), u("reserved_36_6", 6),
       fl("phys_ref_arp_ecef_x_m", 38, S, 0.0001), fl("phys_ref_arp_ecef_y_m", 38, S, 0.0001),
       fl("phys_ref_arp_ecef_z_m", 38, S, 0.0001))

// ---------------------------------------------------------------- system parameters, text

RECORD(ann1013, u("message_id", 12, F::U16), u("message_sync_flag", 1),
       f32("message_transmission_interval_s", 16, U, 0.1, Na::Ones))
RECORD(m1013, u("reference_station_id", 12, F::U16), u("modified_julian_day_number", 16, F::U16),
       u("seconds_of_day_s", 17, F::U32), count(5), u("leap_seconds_gps_utc_s", 8, F::U8, Na::Ones),
       list("message_id_announcements", &ann1013, 31))
RECORD(m1029, u("reference_station_id", 12, F::U16), u("modified_julian_day_number", 16, F::U16),
       u("seconds_of_day_s", 17, F::U32), utf8("text_str"))

// ---------------------------------------------------------------- networks

RECORD(m1014, u("network_id", 8), u("subnetwork_id", 4), u("aux_stations_n", 5),
       u("ma_reference_station_id", 12, F::U16), u("aux_reference_station_id", 12, F::U16),
       fl("aux_ma_delta_latitude_deg", 20, S, 25e-6), fl("aux_ma_delta_longitude_deg", 21, S, 25e-6),
       fl("aux_ma_delta_heigth_m", 23, S, 0.001))

#define NET_SAT(sat) u(sat, 6), u("amb_status_ind", 2), u("non_sync_count", 3)
#define IONO f32("iono_phase_diff_m", 17, S, 0.0005)
#define GEOM(iod) f32("geom_phase_diff_m", 17, S, 0.0005), u(iod, 8)
RECORD(sat1015, NET_SAT("gps_satellite_id"), IONO)
RECORD(sat1016, NET_SAT("gps_satellite_id"), GEOM("iode"))
RECORD(sat1017, NET_SAT("gps_satellite_id"), GEOM("iode"), IONO)
RECORD(sat1037, NET_SAT("glo_satellite_id"), IONO)
RECORD(sat1038, NET_SAT("glo_satellite_id"), GEOM("iod"))
RECORD(sat1039, NET_SAT("glo_satellite_id"), GEOM("iod"), IONO)

#define NET_HEADER(epoch, epoch_bits, sats)                                                   \
  u("network_id", 8), u("subnetwork_id", 4), fl(epoch, epoch_bits, U, 0.1),                    \
      u("multiple_message_flag", 1), u("ma_reference_station_id", 12, F::U16),                 \
      u("aux_reference_station_id", 12, F::U16), count(4), list("satellites", &sats, 15)
RECORD(m1015, NET_HEADER("gps_epoch_time_s", 23, sat1015))
RECORD(m1016, NET_HEADER("gps_epoch_time_s", 23, sat1016))
RECORD(m1017, NET_HEADER("gps_epoch_time_s", 23, sat1017))
RECORD(m1037, NET_HEADER("glo_epoch_time_s", 20, sat1037))
RECORD(m1038, NET_HEADER("glo_epoch_time_s", 20, sat1038))
RECORD(m1039, NET_HEADER("glo_epoch_time_s", 20, sat1039))

#define RESID_SAT(sat) u(sat, 6), f32("s_oc_mm", 8, U, 0.5), f32("s_od_ppm", 9, U, 0.01), \
    f32("s_oh_ppm", 6, U, 0.1), f32("s_ic_mm", 10, U, 0.5), f32("s_id_ppm", 10, U, 0.01)
RECORD(sat1030, RESID_SAT("gps_satellite_id"))
RECORD(sat1031, RESID_SAT("glo_satellite_id"))
RECORD(sat1303, RESID_SAT("bds_satellite_id"))
RECORD(sat1304, RESID_SAT("gal_satellite_id"))
#define RESID(epoch, epoch_bits, sats)                                                 \
  u(epoch, epoch_bits, F::U32), u("reference_station_id", 12, F::U16), u("refs_n", 7), \
      count(5), list("satellites", &sats, 31)
RECORD(m1030, RESID("gps_resid_epoch_time_s", 20, sat1030))
RECORD(m1031, RESID("glo_resid_epoch_time_s", 17, sat1031))
RECORD(m1303, RESID("bds_resid_epoch_time_s", 20, sat1303))
RECORD(m1304, RESID("gal_resid_epoch_time_s", 20, sat1304))

#define FKP_SAT(sat, iod) u(sat, 6), u(iod, 8), f32("geom_grad_north_ppm", 12, S, 0.01, Na::MinNeg), \
    f32("geom_grad_east_ppm", 12, S, 0.01, Na::MinNeg),                                          \
    f32("iono_grad_north_ppm", 14, S, 0.01, Na::MinNeg), f32("iono_grad_east_ppm", 14, S, 0.01, Na::MinNeg)
RECORD(sat1034, FKP_SAT("gps_satellite_id", "iode"))
RECORD(sat1035, FKP_SAT("glo_satellite_id", "iod"))
RECORD(m1034, u("reference_station_id", 12, F::U16), u("gps_fkp_epoch_time_s", 20, F::U32), count(5),
       list("satellites", &sat1034, 31))
RECORD(m1035, u("reference_station_id", 12, F::U16), u("glo_fkp_epoch_time_s", 17, F::U32), count(5),
       list("satellites", &sat1035, 31))

// ---------------------------------------------------------------- transformations

#define HELMERT_HEAD text("source_name_str", 5), text("target_name_str", 5), u("system_id", 8), \
    u("utilized_trans_msg_ind", 10, F::U16), u("plate_number", 5), u("computation_ind", 4),      \
    u("height_ind", 2), f32("phi_v_asec", 19, S, 2), f32("lambda_v_asec", 20, S, 2),            \
    f32("delta_phi_v_asec", 14, U, 2, Na::Ones), f32("delta_lambda_v_asec", 14, U, 2, Na::Ones), \
    fl("dx_m", 23, S, 0.001), fl("dy_m", 23, S, 0.001), fl("dz_m", 23, S, 0.001),                \
    fl("r_1_asec", 32, S, 2e-5), fl("r_2_asec", 32, S, 2e-5), fl("r_3_asec", 32, S, 2e-5),      \
    fl("ds_ppm", 25, S, 1e-5)
#define HELMERT_TAIL fl("a_s_m", 24, U, 0.001, Na::Ones, 6370000), \
    fl("b_s_m", 25, U, 0.001, Na::Ones, 6350000), fl("a_t_m", 24, U, 0.001, Na::Ones, 6370000), \
    fl("b_t_m", 25, U, 0.001, Na::Ones, 6350000), u("hor_hel_mol_quality_ind", 3),               \
    u("ver_hel_mol_quality_ind", 3)
RECORD(m1021, HELMERT_HEAD, HELMERT_TAIL)
RECORD(m1022, HELMERT_HEAD, fl("x_p_m", 35, S, 0.001), fl("y_p_m", 35, S, 0.001),
       fl("z_p_m", 35, S, 0.001), HELMERT_TAIL)

RECORD(grid1023, f32("delta_phi_asec", 9, S, 0.00003), f32("delta_lambda_asec", 9, S, 0.00003),
       f32("delta_h_m", 9, S, 0.001))
RECORD(grid1024, f32("delta_n_m", 9, S, 0.001), f32("delta_e_m", 9, S, 0.001),
       f32("delta_h_m", 9, S, 0.001))
#define GRID_TAIL u("hor_interp_ind", 2), u("ver_interp_ind", 2), u("hor_grid_quality_ind", 3), \
    u("ver_grid_quality_ind", 3), u("modified_julian_day_number", 16, F::U16)
RECORD(m1023, u("system_id", 8), u("hor_shift_flag", 1), u("ver_shift_flag", 1),
       fl("phi_0_asec", 21, S, 0.5), fl("lambda_0_asec", 22, S, 0.5),
       f32("delta_phi_asec", 12, U, 0.5, Na::Ones), f32("delta_lambda_asec", 12, U, 0.5, Na::Ones),
       f32("mean_delta_phi_asec", 8, S, 0.001), f32("mean_delta_lambda_asec", 8, S, 0.001),
       f32("mean_delta_h_m", 15, S, 0.01), grid("grid", &grid1023, 16), GRID_TAIL)
RECORD(m1024, u("system_id", 8), u("hor_shift_flag", 1), u("ver_shift_flag", 1),
       fl("n_0_m", 25, S, 10), fl("e_0_m", 26, U, 10),
       f32("delta_n_m", 12, U, 10, Na::Ones), f32("delta_e_m", 12, U, 10, Na::Ones),
       f32("mean_delta_n_m", 10, S, 0.01), f32("mean_delta_e_m", 10, S, 0.01),
       f32("mean_delta_h_m", 15, S, 0.01), grid("grid", &grid1024, 16), GRID_TAIL)

constexpr double kDeg = 1.1e-8;
// Na::None is spelled out only to reach the offset argument. sno_ppm is raw * 1e-5 + 993000. The
// kDeg fields get divisor 0 from divisor_of, so they scale by multiplication.
RECORD(m1025, u("system_id", 8), u("projection_type_ind", 6), fl("la_no_deg", 34, S, kDeg),
       fl("lo_no_deg", 35, S, kDeg), fl("sno_ppm", 30, U, 1e-5, Na::None, 993000),
       fl("fe_m", 36, U, 0.001), fl("fn_m", 35, S, 0.001))
RECORD(m1026, u("system_id", 8), u("projection_type_ind", 6), fl("la_fo_deg", 34, S, kDeg),
       fl("lo_fo_deg", 35, S, kDeg), fl("la_sp1_deg", 34, S, kDeg), fl("la_sp2_deg", 34, S, kDeg),
       fl("efo_m", 36, U, 0.001), fl("nfo_m", 35, S, 0.001))
RECORD(m1027, u("system_id", 8), u("projection_type_ind", 6), u("rectification_flag", 1),
       fl("la_pc_deg", 34, S, kDeg), fl("lo_pc_deg", 35, S, kDeg), fl("az_il_deg", 35, U, kDeg),
       fl("diff_arsg_deg", 26, S, kDeg), fl("sil_ppm", 30, U, 1e-5, Na::None, 993000),
       fl("epc_m", 36, U, 0.001), fl("npc_m", 35, S, 0.001))

RECORD(m1300, text("service_crs_name_str", 5), f32("coordinate_epoch_year", 16, U, 0.01, Na::Ones))
RECORD(m1301, text("source_name_str", 5), text("target_name_str", 5), u("system_id", 8),
       u("utilized_trans_msg_ind", 10, F::U16), u("ref_epoch_t0_mjd", 16, F::U32),
       fl("dx0_m", 23, S, 0.001), fl("dy0_m", 23, S, 0.001), fl("dz0_m", 23, S, 0.001),
       fl("r0_1_asec", 32, S, 2e-5), fl("r0_2_asec", 32, S, 2e-5), fl("r0_3_asec", 32, S, 2e-5),
       fl("ds0_ppm", 25, S, 1e-5), f32("dot_dx_m_yr", 17, S, 2e-5), f32("dot_dy_m_yr", 17, S, 2e-5),
       f32("dot_dz_m_yr", 17, S, 2e-5), f32("dot_r_1_asec_yr", 17, S, 4e-7),
       f32("dot_r_2_asec_yr", 17, S, 4e-7), f32("dot_r_3_asec_yr", 17, S, 4e-7),
       f32("dot_ds_ppm_yr", 14, S, 2e-7))
RECORD(link1302, text("database_link_str", 5))
RECORD(m1302, text("rtcm_crs_name_str", 5), u("anchor_flag", 1), u("plate_number", 5), count(3),
       list("db_links", &link1302, 7))

RECORD(m1230, u("reference_station_id", 12, F::U16), u("glo_code_phase_bias_ind", 1),
       tail("glo_code_phase_biases"))
RECORD(fdma_bias, mask_sig(), f32("bias_m", 16, S, 0.02))

// ---------------------------------------------------------------- ephemerides

constexpr double P5 = 0x1p-5, P19 = 0x1p-19, P29 = 0x1p-29, P31 = 0x1p-31, P33 = 0x1p-33,
                 P43 = 0x1p-43, P55 = 0x1p-55;

// Parameters let BeiDou use 18-bit widths with its own scales. The seven items always appear in
// this order, between the clock terms and toe_s.
#define KEPLER_MID(crs_bits, crs_sc, c_bits, c_sc)                                               \
  f32("crs_m", crs_bits, S, crs_sc), f32("delta_n_sc_s", 16, S, P43), fl("m0_sc", 32, S, P31),    \
      f32("cuc_rad", c_bits, S, c_sc), fl("eccentricity", 32, U, P33),                            \
      f32("cus_rad", c_bits, S, c_sc), fl("sqrt_a_sqrt_m", 32, U, P19)
// The argument order here (c_bits, c_sc, crs_bits, crs_sc) is the reverse of KEPLER_MID's. Callers
// swap accordingly: m1042 passes (18, P31, 18, 0x1p-6) here but (18, 0x1p-6, 18, P31) there.
#define KEPLER_ORIENT(c_bits, c_sc, crs_bits, crs_sc)                                                 \
  f32("cic_rad", c_bits, S, c_sc), fl("omega0_sc", 32, S, P31), f32("cis_rad", c_bits, S, c_sc),       \
      fl("i0_sc", 32, S, P31), f32("crc_m", crs_bits, S, crs_sc), fl("omega_sc", 32, S, P31),           \
      fl("omegadot_sc_s", 24, S, P43)

// The power-of-two scales give exact divisors (P31 → 2^31, P43 → 2^43). toc_s and toe_s use scale
// 16, which is above 1, so their divisor is 0 and they multiply. Item order is frame order, so the
// 1044 row reorders the same names to its own layout.
RECORD(m1019, u("gps_satellite_id", 6), u("gps_week_number", 10, F::U16), u("ura_index", 4),
       u("code_on_l2_ind", 2), fl("idot_sc_s", 14, S, P43), u("iode", 8), f32("toc_s", 16, U, 16),
       f32("af2_s_s2", 8, S, P55), f32("af1_s_s", 16, S, P43), fl("af0_s", 22, S, P31),
       u("iodc", 10, F::U16), KEPLER_MID(16, P5, 16, P29), f32("toe_s", 16, U, 16),
       KEPLER_ORIENT(16, P29, 16, P5), f32("tgd_s", 8, S, P31), u("sv_health_ind", 6),
       u("l2_p_data_flag", 1), u("fit_interval_ind", 1))
RECORD(m1044, u("qzss_satellite_id", 4), f32("toc_s", 16, U, 16), f32("af2_s_s2", 8, S, P55),
       f32("af1_s_s", 16, S, P43), fl("af0_s", 22, S, P31), u("iode", 8), KEPLER_MID(16, P5, 16, P29),
       f32("toe_s", 16, U, 16), KEPLER_ORIENT(16, P29, 16, P5), fl("idot_sc_s", 14, S, P43),
       u("code_on_l2_ind", 2), u("qzss_week_number", 10, F::U16), u("ura_index", 4),
       u("sv_health_ind", 6), f32("tgd_s", 8, S, P31), u("iodc", 10, F::U16), u("fit_interval_ind", 1))
RECORD(m1042, u("bds_satellite_id", 6), u("bds_week_number", 13, F::U16), u("ura_index", 4),
       fl("idot_sc_s", 14, S, P43), u("aode", 5), f32("toc_s", 17, U, 8), f32("a2_s_s2", 11, S, 0x1p-66),
       fl("a1_s_s", 22, S, 0x1p-50), fl("a0_s", 24, S, P33), u("aodc", 5),
       KEPLER_MID(18, 0x1p-6, 18, P31), f32("toe_s", 17, U, 8), KEPLER_ORIENT(18, P31, 18, 0x1p-6),
       f32("tgd1_s", 10, S, 1e-10), f32("tgd2_s", 10, S, 1e-10), u("sv_health_flag", 1))
#define GAL_HEAD(sisa)                                                                          \
  u("gal_satellite_id", 6), u("gal_week_number", 12, F::U16), u("iodnav", 10, F::U16), u(sisa, 8), \
      f32("idot_sc_s", 14, S, P43), f32("toc_s", 14, U, 60), f32("af2_s_s2", 6, S, 0x1p-59),      \
      fl("af1_s_s", 21, S, 0x1p-46), fl("af0_s", 31, S, 0x1p-34), KEPLER_MID(16, P5, 16, P29),     \
      f32("toe_s", 14, U, 60), KEPLER_ORIENT(16, P29, 16, P5), f32("bgd_e1_e5a_s", 10, S, 0x1p-32)
RECORD(m1045, GAL_HEAD("sisa_e1_e5a_index"), u("e5a_sig_health_ind", 2), u("e5a_data_validity_flag", 1),
       u("reserved_489_7", 7))
RECORD(m1046, GAL_HEAD("sisa_e1_e5b_index"), f32("bgd_e1_e5b_s", 10, S, 0x1p-32),
       u("e5b_sig_health_ind", 2), u("e5b_data_validity_flag", 1), u("e1_b_sig_health_ind", 2),
       u("e1_b_data_validity_flag", 1), u("reserved_502_2", 2))
RECORD(m1041, u("navic_satellite_id", 6), u("navic_week_number", 10, F::U16), fl("af0_s", 22, S, P31),
       f32("af1_s_s", 16, S, P43), f32("af2_s_s2", 8, S, P55), u("ura_index", 4), f32("toc_s", 16, U, 16),
       f32("tgd_s", 8, S, P31), fl("delta_n_sc_s", 22, S, 0x1p-41), u("iodec", 8),
       u("reserved_132_10", 10, F::U16), u("l5_flag", 1), u("s_flag", 1), f32("cuc_rad", 15, S, 0x1p-28),
       f32("cus_rad", 15, S, 0x1p-28), f32("cic_rad", 15, S, 0x1p-28), f32("cis_rad", 15, S, 0x1p-28),
       f32("crc_m", 15, S, 0x1p-4), f32("crs_m", 15, S, 0x1p-4), fl("idot_sc_s", 14, S, P43),
       fl("m0_sc", 32, S, P31), f32("toe_s", 16, U, 16), fl("eccentricity", 32, U, P33),
       fl("sqrt_a_sqrt_m", 32, U, P19), fl("omega0_sc", 32, S, P31), fl("omega_sc", 32, S, P31),
       fl("omegadot_sc_s", 22, S, 0x1p-41), fl("i0_sc", 32, S, P31), u("spare_idot", 2), u("spare_i0", 2))

#define GLO_AXIS(a)                                                                         \
  fl(a "n_first_deriv_km_s", 24, SM, 0x1p-20), fl(a "n_km", 27, SM, 0x1p-11), \
      f32(a "n_second_deriv_km_s2", 5, SM, 0x1p-30)
RECORD(m1020, u("glo_satellite_id", 6), uo("glo_satellite_freq_chan_number", 5, F::I8, -7),
       u("glo_alm_health_flag", 1), u("glo_alm_health_avail_flag", 1), u("p1_ind", 2), u("tk_h", 5),
       u("tk_min", 6), us("tk_s", 1, F::U8, 30), u("glo_eph_health_flag", 1), u("p2_flag", 1),
       us("tb_min", 7, F::U16, 15), GLO_AXIS("x"), GLO_AXIS("y"), GLO_AXIS("z"), u("p3_flag", 1),
       f32("gamma_n", 11, SM, 0x1p-40), u("glo_m_p_ind", 2), u("glo_m_3str_ln_flag", 1),
       fl("tau_n_s", 22, SM, 0x1p-30), f32("glo_m_delta_tau_n_s", 5, SM, 0x1p-30), u("en_d", 5),
       u("glo_m_p4_flag", 1), u("glo_m_ft_ind", 4), u("glo_m_nt_d", 11, F::U16), u("glo_m_m_ind", 2),
       u("additional_data_flag", 1), u("na_d", 11, F::U16), fl("tau_c_s", 32, SM, P31),
       u("glo_m_n4_year", 5, F::U16), fl("glo_m_tau_gps_s", 22, SM, 0x1p-30), u("glo_m_5str_ln_flag", 1),
       u("reserved_353_7", 7))

// ---------------------------------------------------------------- state-space corrections

#define ORBIT(sat, sat_bits, iod)                                                                \
  u(sat, sat_bits), u(iod, 8), fl("delta_radial_m", 22, S, 0.0001),                               \
      fl("delta_along_track_m", 20, S, 0.0004), fl("delta_cross_track_m", 20, S, 0.0004),         \
      fl("dot_delta_radial_m_s", 21, S, 0.000001), fl("dot_delta_along_track_m_s", 19, S, 0.000004), \
      fl("dot_delta_cross_track_m_s", 19, S, 0.000004)
#define CLOCK fl("delta_clock_c0_m", 22, S, 0.0001), fl("delta_clock_c1_m_s", 21, S, 0.000001), \
    fl("delta_clock_c2_m_s2", 27, S, 0.00000002)
RECORD(orbit_gps, ORBIT("gps_satellite_id", 6, "iode"))
RECORD(orbit_glo, ORBIT("glo_satellite_id", 5, "iod"))
RECORD(clock_gps, u("gps_satellite_id", 6), CLOCK)
RECORD(clock_glo, u("glo_satellite_id", 5), CLOCK)
RECORD(comb_gps, ORBIT("gps_satellite_id", 6, "iode"), CLOCK)
RECORD(comb_glo, ORBIT("glo_satellite_id", 5, "iod"), CLOCK)
RECORD(ura_gps, u("gps_satellite_id", 6), u("ssr_ura_class", 3), u("ssr_ura_value", 3))
RECORD(ura_glo, u("glo_satellite_id", 5), u("ssr_ura_class", 3), u("ssr_ura_value", 3))
RECORD(hr_gps, u("gps_satellite_id", 6), fl("high_rate_clock_correction_m", 22, S, 0.0001))
RECORD(hr_glo, u("glo_satellite_id", 5), fl("high_rate_clock_correction_m", 22, S, 0.0001))
RECORD(code_bias, u("satellite_id", 8), mask_sig(), f32("bias_m", 14, S, 0.01))

#define SSR_HEAD(epoch, bits) u(epoch, bits, F::U32), u("ssr_update_interval_index", 4), \
    u("multiple_message_flag", 1)
#define SSR_IDS u("iod_ssr", 4), u("ssr_provider_id", 16, F::U16), u("ssr_solution_id", 4)
#define SSR_DATUM u("satellite_reference_datum_ind", 1)
RECORD(m1057, SSR_HEAD("gps_epoch_time_s", 20), SSR_DATUM, SSR_IDS, count(6), list("satellites", &orbit_gps, 60))
RECORD(m1058, SSR_HEAD("gps_epoch_time_s", 20), SSR_IDS, count(6), list("satellites", &clock_gps, 63))
RECORD(m1059, SSR_HEAD("gps_epoch_time_s", 20), SSR_IDS, tail("biases"))
RECORD(m1060, SSR_HEAD("gps_epoch_time_s", 20), SSR_DATUM, SSR_IDS, count(6), list("satellites", &comb_gps, 39))
RECORD(m1061, SSR_HEAD("gps_epoch_time_s", 20), SSR_IDS, count(6), list("satellites", &ura_gps, 63))
RECORD(m1062, SSR_HEAD("gps_epoch_time_s", 20), SSR_IDS, count(6), list("satellites", &hr_gps, 63))
RECORD(m1063, SSR_HEAD("glo_epoch_time_s", 17), SSR_DATUM, SSR_IDS, count(6), list("satellites", &orbit_glo, 60))
RECORD(m1064, SSR_HEAD("glo_epoch_time_s", 17), SSR_IDS, count(6), list("satellites", &clock_glo, 63))
RECORD(m1065, SSR_HEAD("glo_epoch_time_s", 17), SSR_IDS, tail("biases"))
RECORD(m1066, SSR_HEAD("glo_epoch_time_s", 17), SSR_DATUM, SSR_IDS, count(6), list("satellites", &comb_glo, 39))
RECORD(m1067, SSR_HEAD("glo_epoch_time_s", 17), SSR_IDS, count(6), list("satellites", &ura_glo, 63))
RECORD(m1068, SSR_HEAD("glo_epoch_time_s", 17), SSR_IDS, count(6), list("satellites", &hr_glo, 63))

// ---------------------------------------------------------------- MSM

#define MSM_TAIL_HEAD                                                                            \
  u("msm_multiple_message_flag", 1), u("issue_of_data_station", 3, F::U8, Na::Ones),              \
      u("reserved_58_7", 7), u("clock_steering_ind", 2), u("external_clock_ind", 2),              \
      u("gnss_smoothing_type_ind", 1), u("gnss_smoothing_interval_index", 3), tail("data_segment")
#define MSM_HEAD(epoch) u("reference_station_id", 12, F::U16), u(epoch, 30, F::U32), MSM_TAIL_HEAD
RECORD(msm_gps, MSM_HEAD("gps_epoch_time_ms"))
RECORD(msm_glo, u("reference_station_id", 12, F::U16), u("glo_day_of_week", 3, F::U8, Na::Ones),
       u("glo_epoch_time_ms", 27, F::U32), MSM_TAIL_HEAD)
RECORD(msm_gal, MSM_HEAD("gal_epoch_time_ms"))
RECORD(msm_sbas, MSM_HEAD("gps_epoch_time_ms"))
RECORD(msm_qzss, MSM_HEAD("qzss_epoch_time_ms"))
RECORD(msm_bds, MSM_HEAD("bds_epoch_time_ms"))
RECORD(msm_navic, MSM_HEAD("navic_epoch_time_ms"))

#define ROUGH_INT u("gnss_satellite_rough_range_integer_ms", 8, F::U8, Na::Ones)
#define ROUGH_MOD fl("gnss_satellite_rough_range_mod1ms_ms", 10, U, 0x1p-10)
#define ROUGH_RATE s("gnss_satellite_rough_phaserange_rates_m_s", 14, F::I16, Na::MinNeg)
RECORD(msm_sat_123, mask_sat(), ROUGH_MOD)
RECORD(msm_sat_46, mask_sat(), ROUGH_INT, ROUGH_MOD)
RECORD(msm_sat_57, mask_sat(), ROUGH_INT, u("reserved_8_4", 4), ROUGH_MOD, ROUGH_RATE)
RECORD(msm_sat_57_glo, mask_sat(), ROUGH_INT,
       uo("glonass_satellite_frequency_channel_number", 4, F::I8, -7, Na::Ones), ROUGH_MOD, ROUGH_RATE)

#define FINE_PR fl("gnss_signal_fine_pseudorange_ms", 15, S, 0x1p-24, Na::MinNeg)
#define FINE_PH fl("gnss_signal_fine_phaserange_ms", 22, S, 0x1p-29, Na::MinNeg)
#define FINE_PR_EXT fl("gnss_signal_fine_pseudorange_ext_ms", 20, S, 0x1p-29, Na::MinNeg)
#define FINE_PH_EXT fl("gnss_signal_fine_phaserange_ext_ms", 24, S, 0x1p-31, Na::MinNeg)
#define LOCK u("gnss_phaserange_lock_time_ind", 4)
#define LOCK_EXT u("gnss_phaserange_lock_time_ext_ind", 10, F::U16)
#define HALF u("half_cycle_ambiguity_ind", 1)
#define CNR u("gnss_signal_cnr_dbhz", 6, F::U8, Na::Zero)
#define CNR_EXT fl("gnss_signal_cnr_ext_dbhz", 10, U, 0x1p-4, Na::Zero)
#define RATE fl("gnss_signal_fine_phaserange_rate_m_s", 15, S, 0.0001, Na::MinNeg)
RECORD(msm_sig_1, mask_sat(), mask_sig(), FINE_PR)
RECORD(msm_sig_2, mask_sat(), mask_sig(), FINE_PH, LOCK, HALF)
RECORD(msm_sig_3, mask_sat(), mask_sig(), FINE_PR, FINE_PH, LOCK, HALF)
RECORD(msm_sig_4, mask_sat(), mask_sig(), FINE_PR, FINE_PH, LOCK, HALF, CNR)
RECORD(msm_sig_5, mask_sat(), mask_sig(), FINE_PR, FINE_PH, LOCK, HALF, CNR, RATE)
RECORD(msm_sig_6, mask_sat(), mask_sig(), FINE_PR_EXT, FINE_PH_EXT, LOCK_EXT, HALF, CNR_EXT)
RECORD(msm_sig_7, mask_sat(), mask_sig(), FINE_PR_EXT, FINE_PH_EXT, LOCK_EXT, HALF, CNR_EXT, RATE)

// ---------------------------------------------------------------- signal tables

// Band number and attribute letter by MSM signal identifier (index 1..32).
using SignalTable = std::array<Signal, 33>;

// Each entry is a band digit followed by an attribute letter: "1C" gives band 1, attr 'C'.
// Identifiers not listed stay {0, 0}, which callers read as "no such signal". Index 0 is never
// filled, since MSM identifiers start at 1.
constexpr SignalTable make_table(std::initializer_list<std::pair<unsigned, const char*>> entries) {
  SignalTable t{};
  for (auto& e : entries) t[e.first] = Signal{static_cast<std::uint8_t>(e.second[0] - '0'), e.second[1]};
  return t;
}

// For example, identifier 22 maps to {5, 'I'}, while identifier 1 stays {0, 0}.
constexpr SignalTable kGpsMsm = make_table({{2, "1C"}, {3, "1P"}, {4, "1W"}, {8, "2C"}, {9, "2P"},
    {10, "2W"}, {15, "2S"}, {16, "2L"}, {17, "2X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}, {30, "1S"},
    {31, "1L"}, {32, "1X"}});
constexpr SignalTable kGloMsm = make_table({{2, "1C"}, {3, "1P"}, {8, "2C"}, {9, "2P"}});
constexpr SignalTable kGalMsm = make_table({{2, "1C"}, {3, "1A"}, {4, "1B"}, {5, "1X"}, {6, "1Z"},
    {8, "6C"}, {9, "6A"}, {10, "6B"}, {11, "6X"}, {12, "6Z"}, {14, "7I"}, {15, "7Q"}, {16, "7X"},
    {18, "8I"}, {19, "8Q"}, {20, "8X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}});
constexpr SignalTable kSbasMsm = make_table({{2, "1C"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}});
constexpr SignalTable kQzssMsm = make_table({{2, "1C"}, {9, "6S"}, {10, "6L"}, {11, "6X"}, {15, "2S"},
    {16, "2L"}, {17, "2X"}, {22, "5I"}, {23, "5Q"}, {24, "5X"}, {30, "1S"}, {31, "1L"}, {32, "1X"}});
constexpr SignalTable kBdsMsm = make_table({{2, "2I"}, {3, "2Q"}, {4, "2X"}, {8, "6I"}, {9, "6Q"},
    {10, "6X"}, {14, "7I"}, {15, "7Q"}, {16, "7X"}, {22, "5D"}, {23, "5P"}, {24, "5X"}, {25, "7D"},
    {30, "1D"}, {31, "1P"}, {32, "1X"}});
// Only two identifiers are filled, so msm_signal() returns band 0 for the other 30 NavIC
// identifiers.
constexpr SignalTable kNavicMsm = make_table({{8, "9A"}, {22, "5A"}});

// Maps each System to its MSM table. msm_signal() and msm_signal_id() both go through here.
const SignalTable& msm_table(System system) noexcept {
  switch (system) {
    case System::Gps: return kGpsMsm;
    case System::Glonass: return kGloMsm;
    case System::Galileo: return kGalMsm;
    case System::Sbas: return kSbasMsm;
    case System::Qzss: return kQzssMsm;
    case System::Beidou: return kBdsMsm;
    case System::Navic: return kNavicMsm;
  }
  // Reached only for a value outside the enumerators. Such a value reads the GPS table instead of
  // falling off the end.
  return kGpsMsm;
}

// Signal and tracking mode codes of the code-bias messages (index 0..31).
using BiasTable = std::array<Signal, 32>;
// Same decoding as make_table, but indices start at 0, because code 0 is a real signal here
// ("1C").
constexpr BiasTable make_bias_table(std::initializer_list<std::pair<unsigned, const char*>> entries) {
  BiasTable t{};
  for (auto& e : entries) t[e.first] = Signal{static_cast<std::uint8_t>(e.second[0] - '0'), e.second[1]};
  return t;
}
constexpr BiasTable kGpsBias = make_bias_table({{0, "1C"}, {1, "1P"}, {2, "1W"}, {5, "2C"}, {6, "2D"},
    {7, "2S"}, {8, "2L"}, {9, "2X"}, {10, "2P"}, {11, "2W"}, {14, "5I"}, {15, "5Q"}, {16, "5X"},
    {17, "1S"}, {18, "1L"}, {19, "1X"}});
// Read only for System::Glonass. Every other system reads kGpsBias in bias_signal() and
// bias_signal_code().
constexpr BiasTable kGloBias = make_bias_table({{0, "1C"}, {1, "1P"}, {2, "2C"}, {3, "2P"}});

// ---------------------------------------------------------------- the index

struct Tables {
  // Sorted in tables() before any lookup, because find() binary-searches it.
  std::vector<MessageDef> defs;  // ascending by number
  // The same numbers in the same order, held separately so numbers() can hand out a span of
  // uint16_t.
  std::vector<std::uint16_t> numbers;
};

// The defaults apply: no tail, System::Gps, msm 0 and 6-bit satellite and count widths. Entries
// that need another tail, system or MSM type override them after this call.
MessageDef def(std::uint16_t n, Record& r) { return MessageDef{n, &r}; }

// Builds the definitions and indexes every record in one function-local static. C++ runs that
// initializer once, even with concurrent first calls. Any code that reads a Record's sorted, rank
// or names must have called this first.
const Tables& tables() {
  static const Tables t = [] {
    Tables x;
    auto add = [&](MessageDef d) { x.defs.push_back(d); };
    // Insertion order does not matter for lookup, because the vector is sorted below. Each number
    // is added once, so the sort has no ties.
    add(def(1001, m1001)); add(def(1002, m1002)); add(def(1003, m1003)); add(def(1004, m1004));
    add(def(1005, m1005)); add(def(1006, m1006)); add(def(1007, m1007)); add(def(1008, m1008));
    add(def(1009, m1009)); add(def(1010, m1010)); add(def(1011, m1011)); add(def(1012, m1012));
    add(def(1013, m1013)); add(def(1014, m1014)); add(def(1015, m1015)); add(def(1016, m1016));
    add(def(1017, m1017));
    // Numbers not added here, such as 1018, 1028 or 1036, make find() return null and supported()
    // false.
    add(def(1019, m1019)); add(def(1020, m1020)); add(def(1021, m1021)); add(def(1022, m1022));
    add(def(1023, m1023)); add(def(1024, m1024)); add(def(1025, m1025)); add(def(1026, m1026));
    add(def(1027, m1027)); add(def(1029, m1029)); add(def(1030, m1030)); add(def(1031, m1031));
    add(def(1032, m1032)); add(def(1033, m1033)); add(def(1034, m1034)); add(def(1035, m1035));
    add(def(1037, m1037)); add(def(1038, m1038)); add(def(1039, m1039));
    add(def(1041, m1041)); add(def(1042, m1042)); add(def(1044, m1044)); add(def(1045, m1045));
    add(def(1046, m1046));
    add(def(1057, m1057)); add(def(1058, m1058));
    {
      // Marks 1059 as a code-bias message read with 6-bit satellite numbers and GPS signal codes.
      // count_bits stays at its default of 6.
      MessageDef d = def(1059, m1059);
      d.tail = TailKind::CodeBias;
      d.system = System::Gps;
      d.sat_bits = 6;
      add(d);
    }
    add(def(1060, m1060)); add(def(1061, m1061)); add(def(1062, m1062));
    add(def(1063, m1063)); add(def(1064, m1064));
    {
      // The GLONASS variant narrows satellite numbers to 5 bits and selects kGloBias for signal
      // codes. count_bits stays 6.
      MessageDef d = def(1065, m1065);
      d.tail = TailKind::CodeBias;
      d.system = System::Glonass;
      d.sat_bits = 5;
      add(d);
    }
    add(def(1066, m1066)); add(def(1067, m1067)); add(def(1068, m1068));
    // MSM numbers are base + type: 1074 is GPS MSM4 and 1127 is BeiDou MSM7. All seven types of a
    // system share one header record, and `msm` selects the satellite and signal records.
    struct Sys { std::uint16_t base; System system; Record* head; };
    const Sys systems[] = {{1070, System::Gps, &msm_gps}, {1080, System::Glonass, &msm_glo},
                           {1090, System::Galileo, &msm_gal}, {1100, System::Sbas, &msm_sbas},
                           {1110, System::Qzss, &msm_qzss}, {1120, System::Beidou, &msm_bds},
                           {1130, System::Navic, &msm_navic}};
    // Adds 7 systems × 7 types = 49 definitions.
    for (const Sys& sys : systems) {
      for (std::uint8_t k = 1; k <= 7; ++k) {
        MessageDef d = def(static_cast<std::uint16_t>(sys.base + k), *sys.head);
        d.tail = TailKind::Msm;
        d.system = sys.system;
        d.msm = k;
        add(d);
      }
    }
    {
      // 1230 carries the FDMA-bias tail and is tied to GLONASS; msm stays 0.
      MessageDef d = def(1230, m1230);
      d.tail = TailKind::FdmaBias;
      d.system = System::Glonass;
      add(d);
    }
    add(def(1300, m1300)); add(def(1301, m1301)); add(def(1302, m1302)); add(def(1303, m1303));
    add(def(1304, m1304));
    // Orders the definitions by number, which find() requires for std::lower_bound.
    std::sort(x.defs.begin(), x.defs.end(),
              [](const MessageDef& a, const MessageDef& b) { return a.number < b.number; });
    // Filled after the sort, so numbers() is ascending as its declaration states.
    for (auto& d : x.defs) x.numbers.push_back(d.number);
    // Every record reachable from a message, once.
    Record* all[] = {&sat1001, &sat1002, &sat1003, &sat1004, &sat1009, &sat1010, &sat1011, &sat1012,
                     &ann1013, &sat1015, &sat1016, &sat1017, &sat1037, &sat1038, &sat1039, &sat1030,
                     &sat1031, &sat1303, &sat1304, &sat1034, &sat1035, &grid1023, &grid1024,
                     &link1302, &fdma_bias, &orbit_gps, &orbit_glo, &clock_gps, &clock_glo,
                     &comb_gps, &comb_glo, &ura_gps, &ura_glo, &hr_gps, &hr_glo, &code_bias,
                     &msm_gps, &msm_glo, &msm_gal, &msm_sbas, &msm_qzss, &msm_bds, &msm_navic,
                     &msm_sat_123, &msm_sat_46, &msm_sat_57, &msm_sat_57_glo, &msm_sig_1,
                     &msm_sig_2, &msm_sig_3, &msm_sig_4, &msm_sig_5, &msm_sig_6, &msm_sig_7};
    // Indexes records that no MessageDef points at directly: list element records, grid rows, and
    // the MSM and bias records that are reached only through the accessors below.
    for (Record* r : all) index(*r);
    // Some header records, such as msm_gps, are also in `all`. Indexing them again is harmless
    // because index() clears or reassigns every vector it fills.
    for (auto& d : x.defs) index(*d.record);  // header records (re-indexing is harmless)
    return x;
  }();
  return t;
}

}  // namespace

// Derives the name-ordered view of a record. For m1007, items (reference_station_id,
// antenna_descriptor_str, antenna_setup_id) give sorted = [1, 2, 0], rank = [2, 0, 1] and names in
// alphabetical order.
void index(Record& r) {
  r.sorted.clear();
  // Only named items are collected, so Count items are skipped. Item indices are stored as
  // uint8_t, so records must stay within 256 items.
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    if (r.items[i].name != nullptr) r.sorted.push_back(static_cast<std::uint8_t>(i));
  }
  // strcmp compares byte by byte, which is the "sorted by name byte by byte" order the library
  // promises. Uppercase and underscores therefore sort by their byte values.
  std::sort(r.sorted.begin(), r.sorted.end(), [&](std::uint8_t a, std::uint8_t b) {
    return std::strcmp(r.items[a].name, r.items[b].name) < 0;
  });
  // Uses the narrowed count; named items likewise must fit in uint8_t.
  r.named = static_cast<std::uint8_t>(r.sorted.size());
  // Maps an item index to its position among the named items in frame order. For m1034 the items
  // are (station, epoch, count, satellites), so the values are 0, 1, -, 2. Entries for unnamed
  // items stay 0 and are never read.
  std::vector<std::uint8_t> frame_pos(r.items.size(), 0);
  std::uint8_t k = 0;
  for (std::size_t i = 0; i < r.items.size(); ++i) {
    if (r.items[i].name != nullptr) frame_pos[i] = k++;
  }
  // rank is the inverse of the permutation in sorted. From the frame position p of a named item,
  // rank[p] gives its place in name order.
  r.rank.assign(r.named, 0);
  r.names.clear();
  for (std::uint8_t s = 0; s < r.named; ++s) {
    r.rank[frame_pos[r.sorted[s]]] = s;
    // A string_view measures the C string's length here, once per name, rather than on each use.
    r.names.emplace_back(r.items[r.sorted[s]].name);
  }
}

// Binary search over the sorted definitions. The first call also builds and indexes all tables.
const MessageDef* find(std::uint16_t number) noexcept {
  const auto& defs = tables().defs;
  auto it = std::lower_bound(defs.begin(), defs.end(), number,
                             [](const MessageDef& d, std::uint16_t n) { return d.number < n; });
  // lower_bound returns the first entry not below `number`. An unsupported number either runs past
  // the end or lands on a larger number; both give null.
  return (it != defs.end() && it->number == number) ? &*it : nullptr;
}

// The span views a static vector that is never changed after initialization, so it stays valid for
// the life of the program.
std::span<const std::uint16_t> numbers() noexcept { return tables().numbers; }

// Touching tables() guarantees the returned record has been indexed. MSM5 and MSM7 add a rough
// rate, and for GLONASS also the frequency channel. MSM4 and MSM6 add the integer milliseconds.
// Any other value, including 0, gets the MSM1–3 record.
const Record& msm_satellite_record(System system, std::uint8_t msm) noexcept {
  (void)tables();
  if (msm == 5 || msm == 7) return system == System::Glonass ? msm_sat_57_glo : msm_sat_57;
  if (msm == 4 || msm == 6) return msm_sat_46;
  return msm_sat_123;
}

// Values outside 2..6, including 0 and 1, fall through by value: 1 gets msm_sig_1, and anything
// else not listed gets msm_sig_7.
const Record& msm_signal_record(std::uint8_t msm) noexcept {
  (void)tables();
  switch (msm) {
    case 1: return msm_sig_1;
    case 2: return msm_sig_2;
    case 3: return msm_sig_3;
    case 4: return msm_sig_4;
    case 5: return msm_sig_5;
    case 6: return msm_sig_6;
    default: return msm_sig_7;
  }
}

const Record& code_bias_record() noexcept {
  (void)tables();
  return code_bias;
}
const Record& fdma_bias_record() noexcept {
  (void)tables();
  return fdma_bias;
}

// Identifiers 0 and above 32 are cut off before indexing the 33-entry table. Identifiers in range
// but not listed also yield band 0. For example, GPS 2 gives {1, 'C'} and GPS 1 gives {0, 0}.
Signal msm_signal(System system, unsigned id) noexcept {
  if (id == 0 || id > 32) return Signal{0, 0};
  return msm_table(system)[id];
}

// A linear scan over identifiers 1..32 that returns the first match. Empty entries are skipped, so
// a query with band 0 never matches and returns 0. For example, Galileo {5, 'X'} gives 24.
unsigned msm_signal_id(System system, Signal s) noexcept {
  const SignalTable& t = msm_table(system);
  for (unsigned id = 1; id <= 32; ++id) {
    if (t[id].band != 0 && t[id].band == s.band && t[id].attr == s.attr) return id;
  }
  return 0;
}

// Codes above 31 would index past the 32 entries, so they return {0, 0}. For example, GPS code 7
// gives {2, 'S'}, and GLONASS code 4 gives {0, 0}.
Signal bias_signal(System system, unsigned code) noexcept {
  if (code > 31) return Signal{0, 0};
  return (system == System::Glonass ? kGloBias : kGpsBias)[code];
}

// "None" is 32 here, not 0 as in msm_signal_id, because code 0 is a valid code ("1C"). For
// example, GPS {2, 'S'} gives 7.
unsigned bias_signal_code(System system, Signal s) noexcept {
  const BiasTable& t = system == System::Glonass ? kGloBias : kGpsBias;
  for (unsigned c = 0; c < 32; ++c) {
    if (t[c].band != 0 && t[c].band == s.band && t[c].attr == s.attr) return c;
  }
  return 32;
}

}  // namespace morvek_core::gnss::rtcm::table
