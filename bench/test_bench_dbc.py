"""The dbc codec against python-can plus cantools, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_dbc.py --benchmark-group-by=group

Decoding: one BLF log of 1,000,000 frames of the messages in
tests/data/dbc/vehicle.dbc (written once by python-can) is read to named messages:
by a file:// channel with codec="dbc:...", once without touching the decoded
fields and once reading every message's `fields`, and by python-can's reader
feeding cantools' decode_message (which always builds the dict). Loading: a generated DBC file of 2000 messages with 16
signals each, comments, attributes and value tables, read by the codec (a channel
opened on it) and by cantools.
"""

import os
import random

import can
import cantools
import pytest

import morvek

FRAMES = int(os.environ.get("MORVEK_BENCH_FRAMES", "1000000"))
DBC = os.path.join(os.path.dirname(__file__), "..", "tests", "data", "dbc", "vehicle.dbc")
# Messages without multiplexing, so that random payloads always decode in cantools.
NAMES = ["EngineStatus", "BrakeData", "SensorFloat", "Odometer"]


@pytest.fixture(scope="module")
def peer():
    return cantools.database.load_file(DBC)


@pytest.fixture(scope="module")
def log(tmp_path_factory, peer):
    rng = random.Random(1)
    messages = [peer.get_message_by_name(n) for n in NAMES]
    path = str(tmp_path_factory.mktemp("dbc") / "frames.blf")
    w = can.BLFWriter(path)
    for i in range(FRAMES):
        m = messages[i % len(messages)]
        data = bytearray(rng.getrandbits(64).to_bytes(8, "little"))
        if m.name == "SensorFloat":
            data[3] &= 0x3F
            data[4] &= 0x3F
        w.on_message_received(can.Message(timestamp=1700000000.0 + i * 1e-4, arbitration_id=m.frame_id,
                                          is_extended_id=m.is_extended_frame, data=bytes(data), channel=0))
    w.stop()
    return path


def _morvek_decode(path):
    n = 0
    with morvek.open("file://" + path, "dbc:" + DBC) as ch:
        for m in ch:
            n += m.name is not None
    assert n == FRAMES


def _morvek_decode_fields(path):
    n = 0
    with morvek.open("file://" + path, "dbc:" + DBC) as ch:
        for m in ch:
            n += len(m.fields) > 0
    assert n == FRAMES


def _peer_decode(db, path):
    n = 0
    decode = db.decode_message
    for frame in can.BLFReader(path):
        n += len(decode(frame.arbitration_id, frame.data)) > 0
    assert n == FRAMES


def test_decode_log_morvek(benchmark, log):
    benchmark.group = "decode 1M BLF frames through a DBC"
    benchmark.pedantic(_morvek_decode, args=(log,), rounds=5, iterations=1)


def test_decode_log_morvek_fields(benchmark, log):
    benchmark.group = "decode 1M BLF frames through a DBC"
    benchmark.pedantic(_morvek_decode_fields, args=(log,), rounds=5, iterations=1)


def test_decode_log_python_can_cantools(benchmark, log, peer):
    benchmark.group = "decode 1M BLF frames through a DBC"
    benchmark.pedantic(_peer_decode, args=(peer, log), rounds=2, iterations=1)


@pytest.fixture(scope="module")
def large_dbc(tmp_path_factory):
    lines = ['VERSION "large"', "", "NS_ :", "\tCM_", "", "BS_:", "", "BU_: A B C", ""]
    count = 2000
    for i in range(count):
        lines.append(f"BO_ {i + 1} Msg{i}: 8 A")
        for k in range(16):
            lines.append(f' SG_ S{k} : {k * 4}|4@1+ (0.5,1) [1|8.5] "u" B,C')
        lines.append("")
    lines.append('BA_DEF_ BO_ "GenMsgCycleTime" INT 0 10000;')
    lines.append('BA_DEF_DEF_ "GenMsgCycleTime" 0;')
    for i in range(count):
        lines.append(f'CM_ BO_ {i + 1} "message {i}";')
        lines.append(f'BA_ "GenMsgCycleTime" BO_ {i + 1} 100;')
        lines.append(f'VAL_ {i + 1} S0 0 "zero" 1 "one" 2 "two" ;')
    path = tmp_path_factory.mktemp("large") / "large.dbc"
    path.write_text("\n".join(lines) + "\n")
    return str(path)


def test_load_large_dbc_morvek(benchmark, large_dbc):
    benchmark.group = "load a DBC of 2000 messages"

    def run():
        morvek.open("mem://bench-load-large", "dbc:" + large_dbc).close()

    benchmark.pedantic(run, rounds=5, iterations=1)


def test_load_large_dbc_cantools(benchmark, large_dbc):
    benchmark.group = "load a DBC of 2000 messages"
    benchmark.pedantic(cantools.database.load_file, args=(large_dbc,), rounds=2, iterations=1)
