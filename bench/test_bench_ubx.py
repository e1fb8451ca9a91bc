"""Reading a mixed UBX stream: a file:// channel with the ubx codec against
pyubx2's reader on the same file, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_ubx.py --benchmark-group-by=group

The file repeats one receiver epoch of five messages: NAV-PVT, NAV-SAT with 24
satellites, RXM-RAWX with 16 measurements, MON-HW and an ACK-ACK. Both readers
yield every message with its fields decoded.
"""

import os
import random
import struct

import pytest
from pyubx2 import UBX_PROTOCOL, UBXReader

import morvek

EPOCHS = int(os.environ.get("MORVEK_BENCH_UBX_EPOCHS", "4000"))


def _frame(cls, mid, payload):
    body = bytes([cls, mid]) + struct.pack("<H", len(payload)) + payload
    a = b = 0
    for x in body:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return b"\xb5\x62" + body + bytes([a, b])


def _epoch(rng, i):
    itow = 345600000 + 1000 * i
    pvt = bytearray(rng.randbytes(92))
    struct.pack_into("<IHBBBBB", pvt, 0, itow, 2024, 3, 14, 15, 9, 26)
    sat = struct.pack("<IBBH", itow, 1, 24, 0) + b"".join(
        struct.pack("<BBBbhhI", rng.randrange(7), rng.randrange(1, 33), rng.randrange(20, 50),
                    rng.randrange(-90, 90), rng.randrange(360), rng.randrange(-500, 500), rng.getrandbits(32))
        for _ in range(24))
    rawx = struct.pack("<dHbBBB2x", itow / 1000, 2290, 18, 16, 1, 1) + b"".join(
        struct.pack("<ddfBBBBHBBBBBx", rng.uniform(2e7, 2.6e7), rng.uniform(-1e8, 1e8), rng.uniform(-4e3, 4e3),
                    rng.randrange(7), rng.randrange(1, 33), 0, 0, rng.randrange(65000), rng.randrange(20, 50),
                    rng.randrange(16), rng.randrange(16), rng.randrange(16), 7)
        for _ in range(16))
    hw = bytes(rng.randbytes(60))
    ack = bytes([0x06, 0x01])
    return (_frame(0x01, 0x07, bytes(pvt)) + _frame(0x01, 0x35, sat) + _frame(0x02, 0x15, rawx)
            + _frame(0x0A, 0x09, hw) + _frame(0x05, 0x01, ack))


@pytest.fixture(scope="module")
def stream(tmp_path_factory):
    rng = random.Random(15)
    path = tmp_path_factory.mktemp("ubx") / "mixed.ubx"
    path.write_bytes(b"".join(_epoch(rng, i) for i in range(EPOCHS)))
    return str(path)


def _morvek_read(path):
    n = 0
    with morvek.open(f"file://{path}", "ubx") as ch:
        for m in ch:
            m.fields
            n += 1
    assert n == 5 * EPOCHS


def _pyubx2_read(path):
    n = 0
    with open(path, "rb") as f:
        for _, parsed in UBXReader(f, protfilter=UBX_PROTOCOL):
            assert parsed is not None
            n += 1
    assert n == 5 * EPOCHS


def test_read_morvek(benchmark, stream):
    benchmark.group = f"read {5 * EPOCHS} mixed UBX messages"
    benchmark.pedantic(_morvek_read, args=(stream,), rounds=5, iterations=1)


def test_read_pyubx2(benchmark, stream):
    benchmark.group = f"read {5 * EPOCHS} mixed UBX messages"
    benchmark.pedantic(_pyubx2_read, args=(stream,), rounds=2, iterations=1)
