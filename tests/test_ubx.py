"""The ubx codec through channels, cross-checked with pyubx2 both ways.

pyubx2 frames of random payloads decode to the values pyubx2 reads from them
(after mapping names and units), and NAV-PVT frames this codec builds parse in
pyubx2 with the raw integers they were built from.

Intended differences from pyubx2, by design of the field catalogue:
- units: lengths and speeds come in m and m/s, NAV-CLOCK in s and s/s
  (pyubx2 gives raw mm, mm/s, ns); pyubx2 rounds scaled
  values to 12 decimals, this codec does not round;
- NAV-SAT `pr_res`, TIM-TP `tow_sub_ms` stay raw integers (pyubx2 scales them);
- NAV-DOP and NAV-SOL `pdop` are computed in 32-bit floating point;
- NAV-PVT: `flags3` is byte 78 alone, byte 79 is not reported and bytes 80 to 83
  are `reserved1` (pyubx2 reads a 2-byte flags3 and a 4-byte integer after it);
- RXM-RAWX: byte 13 is `version` and `reserved1` holds two bytes (pyubx2: one
  3-byte reserved integer);
- bit fields are integers or maps of named bits, not byte strings;
- reserved byte lists are lists, where pyubx2 reads some as one integer;
- a float field that is not finite is None (pyubx2 gives nan or inf);
- ESF-MEAS and ESF-RAW `data_field` is the 24-bit field read as signed (pyubx2:
  unsigned); CFG-ESFWT `reserved2` holds 8 of the 10 bytes after speed_dead_band.
"""

import array
import math
import random
import struct

import pytest
from pyubx2 import GET, UBXMessage, UBXReader

import morvek
from morvek import Clock, Message

# --- comparison kinds: how one of our values relates to pyubx2's ----------------


def EQ(ours, theirs):
    return ours == theirs


def X(ours, theirs):  # a bit field pyubx2 keeps as bytes
    return ours == int.from_bytes(theirs, "little")


def APPROX(ours, theirs):  # both scale; pyubx2 rounds to 12 decimals
    if ours is None:
        return not math.isfinite(theirs)
    return math.isclose(ours, theirs, rel_tol=1e-12, abs_tol=1e-12)


def F32(ours, theirs):  # ours computed in 32-bit floating point
    return math.isclose(ours, theirs, rel_tol=1e-6, abs_tol=1e-6)


def RAW(factor):  # ours scaled, pyubx2 raw
    return lambda ours, theirs: round(ours / factor) == theirs


def THEIRS(factor):  # ours raw, pyubx2 scaled
    return lambda ours, theirs: math.isclose(ours * factor, theirs, rel_tol=1e-12, abs_tol=1e-12)


def FLOAT(ours, theirs):  # a 32/64-bit float widened
    if ours is None:
        return not math.isfinite(theirs)
    return ours == theirs


def LE(ours, theirs):  # our byte list, pyubx2's little-endian integer
    return int.from_bytes(bytes(list(ours)), "little") == theirs


def LIST(ours, theirs):
    return list(ours) == list(theirs)


def BITS(lo, width, kind=int):  # one named bit field out of pyubx2's bytes
    return lambda ours, theirs: ours == kind((int.from_bytes(theirs, "little") >> lo) & ((1 << width) - 1))


# --- the cross-checked types ------------------------------------------------------
# name: (class, id, payload length, rule fixer, [(our key path, pyubx2 attribute, kind)])
# A key path "svs.3.cno" reads entry 3 of the list `svs`; "{i}" in a row of a
# group spec is filled with the entry number (pyubx2 suffixes _01, _02, ...).


def _set(**at):
    def fix(p):
        for k, v in at.items():
            p[int(k[1:])] = v

    return fix


def _count(at, value):
    def fix(p):
        p[at] = value

    return fix


PVT = [
    ("itow", "iTOW", EQ), ("year", "year", EQ), ("month", "month", EQ), ("day", "day", EQ), ("hour", "hour", EQ),
    ("min", "min", EQ), ("sec", "second", EQ), ("valid", "valid", X), ("time_accuracy", "tAcc", EQ),
    ("nanosec", "nano", EQ), ("fix_type", "fixType", EQ), ("flags", "flags", X), ("flags2", "flags2", X),
    ("num_satellites", "numSV", EQ), ("lon", "lon", APPROX), ("lat", "lat", APPROX), ("height", "height", RAW(1e-3)),
    ("height_msl", "hMSL", RAW(1e-3)), ("h_acc", "hAcc", RAW(1e-3)), ("v_acc", "vAcc", RAW(1e-3)),
    ("vel_north", "velN", RAW(1e-3)), ("vel_east", "velE", RAW(1e-3)), ("vel_down", "velD", RAW(1e-3)),
    ("g_speed", "gSpeed", RAW(1e-3)), ("head_motion", "headMot", APPROX), ("s_acc", "sAcc", RAW(1e-3)),
    ("head_acc", "headAcc", APPROX), ("pdop", "pDOP", APPROX), ("flags3.invalid_llh", "flags3", BITS(0, 1, bool)),
    ("flags3.last_correction_age", "flags3", BITS(1, 4)), ("head_vehicle", "headVeh", APPROX),
    ("magnetic_declination", "magDec", APPROX), ("magnetic_declination_accuracy", "magAcc", APPROX),
]

CROSS = {
    "NAV-PVT": (0x01, 0x07, 92, None, PVT),
    "NAV-SAT": (0x01, 0x35, 8 + 3 * 12, _count(5, 3), [
        ("itow", "iTOW", EQ), ("version", "version", EQ), ("num_svs", "numSvs", EQ),
        ("svs.{i}.gnss_id", "gnssId_{n}", EQ), ("svs.{i}.sv_id", "svId_{n}", EQ), ("svs.{i}.cno", "cno_{n}", EQ),
        ("svs.{i}.elev", "elev_{n}", EQ), ("svs.{i}.azim", "azim_{n}", EQ), ("svs.{i}.pr_res", "prRes_{n}", THEIRS(0.1)),
        ("svs.{i}.flags", "flags_{n}", X)]),
    "NAV-DOP": (0x01, 0x04, 18, None, [
        ("itow", "iTOW", EQ), ("geometric_dop", "gDOP", F32), ("position_dop", "pDOP", F32), ("time_dop", "tDOP", F32),
        ("vertical_dop", "vDOP", F32), ("horizontal_dop", "hDOP", F32), ("northing_dop", "nDOP", F32),
        ("easting_dop", "eDOP", F32)]),
    "NAV-POSLLH": (0x01, 0x02, 28, None, [
        ("itow", "iTOW", EQ), ("lon", "lon", APPROX), ("lat", "lat", APPROX), ("height_meters", "height", RAW(1e-3)),
        ("height_msl", "hMSL", RAW(1e-3)), ("h_ack", "hAcc", RAW(1e-3)), ("v_acc", "vAcc", RAW(1e-3))]),
    "NAV-STATUS": (0x01, 0x03, 16, None, [
        ("itow", "iTOW", EQ), ("fix_type", "gpsFix", EQ), ("flags", "flags", X), ("fix_stat", "fixStat", X),
        ("flags2", "flags2", X), ("time_to_first_fix", "ttff", EQ), ("uptime_ms", "msss", EQ)]),
    "NAV-VELNED": (0x01, 0x12, 36, None, [
        ("itow", "iTOW", EQ), ("vel_north", "velN", RAW(0.01)), ("vel_east", "velE", RAW(0.01)),
        ("vel_down", "velD", RAW(0.01)), ("speed_3d", "speed", RAW(0.01)), ("ground_speed", "gSpeed", RAW(0.01)),
        ("heading", "heading", APPROX), ("speed_accuracy_estimate", "sAcc", RAW(0.01)),
        ("course_heading_accuracy_estimate", "cAcc", APPROX)]),
    "NAV-TIMEUTC": (0x01, 0x21, 20, None, [
        ("itow", "iTOW", EQ), ("time_accuracy_estimate_ns", "tAcc", EQ), ("nanos", "nano", EQ), ("year", "year", EQ),
        ("month", "month", EQ), ("day", "day", EQ), ("hour", "hour", EQ), ("min", "min", EQ), ("sec", "sec", EQ),
        ("valid", "validflags", X)]),
    "NAV-TIMEGPS": (0x01, 0x20, 16, None, [
        ("itow", "iTOW", EQ), ("ftow", "fTOW", EQ), ("week", "week", EQ), ("leap_s", "leapS", EQ),
        ("valid", "valid", X), ("t_acc", "tAcc", EQ)]),
    "NAV-CLOCK": (0x01, 0x22, 20, None, [
        ("itow", "iTOW", RAW(1e-3)), ("clk_bias", "clkB", RAW(1e-9)), ("clk_drift", "clkD", RAW(1e-9)),
        ("time_acc", "tAcc", RAW(1e-9)), ("freq_acc", "fAcc", RAW(1e-12))]),
    "NAV-SOL": (0x01, 0x06, 52, None, [
        ("itow", "iTOW", EQ), ("ftow_ns", "fTOW", EQ), ("week", "week", EQ), ("fix_type", "gpsFix", EQ),
        ("flags", "flags", X), ("ecef_x", "ecefX", RAW(0.01)), ("ecef_y", "ecefY", RAW(0.01)),
        ("ecef_z", "ecefZ", RAW(0.01)), ("position_accuracy_estimate", "pAcc", RAW(0.01)),
        ("ecef_vx", "ecefVX", RAW(0.01)), ("ecef_vy", "ecefVY", RAW(0.01)), ("ecef_vz", "ecefVZ", RAW(0.01)),
        ("speed_accuracy_estimate", "sAcc", RAW(0.01)), ("pdop", "pDOP", F32), ("reserved1", "reserved1", EQ),
        ("num_sv", "numSV", EQ), ("reserved2", "reserved2", LE)]),
    "NAV-ATT": (0x01, 0x05, 32, None, [
        ("itow", "iTOW", EQ), ("version", "version", EQ), ("reserved1", "reserved0", LE), ("roll", "roll", APPROX),
        ("pitch", "pitch", APPROX), ("heading", "heading", APPROX), ("acc_roll", "accRoll", APPROX),
        ("acc_pitch", "accPitch", APPROX), ("acc_heading", "accHeading", APPROX)]),
    "NAV-EOE": (0x01, 0x61, 4, None, [("itow", "iTOW", EQ)]),
    "NAV-TIMELS": (0x01, 0x26, 24, None, [
        ("itow", "iTOW", EQ), ("version", "version", EQ), ("reserved_1", "reserved0", LE),
        ("src_of_curr_ls", "srcOfCurrLs", EQ), ("current_ls", "currLs", EQ), ("src_of_ls_change", "srcOfLsChange", EQ),
        ("ls_change", "lsChange", EQ), ("time_to_ls_event", "timeToLsEvent", EQ),
        ("date_of_ls_gps_wn", "dateOfLsGpsWn", EQ), ("date_of_ls_gps_dn", "dateOfLsGpsDn", EQ),
        ("reserved_2", "reserved1", LE), ("valid", "valid", X)]),
    "NAV-ODO": (0x01, 0x09, 20, None, [
        ("version", "version", EQ), ("reserved", "reserved0", LE), ("itow", "iTOW", EQ), ("distance", "distance", EQ),
        ("total_distance", "totalDistance", EQ), ("distance_std", "distanceStd", EQ)]),
    "NAV-VELECEF": (0x01, 0x11, 20, None, [
        ("itow", "iTOW", EQ), ("ecef_vx", "ecefVX", EQ), ("ecef_vy", "ecefVY", EQ), ("ecef_vz", "ecefVZ", EQ),
        ("s_acc", "sAcc", EQ)]),
    "RXM-RAWX": (0x02, 0x15, 16 + 2 * 32, _count(11, 2), [
        ("rcv_tow", "rcvTow", FLOAT), ("week", "week", EQ), ("leap_s", "leapS", EQ), ("num_meas", "numMeas", EQ),
        ("rec_stat", "recStat", X), ("measurements.{i}.pr_mes", "prMes_{n}", FLOAT),
        ("measurements.{i}.cp_mes", "cpMes_{n}", FLOAT), ("measurements.{i}.do_mes", "doMes_{n}", FLOAT),
        ("measurements.{i}.gnss_id", "gnssId_{n}", EQ), ("measurements.{i}.sv_id", "svId_{n}", EQ),
        ("measurements.{i}.reserved2", "sigId_{n}", EQ), ("measurements.{i}.freq_id", "freqId_{n}", EQ),
        ("measurements.{i}.lock_time", "locktime_{n}", EQ), ("measurements.{i}.cno", "cno_{n}", EQ),
        ("measurements.{i}.pr_stdev", "prStdev_{n}", X), ("measurements.{i}.cp_stdev", "cpStdev_{n}", X),
        ("measurements.{i}.do_stdev", "doStdev_{n}", X), ("measurements.{i}.trk_stat", "trkStat_{n}", X),
        ("measurements.{i}.reserved3", "reserved3_{n}", EQ)]),
    "RXM-SFRBX": (0x02, 0x13, 8 + 4 * 4, _count(4, 4), [
        ("gnss_id", "gnssId", EQ), ("sv_id", "svId", EQ), ("reserved1", "sigId", EQ), ("freq_id", "freqId", EQ),
        ("num_words", "numWords", EQ), ("reserved2", "chn", EQ), ("version", "version", EQ),
        ("dwrd.{i}", "dwrd_{n}", EQ)]),
    "RXM-RTCM": (0x02, 0x32, 8, None, [
        ("version", "version", EQ), ("flags", "flags", X), ("sub_type", "subType", EQ),
        ("ref_station", "refStation", EQ), ("msg_type", "msgType", EQ)]),
    "MON-HW": (0x0A, 0x09, 60, None, [
        ("pin_sel", "pinSel", X), ("pin_bank", "pinBank", X), ("pin_dir", "pinDir", X), ("pin_val", "pinVal", X),
        ("noise_per_ms", "noisePerMS", EQ), ("agc_cnt", "agcCnt", EQ), ("a_status", "aStatus", EQ),
        ("a_power", "aPower", EQ), ("flags", "flags", X), ("reserved1", "reserved0", EQ), ("used_mask", "usedMask", X),
        ("vp.{i}", "VP_{n}", X), ("jam_ind", "jamInd", EQ), ("reserved2", "reserved1", LE), ("pin_irq", "pinIrq", X),
        ("pull_h", "pullH", X), ("pull_l", "pullL", X)]),
    "MON-HW2": (0x0A, 0x0B, 28, None, [
        ("ofs_i", "ofsI", EQ), ("mag_i", "magI", EQ), ("ofs_q", "ofsQ", EQ), ("mag_q", "magQ", EQ),
        ("cfg_source", "cfgSource", EQ), ("reserved0", "reserved0", LE), ("low_lev_cfg", "lowLevCfg", EQ),
        ("reserved1", "reserved1", LE), ("post_status", "postStatus", EQ), ("reserved2", "reserved2", LE)]),
    "MON-RXBUF": (0x0A, 0x07, 24, None, [
        ("pending.{i}", "pending_{n}", EQ), ("usage.{i}", "usage_{n}", EQ), ("peak_usage.{i}", "peakUsage_{n}", EQ)]),
    "MON-TXBUF": (0x0A, 0x08, 28, None, [
        ("pending.{i}", "pending_{n}", EQ), ("usage.{i}", "usage_{n}", EQ), ("peak_usage.{i}", "peakUsage_{n}", EQ),
        ("t_usage", "tUsage", EQ), ("t_peak_usage", "tPeakUsage", EQ), ("errors", "errors", X),
        ("reserved0", "reserved0", EQ)]),
    "MON-IO": (0x0A, 0x02, 40, None, [
        ("ports.0.rx_bytes", "rxBytes", EQ), ("ports.0.tx_bytes", "txBytes", EQ),
        ("ports.0.parity_errs", "parityErrs", EQ), ("ports.0.framing_errs", "framingErrs", EQ),
        ("ports.0.overrun_errs", "overrunErrs", EQ), ("ports.0.break_cond", "breakCond", EQ)]),
    "MON-GNSS": (0x0A, 0x28, 8, None, [
        ("version", "version", EQ), ("supported", "supported", X), ("default", "defaultGnss", X),
        ("enabled", "enabled", X), ("simultaneous", "simultaneous", EQ), ("reserved1", "reserved0", LE)]),
    "MON-PATCH": (0x0A, 0x27, 4 + 2 * 16, _set(p2=2, p3=0), [
        ("version", "version", EQ), ("n_entries", "nEntries", EQ), ("patches.{i}.patch_info", "patchInfo_{n}", X),
        ("patches.{i}.comparator_number", "comparatorNumber_{n}", EQ),
        ("patches.{i}.patch_address", "patchAddress_{n}", EQ), ("patches.{i}.patch_data", "patchData_{n}", EQ)]),
    "ACK-ACK": (0x05, 0x01, 2, None, [("class", "clsID", EQ), ("msg_id", "msgID", EQ)]),
    "TIM-TP": (0x0D, 0x01, 16, None, [
        ("tow_ms", "towMS", EQ), ("tow_sub_ms", "towSubMS", THEIRS(2.0 ** -32)), ("q_err", "qErr", EQ),
        ("week", "week", EQ), ("flags", "flags", X), ("ref_info", "refinfo", X)]),
    "TIM-TM2": (0x0D, 0x03, 28, None, [
        ("ch", "ch", EQ), ("flags", "flags", X), ("count", "count", EQ), ("wn_r", "wnR", EQ), ("wn_f", "wnF", EQ),
        ("tow_ms_r", "towMsR", EQ), ("tow_sub_ms_r", "towSubMsR", EQ), ("tow_ms_f", "towMsF", EQ),
        ("tow_sub_ms_f", "towSubMsF", EQ), ("acc_est", "accEst", EQ)]),
    "TIM-SVIN": (0x0D, 0x04, 28, None, [
        ("dur", "dur", EQ), ("mean_x", "meanX", EQ), ("mean_y", "meanY", EQ), ("mean_z", "meanZ", EQ),
        ("mean_v", "meanV", EQ), ("obs", "obs", EQ), ("valid", "valid", EQ), ("active", "active", EQ),
        ("reserved", "reserved1", LE)]),
    "TIM-TOS": (0x0D, 0x12, 56, _set(p15=3), [
        ("version", "version", EQ), ("gnss_id", "gnssId", EQ), ("flags", "flags", X), ("year", "year", EQ),
        ("month", "month", EQ), ("day", "day", EQ), ("hour", "hour", EQ), ("minute", "minute", EQ),
        ("second", "second", EQ), ("utc_standard", "utcStandard", EQ), ("utc_offset", "utcOffset", EQ),
        ("utc_uncertainty", "utcUncertainty", EQ), ("week", "week", EQ), ("tow", "TOW", EQ),
        ("gnss_offset", "gnssOffset", EQ), ("gnss_uncertainty", "gnssUncertainty", EQ),
        ("int_osc_offset", "intOscOffset", APPROX), ("int_osc_uncertainty", "intOscUncertainty", APPROX),
        ("ext_osc_offset", "extOscOffset", APPROX), ("ext_osc_uncertainty", "extOscUncertainty", APPROX)]),
    "ESF-STATUS": (0x10, 0x10, 16 + 2 * 4, _count(15, 2), [
        ("itow", "iTOW", EQ), ("version", "version", EQ), ("init_status1", "initStatus1", X),
        ("init_status2", "initStatus2", X), ("fusion_mode", "fusionMode", EQ), ("num_sens", "numSens", EQ),
        ("data.{i}.sens_status1.used", "sensStatus1_{n}", BITS(6, 1, bool)),
        ("data.{i}.sens_status1.ready", "sensStatus1_{n}", BITS(7, 1, bool)),
        ("data.{i}.freq", "freq_{n}", EQ), ("data.{i}.faults", "faults_{n}", X)]),
    "ESF-INS": (0x10, 0x15, 36, None, [
        ("bitfield", "flags", X), ("reserved", "reserved0", LE), ("itow", "iTOW", EQ),
        ("x_ang_rate", "xAngRate", APPROX), ("y_ang_rate", "yAngRate", APPROX), ("z_ang_rate", "zAngRate", APPROX),
        ("x_accel", "xAccel", APPROX), ("y_accel", "yAccel", APPROX), ("z_accel", "zAccel", APPROX)]),
    "HNR-ATT": (0x28, 0x01, 32, None, [
        ("itow", "iTOW", EQ), ("version", "version", EQ), ("reserved1", "reserved1", LE), ("roll", "roll", APPROX),
        ("pitch", "pitch", APPROX), ("heading", "heading", APPROX), ("acc_roll", "accRoll", APPROX),
        ("acc_pitch", "accPitch", APPROX), ("acc_heading", "accHeading", APPROX)]),
    "HNR-PVT": (0x28, 0x00, 72, None, [
        ("itow", "iTOW", EQ), ("year", "year", EQ), ("month", "month", EQ), ("day", "day", EQ), ("hour", "hour", EQ),
        ("min", "min", EQ), ("sec", "second", EQ), ("valid", "valid", X), ("nanosec", "nano", EQ),
        ("fix_type", "gpsFix", EQ), ("flags", "flags", X), ("reserved1", "reserved1", LE), ("lon", "lon", APPROX),
        ("lat", "lat", APPROX), ("height", "height", RAW(1e-3)), ("height_msl", "hMSL", RAW(1e-3)),
        ("g_speed", "gSpeed", RAW(1e-3)), ("speed", "speed", RAW(1e-3)), ("head_motion", "headMot", APPROX),
        ("head_vehicle", "headVeh", APPROX), ("h_acc", "hAcc", RAW(1e-3)), ("v_acc", "vAcc", RAW(1e-3)),
        ("s_acc", "sAcc", RAW(1e-3)), ("head_acc", "headAcc", APPROX), ("reserved2", "reserved2", LE)]),
    "SEC-UNIQID": (0x27, 0x03, 9, None, [
        ("version", "version", EQ), ("reserved1", "reserved0", LE), ("unique_id", "uniqueId", LE)]),
    "CFG-NAV5": (0x06, 0x24, 36, _set(p2=4, p3=3, p30=6), [
        ("mask", "mask", X), ("dyn_model", "dynModel", EQ), ("fix_mode", "fixMode", EQ),
        ("fixed_alt", "fixedAlt", APPROX), ("fixed_alt_var", "fixedAltVar", APPROX),
        ("min_elev_degrees", "minElev", EQ), ("dr_limit", "drLimit", EQ), ("pdop", "pDop", APPROX),
        ("tdop", "tDop", APPROX), ("pacc", "pAcc", EQ), ("tacc", "tAcc", EQ),
        ("static_hold_thresh", "staticHoldThresh", RAW(0.01)), ("dgps_time_out", "dgnssTimeOut", EQ),
        ("cno_thresh_num_svs", "cnoThreshNumSVs", EQ), ("cno_thresh", "cnoThresh", EQ),
        ("reserved1", "reserved0", LE), ("static_hold_max_dist", "staticHoldMaxDist", EQ),
        ("utc_standard", "utcStandard", EQ), ("reserved2", "reserved1", LE)]),
    "CFG-TP5": (0x06, 0x31, 32, _set(p0=1), [
        ("tp_idx", "tpIdx", EQ), ("version", "version", EQ), ("reserved1", "reserved0", LE),
        ("ant_cable_delay", "antCableDelay", EQ), ("rf_group_delay", "rfGroupDelay", EQ),
        ("freq_period", "freqPeriod", EQ), ("freq_period_lock", "freqPeriodLock", EQ),
        ("pulse_len_ratio", "pulseLenRatio", EQ), ("pulse_len_ratio_lock", "pulseLenRatioLock", EQ),
        ("user_delay", "userConfigDelay", EQ), ("flags", "flags", X)]),
    "CFG-GNSS": (0x06, 0x3E, 4 + 2 * 8, _count(3, 2), [
        ("msg_version", "msgVer", EQ), ("num_trk_ch_hw", "numTrkChHw", EQ), ("num_trk_ch_use", "numTrkChUse", EQ),
        ("num_config_blocks", "numConfigBlocks", EQ), ("blocks.{i}.res_trk_ch", "resTrkCh_{n}", EQ),
        ("blocks.{i}.max_trk_ch", "maxTrkCh_{n}", EQ), ("blocks.{i}.reserved1", "reserved0_{n}", EQ),
        ("blocks.{i}.flags", "flags_{n}", X)]),
}

GROUP_SIZES = {"svs": 3, "measurements": 2, "dwrd": 4, "vp": 17, "pending": 6, "usage": 6, "peak_usage": 6,
               "patches": 2, "data": 2, "blocks": 2}


def _lookup(fields, path):
    v = fields
    for part in path.split("."):
        v = v[int(part)] if part.isdigit() else v[part]
    return v


def _expand(rows):
    for ours, theirs, kind in rows:
        if "{i}" not in ours:
            yield ours, theirs, kind
            continue
        for i in range(GROUP_SIZES[ours.split(".")[0]]):
            yield ours.format(i=i), theirs.format(n=f"{i + 1:02d}"), kind


def _decode_file(tmp_path, data, name="in.ubx"):
    path = tmp_path / name
    path.write_bytes(data)
    with morvek.open(f"file://{path}", "ubx") as ch:
        return list(ch)


@pytest.mark.parametrize("name", sorted(CROSS))
def test_pyubx2_frames_decode_to_the_same_values(tmp_path, name):
    cls, mid, length, fix, rows = CROSS[name]
    rng = random.Random(name)
    frames, payloads = [], []
    for _ in range(40):
        p = bytearray(rng.randbytes(length))
        if fix:
            fix(p)
        payloads.append(bytes(p))
        frames.append(UBXMessage(bytes([cls]), bytes([mid]), GET, payload=bytes(p)).serialize())
    got = _decode_file(tmp_path, b"".join(frames))
    assert [m.name for m in got] == [name] * len(frames)
    for frame, msg in zip(frames, got):
        theirs = UBXReader.parse(frame, parsebitfield=0)
        assert msg.data == frame
        for ours_key, their_key, kind in _expand(rows):
            ours, their = _lookup(msg.fields, ours_key), getattr(theirs, their_key)
            assert kind(ours, their), (ours_key, ours, their_key, their)


def test_pyubx2_text_and_list_forms(tmp_path):
    texts = [(b"ROM CORE 3.01 (107888)", 30), (b"00080000", 10), (b"FWVER=SPG 3.01", 30), (b"PROTVER=18.00", 30)]
    ver = UBXMessage(b"\x0a", b"\x04", GET, payload=b"".join(t.ljust(n, b"\0") for t, n in texts)).serialize()
    notice = UBXMessage(b"\x04", b"\x02", GET, payload=b"antenna ok").serialize()
    got = _decode_file(tmp_path, ver + notice)
    assert [m.name for m in got] == ["MON-VER", "INF-NOTICE"]
    theirs = UBXReader.parse(ver)
    assert got[0].fields["software_version"] == theirs.swVersion.rstrip(b"\0").decode()
    assert got[0].fields["hardware_version"] == theirs.hwVersion.rstrip(b"\0").decode() == "00080000"
    assert got[0].fields["extension"] == [theirs.extension_01.rstrip(b"\0").decode(),
                                          theirs.extension_02.rstrip(b"\0").decode()]
    assert got[1].fields["message"] == UBXReader.parse(notice).message == "antenna ok"
    # Byte lists come as typed arrays, like every integer list of the GNSS codecs.
    assert isinstance(_decode_file(tmp_path, UBXMessage(b"\x27", b"\x03", GET, payload=bytes(9)).serialize(),
                                   "u.ubx")[0].fields["unique_id"], array.array)


PVT_INTS = [("itow", "iTOW", 1), ("year", "year", 1), ("month", "month", 1), ("day", "day", 1), ("hour", "hour", 1),
            ("min", "min", 1), ("sec", "second", 1), ("time_accuracy", "tAcc", 1), ("nanosec", "nano", 1),
            ("fix_type", "fixType", 1), ("num_satellites", "numSV", 1), ("lon", "lon", 1e-7), ("lat", "lat", 1e-7),
            ("height", "height", 1e-3), ("height_msl", "hMSL", 1e-3), ("h_acc", "hAcc", 1e-3),
            ("v_acc", "vAcc", 1e-3), ("vel_north", "velN", 1e-3), ("vel_east", "velE", 1e-3),
            ("vel_down", "velD", 1e-3), ("g_speed", "gSpeed", 1e-3), ("head_motion", "headMot", 1e-5),
            ("s_acc", "sAcc", 1e-3), ("head_acc", "headAcc", 1e-5), ("pdop", "pDOP", 0.01),
            ("head_vehicle", "headVeh", 1e-5), ("magnetic_declination", "magDec", 0.01),
            ("magnetic_declination_accuracy", "magAcc", 0.01)]
PVT_FLAGS = [("valid", "valid"), ("flags", "flags"), ("flags2", "flags2")]
# pyubx2 keeps these raw; the rest it scales by the factor.
PYUBX2_RAW = {"height", "height_msl", "h_acc", "v_acc", "vel_north", "vel_east", "vel_down", "g_speed", "s_acc"}
RANGES = {"itow": (0, 2**32 - 1), "year": (0, 65535), "time_accuracy": (0, 2**32 - 1), "nanosec": (-2**31, 2**31 - 1),
          "h_acc": (0, 2**32 - 1), "v_acc": (0, 2**32 - 1), "s_acc": (0, 2**32 - 1), "head_acc": (0, 2**32 - 1),
          "pdop": (0, 65535), "magnetic_declination": (-32768, 32767), "magnetic_declination_accuracy": (0, 65535)}


def test_our_nav_pvt_frames_parse_in_pyubx2_with_the_same_integers(tmp_path):
    rng = random.Random(15)
    sent = []
    for _ in range(200):
        raw = {}
        for key, _, _ in PVT_INTS:
            lo, hi = RANGES.get(key, (0, 255) if key in ("month", "day", "hour", "min", "sec", "fix_type",
                                                         "num_satellites") else (-2**31, 2**31 - 1))
            raw[key] = rng.randint(lo, hi)
        for key, _ in PVT_FLAGS:
            raw[key] = rng.randint(0, 255)
        sent.append(raw)
    path = tmp_path / "out.ubx"
    with morvek.open(f"file://{path}?write", "ubx") as ch:
        for raw in sent:
            fields = {k: raw[k] * f if f != 1 else raw[k] for k, _, f in PVT_INTS}
            fields.update({k: raw[k] for k, _ in PVT_FLAGS})
            ch.send(Message("NAV-PVT", fields))
    data = path.read_bytes()
    assert len(data) == 100 * len(sent)
    for i, raw in enumerate(sent):
        theirs = UBXReader.parse(data[100 * i:100 * (i + 1)], parsebitfield=0)
        for key, attr, factor in PVT_INTS:
            value = getattr(theirs, attr)
            got = value if factor == 1 or key in PYUBX2_RAW else round(value / factor)
            assert got == raw[key], (key, raw[key], value)
        for key, attr in PVT_FLAGS:
            assert int.from_bytes(getattr(theirs, attr), "little") == raw[key]


def test_nav_pvt_time_defaults_from_a_simulated_clock(bus_name):
    clock = Clock(1700000000.25)
    tx = morvek.open(bus_name, "ubx", clock=clock)
    rx = morvek.open(bus_name, clock=clock)
    tx.send(Message("NAV-PVT", {"lat": 48.1173}))
    frame = rx.recv(0).data
    theirs = UBXReader.parse(frame, parsebitfield=0)
    gps_ms = round((1700000000.25 - 315964800 + 18) * 1000)
    assert theirs.iTOW == gps_ms % 604800000
    assert (theirs.year, theirs.month, theirs.day, theirs.hour, theirs.min, theirs.second) == (2023, 11, 14, 22, 13, 20)
    assert theirs.nano == 250000000 and theirs.fixType == 3 and theirs.valid == b"\x07" and theirs.flags == b"\x01"
    assert theirs.lat == 48.1173
    clock.advance(604800)
    tx.send(Message("NAV-PVT"))
    assert UBXReader.parse(rx.recv(0).data).iTOW == gps_ms % 604800000
    tx.close()
    rx.close()


def test_decoded_messages_from_a_stream_in_pieces(tmp_path, bus_name):
    pvt = UBXMessage(b"\x01", b"\x07", GET, payload=bytes(92)).serialize()
    ack = UBXMessage(b"\x05", b"\x01", GET, payload=b"\x06\x00").serialize()
    tx = morvek.open(bus_name)
    rx = morvek.open(bus_name, "ubx")
    tx.send(Message(data=b"\x00\xb5" + pvt[:50]))
    assert rx.recv(0) is None
    tx.send(Message(data=pvt[50:] + ack + b"\xb5"))
    got = [rx.recv(0), rx.recv(0)]
    assert [m.name for m in got] == ["NAV-PVT", "ACK-ACK"]
    assert got[0].data == pvt and got[1].fields == {"class": 6, "msg_id": 0}
    assert rx.recv(0) is None
    tx.close()
    rx.close()


@pytest.mark.parametrize("message, error", [
    (Message("NAV-SAT"), 'the ubx codec cannot encode "NAV-SAT" (NAV-PVT; other packets: send their bytes as data)'),
    (Message("NAV-PVT", {"lon": 1000}), "encode error: field lon: 1000 is out of range"),
    (Message("NAV-PVT", {"fix_type": "3D"}), 'encode error: field fix_type: "3D" is not a number'),
    (Message("NAV-PVT", {"speed": 1.0}), 'encode error: NAV-PVT has no field "speed"'),
])
def test_encode_errors_reach_python(bus_name, message, error):
    with morvek.open(bus_name, "ubx") as ch:
        with pytest.raises(Exception) as info:
            ch.send(message)
        assert str(info.value) == error


def test_float_fields_that_are_not_finite_are_none(tmp_path):
    payload = bytearray(48)
    payload[11] = 1
    struct.pack_into("<ddf", payload, 16, math.inf, math.nan, -math.inf)
    got = _decode_file(tmp_path, UBXMessage(b"\x02", b"\x15", GET, payload=bytes(payload)).serialize())
    m = got[0].fields["measurements"][0]
    assert (m["pr_mes"], m["cp_mes"], m["do_mes"]) == (None, None, None)
