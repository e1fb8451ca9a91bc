"""The nmea codec against pynmea2 and pynmeagps, over TCP and on a simulated clock.

Intended differences from the peers:
- numbers other than latitude and longitude are held as 32-bit floats (pynmea2 keeps
  texts, pynmeagps 64-bit floats), so values compare after rounding to 32 bits;
- a sentence without a checksum is refused (pynmea2 reads it);
- two-digit years 69 to 79 are 2069 to 2079 (pynmea2 follows strptime: 1969 to 1979);
- times are "HH:MM:SS" texts with 3, 6 or 9 fraction digits, not time objects.
"""

import datetime
import random
import socket
import struct
import time

import pynmea2
import pytest
from pynmeagps import GET, NMEAMessage, NMEAReader
from pyubx2 import UBXMessage

import morvek
from morvek import Message


def f32(x):
    return struct.unpack("<f", struct.pack("<f", float(x)))[0]


def nmea(body):
    return f"${body}*{pynmea2.NMEASentence.checksum(body):02X}\r\n".encode()


END = b"$PMVKEND*" + f"{pynmea2.NMEASentence.checksum('PMVKEND'):02X}".encode() + b"\r\n"


def decode_lines(data, **options):
    """Every message a byte string gives, up to an end mark sent after it."""
    out = []
    with morvek.open("mem://nmea-in") as tx, morvek.open("mem://nmea-in", codec="nmea", **options) as rx:
        tx.send(Message(data=data + b"\n" + END))
        while (m := rx.recv(timeout=5)).data != END:
            out.append(m)
    return out


def encode(name, fields, clock=None, **options):
    with morvek.open("mem://nmea-out", clock=clock) as rx, \
            morvek.open("mem://nmea-out", codec="nmea", clock=clock, **options) as tx:
        tx.send(name, fields)
        return rx.recv(timeout=1).data


def clock_of(text):
    h, m, s = text.split(":")
    return datetime.time(int(h), int(m), int(float(s)), round((float(s) % 1) * 1e6))


def random_messages(rng, n):
    """Sentences that pynmeagps writes from random values."""
    out = []
    for _ in range(n):
        t = datetime.time(rng.randrange(24), rng.randrange(60), rng.randrange(60), rng.randrange(100) * 10000)
        lat, lon = rng.uniform(-89.9, 89.9), rng.uniform(-179.9, 179.9)
        ns, ew = ("N" if lat >= 0 else "S"), ("E" if lon >= 0 else "W")
        kind = rng.choice(["GGA", "RMC", "VTG", "ZDA", "GLL", "GST"])
        if kind == "GGA":
            out.append(NMEAMessage("GP", "GGA", GET, time=t, lat=lat, NS=ns, lon=lon, EW=ew,
                                   quality=rng.randrange(9), numSV=rng.randrange(40),
                                   HDOP=round(rng.uniform(0, 20), 2), alt=round(rng.uniform(-400, 9000), 3),
                                   altUnit="M", sep=round(rng.uniform(-100, 100), 3), sepUnit="M"))
        elif kind == "RMC":
            mv = round(rng.uniform(-30, 30), 1)
            out.append(NMEAMessage("GP", "RMC", GET, time=t, status=rng.choice("AV"), lat=lat, NS=ns, lon=lon,
                                   EW=ew, spd=round(rng.uniform(0, 500), 2), cog=round(rng.uniform(0, 359.9), 2),
                                   date=datetime.date(rng.randrange(1980, 2079), rng.randrange(1, 13),
                                                      rng.randrange(1, 29)),
                                   mv=abs(mv), mvEW="W" if mv < 0 else "E", posMode=rng.choice("ADEN"), navStatus="V"))
        elif kind == "VTG":
            out.append(NMEAMessage("GP", "VTG", GET, cogt=round(rng.uniform(0, 359.9), 1), cogtUnit="T",
                                   cogm=round(rng.uniform(0, 359.9), 1), cogmUnit="M",
                                   sogn=round(rng.uniform(0, 100), 2), sognUnit="N",
                                   sogk=round(rng.uniform(0, 100), 2), sogkUnit="K", posMode="A"))
        elif kind == "ZDA":
            out.append(NMEAMessage("GP", "ZDA", GET, time=t, day=rng.randrange(1, 29), month=rng.randrange(1, 13),
                                   year=rng.randrange(1980, 2100), ltzh=f"{rng.randrange(-12, 13):03d}",
                                   ltzn=f"{rng.randrange(60):02d}"))
        elif kind == "GLL":
            out.append(NMEAMessage("GP", "GLL", GET, lat=lat, NS=ns, lon=lon, EW=ew, time=t,
                                   status=rng.choice("AV"), posMode=rng.choice("ADN")))
        else:
            out.append(NMEAMessage("GP", "GST", GET, time=t, rangeRms=round(rng.uniform(0, 9), 3),
                                   stdMajor=round(rng.uniform(0, 9), 3), stdMinor=round(rng.uniform(0, 9), 3),
                                   orient=round(rng.uniform(0, 180), 1), stdLat=round(rng.uniform(0, 9), 3),
                                   stdLong=round(rng.uniform(0, 9), 3), stdAlt=round(rng.uniform(0, 9), 3)))
    return out


def check_against_pynmea2(msg, line):
    """The decoded fields agree with pynmea2's reading of the same line."""
    p = pynmea2.parse(line.decode().strip())
    f = msg.fields
    assert msg.name == p.sentence_type and f["talker"] == p.talker
    if msg.name in ("GGA", "GLL"):
        assert f["latitude"] == pytest.approx(p.latitude, abs=1e-12)
        assert f["longitude"] == pytest.approx(p.longitude, abs=1e-12)
        assert clock_of(f["fix_time"]) == p.timestamp.replace(tzinfo=None)
    if msg.name == "GGA":
        assert f["fix_type"] == ["Invalid", "Gps", "DGps", "Pps", "Rtk", "FloatRtk", "Estimated", "Manual",
                                 "Simulation"][p.gps_qual]
        assert f["fix_satellites"] == int(p.num_sats)
        assert (f["hdop"], f["altitude"], f["geoid_separation"]) == \
            (f32(p.horizontal_dil), f32(p.altitude), f32(p.geo_sep))
    elif msg.name == "GLL":
        assert f["valid"] == (p.status == "A")
    elif msg.name == "RMC":
        assert (f["lat"], f["lon"]) == (pytest.approx(p.latitude, abs=1e-12), pytest.approx(p.longitude, abs=1e-12))
        d = p.datestamp
        if d.year < 1980:  # the intended difference in the century of two-digit years
            d = d.replace(year=d.year + 100)
        assert f["fix_date"] == d.isoformat()
        assert clock_of(f["fix_time"]) == p.timestamp.replace(tzinfo=None)
        assert f["speed_over_ground"] == f32(p.spd_over_grnd) and f["true_course"] == f32(p.true_course)
        sign = -1 if p.mag_var_dir == "W" else 1
        assert f["magnetic_variation"] == f32(sign * float(p.mag_variation))
        assert f["status_of_fix"] == ("Invalid" if p.status == "V" else
                                      "Differential" if p.mode_indicator == "D" else "Autonomous")
    elif msg.name == "VTG":
        assert f["true_course"] == f32(p.true_track) and f["speed_over_ground"] == f32(p.spd_over_grnd_kts)
    elif msg.name == "ZDA":
        assert (f["day"], f["month"], f["year"]) == (p.day, p.month, p.year)
        assert (f["local_zone_hours"], f["local_zone_minutes"]) == (int(p.local_zone), int(p.local_zone_minutes))
        assert clock_of(f["utc_time"]) == p.timestamp.replace(tzinfo=None)
    elif msg.name == "GST":
        assert (f["rms_sd"], f["lat_sd"], f["long_sd"], f["alt_sd"]) == \
            tuple(f32(x) for x in (p.rms, p.std_dev_latitude, p.std_dev_longitude, p.std_dev_altitude))


def test_peer_written_sentences_decode_as_pynmea2_reads_them():
    rng = random.Random(19)
    msgs = random_messages(rng, 300)
    lines = [m.serialize() for m in msgs]
    decoded = decode_lines(b"".join(lines))
    assert len(decoded) == len(lines)
    for m, line in zip(decoded, lines):
        assert m.data == line
        check_against_pynmea2(m, line)


@pytest.mark.parametrize("name, fields", [
    ("GGA", {"fix_time": "12:35:19.5", "fix_type": "Rtk", "latitude": -48.1173, "longitude": 11.5166667,
             "fix_satellites": 12, "hdop": 0.9, "altitude": -12.5, "geoid_separation": 46.9}),
    ("RMC", {"fix_time": "23:59:59.99", "fix_date": "2024-02-29", "status_of_fix": "Differential", "lat": 1.5,
             "lon": -179.5, "speed_over_ground": 0.05, "true_course": 359.99, "magnetic_variation": -2.5}),
    ("RMC", {"status_of_fix": "Invalid", "fix_date": "1999-12-31"}),
    ("VTG", {"true_course": 54.7, "speed_over_ground": 10}),
    ("HDT", {"heading": 274.07}),
    ("ZDA", {"utc_time": "16:00:12.71", "day": 11, "month": 3, "year": 2004, "local_zone_hours": -1,
             "local_zone_minutes": 30}),
])
def test_written_sentences_read_back_in_both_peers(name, fields):
    line = encode(name, fields)
    assert line.endswith(b"\r\n")
    p = pynmea2.parse(line.decode().strip(), check=True)  # the checksum must match
    assert p.sentence_type == name
    n = NMEAReader.parse(line, validate=1)  # pynmeagps checks the checksum too
    assert n.msgID == name
    # And back through morvek: the same values, read as the sentence holds them.
    (m,) = decode_lines(line)
    assert m.name == name and m.data == line
    if name == "GGA":
        assert p.latitude == pytest.approx(-48.1173, abs=1e-7) and n.lon == pytest.approx(11.5166667, abs=1e-7)
        assert (p.gps_qual, int(p.num_sats), m.fields["fix_type"]) == (4, 12, "Rtk")
        assert m.fields["fix_time"] == "12:35:19.500"
    elif name == "RMC" and "lat" in fields:
        assert p.datestamp == datetime.date(2024, 2, 29) and p.status == "D"
        assert m.fields["fix_date"] == "2024-02-29" and m.fields["status_of_fix"] == "Differential"
        assert float(p.mag_variation) == 2.5 and p.mag_var_dir == "W"
    elif name == "RMC":
        assert (p.status, p.mode_indicator) == ("V", "N")
        assert m.fields["status_of_fix"] == "Invalid"
    elif name == "VTG":
        assert float(p.spd_over_grnd_kmph) == 18.52
    elif name == "HDT":
        assert float(p.heading) == 274.07 and m.fields["heading"] == f32(274.07)
    elif name == "ZDA":
        assert (p.day, p.month, p.year, int(p.local_zone), int(p.local_zone_minutes)) == (11, 3, 2004, -1, 30)


def test_checksums_agree_with_pynmea2():
    rng = random.Random(7)
    for _ in range(200):
        body = "GPQQQ," + "".join(rng.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789,.-") for _ in range(rng.randrange(60)))
        line = f"${body}*{pynmea2.NMEASentence.checksum(body):02X}\r\n".encode()
        wrong = f"${body}*{pynmea2.NMEASentence.checksum(body) ^ 1:02X}\r\n".encode()
        good, bad = decode_lines(line + wrong)
        assert good.name == "Unsupported" and dict(good.fields) == {"talker": "GP"}
        assert bad.name is None and bad.data == wrong


def test_time_defaults_from_a_simulated_clock():
    clock = morvek.Clock(start=1_700_000_000.25)  # 2023-11-14 22:13:20.25 UTC
    assert encode("ZDA", {}, clock=clock) == b"$GPZDA,221320.25,14,11,2023,00,00*" + \
        f"{pynmea2.NMEASentence.checksum('GPZDA,221320.25,14,11,2023,00,00'):02X}".encode() + b"\r\n"
    clock.advance(86400 * 366)
    rmc = pynmea2.parse(encode("RMC", {}, clock=clock).decode().strip())
    assert (rmc.datestamp, rmc.timestamp.replace(tzinfo=None)) == \
        (datetime.date(2024, 11, 14), datetime.time(22, 13, 20, 250000))


def test_time_defaults_from_the_wall_clock():
    before = time.time()
    zda = pynmea2.parse(encode("ZDA", {}, talker="GN").decode().strip())
    after = time.time()
    assert zda.talker == "GN"
    t = zda.datetime.timestamp()
    assert before - 0.011 <= t <= after + 0.011


def test_encode_errors_reach_python():
    with morvek.open("mem://nmea-err", codec="nmea") as ch:
        with pytest.raises(morvek.Error, match=r'cannot encode "GSV"'):
            ch.send("GSV", {})
        with pytest.raises(morvek.Error, match=r'encode error: "-01:00:00" is not a time \(HH:MM:SS\)'):
            ch.send("GGA", {"fix_time": "-01:00:00"})
    with pytest.raises(morvek.Error, match=r'option talker: "gp" is not two capital letters \(GP, GN, \.\.\.\)'):
        morvek.open("mem://nmea-err", codec="nmea", talker="gp")


def test_two_interleaved_sources_over_a_tcp_listener():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    gga = NMEAMessage("GP", "GGA", GET, time=datetime.time(1, 2, 3), lat=1.5, NS="N", lon=2.5, EW="E",
                      quality=1, numSV=5, HDOP=1.0, alt=10.0, altUnit="M", sep=1.0, sepUnit="M").serialize()
    rmc = NMEAMessage("GN", "RMC", GET, time=datetime.time(4, 5, 6), status="A", lat=-3.5, NS="S", lon=-4.5,
                      EW="W", spd=1.0, cog=2.0, date=datetime.date(2020, 1, 2), posMode="A").serialize()
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", codec="nmea") as listener:
        a = socket.create_connection(("127.0.0.1", port))
        b = socket.create_connection(("127.0.0.1", port))
        with a, b:
            # Each client sends its sentences cut in pieces, the pieces interleaved.
            pieces_a = [gga[i:i + 7] for i in range(0, len(gga), 7)]
            pieces_b = [rmc[i:i + 5] for i in range(0, len(rmc), 5)]
            for i in range(max(len(pieces_a), len(pieces_b))):
                if i < len(pieces_a):
                    a.sendall(pieces_a[i])
                if i < len(pieces_b):
                    b.sendall(pieces_b[i])
                time.sleep(0.002)
            a.sendall(b"garbage without a dollar\r\n" + gga)
            got = [listener.recv(timeout=5) for _ in range(3)]
    assert sorted(m.name for m in got) == ["GGA", "GGA", "RMC"]
    by_name = {m.name: m for m in got}
    assert by_name["GGA"].data == gga and by_name["GGA"].fields["talker"] == "GP"
    assert by_name["RMC"].data == rmc and by_name["RMC"].fields["talker"] == "GN"
    assert by_name["RMC"].fields["lat"] == -3.5 and by_name["RMC"].fields["fix_date"] == "2020-01-02"


def test_garbage_and_over_long_lines_are_dropped():
    line = encode("HDT", {"heading": 1})
    junk = b"\x00\xff" * 300 + b"$" + b"A" * 2000  # an unfinished line beyond the cap
    msgs = decode_lines(junk + b"\n" + line + b"!" + b"B" * 1500 + b"\r\n")
    assert [m.name for m in msgs] == [None, "HDT", None]
    assert msgs[0].data == b"$" + b"A" * 2000 + b"\n"  # cut out whole: it came in one packet
    assert msgs[1].data == line


def receiver_log():
    """A receiver's mixed output: NAV-PVT frames whose payloads hold '$' and '!'
    bytes, each followed by NMEA sentences, as pyubx2 and pynmeagps write them."""
    def pvt(**fields):
        return UBXMessage("NAV", "NAV-PVT", GET, year=2026, month=12, day=13, hour=5, min=58, validDate=1,
                          validTime=1, fixType=3, gnssFixOK=1, lon=11.5166667, lat=48.1173, height=545400,
                          hMSL=498500, gSpeed=20, headMot=84.4, pDOP=1.8, **fields).serialize()

    t = datetime.time(5, 58, 36)
    sentences = [
        NMEAMessage("GP", "GGA", GET, time=t, lat=48.1173, NS="N", lon=11.5166667, EW="E", quality=1, numSV=12,
                    HDOP=0.9, alt=545.4, altUnit="M", sep=46.9, sepUnit="M").serialize(),
        NMEAMessage("GP", "RMC", GET, time=t, status="A", lat=48.1173, NS="N", lon=11.5166667, EW="E", spd=0.04,
                    cog=84.4, date=datetime.date(2026, 12, 13), posMode="A").serialize(),
        NMEAMessage("GN", "GSA", GET, opMode="A", navMode=3, svid_01=4, svid_02=5, svid_03=9, PDOP=1.8, HDOP=0.9,
                    VDOP=1.5, systemId=1).serialize(),
        NMEAMessage("GP", "VTG", GET, cogt=84.4, cogtUnit="T", cogm=84.4, cogmUnit="M", sogn=0.02, sognUnit="N",
                    sogk=0.04, sogkUnit="K", posMode="A").serialize(),
    ]
    frames = [pvt(iTOW=36, second=36, numSV=12), pvt(iTOW=1000, second=37, numSV=33)]  # '$' is 36, '!' 33
    for f in frames:
        assert b"\n" not in f
    assert frames[0].count(b"$") == 2 and frames[1].count(b"!") == 1 and b"$" not in frames[1]
    stream = frames[0] + sentences[0] + sentences[1] + frames[1] + sentences[2] + sentences[3]
    # The lines the nmea codec gives: each frame's bytes from its first start byte
    # are refused on their own, and every sentence comes through.
    refused = [f[min(i for i in (f.find(b"$"), f.find(b"!")) if i >= 0):] for f in frames]
    want = [(None, refused[0]), ("GGA", sentences[0]), ("RMC", sentences[1]),
            (None, refused[1]), ("GSA", sentences[2]), ("VTG", sentences[3])]
    return frames, stream, want


def test_sentences_behind_binary_frames_come_through_at_every_split():
    frames, stream, want = receiver_log()
    with morvek.open("mem://nmea-mixed") as tx, morvek.open("mem://nmea-mixed", codec="nmea") as rx, \
            morvek.open("mem://nmea-mixed", codec="ubx") as ubx:
        for cut in range(len(stream) + 1):
            tx.send(Message(data=stream[:cut]))
            tx.send(Message(data=stream[cut:]))
            tx.send(Message(data=END))
            got = []
            while (m := rx.recv(timeout=5)).data != END:
                got.append(m)
            assert [(m.name, m.data) for m in got] == want, cut
            assert all(not m.fields for m in got if m.name is None)
            assert [m.data for m in (ubx.recv(timeout=5), ubx.recv(timeout=5))] == frames
        assert got[1].fields["fix_satellites"] == 12 and got[4].fields["pdop"] == f32(1.8)


def test_decoded_fields_keep_name_order_and_python_types():
    (m,) = decode_lines(nmea("GNGSA,A,3,80,71,73,,,,,,,,,,1.83,1.09,1.47,2"))
    names = list(m.fields)
    assert names[-1] == "talker" and names[:-1] == sorted(names[:-1])
    assert list(m.fields["fix_sats_prn"]) == [80, 71, 73]
    assert m.fields["system_id"] == "Glonass" and m.fields["pdop"] == f32(1.83)
