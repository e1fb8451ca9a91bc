"""morvek's in-process bus against python-can's virtual bus, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_mem.py

100,000 CAN frames go from one channel (bus) to another and are received, in
batches of 1000 so that neither side's queue bound matters; and one frame
object is built, morvek.Message against can.Message.
"""

import itertools

import can
import pytest

import morvek
from morvek import Message

FRAMES = 100_000
BATCH = 1000
_names = itertools.count()


def _morvek_roundtrip(tx, rx, frame):
    send, recv = tx.send, rx.recv
    for _ in range(FRAMES // BATCH):
        for _ in range(BATCH):
            send(frame)
        for _ in range(BATCH):
            if recv(1.0) is None:
                raise AssertionError("frame lost")


def _python_can_roundtrip(tx, rx, frame):
    send, recv = tx.send, rx.recv
    for _ in range(FRAMES // BATCH):
        for _ in range(BATCH):
            send(frame)
        for _ in range(BATCH):
            if recv(1.0) is None:
                raise AssertionError("frame lost")


@pytest.mark.benchmark(group="100k CAN frames, send and receive")
def test_morvek_mem(benchmark):
    name = f"mem://bench-{next(_names)}"
    with morvek.open(name) as tx, morvek.open(name) as rx:
        frame = Message(data=bytes(range(8)), id=0x123)
        benchmark.pedantic(_morvek_roundtrip, args=(tx, rx, frame), rounds=5, iterations=1)


@pytest.mark.benchmark(group="100k CAN frames, send and receive")
def test_python_can_virtual(benchmark):
    channel = f"bench-{next(_names)}"
    tx = can.Bus(interface="virtual", channel=channel)
    rx = can.Bus(interface="virtual", channel=channel)
    try:
        frame = can.Message(arbitration_id=0x123, data=bytes(range(8)), is_extended_id=False)
        benchmark.pedantic(_python_can_roundtrip, args=(tx, rx, frame), rounds=5, iterations=1)
    finally:
        tx.shutdown()
        rx.shutdown()


@pytest.mark.benchmark(group="building one CAN frame")
def test_morvek_message(benchmark):
    data = bytes(range(8))
    benchmark(lambda: Message(data=data, id=0x123))


@pytest.mark.benchmark(group="building one CAN frame")
def test_python_can_message(benchmark):
    data = bytes(range(8))
    benchmark(lambda: can.Message(arbitration_id=0x123, data=data, is_extended_id=False))
