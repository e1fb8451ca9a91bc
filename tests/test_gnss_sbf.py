"""The sbf codec against sbf-parser both ways, over TCP and on a simulated clock.

Intended differences from the peer:
- do-not-use values (4294967295, 65535, 255, -2e10, and 0 for DOP values and
  NrSV, -128 for ReceiverTime) are None here; sbf-parser gives them as stored;
- 32-bit floats are given through their shortest text (0.1 stays 0.1; sbf-parser
  widens them to 0.10000000149011612);
- PVT and AttEuler modes are split into `mode` (low four bits), `mode_name` and,
  for PVTGeodetic, `mode_2d`; WACorrInfo, AlertFlag, PPPInfo, Misc and the
  reserved fields are not reported;
- INSNavGeod is not in sbf-parser: its blocks are packed here by hand.
"""

import random
import socket
import struct
import time

import pytest
import sbf_parser
import sbf_parser.block_structure as layouts

import morvek
from morvek import Message

DNU = {"u1": 255, "u2": 65535, "u4": 4294967295}
F32_DNU = struct.unpack("<f", struct.pack("<f", -2e10))[0]
PVT_MODES = ["No PVT", "Stand Alone", "Differential", "Fixed Location", "RTK Fixed", "RTK Float", "SBAS",
             "Moving Base RTK Fixed", "Moving Base RTK Float", None, "PPP"]
ATT_MODES = ["NoAttitude", "HeadingPitchFloat", "HeadingPitchFixed", "HeadingPitchRollFloat",
             "HeadingPitchRollFixed"]


def shortest_f32(x):
    """A 32-bit float as its shortest text reads as a 64-bit float."""
    x = struct.unpack("<f", struct.pack("<f", x))[0]
    for digits in range(1, 10):
        text = f"{x:.{digits}g}"
        if struct.unpack("<f", struct.pack("<f", float(text)))[0] == x:
            return float(text)
    return x


def decode(data):
    out = []
    with morvek.open("mem://sbf-in") as tx, morvek.open("mem://sbf-in", codec="sbf") as rx:
        tx.send(Message(data=data))
        while (m := rx.recv(timeout=0.3)) is not None:
            out.append(m)
    return out


def encode(name, fields, clock=None):
    with morvek.open("mem://sbf-out", clock=clock) as rx, morvek.open("mem://sbf-out", codec="sbf", clock=clock) as tx:
        tx.send(name, fields)
        return rx.recv(timeout=1).data


def random_value(rng, kind):
    if kind == "f8":
        return rng.choice([-2e10, rng.uniform(-1e7, 1e7)])
    if kind == "f4":
        return rng.choice([F32_DNU, struct.unpack("<f", struct.pack("<f", rng.uniform(-1e4, 1e4)))[0]])
    if kind == "i1":
        return rng.choice([-128, rng.randrange(-127, 128)])
    top = {"u1": 255, "u2": 65535, "u4": 4294967295}[kind]
    return rng.choice([top, 0, rng.randrange(top)])


def expected_fields(name, p):
    """What morvek gives for the peer's block dictionary `p`."""
    def n(key, kind, null=None):
        v = p[key]
        dnu = DNU.get(kind) if null is None else null
        return None if v == dnu else v

    def f(key):
        return None if p[key] in (-2e10, F32_DNU) else p[key]

    def f4(key):
        return None if p[key] == F32_DNU else shortest_f32(p[key])

    head = {"tow": n("TOW", "u4"), "wnc": n("WNc", "u2")}
    if name in ("EndOfPVT", "EndOfMeas", "EndOfAtt"):
        return head
    if name == "DOP":
        return {**head, "nr_sv": n("NrSV", "u1", 0), "pdop": None if p["PDOP"] == 0 else p["PDOP"] / 100,
                "tdop": None if p["TDOP"] == 0 else p["TDOP"] / 100, "hdop": None if p["HDOP"] == 0 else p["HDOP"] / 100,
                "vdop": None if p["VDOP"] == 0 else p["VDOP"] / 100, "hpl": f4("HPL"), "vpl": f4("VPL")}
    if name in ("PVTCartesian", "PVTGeodetic"):
        geo = name == "PVTGeodetic"
        mode = p["Mode"] & 15
        out = {**head, "mode": mode,
               "mode_name": PVT_MODES[mode] if mode < len(PVT_MODES) and PVT_MODES[mode] else f"Unknown({mode})"}
        if geo:
            out["mode_2d"] = bool(p["Mode"] & 0x80)
        names = ("Latitude", "Longitude", "Height", "Vn", "Ve", "Vu") if geo else ("X", "Y", "Z", "Vx", "Vy", "Vz")
        out.update({"error": p["Error"], names[0].lower(): f(names[0]), names[1].lower(): f(names[1]),
                    names[2].lower(): f(names[2]), "undulation": f4("Undulation"), names[3].lower(): f4(names[3]),
                    names[4].lower(): f4(names[4]), names[5].lower(): f4(names[5]), "cog": f4("COG"),
                    "rx_clk_bias": f("RxClkBias"), "rx_clk_drift": f4("RxClkDrift"),
                    "time_system": n("TimeSystem", "u1"), "datum": n("Datum", "u1"), "nr_sv": n("NrSV", "u1"),
                    "reference_id": n("ReferenceID", "u2"), "mean_corr_age": n("MeanCorrAge", "u2"),
                    "signal_info": p["SignalInfo"], "nr_bases": p["NrBases"], "latency": n("Latency", "u2"),
                    "h_accuracy": n("HAccuracy", "u2"), "v_accuracy": n("VAccuracy", "u2")})
        return out
    if name in ("PosCovGeodetic", "VelCovGeodetic"):
        covs = [k for k, _ in getattr(layouts, name)[4:]]
        mine = (["cov_latlat", "cov_lonlon", "cov_hgthgt", "cov_bb", "cov_latlon", "cov_lathgt", "cov_latb",
                 "cov_lonhgt", "cov_lonb", "cov_hb"] if name == "PosCovGeodetic" else
                ["cov_vnvn", "cov_veve", "cov_vuvu", "cov_dd", "cov_vnve", "cov_vnvu", "cov_vnd", "cov_vevu",
                 "cov_ved", "cov_vud"])
        return {**head, "mode": p["Mode"] & 15, "error": p["Error"], **{m: f4(c) for m, c in zip(mine, covs)}}
    if name == "ReceiverTime":
        keys = ["UTCYear", "UTCMonth", "UTCDay", "UTCHour", "UTCMin", "UTCSec", "DeltaLS"]
        mine = ["utc_year", "utc_month", "utc_day", "utc_hour", "utc_min", "utc_sec", "delta_ls"]
        return {**head, **{m: n(k, "i1", -128) for m, k in zip(mine, keys)}, "sync_level": p["SyncLevel"]}
    if name == "AttEuler":
        m = p["Mode"] & 15 if p["Mode"] & 15 <= 4 else 0
        return {**head, "nr_sv": n("NrSV", "u1"), "mode": m, "mode_name": ATT_MODES[m], "heading": f4("Heading"),
                "pitch": f4("Pitch"), "roll": f4("Roll"), "pitch_dot": f4("PitchDot"), "roll_dot": f4("RollDot"),
                "heading_dot": f4("HeadingDot")}
    raise AssertionError(name)


PEER_TYPES = ["DOP", "PVTCartesian", "PVTGeodetic", "PosCovGeodetic", "VelCovGeodetic", "ReceiverTime", "AttEuler",
              "EndOfPVT", "EndOfMeas", "EndOfAtt"]


def test_peer_encoded_blocks_decode():
    rng = random.Random(19)
    blocks, dicts = [], []
    for i in range(400):
        name = PEER_TYPES[i % len(PEER_TYPES)]
        values = {k: random_value(rng, kind) for k, kind in getattr(layouts, name)}
        kind, raw = sbf_parser.encode({"blockName": name, "blockType": "SBF", **values}, -3)
        assert kind == "encoded"
        blocks.append(bytes(raw))
        dicts.append((name, values))
    decoded = decode(b"".join(blocks))
    assert len(decoded) == len(blocks)
    for m, raw, (name, values) in zip(decoded, blocks, dicts):
        assert m.name == name and m.data == raw
        got = dict(m.fields)
        assert got.pop("revision") == raw[5] >> 5
        assert got == expected_fields(name, values)


def test_morvek_encoded_blocks_parse_in_the_peer():
    rng = random.Random(7)
    stream = b""
    sent = []
    for i in range(200):
        if i % 2 == 0:
            fields = {"tow": rng.randrange(604800000), "wnc": rng.randrange(65535), "mode": rng.randrange(16),
                      "mode_2d": rng.random() < 0.5, "error": rng.randrange(256),
                      "latitude": rng.uniform(-1.5, 1.5), "longitude": rng.uniform(-3, 3), "height": rng.uniform(-100, 9000),
                      "undulation": rng.uniform(-100, 100), "vn": rng.uniform(-50, 50), "ve": 0.1, "vu": None,
                      "cog": rng.uniform(0, 360), "rx_clk_bias": rng.uniform(-1, 1), "rx_clk_drift": rng.uniform(-1, 1),
                      "time_system": rng.randrange(255), "datum": rng.randrange(255), "nr_sv": rng.randrange(255),
                      "reference_id": rng.randrange(65535), "mean_corr_age": rng.randrange(65535),
                      "signal_info": rng.randrange(2**32), "nr_bases": rng.randrange(256), "latency": rng.randrange(65535),
                      "h_accuracy": rng.randrange(65535), "v_accuracy": rng.randrange(65535),
                      "wa_corr_info": 3, "alert_flag": 4, "ppp_info": 5, "misc": 6}
            sent.append(("PVTGeodetic", fields))
        else:
            fields = {"tow": rng.randrange(604800000), "wnc": rng.randrange(65535), "nr_sv": rng.randrange(255),
                      "error": rng.randrange(256), "mode": rng.randrange(65536), "heading": rng.uniform(0, 360),
                      "pitch": rng.uniform(-90, 90), "roll": None, "pitch_dot": 1e-3, "roll_dot": -2.5,
                      "heading_dot": rng.uniform(-1, 1)}
            sent.append(("AttEuler", fields))
        stream += encode(*sent[-1])
    parsed = list(sbf_parser.parse(stream))
    assert len(parsed) == len(sent)

    def f32(x):
        return -2e10 if x is None else struct.unpack("<f", struct.pack("<f", x))[0]

    for (name, block), (sent_name, f) in zip(parsed, sent):
        assert name == sent_name
        if name == "PVTGeodetic":
            assert block["Mode"] == f["mode"] | (0x80 if f["mode_2d"] else 0)
            assert (block["Latitude"], block["Longitude"], block["Height"]) == (f["latitude"], f["longitude"], f["height"])
            assert (block["Vn"], block["Ve"], block["Vu"], block["COG"]) == (f32(f["vn"]), f32(0.1), f32(None), f32(f["cog"]))
            for peer, mine in [("TOW", "tow"), ("WNc", "wnc"), ("Error", "error"), ("TimeSystem", "time_system"),
                               ("Datum", "datum"), ("NrSV", "nr_sv"), ("ReferenceID", "reference_id"),
                               ("SignalInfo", "signal_info"), ("NrBases", "nr_bases"), ("Latency", "latency"),
                               ("VAccuracy", "v_accuracy"), ("WACorrInfo", "wa_corr_info"), ("AlertFlag", "alert_flag"),
                               ("PPPInfo", "ppp_info"), ("Misc", "misc")]:
                assert block[peer] == f[mine], peer
            assert block["RxClkBias"] == f["rx_clk_bias"] and block["RxClkDrift"] == f32(f["rx_clk_drift"])
        else:
            for peer, mine in [("TOW", "tow"), ("WNc", "wnc"), ("NrSV", "nr_sv"), ("Error", "error"), ("Mode", "mode")]:
                assert block[peer] == f[mine], peer
            assert block["Reserved"] == 0
            assert [block[k] for k in ("Heading", "Pitch", "Roll", "PitchDot", "RollDot", "HeadingDot")] == \
                [f32(f[k]) for k in ("heading", "pitch", "roll", "pitch_dot", "roll_dot", "heading_dot")]


def ins_nav_geod(sb_list, subs, tow=1000, wnc=2200):
    """An INSNavGeod block packed from its layout (sbf-parser does not know it)."""
    body = struct.pack("<IHBBHHdddfHHBBH", tow, wnc, 0x34, 1, 0x0A0B, 65535, 50.5, 4.25, 120.75, 47.5, 65535, 20,
                       255, 0, sb_list)
    for sub in subs:
        body += struct.pack("<fff", *sub)
    length = (len(body) + 8 + 3) // 4 * 4
    body += bytes(length - 8 - len(body))
    head = struct.pack("<HH", 4226 | 1 << 13, length)
    from binascii import crc_hqx
    return b"$@" + struct.pack("<H", crc_hqx(head + body, 0)) + head + body


def test_ins_nav_geod_packed_by_hand():
    block = ins_nav_geod(0x0109, [(0.5, 0.25, 1.5), (-1.0, 2.0, F32_DNU)])
    (m,) = decode(block)
    assert m.name == "INSNavGeod" and m.data == block
    f = dict(m.fields)
    # Latitude, longitude and height in the order the sub-block holds them.
    assert f["pos_std_dev"] == {"latitude": 0.5, "longitude": 0.25, "height": 1.5}
    assert f["vel"] == {"ve": -1.0, "vn": 2.0, "vu": None}
    assert (f["att"], f["att_std_dev"], f["vel_std_dev"]) == (None, None, None)
    assert (f["tow"], f["wnc"], f["gnss_mode"], f["error"], f["info"], f["gnss_age"]) == (1000, 2200, 4, 1, 0x0A0B, None)
    assert (f["latitude"], f["height"], f["accuracy"], f["datum"], f["sb_list"], f["revision"]) == \
        (50.5, 120.75, None, None, 0x0109, 1)
    # A flagged sub-block that is missing: the block keeps its number as a name.
    (short,) = decode(ins_nav_geod(0x0003, [(0.5, 0.25, 1.5)]))
    assert short.name == "Block4226" and dict(short.fields) == {"tow": 1000, "wnc": 2200, "revision": 1}


def test_time_defaults_from_a_simulated_clock_and_the_wall_clock():
    clock = morvek.Clock(start=315964782.0 + 604800 * 2300 + 12.345)
    block = encode("PVTGeodetic", {}, clock=clock)
    (p,) = [b for _, b in sbf_parser.parse(block)]
    assert (p["TOW"], p["WNc"]) == (12345, 2300)
    clock.advance(604800)
    (p,) = [b for _, b in sbf_parser.parse(encode("AttEuler", {"heading": 1.0}, clock=clock))]
    assert (p["TOW"], p["WNc"]) == (12345, 2301)

    before = time.time()
    (p,) = [b for _, b in sbf_parser.parse(encode("AttEuler", {}))]
    after = time.time()
    gps = p["WNc"] * 604800 + p["TOW"] / 1000 + 315964800 - 18
    assert before - 0.002 <= gps <= after + 0.002


def test_two_interleaved_sources_over_a_tcp_listener():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    a_blocks = [encode("PVTGeodetic", {"tow": i, "wnc": 1}) for i in range(3)]
    b_blocks = [encode("AttEuler", {"tow": 100 + i, "wnc": 2}) for i in range(3)]
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", codec="sbf") as listener:
        a = socket.create_connection(("127.0.0.1", port))
        b = socket.create_connection(("127.0.0.1", port))
        with a, b:
            sa = b"noise$" + b"".join(a_blocks)
            sb = b"$@\x00\x00\x00\x00\x0a\x00" + b"".join(b_blocks)  # an impossible length first
            for i in range(0, max(len(sa), len(sb)), 13):
                a.sendall(sa[i:i + 13])
                b.sendall(sb[i:i + 13])
                time.sleep(0.001)
            got = [listener.recv(timeout=5) for _ in range(6)]
    assert sorted((m.name, m.fields["tow"]) for m in got) == \
        [("AttEuler", 100), ("AttEuler", 101), ("AttEuler", 102), ("PVTGeodetic", 0), ("PVTGeodetic", 1), ("PVTGeodetic", 2)]
    assert {bytes(m.data) for m in got} == set(a_blocks + b_blocks)


def test_encode_errors_reach_python():
    with morvek.open("mem://sbf-err", codec="sbf") as ch:
        with pytest.raises(morvek.Error, match=r'cannot encode "pvtgeodetic"'):
            ch.send("pvtgeodetic", {})
        with pytest.raises(morvek.Error, match=r"field tow: -1 is out of range"):
            ch.send("PVTGeodetic", {"tow": -1})
        with pytest.raises(morvek.Error, match=r'AttEuler has no field "mode_2d"'):
            ch.send("AttEuler", {"mode_2d": True})
    with pytest.raises(morvek.Error, match="the sbf codec takes no argument"):
        morvek.open("mem://sbf-err", codec="sbf:x")
