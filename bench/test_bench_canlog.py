"""Reading and writing CAN logs of 1,000,000 frames: a file:// channel against
python-can's readers and writers, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_canlog.py --benchmark-group-by=group

Every log holds the same frames (8-byte classic frames, one in eight a 12-byte
CAN FD frame), written once by python-can. Reading counts every frame a reader
yields; writing sends prebuilt message objects and finishes the file.
"""

import os

import can
import pytest

import morvek
from morvek import Message

FRAMES = int(os.environ.get("MORVEK_BENCH_FRAMES", "1000000"))

FORMATS = {
    "blf": ("blf", "", can.BLFReader, can.BLFWriter),
    "asc": ("asc", "", can.ASCReader, can.ASCWriter),
    "candump": ("log", "?format=log", can.CanutilsLogReader, can.CanutilsLogWriter),
}


def _frame(i):
    if i % 8 == 7:
        return can.Message(timestamp=1700000000.0 + i * 1e-4, arbitration_id=0x18DAF110, is_extended_id=True,
                           is_fd=True, data=bytes(range(12)), channel=0)
    return can.Message(timestamp=1700000000.0 + i * 1e-4, arbitration_id=i % 0x800,
                       data=(i & 0xFF).to_bytes(1, "little") * 8, channel=0)


@pytest.fixture(scope="module")
def frames():
    return [_frame(i) for i in range(FRAMES)]


@pytest.fixture(scope="module")
def logs(tmp_path_factory, frames):
    d = tmp_path_factory.mktemp("logs")
    paths = {}
    for fmt, (suffix, _, _, writer_cls) in FORMATS.items():
        path = str(d / f"in.{suffix}")
        w = writer_cls(path)
        for m in frames:
            w.on_message_received(m)
        w.stop()
        paths[fmt] = path
    return paths


def _morvek_read(url):
    n = 0
    with morvek.open(url) as ch:
        for _ in ch:
            n += 1
    assert n == FRAMES


def _python_can_read(reader_cls, path):
    n = 0
    for _ in reader_cls(path):
        n += 1
    assert n == FRAMES


@pytest.mark.parametrize("fmt", FORMATS)
def test_read_morvek(benchmark, logs, fmt):
    benchmark.group = f"read 1M frames: {fmt}"
    benchmark.pedantic(_morvek_read, args=("file://" + logs[fmt] + FORMATS[fmt][1],), rounds=2, iterations=1)


@pytest.mark.parametrize("fmt", FORMATS)
def test_read_python_can(benchmark, logs, fmt):
    benchmark.group = f"read 1M frames: {fmt}"
    benchmark.pedantic(_python_can_read, args=(FORMATS[fmt][2], logs[fmt]), rounds=2, iterations=1)


@pytest.fixture(scope="module")
def messages(frames):
    return [Message(data=bytes(m.data), id=m.arbitration_id, extended=m.is_extended_id, fd=m.is_fd) for m in frames]


@pytest.mark.parametrize("fmt", FORMATS)
def test_write_morvek(benchmark, tmp_path, messages, fmt):
    benchmark.group = f"write 1M frames: {fmt}"
    suffix, opts = FORMATS[fmt][:2]
    url = f"file://{tmp_path}/out.{suffix}" + (opts + "&write" if opts else "?write")

    def run():
        with morvek.open(url) as ch:
            send = ch.send
            for m in messages:
                send(m)

    benchmark.pedantic(run, rounds=2, iterations=1)


@pytest.mark.parametrize("fmt", FORMATS)
def test_write_python_can(benchmark, tmp_path, frames, fmt):
    benchmark.group = f"write 1M frames: {fmt}"
    suffix, _, _, writer_cls = FORMATS[fmt]
    path = str(tmp_path / f"out.{suffix}")

    def run():
        w = writer_cls(path)
        for m in frames:
            w.on_message_received(m)
        w.stop()

    benchmark.pedantic(run, rounds=2, iterations=1)
