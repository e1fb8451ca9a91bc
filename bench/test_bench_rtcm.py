"""Reading an RTCM 3 stream: a file:// channel with the rtcm codec against
pyrtcm's reader, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_rtcm.py --benchmark-group-by=group

The stream is what a reference station sends: per epoch MSM7 of GPS, GLONASS,
Galileo and BeiDou (10 satellites with 2 signals each), the station position
(1005), and every tenth epoch its descriptors (1033) and ephemerides (1019,
1020, 1045). Both readers decode every field of every frame; in the "fields"
group every field is read once from Python as well (pyrtcm makes its Python
values as it parses, morvek when the fields are first looked at).
"""

import os
import random

import pytest
from pyrtcm import RTCMReader

import morvek
from morvek import Message

EPOCHS = int(os.environ.get("MORVEK_BENCH_EPOCHS", "2000"))

MSM_HEAD = {"reference_station_id": 1, "msm_multiple_message_flag": 0, "issue_of_data_station": 0,
            "reserved_58_7": 0, "clock_steering_ind": 0, "external_clock_ind": 0, "gnss_smoothing_type_ind": 0,
            "gnss_smoothing_interval_index": 0}
SYSTEMS = {"1077": ("gps_epoch_time_ms", [[1, "C"], [2, "L"]]), "1087": ("glo_epoch_time_ms", [[1, "C"], [2, "C"]]),
           "1097": ("gal_epoch_time_ms", [[1, "C"], [5, "Q"]]), "1127": ("bds_epoch_time_ms", [[2, "I"], [7, "I"]])}


def msm7(name, epoch, rng):
    time_field, signals = SYSTEMS[name]
    sats, cells = [], []
    for sat in sorted(rng.sample(range(1, 37), 10)):
        rec = {"satellite_id": sat, "gnss_satellite_rough_range_integer_ms": rng.randrange(60, 90),
               "gnss_satellite_rough_range_mod1ms_ms": rng.randrange(1024) / 1024,
               "gnss_satellite_rough_phaserange_rates_m_s": rng.randrange(-800, 800)}
        rec["glonass_satellite_frequency_channel_number" if name == "1087" else "reserved_8_4"] = (
            rng.randrange(-7, 7) if name == "1087" else 0)
        sats.append(rec)
        for sig in signals:
            cells.append({"satellite_id": sat, "signal_id": sig,
                          "gnss_signal_fine_pseudorange_ext_ms": rng.randrange(-500000, 500000) * 2**-29,
                          "gnss_signal_fine_phaserange_ext_ms": rng.randrange(-8000000, 8000000) * 2**-31,
                          "gnss_phaserange_lock_time_ext_ind": rng.randrange(1024), "half_cycle_ambiguity_ind": 0,
                          "gnss_signal_cnr_ext_dbhz": rng.randrange(400, 800) / 16,
                          "gnss_signal_fine_phaserange_rate_m_s": rng.randrange(-16000, 16000) / 10000})
    fields = dict(MSM_HEAD, data_segment={"satellite_data": sats, "signal_data": cells})
    fields[time_field] = epoch * 1000 % 86400000
    if name == "1087":
        fields["glo_day_of_week"] = 3
    return Message(name=name, fields=fields)


def station():
    return Message(name="1005", fields={
        "reference_station_id": 1, "reserved_24_6": 0, "gps_flag": 1, "glonass_flag": 1, "galileo_flag": 1,
        "reference_station_ind": 0, "antenna_ref_point_ecef_x_m": 4027893.6719, "single_receiver_osc_ind": 0,
        "reserved_73_1": 0, "antenna_ref_point_ecef_y_m": 307045.9064, "quarter_cycle_ind": 0,
        "antenna_ref_point_ecef_z_m": 4919475.1704})


def descriptors():
    return Message(name="1033", fields={
        "reference_station_id": 1, "antenna_descriptor_str": "TRM59800.00     SCIS", "antenna_setup_id": 0,
        "antenna_serial_number_str": "5000118623", "receiver_type_descriptor_str": "SEPT POLARX5",
        "receiver_firmware_version_str": "5.4.0", "receiver_serial_number_str": "3049325"})


def ephemerides(rng):
    gps = {"gps_satellite_id": 5, "gps_week_number": 200, "ura_index": 0, "code_on_l2_ind": 1, "idot_sc_s": 1e-10,
           "iode": 77, "toc_s": 360000, "af2_s_s2": 0, "af1_s_s": 1e-12, "af0_s": 1e-4, "iodc": 77, "crs_m": 10.5,
           "delta_n_sc_s": 1.4e-9, "m0_sc": 0.3, "cuc_rad": 1e-6, "eccentricity": 0.01, "cus_rad": 1e-6,
           "sqrt_a_sqrt_m": 5153.6, "toe_s": 360000, "cic_rad": 1e-7, "omega0_sc": -0.5, "cis_rad": 1e-7,
           "i0_sc": 0.3, "crc_m": 200.5, "omega_sc": 0.7, "omegadot_sc_s": -2.6e-9, "tgd_s": -1e-8,
           "sv_health_ind": 0, "l2_p_data_flag": 0, "fit_interval_ind": 0}
    gal = {"gal_satellite_id": 11, "gal_week_number": 1200, "iodnav": 99, "sisa_e1_e5a_index": 107,
           "idot_sc_s": 1e-10, "toc_s": 30000, "af2_s_s2": 0, "af1_s_s": 1e-12, "af0_s": 1e-4, "crs_m": 10.5,
           "delta_n_sc_s": 1.4e-9, "m0_sc": 0.3, "cuc_rad": 1e-6, "eccentricity": 0.01, "cus_rad": 1e-6,
           "sqrt_a_sqrt_m": 5440.6, "toe_s": 30000, "cic_rad": 1e-7, "omega0_sc": -0.5, "cis_rad": 1e-7,
           "i0_sc": 0.3, "crc_m": 200.5, "omega_sc": 0.7, "omegadot_sc_s": -2.6e-9, "bgd_e1_e5a_s": 1e-9,
           "e5a_sig_health_ind": 0, "e5a_data_validity_flag": 0, "reserved_489_7": 0}
    glo = {"glo_satellite_id": 3, "glo_satellite_freq_chan_number": 1, "glo_alm_health_flag": 1,
           "glo_alm_health_avail_flag": 1, "p1_ind": 0, "tk_h": 13, "tk_min": 45, "tk_s": 30,
           "glo_eph_health_flag": 0, "p2_flag": 1, "tb_min": 780, "xn_first_deriv_km_s": -1.0, "xn_km": 9765.5,
           "xn_second_deriv_km_s2": 0, "yn_first_deriv_km_s": 2.5, "yn_km": -12000.25, "yn_second_deriv_km_s2": 0,
           "zn_first_deriv_km_s": 0.5, "zn_km": 20000.0, "zn_second_deriv_km_s2": 0, "p3_flag": 0, "gamma_n": 0,
           "glo_m_p_ind": 3, "glo_m_3str_ln_flag": 0, "tau_n_s": -1e-6, "glo_m_delta_tau_n_s": 0, "en_d": 0,
           "glo_m_p4_flag": 0, "glo_m_ft_ind": 0, "glo_m_nt_d": 100, "glo_m_m_ind": 1, "additional_data_flag": 1,
           "na_d": 100, "tau_c_s": 1e-8, "glo_m_n4_year": 8, "glo_m_tau_gps_s": 1e-9, "glo_m_5str_ln_flag": 0,
           "reserved_353_7": 0}
    return [Message(name="1019", fields=gps), Message(name="1020", fields=glo), Message(name="1045", fields=gal)]


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    rng = random.Random(1)
    path = str(tmp_path_factory.mktemp("rtcm") / "station.rtcm3")
    frames = 0
    with morvek.open("mem://bench-rtcm", "rtcm") as enc, morvek.open("mem://bench-rtcm") as raw, \
            open(path, "wb") as f:
        for epoch in range(EPOCHS):
            msgs = [msm7(n, epoch, rng) for n in SYSTEMS] + [station()]
            if epoch % 10 == 0:
                msgs += [descriptors()] + ephemerides(rng)
            for m in msgs:
                enc.send(m)
                f.write(raw.recv(timeout=1).data)
                frames += 1
    return path, frames


def _morvek_read(path, frames, fields):
    n = 0
    with morvek.open("file://" + path, "rtcm") as ch:
        for m in ch:
            if fields:
                for _ in m.fields.values():
                    pass
            n += 1
    assert n == frames


def _pyrtcm_read(path, frames, fields):
    n = 0
    with open(path, "rb") as f:
        for _raw, parsed in RTCMReader(f):
            if fields:
                for _ in vars(parsed).values():
                    pass
            n += 1
    assert n == frames


WHAT = {"records": False, "fields": True}


@pytest.mark.parametrize("what", WHAT)
def test_read_morvek(benchmark, stream, what):
    benchmark.group = f"read an RTCM 3 station stream: {what}"
    benchmark.extra_info["frames"] = stream[1]
    benchmark.pedantic(_morvek_read, args=(*stream, WHAT[what]), rounds=3, iterations=1)


@pytest.mark.parametrize("what", WHAT)
def test_read_pyrtcm(benchmark, stream, what):
    benchmark.group = f"read an RTCM 3 station stream: {what}"
    benchmark.extra_info["frames"] = stream[1]
    benchmark.pedantic(_pyrtcm_read, args=(*stream, WHAT[what]), rounds=1, iterations=1)
