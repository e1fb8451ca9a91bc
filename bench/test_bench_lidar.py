"""Velodyne VLP-16 data packets into numpy point arrays: morvek's lidar codec
(through the in-process bus and through UDP on 127.0.0.1) against
velodyne-decoder on the same packets, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_lidar.py --benchmark-group-by=group

Ten revolutions (750 packets, 288,000 points) are decoded into scans, one per
revolution, and each scan's columns are wrapped as numpy arrays. Points per
second are in `extra_info`.
"""

import itertools
import socket

import numpy as np
import pytest

import morvek
from morvek import Message

vd = pytest.importorskip("velodyne_decoder")

PACKETS_PER_REV = 75
REVS = 10
_names = itertools.count()


def vlp16_packets():
    """REVS revolutions and one more packet to close the last one."""
    rng = np.random.default_rng(5)
    out = []
    step = 36000 / (PACKETS_PER_REV * 12)
    for p in range(PACKETS_PER_REV * REVS + 1):
        buf = bytearray(1206)
        for k in range(12):
            o = k * 100
            buf[o:o + 2] = b"\xff\xee"
            buf[o + 2:o + 4] = (int(round((p * 12 + k) * step)) % 36000).to_bytes(2, "little")
            dist = rng.integers(1000, 40000, 32, dtype=np.uint16)
            unit = np.zeros((32, 3), dtype=np.uint8)
            unit[:, 0] = dist & 0xFF
            unit[:, 1] = dist >> 8
            unit[:, 2] = rng.integers(0, 256, 32)
            buf[o + 4:o + 100] = unit.tobytes()
        buf[1200:1204] = (p * 1327).to_bytes(4, "little")
        buf[1204] = 0x37
        buf[1205] = 0x22
        out.append(bytes(buf))
    return out


PACKETS = vlp16_packets()
POINTS = PACKETS_PER_REV * REVS * 384


def as_numpy(scan):
    f = scan.fields
    return {k: np.frombuffer(f[k], dtype=np.float32) for k in ("x", "y", "z", "distance", "time")} | {
        "intensity": np.frombuffer(f["intensity"], dtype=np.uint8),
        "channel": np.frombuffer(f["channel"], dtype=np.uint16)}


def morvek_mem():
    name = f"mem://bench-lidar-{next(_names)}"
    with morvek.open(name) as tx, morvek.open(name, "lidar:vlp16") as rx:
        send, recv = tx.send, rx.recv
        points = 0
        for rev in range(REVS):
            batch = PACKETS[rev * PACKETS_PER_REV + (rev > 0): (rev + 1) * PACKETS_PER_REV + 1]
            for data in batch:
                send(Message(data=data))
            scan = recv(1.0)
            points += len(as_numpy(scan)["x"])
    return points


def morvek_udp():
    probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    points = 0
    with morvek.open(f"udp://127.0.0.1:{port}?listen", "lidar:vlp16") as rx:
        recv = rx.recv
        for rev in range(REVS):
            batch = PACKETS[rev * PACKETS_PER_REV + (rev > 0): (rev + 1) * PACKETS_PER_REV + 1]
            for data in batch:
                sender.sendto(data, ("127.0.0.1", port))
            scan = recv(1.0)
            points += len(as_numpy(scan)["x"])
    sender.close()
    return points


def velodyne_decoder():
    decoder = vd.StreamDecoder(vd.Config(model=vd.Model.VLP16))
    points = 0
    for i, data in enumerate(PACKETS):
        result = decoder.decode(i * 0.001327, data)
        if result is not None:
            points += len(result[1])
    return points


@pytest.mark.benchmark(group="VLP-16 packets to numpy scans")
@pytest.mark.parametrize("road", [morvek_mem, morvek_udp, velodyne_decoder], ids=lambda f: f.__name__)
def test_lidar_packets_to_numpy(benchmark, road):
    points = benchmark.pedantic(road, rounds=20, iterations=1)
    assert points > 0.95 * POINTS
    benchmark.extra_info["points"] = points
    if not benchmark.disabled:  # a smoke run times nothing
        benchmark.extra_info["points_per_second"] = points / benchmark.stats.stats.mean
