"""The lidar codec from Python: scans as typed arrays that numpy wraps without
copying, scans encoded into paced packets, and a cross-check of Velodyne
packets against velodyne-decoder."""

import array
import os
import signal
import struct
import threading
import time

import numpy as np
import pytest

import morvek._morvek as mm
from morvek import Clock, Message

VELODYNE = [
    # profile, peer model, product byte, raw azimuth step per block
    ("vlp16", "VLP16", 0x22, 40),
    ("vlp32c", "VLP32C", 0x28, 20),
    ("hdl32e", "HDL32E", 0x21, 16),
]


def velodyne_packet(rng, first_az, step, product, mode=0x37, micros=1_234_567):
    """A data packet with random distances (a tenth of them 0) and intensities."""
    buf = bytearray(1206)
    for k in range(12):
        o = k * 100
        buf[o:o + 2] = b"\xff\xee"
        buf[o + 2:o + 4] = (int(round(first_az + step * k)) % 36000).to_bytes(2, "little")
        dist = rng.integers(300, 40000, 32)
        dist[rng.random(32) < 0.1] = 0
        for u in range(32):
            buf[o + 4 + 3 * u:o + 6 + 3 * u] = int(dist[u]).to_bytes(2, "little")
            buf[o + 6 + 3 * u] = int(rng.integers(0, 256))
    buf[1200:1204] = micros.to_bytes(4, "little")
    buf[1204] = mode
    buf[1205] = product
    return bytes(buf)


@pytest.fixture
def bus(bus_name):
    chans = []

    def open_(codec="raw", **options):
        ch = mm._open(bus_name, codec, **options)
        chans.append(ch)
        return ch

    yield open_
    for ch in chans:
        ch.close()


@pytest.mark.parametrize("codec, options, text", [
    ("lidar", {}, "the lidar codec needs a model: lidar:MODEL (default models: pandar_40p, "),
    ("lidar:foo", {}, 'unknown LiDAR "foo" (known: pandar_40p, '),
    ("lidar:VLP-16", {"port": 2368}, "the lidar codec does not take the option(s) port"),
    ("lidar:vlp16", {"frame": "Scan"}, 'option frame: "Scan" is not scan or packet'),
    ("lidar:vlp16", {"phase": float("nan")}, "option phase must be finite"),
    ("lidar:vlp16", {"rpm": 0}, "rpm must be positive, not 0"),
    ("lidar:vlp16", {"return_mode": "dual"}, 'vlp16 has no return mode "dual" (known: strongest, last, last_strongest)'),
])
def test_open_errors(codec, options, text):
    with pytest.raises(mm.Error) as info:
        mm._open("mem://lidar-open-errors", codec, **options)
    assert str(info.value).startswith(text)


def test_profile_file_errors(tmp_path):
    missing = tmp_path / "missing.pb"
    with pytest.raises(mm.Error, match=f"LiDAR profiles {missing}: No such file or directory"):
        mm._open("mem://x", "lidar:vlp16", profiles=str(missing))
    bad = tmp_path / "bad.pb"
    bad.write_bytes(b"\x0a\x05\x28")  # a profile whose layout field is a varint, cut short
    with pytest.raises(mm.Error) as info:
        mm._open("mem://x", "lidar:vlp16", profiles=str(bad))
    assert str(info.value) == (f"{bad} is not a serialized morvek.lidar.ProfileSet: failed to decode Protobuf "
                               "message: ProfileSet.profiles: buffer underflow")


def _varint(v):
    out = bytearray()
    while v >= 0x80:
        out.append(v & 0x7F | 0x80)
        v >>= 7
    out.append(v)
    return bytes(out)


def _field(number, value):
    """One protobuf field: int as varint, float as double, bytes/str length-delimited."""
    if isinstance(value, bool) or isinstance(value, int):
        return _varint(number << 3) + _varint(int(value) & (2**64 - 1))
    if isinstance(value, float):
        return _varint(number << 3 | 1) + struct.pack("<d", value)
    data = value.encode() if isinstance(value, str) else value
    return _varint(number << 3 | 2) + _varint(len(data)) + data


def puck_profile(name, rpm, aliases=()):
    """A VLP-16 profile as a profile file would hold it."""
    layout = b"".join([
        _field(1, 1206), _field(2, _field(1, 1205) + _field(2, b"\x22")), _field(4, 12), _field(5, 100),
        _field(6, _varint(0xEEFF)), _field(7, 2), _field(9, 100.0), _field(10, 4), _field(11, 3), _field(12, 32),
        _field(13, 1), _field(14, 2), _field(15, 0.002), _field(16, 1204), _field(18, _field(1, 3) + _field(4, 1200)),
    ])
    channels = b"".join(_field(6, _field(1, float(i if i % 2 else i - 15)) + _field(3, 2304 * i)) for i in range(16))
    modes = _field(7, _field(1, 0x37) + _field(2, "strongest") + _field(3, "strongest"))
    body = (_field(1, name) + b"".join(_field(4, a) for a in aliases) + _field(5, layout) + channels + modes
            + _field(8, _field(1, 55296)) + _field(9, 0.4) + _field(10, 100.0) + _field(11, float(rpm)))
    return _field(1, body)


def test_profile_files_shadow_built_ins(tmp_path, bus):
    path = tmp_path / "profiles.pb"
    path.write_bytes(puck_profile("vlp16", 1200) + puck_profile("slow_puck", 300, ["Slow-Puck 2"]))
    raw = bus()
    for model, packets in [("VLP-16", 38), ("slowpuck2", 151)]:
        tx = bus(f"lidar:{model}", profiles=str(path), pace=False)
        tx.send(Message("scan", {"timestamp": 10.0, "x": [], "y": [], "z": []}))
        assert sum(1 for _ in iter(lambda: raw.recv(0.05), None)) == packets
    with pytest.raises(mm.Error, match=r'unknown LiDAR "nope" \(known: vlp16, slow_puck, pandar_40p, '):
        mm._open("mem://x", "lidar:nope", profiles=str(path))


def test_scans_per_packet_are_typed_arrays(bus):
    raw, lidar = bus(), bus("lidar:vlp16", frame="packet")
    packet = velodyne_packet(np.random.default_rng(1), 1000, 40, 0x22)
    raw.send(Message(data=packet))
    scan = lidar.recv(1.0)
    assert scan.name == "scan"
    f = scan.fields
    assert list(f) == ["timestamp", "model", "return_mode", "rpm", "packets", "x", "y", "z", "intensity", "channel",
                       "azimuth", "distance", "return", "time"]
    assert (f["model"], f["return_mode"], f["rpm"], f["packets"]) == ("vlp16", "strongest", None, 1)
    codes = {"x": "f", "y": "f", "z": "f", "intensity": "B", "channel": "H", "azimuth": "f", "distance": "f",
             "return": "B", "time": "f"}
    n = len(f["x"])
    assert 0 < n <= 384
    for name, code in codes.items():
        assert isinstance(f[name], array.array) and f[name].typecode == code and len(f[name]) == n
    # numpy shares the array's memory.
    xs = np.frombuffer(f["x"], dtype=np.float32)
    assert np.shares_memory(xs, np.asarray(memoryview(f["x"])))
    assert scan.data == packet
    assert scan.timestamp == f["timestamp"]


def test_revolutions_across_packets(bus):
    raw, lidar = bus(), bus("lidar:vlp16")
    rng = np.random.default_rng(2)
    for first in (35000, 35480, 35960):  # 350.0 .., 354.8 .., 359.6, 0.0 ..
        raw.send(Message(data=velodyne_packet(rng, first, 40, 0x22)))
    # 359.6 .. 4.0: wraps inside the third packet, after its first group.
    scan = lidar.recv(1.0)
    assert scan is not None and scan.fields["packets"] == 3
    assert scan.data == b""
    az = np.asarray(scan.fields["azimuth"])
    assert az.min() >= 349.9 and az.max() < 360.0
    assert lidar.recv(0.05) is None


def test_bad_packets_fail_and_leave_the_revolution(bus):
    raw, lidar = bus(), bus("lidar:vlp16")
    rng = np.random.default_rng(3)
    raw.send(Message(data=velodyne_packet(rng, 30000, 40, 0x22)))
    raw.send(Message(data=b"\x00" * 100))
    with pytest.raises(mm.Error, match="a 100-byte packet is not a vlp16 data packet"):
        lidar.recv(1.0)
    raw.send(Message(data=velodyne_packet(rng, 100, 40, 0x22)))
    scan = lidar.recv(1.0)
    assert scan.fields["packets"] == 1


def test_encode_numpy_scan_and_decode_it_back(bus):
    raw = bus()
    tx = bus("lidar:vlp16", pace=False)
    rx = mm._open("mem://lidar-roundtrip", "lidar:vlp16", frame="packet")
    feed = mm._open("mem://lidar-roundtrip")
    try:
        channels = np.arange(16, dtype=np.uint16)
        scan = {"timestamp": 1000.0, "distance": np.full(16, 12.5, dtype=np.float32),
                "azimuth": np.full(16, 45.0), "channel": channels, "intensity": channels * 10}
        tx.send(Message("scan", scan))
        packets = [raw.recv(1.0) for _ in range(75)]
        assert raw.recv(0.05) is None
        assert all(len(p.data) == 1206 for p in packets)
        got = []
        for p in packets:
            feed.send(Message(data=p.data))
            m = rx.recv(1.0)
            got += list(zip(m.fields["channel"], m.fields["distance"], m.fields["intensity"]))
        assert sorted(got) == [(c, 12.5, c * 10) for c in range(16)]
    finally:
        rx.close()
        feed.close()


@pytest.mark.parametrize("fields, text", [
    ({"x": [1.0], "y": [1.0], "z": [1.0], "azimuth": [1.0]},
     "encode error: a scan needs x, y and z, or distance, azimuth and channel"),
    ({"x": [1.0], "y": [1.0], "z": [1.0], "foo": 1}, 'encode error: a scan has no field "foo"'),
    ({"timestamp": "now"}, 'encode error: field timestamp: "now" is not numbers'),
    ({"timestamp": array.array("d", [1, 2])}, "encode error: field timestamp: expected one number"),
    ({"distance": [5.0], "azimuth": [1.0], "channel": [1.5]}, "encode error: vlp16: channel 1.5 is not in 0..16"),
])
def test_encode_errors(fields, text):
    ch = mm._open("mem://lidar-encode-errors", "lidar:vlp16", pace=False)
    try:
        with pytest.raises(mm.Error) as info:
            ch.send(Message("scan", fields))
        assert str(info.value) == text
        with pytest.raises(mm.Error, match='the lidar codec encodes "scan" messages, not "frame"'):
            ch.send(Message("frame", {}))
    finally:
        ch.close()


def test_paced_on_a_clock(bus_name):
    clock = Clock(500.0)
    raw = mm._open(bus_name)
    tx = mm._open(bus_name, "lidar:vlp16", clock=clock)
    try:
        tx.send(Message("scan", {"distance": [], "azimuth": [], "channel": []}))
        first = raw.recv(1.0)
        assert first is not None and raw.recv(0.02) is None  # the rest wait for the clock
        clock.advance(0.02)  # 15 packets of 1.327 ms are due by 20 ms
        assert sum(1 for _ in iter(lambda: raw.recv(0.02), None)) == 15
        clock.advance(1)
        assert sum(1 for _ in iter(lambda: raw.recv(0.02), None)) == 59
    finally:
        tx.close()
        raw.close()


class Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise Stop()


@pytest.mark.parametrize("start", [
    lambda tx, scan: tx.send(scan),
    lambda tx, scan: tx.every(1.0, scan),  # its first send, made before it returns
], ids=["send", "every"])
@pytest.mark.parametrize("signum, handler, raised", [
    (signal.SIGINT, None, KeyboardInterrupt),  # Ctrl-C
    (signal.SIGUSR1, _raise_stop, Stop),  # whatever a handler raises
], ids=["ctrl-c", "handler"])
def test_a_signal_ends_a_paced_send_between_packets(bus, signum, handler, raised, start):
    raw = bus()
    tx = bus("lidar:vlp16", rpm=6)  # one revolution: 7535 packets over 10 s
    old = signal.signal(signum, handler) if handler else None
    timer = threading.Timer(0.3, lambda: os.kill(os.getpid(), signum))
    timer.start()
    try:
        with pytest.raises(raised):
            start(tx, Message("scan", {"distance": [], "azimuth": [], "channel": []}))
    finally:
        timer.cancel()
        if handler:
            signal.signal(signum, old)
    got = list(iter(lambda: raw.recv(0.05), None))
    assert 0 < len(got) < 7535
    assert all(len(p.data) == 1206 for p in got)  # whole packets only
    tx.send(Message(data=b"after"))  # the interrupted send let go of the channel
    assert raw.recv(1.0).data == b"after"


@pytest.mark.parametrize("end", ["stop", "del"])
def test_ending_a_sender_ends_its_paced_send_between_packets(bus, wait_until, end):
    raw = bus()
    tx = bus("lidar:vlp16", rpm=6)  # one revolution: 7535 packets over 10 s
    p = tx.every(0.05, Message(data=b"first"))  # unpaced: every() returns at once
    p.update(Message("scan", {"distance": [], "azimuth": [], "channel": []}))
    got = []

    def scanning():
        pkt = raw.recv(0.05)
        if pkt is not None:
            got.append(pkt)
        return any(len(g.data) == 1206 for g in got)

    assert wait_until(scanning)
    time.sleep(0.3)
    if end == "stop":
        p.stop()
        assert p.running is False
        assert p.last_error is None  # a send cut short on request is no failure
        assert p.sent_count == sum(1 for g in got if g.data == b"first")  # nor a send
    else:
        del p
    got += iter(lambda: raw.recv(0.05), None)
    scans = [g for g in got if g.data != b"first"]
    assert 0 < len(scans) < 7535
    assert all(len(g.data) == 1206 for g in scans)  # whole packets only


# ---------------------------------------------------------------- cross-check

@pytest.mark.parametrize("name, peer_model, product, step", VELODYNE)
def test_velodyne_packets_match_velodyne_decoder(name, peer_model, product, step):
    """Same packets through morvek and velodyne-decoder.

    Intended differences: the peer turns each laser's azimuth on by the head's
    rotation during its firing offset (ours takes the firing's azimuth plus the
    channel's azimuth offset, and reports the offset in `time`); the peer adds
    per-laser vertical origin offsets to z (VLP-16: up to 11.2 mm), which the
    profile schema does not carry. Distances agree for every model, the
    VLP-32C's 4 mm steps included.
    """
    vd = pytest.importorskip("velodyne_decoder")
    rng = np.random.default_rng(11)
    clock = Clock(5000.0)
    raw = mm._open(f"mem://lidar-xc-{name}")
    ours = mm._open(f"mem://lidar-xc-{name}", f"lidar:{name}", frame="packet", clock=clock)
    try:
        for first in (1000, 35900):
            data = velodyne_packet(rng, first, step, product)
            raw.send(Message(data=data))
            m = ours.recv(1.0)
            f = {k: np.asarray(v) for k, v in m.fields.items() if isinstance(v, array.array)}
            cfg = vd.Config(model=getattr(vd.Model, peer_model), min_range=0.4, max_range=1e9)
            stamp, theirs = vd.ScanDecoder(cfg).decode(vd.PacketVector([vd.VelodynePacket(5000.0, list(data))]))
            assert len(theirs) == len(f["x"])
            assert m.timestamp == pytest.approx(stamp.device, abs=1e-6)
            np.testing.assert_array_equal(theirs[:, 3], f["intensity"])
            np.testing.assert_allclose(theirs[:, 4], f["time"], atol=2e-8)
            np.testing.assert_allclose(np.hypot(theirs[:, 0], theirs[:, 1]),
                                       np.hypot(f["x"], f["y"]), rtol=1e-5, atol=1e-4)
            az_theirs = np.degrees(np.arctan2(-theirs[:, 1], theirs[:, 0]))
            d_az = (az_theirs - f["azimuth"] + 180) % 360 - 180
            assert np.abs(d_az).max() < 0.15
            np.testing.assert_allclose(theirs[:, 2], f["z"], atol=0.03)
    finally:
        ours.close()
        raw.close()
