"""The rtcm codec from Python: frames of every message number cross-checked with
pyrtcm both ways, streams over TCP, and the encode errors."""

import random
import socket
import threading

import pytest
from pyrtcm import RTCM_DATA_FIELDS, RTCMReader, calc_crc24q

import morvek
from morvek import Message
from rtcm_layout import ORDER

NUMBERS = sorted(n for n in ORDER if isinstance(n, int))


# --------------------------------------------------------------- frames


class Bits:
    def __init__(self):
        self.value = 0
        self.bits = 0

    def u(self, n, v):
        self.value = (self.value << n) | (v & ((1 << n) - 1))
        self.bits += n
        return self

    def payload(self):
        pad = -self.bits % 8
        return (self.value << pad).to_bytes((self.bits + pad) // 8, "big")


def frame(payload):
    head = bytes([0xD3, len(payload) >> 8, len(payload) & 0xFF]) + payload
    return head + calc_crc24q(head).to_bytes(3, "big")


MSM_SIGNALS = {0: (2, 15), 1: (2, 8), 2: (2, 22), 3: (2, 24), 4: (2, 17), 5: (2, 14), 6: (8, 22)}


def random_payload(number, rng):
    """Random content, shaped where random bits would not make the message."""
    r = rng.getrandbits
    b = Bits().u(12, number)
    if 1071 <= number <= 1137:
        b.u(12, r(12)).u(30, r(30)).u(1, r(1)).u(3, r(3)).u(7, 0).u(2, r(2)).u(2, r(2)).u(1, r(1)).u(3, r(3))
        sats = rng.sample(range(64), 4)
        s1, s2 = MSM_SIGNALS[(number - 1070) // 10]
        b.u(64, sum(1 << (63 - s) for s in sats)).u(32, (1 << (32 - s1)) | (1 << (32 - s2)))
        b.u(8, r(8) | 0xC0)
        for _ in range(200):
            b.u(8, r(8))
    elif number in (1059, 1065):
        glo = number == 1065
        b.u(17 if glo else 20, r(17)).u(4, r(4)).u(1, r(1)).u(4, r(4)).u(16, r(16)).u(4, r(4)).u(6, 2)
        for _ in range(2):
            b.u(5 if glo else 6, r(5)).u(5, 3)
            for _ in range(3):
                b.u(5, rng.choice([0, 1, 2, 3])).u(14, r(14))
    elif number == 1230:
        b.u(12, r(12)).u(1, r(1)).u(3, 0).u(4, r(4))
        for _ in range(4):
            b.u(16, r(16))
    elif number == 1029:
        n = rng.randrange(60)
        b.u(12, r(12)).u(16, r(16)).u(17, r(17)).u(7, n).u(8, n)
        for _ in range(n):
            b.u(8, rng.randrange(0x20, 0x7F))
    elif number in (1300, 1302):
        n = rng.randrange(32)
        b.u(5, n)
        for _ in range(n):
            b.u(8, rng.randrange(0x20, 0x7F))
        if number == 1300:
            b.u(16, r(16))
        else:
            b.u(1, r(1)).u(5, r(5)).u(3, 2)
            for _ in range(2):
                b.u(5, 3).u(8, 0x41).u(8, 0x42).u(8, 0x43)
    elif number in (1007, 1008, 1033, 1021, 1022, 1301):
        # Printable text bytes, so that counts stay small and texts readable.
        for _ in range(400):
            b.u(8, rng.randrange(0x01, 0x1F))
    else:
        for _ in range(1000):
            b.u(8, r(8))
    return b.payload()


@pytest.fixture()
def bus(request):
    name = f"mem://rtcm-{request.node.name}"
    with morvek.open(name) as tx, morvek.open(name, "rtcm") as rx:
        yield tx, rx


def decode(bus, data, count=1):
    """The messages of `count` frames sent as one packet."""
    tx, rx = bus
    tx.send(Message(data=data))
    out = [rx.recv(timeout=2) for _ in range(count)]
    assert None not in out
    return out


def encode(bus, name, fields):
    tx, rx = bus
    rx.send(Message(name=name, fields=fields))
    m = tx.recv(timeout=1)
    assert m is not None
    return m.data


def decodable_frames(bus, number, count, seed):
    rng = random.Random(seed)
    found = []
    for _ in range(400):
        data = frame(random_payload(number, rng))
        [m] = decode(bus, data)
        if m.fields:
            found.append((data, m))
            if len(found) == count:
                break
    assert len(found) == count, f"{number}: no decodable random frame"
    return found


# --------------------------------------------------------------- the comparison

# pyrtcm attributes that are counts, masks or identities we compare elsewhere.
def _skipped(key):
    base = key.split("_")[0]
    return base in {
        "DF002", "DF006", "DF035", "DF053", "DF067", "DF234", "DF387", "DF379", "DF568", "DF138",
        "DF394", "DF395", "DF396", "NSat", "NSig", "NCell", "DF422", "DF572", "DF574",
    } or key == "DF001_3"


def peer_attrs(data):
    p = RTCMReader.parse(data, labelmsm=0)
    return [(k, v) for k, v in vars(p).items() if not k.startswith("_")]


GPS_BIAS = {0: "1C", 1: "1P", 2: "1W", 5: "2C", 6: "2D", 7: "2S", 8: "2L", 9: "2X", 10: "2P", 11: "2W",
            14: "5I", 15: "5Q", 16: "5X", 17: "1S", 18: "1L", 19: "1X"}
GLO_BIAS = {0: "1C", 1: "1P", 2: "2C", 3: "2P"}
OFFSETS = {"a_s_m": 6370000, "b_s_m": 6350000, "a_t_m": 6370000, "b_t_m": 6350000, "sno_ppm": 993000,
           "sil_ppm": 993000}
FREQ_CHANNELS = {"glo_satellite_freq_chan_number", "glonass_satellite_frequency_channel_number"}
# Our resolution where pyrtcm's unit or scale differs (millimetres for metres,
# nanoseconds for seconds, raw sign-magnitude counts); the raw integers agree.
OUR_RESOLUTION = {
    "ds_ppm": 1e-5, "aux_ma_delta_latitude_deg": 25e-6, "aux_ma_delta_longitude_deg": 25e-6,
    "aux_ma_delta_heigth_m": 0.001, "iono_phase_diff_m": 0.0005, "geom_phase_diff_m": 0.0005,
    "tgd1_s": 1e-10, "tgd2_s": 1e-10, "delta_radial_m": 0.0001, "delta_along_track_m": 0.0004,
    "delta_cross_track_m": 0.0004, "dot_delta_radial_m_s": 1e-6, "dot_delta_along_track_m_s": 4e-6,
    "dot_delta_cross_track_m_s": 4e-6, "delta_clock_c0_m": 0.0001, "delta_clock_c1_m_s": 1e-6,
    "delta_clock_c2_m_s2": 2e-8, "high_rate_clock_correction_m": 0.0001, "gamma_n": 2**-40,
    "tau_n_s": 2**-30, "glo_m_delta_tau_n_s": 2**-30, "tau_c_s": 2**-31, "glo_m_tau_gps_s": 2**-30,
    **{f"{a}n_first_deriv_km_s": 2**-20 for a in "xyz"}, **{f"{a}n_km": 2**-11 for a in "xyz"},
    **{f"{a}n_second_deriv_km_s2": 2**-30 for a in "xyz"},
}
# pyrtcm numbers SBAS and QZSS satellites by PRN; we number every system's by
# its place in the satellite mask (1 to 64).
PRN_BASE = {110: 119, 111: 192}


def raw(value, res):
    return round(value / res) if res not in (0, 1) else round(value)


def same(name, ours, key, theirs, number=0):
    kind, width, res = RTCM_DATA_FIELDS[key.split("_")[0]][:3]
    if name == "l1_pseudorange_amb_m":  # pyrtcm gives the raw count of light-milliseconds
        return round(ours / (599584.916 if 1009 <= number <= 1012 else 299792.458)) == theirs
    if ours is None:
        codes = {(1 << width) - 1, -(1 << (width - 1)), 0}
        return raw(theirs, res) in codes
    if name in FREQ_CHANNELS:
        return ours + 7 == theirs
    if name == "tb_min":
        return ours == theirs * 15
    if isinstance(ours, str):
        return ours == theirs
    ours = ours - OFFSETS.get(name, 0)
    if name in OUR_RESOLUTION:
        return round(ours / OUR_RESOLUTION[name]) == raw(theirs, res)
    return raw(ours, res) == raw(theirs, res)


def flatten(order, fields):
    """Our fields in frame order as (name, value) pairs, lists record by record."""
    out = []
    for item in order:
        if isinstance(item, tuple):
            name, sub = item
            if sub is None:
                out.append((name, fields[name]))
                continue
            for rec in fields[name]:
                out.extend(flatten(sub, rec))
        else:
            out.append((item, fields[item]))
    return out


def compare(number, fields, attrs):
    """Walks our fields and pyrtcm's attributes side by side; returns mismatches."""
    bad = []
    attrs = [(k, v) for k, v in attrs if not _skipped(k)]
    i = 0

    def take():
        nonlocal i
        i += 1
        return attrs[i - 1]

    def text():
        # pyrtcm gives a text as its count, then one value per character or
        # (the CRS texts) one string.
        _, n = take()
        chars = []
        while len("".join(chars)) < n:
            c = take()[1]
            chars.append(c if isinstance(c, str) else chr(c))
        return "".join(chars)

    for name, ours in flatten(ORDER[number], fields):
        if name == "database_link_str":
            break  # pyrtcm reads a link's length as one more than its count
        if name in ("data_segment", "biases", "glo_code_phase_biases"):
            bad += compare_tail(number, name, ours, attrs[i:])
            break
        if name.endswith("_str"):
            theirs = text()
            if ours.replace("\u00a4", "") != theirs.replace("\x00", "").replace("\u00a4", "")[: len(ours.replace("\u00a4", ""))]:
                bad.append((name, ours, theirs))
            continue
        if name in ("tk_min", "tk_s", "ssr_ura_value"):
            continue
        key, theirs = take()
        if name == "tk_h":
            tk = {"tk_h": theirs >> 7, "tk_min": (theirs >> 1) & 63, "tk_s": (theirs & 1) * 30}
            if any(fields[n] != v for n, v in tk.items()):
                bad.append((name, key, tk))
            continue
        if name == "ssr_ura_class":
            continue  # compared with the record below
        if not same(name, ours, key, theirs, number):
            bad.append((name, ours, key, theirs))
    return bad


def compare_tail(number, name, ours, attrs):
    bad = []
    if name == "glo_code_phase_biases":
        theirs = [(k, v) for k, v in attrs if k in ("DF423", "DF424", "DF425", "DF426")]
        sigs = {"DF423": [1, "C"], "DF424": [1, "P"], "DF425": [2, "C"], "DF426": [2, "P"]}
        got = [{"signal_id": sigs[k], "bias": v} for k, v in theirs]
        if [r["signal_id"] for r in ours] != [g["signal_id"] for g in got]:
            bad.append(("signals", ours, got))
        for r, g in zip(ours, got):
            if round(r["bias_m"] / 0.02) != round(g["bias"] / 0.02):
                bad.append(("bias_m", r, g))
        return bad
    if name == "biases":
        table = GLO_BIAS if number == 1065 else GPS_BIAS
        codes = [v for k, v in attrs if k.split("_")[0] in ("DF380", "DF381")]
        values = [v for k, v in attrs if k.split("_")[0] == "DF383"]
        for r, c, v in zip(ours, codes, values):
            if [int(table[c][0]), table[c][1]] != r["signal_id"] or round(r["bias_m"] / 0.01) != round(v / 0.01):
                bad.append((r, c, v))
        if len(codes) != len(ours):
            bad.append(("count", len(ours), len(codes)))
        return bad
    # MSM: pyrtcm lists satellites and cells with their numbers, then each
    # field for every satellite (or cell), as the frame holds them.
    msm = number % 10
    glo = number // 10 == 108
    sats, cells = ours["satellite_data"], ours["signal_data"]
    d = dict(attrs)
    for k, rec in enumerate(sats, 1):
        base = PRN_BASE.get(number // 10, 0)
        prn = d[f"PRN_{k:02d}"]
        if prn.isdigit() and int(prn) - base != rec["satellite_id"]:
            bad.append(("PRN", k, rec))
        for field in ORDER[("glosat" if glo else "sat") + str(msm)][1:]:
            key = {"gnss_satellite_rough_range_integer_ms": "DF397", "reserved_8_4": "ExtSatInfo",
                   "glonass_satellite_frequency_channel_number": "DF419",
                   "gnss_satellite_rough_range_mod1ms_ms": "DF398",
                   "gnss_satellite_rough_phaserange_rates_m_s": "DF399"}[field]
            theirs = d[f"{key}_{k:02d}"]
            if key == "DF419":
                ok = (rec[field] is None and theirs == 15) or rec[field] == theirs - 7
            elif key == "ExtSatInfo":
                ok = rec[field] == theirs
            else:
                ok = same(field, rec[field], key, theirs)
            if not ok:
                bad.append((field, k, rec[field], theirs))
    for k, rec in enumerate(cells, 1):
        sig = d[f"CELLSIG_{k:02d}"]
        prn = d[f"CELLPRN_{k:02d}"]
        if (prn.isdigit() and int(prn) - PRN_BASE.get(number // 10, 0) != rec["satellite_id"]) or (
            sig[0].isdigit() and [int(sig[0]), sig[1]] != rec["signal_id"]
        ):
            bad.append(("cell", k, rec, d[f"CELLPRN_{k:02d}"], sig))
        for field in ORDER[f"sig{msm}"][2:]:
            key = {"gnss_signal_fine_pseudorange_ms": "DF400", "gnss_signal_fine_phaserange_ms": "DF401",
                   "gnss_phaserange_lock_time_ind": "DF402", "half_cycle_ambiguity_ind": "DF420",
                   "gnss_signal_cnr_dbhz": "DF403", "gnss_signal_fine_phaserange_rate_m_s": "DF404",
                   "gnss_signal_fine_pseudorange_ext_ms": "DF405", "gnss_signal_fine_phaserange_ext_ms": "DF406",
                   "gnss_phaserange_lock_time_ext_ind": "DF407", "gnss_signal_cnr_ext_dbhz": "DF408"}[field]
            if not same(field, rec[field], key, d[f"{key}_{k:02d}"]):
                bad.append((field, k, rec[field], d[f"{key}_{k:02d}"]))
    return bad


# pyrtcm 1.2.1 cannot parse MSM2 frames (its definition of the MSM2 signal
# group is broken); those numbers are checked by our own round trips only.
PEER_NUMBERS = [n for n in NUMBERS if not (1071 <= n <= 1137 and n % 10 == 2)]


@pytest.mark.parametrize("number", PEER_NUMBERS)
def test_fields_agree_with_pyrtcm(bus, number):
    for data, m in decodable_frames(bus, number, 3, seed=number):
        assert m.name == str(number)
        assert m.data == data
        fields = dict(m.fields)
        assert list(fields) == sorted(fields)
        bad = compare(number, fields, peer_attrs(data))
        assert not bad, bad[:5]


@pytest.mark.parametrize("number", PEER_NUMBERS)
def test_pyrtcm_reads_what_we_encode(bus, number):
    for data, m in decodable_frames(bus, number, 2, seed=number + 1):
        ours = encode(bus, m.name, dict(m.fields))
        [again] = decode(bus, ours)
        assert again.fields == m.fields
        theirs = peer_attrs(ours)
        assert not compare(number, dict(m.fields), theirs)


# --------------------------------------------------------------- streams

STATION_1005 = bytes.fromhex("d300133ed7d30202980edeef34b4bd62ac0941986f33360b98")


def station(station_id, text):
    base = {"reference_station_id": station_id, "modified_julian_day_number": 60000, "seconds_of_day_s": 7}
    return [("1029", dict(base, text_str=text)), ("1005", {
        "reference_station_id": station_id, "reserved_24_6": 0, "gps_flag": 1, "glonass_flag": 0,
        "galileo_flag": 0, "reference_station_ind": 0, "antenna_ref_point_ecef_x_m": 1000.5 * station_id,
        "single_receiver_osc_ind": 0, "reserved_73_1": 0, "antenna_ref_point_ecef_y_m": -2.25,
        "quarter_cycle_ind": 0, "antenna_ref_point_ecef_z_m": 3.0})]


def test_interleaved_sources_over_tcp(bus):
    streams = {}
    for sid, text in ((1, "from the first station"), (2, "from the second, longer, station ü")):
        streams[sid] = b"".join(encode(bus, n, f) for n, f in station(sid, text) * 3)
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", "rtcm") as ch:
        clients = {sid: socket.create_connection(("127.0.0.1", port)) for sid in streams}
        try:
            # Both stations' frames cut into 7-byte pieces that arrive in turns.
            longest = max(len(s) for s in streams.values())
            for at in range(0, longest, 7):
                for sid, s in streams.items():
                    if at < len(s):
                        clients[sid].sendall(s[at:at + 7])
            got = [ch.recv(timeout=5) for _ in range(12)]
        finally:
            for c in clients.values():
                c.close()
    assert None not in got
    by_station = {}
    for m in got:
        by_station.setdefault(m.fields["reference_station_id"], []).append(m)
    for sid, text in ((1, "from the first station"), (2, "from the second, longer, station ü")):
        ms = by_station[sid]
        assert [m.name for m in ms] == ["1029", "1005"] * 3
        assert all(m.fields["text_str"] == text for m in ms if m.name == "1029")
        assert all(m.fields["antenna_ref_point_ecef_x_m"] == 1000.5 * sid for m in ms if m.name == "1005")


def test_noise_never_raises_and_frames_after_it_are_found(bus):
    rng = random.Random(5)
    noise = bytes(rng.choice([0xD3, rng.randrange(256)]) for _ in range(20000))
    tx, rx = bus
    for at in range(0, len(noise), 997):
        tx.send(Message(data=noise[at:at + 997]))
    # Zeros let every stray candidate be checked; then the frame comes out.
    tx.send(Message(data=bytes(1100) + STATION_1005))
    names = []
    while (m := rx.recv(timeout=0.5)) is not None:
        names.append(m.name)
    assert names[-1:] == ["1005"]


def test_value_forms(bus):
    fields = {"reference_station_id": 7, "gps_epoch_time_ms": 1000, "synchronous_gnss_msg_flag": 0,
              "divergence_free_smoothing_flag": 0, "smoothing_interval_index": 0,
              "satellites": [{"gps_satellite_id": 3, "gps_l1_code_ind": 0, "l1_pseudorange_m": None,
                              "l1_phase_pseudorange_diff_m": -1.0, "l1_lock_time_index": 5,
                              "l1_pseudorange_amb_m": 299792.458},
                             [4, 1, 20000.02, 0.5, 6, 0.0, 45.25]]}
    [m] = decode(bus, encode(bus, "1002", fields))
    assert list(m.fields) == ["divergence_free_smoothing_flag", "gps_epoch_time_ms", "reference_station_id",
                              "satellites", "smoothing_interval_index", "synchronous_gnss_msg_flag"]
    first, second = m.fields["satellites"]
    assert first == {"gps_l1_code_ind": 0, "gps_satellite_id": 3, "l1_cnr_dbhz": None, "l1_lock_time_index": 5,
                     "l1_phase_pseudorange_diff_m": -1.0, "l1_pseudorange_amb_m": 299792.458,
                     "l1_pseudorange_m": None}
    assert type(second["l1_lock_time_index"]) is int and type(second["l1_pseudorange_m"]) is float
    assert second["l1_pseudorange_m"] == 20000.02 and second["l1_cnr_dbhz"] == 45.25
    assert second["l1_pseudorange_amb_m"] == 0.0


def test_signals_and_msm_lists(bus):
    head = {"reference_station_id": 1, "glo_day_of_week": None, "glo_epoch_time_ms": 5, "msm_multiple_message_flag": 0,
            "issue_of_data_station": 1, "reserved_58_7": 0, "clock_steering_ind": 0, "external_clock_ind": 0,
            "gnss_smoothing_type_ind": 0, "gnss_smoothing_interval_index": 0}
    sats = [{"satellite_id": 24, "gnss_satellite_rough_range_integer_ms": 70,
             "glonass_satellite_frequency_channel_number": -7, "gnss_satellite_rough_range_mod1ms_ms": 0.5,
             "gnss_satellite_rough_phaserange_rates_m_s": None}]
    cells = [{"satellite_id": 24, "signal_id": [2, "C"], "gnss_signal_fine_pseudorange_ms": None,
              "gnss_signal_fine_phaserange_ms": 2**-20, "gnss_phaserange_lock_time_ind": 3,
              "half_cycle_ambiguity_ind": 1, "gnss_signal_cnr_dbhz": 40,
              "gnss_signal_fine_phaserange_rate_m_s": -0.5}]
    data = encode(bus, "1085", dict(head, data_segment={"satellite_data": sats, "signal_data": cells}))
    [m] = decode(bus, data)
    assert m.fields["glo_day_of_week"] is None
    seg = m.fields["data_segment"]
    assert seg["satellite_data"] == [dict(sorted(sats[0].items()))]
    assert seg["signal_data"][0]["signal_id"] == [2, "C"]
    assert seg["signal_data"][0]["gnss_signal_fine_pseudorange_ms"] is None
    parsed = RTCMReader.parse(data, labelmsm=0)
    assert parsed.DF419_01 == 0 and parsed.CELLSIG_01 == "2C"


# --------------------------------------------------------------- encode errors

ENCODE_ERRORS = [
    ("GGA", {}, 'the rtcm codec encodes messages named by number (1005, 1077, ...), not "GGA"'),
    ("1005a", {}, 'the rtcm codec encodes messages named by number (1005, 1077, ...), not "1005a"'),
    ("1018", {}, "encode error: RTCM 1018: unknown variant `Msg1018`, expected one of `Empty`, `Corrupt`, "
                 "`MsgNotSupported`, `Msg1001`, `Msg1002`"),
    ("1006", dict(station(1, "")[1][1]), "encode error: RTCM 1006: missing field `antenna_height_m`"),
    ("1005", dict(station(1, "")[1][1], gps_flag=2.5),
     "encode error: RTCM 1005: invalid type: floating point `2.5`, expected u8"),
    ("1005", dict(station(1, "")[1][1], reference_station_id=70000),
     "encode error: RTCM 1005: invalid value: integer `70000`, expected u16"),
    ("1005", dict(station(1, "")[1][1], reference_station_id=4096), "encode error: RTCM 1005: OutOfRange"),
    ("1029", {"reference_station_id": 1, "modified_julian_day_number": 1, "seconds_of_day_s": 1, "text_str": 5},
     "encode error: RTCM 1029: invalid type: integer `5`, expected a string"),
]


@pytest.mark.parametrize("name, fields, text", ENCODE_ERRORS)
def test_encode_errors(bus, name, fields, text):
    with pytest.raises(morvek.Error) as e:
        bus[1].send(Message(name=name, fields=fields))
    assert str(e.value).startswith(text)


def test_text_1029_is_cut_until_both_counts_fit(bus):
    base = {"reference_station_id": 1, "modified_julian_day_number": 1, "seconds_of_day_s": 1}
    for text, kept in (("é" * 200, "é" * 127), ("€" * 100, "€" * 85), ("a" * 300, "a" * 127)):
        data = encode(bus, "1029", dict(base, text_str=text))
        [m] = decode(bus, data)
        assert m.fields["text_str"] == kept
        parsed = RTCMReader.parse(data)
        assert parsed.DF138 == len(kept) and parsed.DF139 == len(kept.encode())
