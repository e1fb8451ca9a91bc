"""CAN logs through file:// channels, cross-checked with python-can's readers and writers."""

import json
import os
import random
import select
import signal
import subprocess
import sys
import time

import can
import pytest

import fifo_child
import morvek
from morvek import Message

# (suffix, URL options, python-can reader, python-can writer)
FORMATS = {
    "blf": ("blf", "", can.BLFReader, can.BLFWriter),
    "asc": ("asc", "", can.ASCReader, can.ASCWriter),
    "candump": ("log", "format=log", can.CanutilsLogReader, can.CanutilsLogWriter),
}

# (id, extended, fd, data); morvek's fd=True also sets the bit rate switch
FRAMES = [
    (0x123, False, False, b"\x01\x02\x03"),
    (0x1ABCDEF, True, False, b""),
    (0x7FF, False, False, bytes(range(8))),
    (0x10, False, False, bytes(range(12))),  # over 8 bytes: CAN FD without bit rate switch
    (0x18DAF110, True, True, bytes(range(64))),
    (0x0, False, True, b"\xaa" * 5),
]


def url(path, fmt, *extra):
    opts = [o for o in (FORMATS[fmt][1], *extra) if o]
    return f"file://{path}" + ("?" + "&".join(opts) if opts else "")


def log_path(tmp_path, fmt, name="log"):
    return str(tmp_path / f"{name}.{FORMATS[fmt][0]}")


def write_candump(path, frames):
    """frames: (time in µs, id, extended, fd flags or None, data)"""
    with open(path, "w") as f:
        for us, ident, ext, flags, data in frames:
            idt = f"{ident:08X}" if ext else f"{ident:03X}"
            body = f"#{flags:X}{data.hex().upper()}" if flags is not None else data.hex().upper()
            f.write(f"({us // 1000000}.{us % 1000000:06d}) can0 {idt}#{body}\n")


@pytest.mark.parametrize("fmt", FORMATS)
def test_morvek_writes_python_can_reads(tmp_path, fmt):
    path = log_path(tmp_path, fmt)
    before = time.time()
    with morvek.open(url(path, fmt, "write")) as ch:
        for ident, ext, fd, data in FRAMES:
            ch.send(Message(data=data, id=ident, extended=ext, fd=fd))
    after = time.time()
    got = list(FORMATS[fmt][2](path))
    assert len(got) == len(FRAMES)
    first = got[0].timestamp
    for (ident, ext, fd, data), m in zip(FRAMES, got):
        assert m.arbitration_id == ident
        assert m.is_extended_id == ext
        assert bytes(m.data) == data
        assert m.is_fd == (fd or len(data) > 8)
        assert m.bitrate_switch == fd
        assert not m.is_remote_frame and not m.is_error_frame
        if fmt == "candump":
            assert m.channel == "can0"
        else:
            assert m.channel == 1  # the default channel 1 is 2 in the file
        if fmt == "asc":
            assert 0 <= m.timestamp - first <= after - before + 1e-6
        else:
            assert before - 1e-6 <= m.timestamp <= after + 1e-6


@pytest.mark.parametrize("fmt", FORMATS)
def test_python_can_writes_morvek_reads(tmp_path, fmt):
    path = log_path(tmp_path, fmt)
    t0 = 1700000000.25
    sent = [
        can.Message(timestamp=t0, arbitration_id=0x123, data=b"\x11\x22", channel=0),
        can.Message(timestamp=t0 + 0.1, arbitration_id=0x1FFFFFFF, is_extended_id=True, data=bytes(8), channel=0),
        can.Message(timestamp=t0 + 0.2, arbitration_id=0x42, is_remote_frame=True, dlc=3, channel=0),
        can.Message(timestamp=t0 + 0.3, is_error_frame=True, channel=0),
        can.Message(timestamp=t0 + 0.4, arbitration_id=0x300, is_fd=True, bitrate_switch=True,
                    data=bytes(range(48)), channel=0),
        can.Message(timestamp=t0 + 0.500001, arbitration_id=0x301, is_fd=True, data=bytes(range(12)), channel=0),
    ]
    writer = FORMATS[fmt][3](path)
    for m in sent:
        writer.on_message_received(m)
    writer.stop()
    expected = [m for m in sent if not m.is_remote_frame and not m.is_error_frame]
    with morvek.open(url(path, fmt)) as ch:
        got = list(ch)
    assert len(got) == len(expected)
    for want, m in zip(expected, got):
        assert m.bus == "can"
        assert m.id == want.arbitration_id
        assert m.extended == want.is_extended_id
        assert m.fd == want.is_fd
        assert m.data == bytes(want.data)
        if fmt == "asc":
            assert m.timestamp == pytest.approx(want.timestamp - t0, abs=1e-6)
        else:
            assert m.timestamp == pytest.approx(want.timestamp, abs=1e-6)


def _random_frames(seed, count):
    """(id, extended, fd, brs, data) with every CAN FD length and both identifier widths."""
    rng = random.Random(seed)
    lengths = list(range(9)) + [12, 16, 20, 24, 32, 48, 64]
    frames = []
    for _ in range(count):
        ext = rng.random() < 0.5
        fd = rng.random() < 0.5
        length = rng.choice(lengths if fd else lengths[:9])
        frames.append((rng.randrange(1 << 29 if ext else 1 << 11), ext, fd, fd and rng.random() < 0.5,
                       rng.randbytes(length)))
    return frames


@pytest.mark.parametrize("fmt", FORMATS)
def test_random_frames_from_python_can(tmp_path, fmt):
    path = log_path(tmp_path, fmt)
    frames = _random_frames(fmt, 500)
    writer = FORMATS[fmt][3](path)
    for i, (ident, ext, fd, brs, data) in enumerate(frames):
        writer.on_message_received(can.Message(
            timestamp=1700000000.0 + i * 0.000731, arbitration_id=ident, is_extended_id=ext, is_fd=fd,
            bitrate_switch=brs, data=data, channel=0))
    writer.stop()
    with morvek.open(url(path, fmt)) as ch:
        got = [(m.id, m.extended, m.fd, m.data) for m in ch]
    # ASC has no remote CAN FD frames: a CAN FD line without data reads as one and is skipped.
    assert got == [(ident, ext, fd, data) for ident, ext, fd, brs, data in frames
                   if not (fmt == "asc" and fd and not data)]


@pytest.mark.parametrize("fmt", FORMATS)
def test_random_frames_to_python_can(tmp_path, fmt):
    path = log_path(tmp_path, fmt)
    frames = _random_frames(fmt + "-out", 500)
    with morvek.open(url(path, fmt, "write")) as ch:
        for ident, ext, fd, brs, data in frames:
            # morvek's fd=True sends with the bit rate switch; longer frames are CAN FD anyway
            ch.send(Message(data=data, id=ident, extended=ext, fd=fd and brs))
    got = [(m.arbitration_id, m.is_extended_id, m.is_fd, m.bitrate_switch, bytes(m.data))
           for m in FORMATS[fmt][2](path)]
    assert got == [(ident, ext, (fd and brs) or len(data) > 8, fd and brs, data)
                   for ident, ext, fd, brs, data in frames]


@pytest.mark.parametrize("count", [4, 3000], ids=["one-container", "several-containers"])
def test_blf_byte_identical_to_python_can(tmp_path, monkeypatch, count):
    # python-can writes the header times in local time; morvek always in UTC.
    monkeypatch.setenv("TZ", "UTC")
    time.tzset()
    try:
        frames = []
        for i in range(count):
            kind = i % 4
            us = 1700000000123456 + i * 1037
            if kind == 0:
                frames.append((us, 0x123, False, None, bytes([i & 0xFF, 2, 3])))
            elif kind == 1:
                frames.append((us, 0x1ABCDEF, True, None, b""))
            elif kind == 2:
                frames.append((us, 0x7FF, False, 0x4, bytes(range(12))))
            else:
                frames.append((us, 0x100, True, 0x5, bytes(range(64))))
        src = str(tmp_path / "src.log")
        write_candump(src, frames)
        mine = str(tmp_path / "mine.blf")
        with morvek.open(f"file://{src}?format=log") as reader, morvek.open(f"file://{mine}?write") as writer:
            for m in reader:
                writer.send(m)
        theirs = str(tmp_path / "theirs.blf")
        w = can.BLFWriter(theirs, compression_level=6)
        for us, ident, ext, flags, data in frames:
            w.on_message_received(can.Message(
                timestamp=us * 1e-6, arbitration_id=ident, is_extended_id=ext, is_fd=flags is not None,
                bitrate_switch=bool(flags and flags & 1), data=data, channel=1, is_rx=True))
        w.stop()
        with open(mine, "rb") as a, open(theirs, "rb") as b:
            assert a.read() == b.read()
    finally:
        monkeypatch.undo()
        time.tzset()


@pytest.mark.parametrize("fmt", FORMATS)
def test_round_trip_keeps_frames(tmp_path, fmt):
    path = log_path(tmp_path, fmt)
    with morvek.open(url(path, fmt, "write", "channel=4" if fmt != "candump" else "interface=vcan9")) as ch:
        for ident, ext, fd, data in FRAMES:
            ch.send(Message(data=data, id=ident, extended=ext, fd=fd))
    with morvek.open(url(path, fmt)) as ch:
        got = list(ch)
    assert [(m.id, m.extended, m.fd, m.data) for m in got] == [
        (ident, ext, fd or len(data) > 8, data) for ident, ext, fd, data in FRAMES]
    if fmt == "asc":
        assert got[0].timestamp == 0.0


def test_candump_times_and_interface(tmp_path):
    path = str(tmp_path / "t.log")
    src = str(tmp_path / "s.log")
    write_candump(src, [(2_500_000, 0x1, False, None, b"\x01")])
    with morvek.open(f"file://{src}?format=candump") as r:
        m = r.recv(1)
    assert m.timestamp == 2.5
    with morvek.open(f"file://{path}?format=log&write&interface=vcan5") as w:
        w.send(m)
    with open(path) as f:
        assert f.read() == "(2.500000) vcan5 001#01\n"
    # A frame that is nothing but a remote or an error frame is never delivered.
    with open(src, "w") as f:
        f.write("(1.000000) can0 123#R2\n(1.000000) can0 20000004#0000000000000000\n")
    with morvek.open(f"file://{src}?format=log") as r:
        assert list(r) == []


def test_realtime_replay(tmp_path):
    src = str(tmp_path / "r.log")
    write_candump(src, [(10_000_000, 1, False, None, b""), (10_300_000, 2, False, None, b""),
                        (10_600_000, 3, False, None, b"")])
    with morvek.open(f"file://{src}?format=log&realtime") as ch:
        t0 = time.monotonic()
        assert ch.recv(1).id == 1
        assert ch.recv(timeout=0.05) is None  # not due yet; kept for the next receive
        assert ch.recv(2).id == 2
        assert 0.25 <= time.monotonic() - t0 < 1.5
        assert ch.recv(2).id == 3
        assert 0.55 <= time.monotonic() - t0 < 2.0


@pytest.mark.parametrize("query, exc, text", [
    ("format=zz", morvek.Error, 'file:// format "zz" is not raw, candump, blf or asc'),
    ("format=log&append", morvek.Error, "CAN logs are read or written whole: no ?append or ?follow"),
    ("format=blf&interface=can1", morvek.Error, "option interface is for candump logs"),
    ("format=log&channel=2", morvek.Error, "option channel is for BLF/ASC logs (candump: interface)"),
    ("format=asc&channel=0x2", morvek.Error, 'option channel: "0x2" is not a number'),
    ("format=log", FileNotFoundError, "missing: No such file or directory (os error 2)"),
    ("format=blf", OSError, "missing: io error: No such file or directory (os error 2)"),
])
def test_open_errors(tmp_path, query, exc, text):
    with pytest.raises(exc) as info:
        morvek.open(f"file://{tmp_path}/missing?{query}")
    assert text in str(info.value)


@pytest.mark.parametrize("fmt, content, error", [
    ("candump", b"(1.000000) can0 001#\n(1.5) can0 002#\n(2.000000) can0 003#\n",
     "decode error: candump log: Invalid timestamp"),
    ("asc", b"1.0 1 1 Rx d 0\n1.5 1 1Q Rx d 0\n2.0 1 3 Rx d 0\n", "decode error: ASC: parse error: invalid CAN id"),
])
def test_bad_records_between_good_ones(tmp_path, fmt, content, error):
    path = log_path(tmp_path, fmt)
    with open(path, "wb") as f:
        f.write(content)
    with morvek.open(url(path, fmt)) as ch:
        assert ch.recv(1).id == 1
        with pytest.raises(morvek.Error, match="^" + error.replace("(", r"\(") + "$"):
            ch.recv(1)
        assert ch.recv(1).id == 3


def test_written_log_is_finished_when_the_channel_is_dropped(tmp_path):
    path = str(tmp_path / "drop.blf")
    ch = morvek.open(f"file://{path}?write")
    ch.send(Message(data=b"\x01", id=1))
    del ch
    assert [m.arbitration_id for m in can.BLFReader(path)] == [1]
    with open(path, "rb") as f:
        assert os.path.getsize(path) == int.from_bytes(f.read(24)[16:24], "little")


# A log writer on a FIFO that another writer has filled to the brim, closed
# (or dropped) while a Python thread is about to read the FIFO: the log's last
# writes wait for that reader.
_FINISHED_ON_FULL_FIFO = """
    import os, sys, threading, time
    import morvek
    from morvek import Message

    path, fmt, how, out = sys.argv[1:5]
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    ch = morvek.open(f"file://{path}?format={fmt}&write")
    ch.send(Message(id=1, data=b"\\x01"))  # still in the log's buffer
    fill_fifo(path)
    os.set_blocking(reader, True)
    got = bytearray()

    def read():
        time.sleep(0.3)  # by now the finish below waits in the full FIFO
        while chunk := os.read(reader, 65536):
            got.extend(chunk)

    t = threading.Thread(target=read)
    t.start()
    if how == "close":
        ch.close()
    elif how == "with":
        with ch:
            pass
    else:
        del ch
    t.join()
    with open(out, "wb") as f:
        f.write(got)
"""


@pytest.mark.parametrize("how", ["close", "with", "drop"])
@pytest.mark.parametrize("fmt, tail", [
    ("candump", b" can0 001#01\n"),
    ("asc", b" d 1 01\nEnd TriggerBlock\n"),
])
def test_finishing_a_log_on_a_full_fifo_lets_its_python_reader_run(tmp_path, fmt, tail, how):
    # In a child process: holding the interpreter lock while the last writes
    # wait would wait for good, and fail the test instead of hanging it.
    out = tmp_path / "got"
    try:
        run = subprocess.run([sys.executable, "-c", fifo_child.program(_FINISHED_ON_FULL_FIFO), str(tmp_path / "pipe"),
                              fmt, how, str(out)], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the interpreter lock was held while the log's last writes waited for the reader")
    assert run.returncode == 0, run.stderr
    assert out.read_bytes().endswith(tail)


def _assert_numbered_then_ended(got, frames, fmt):
    """`frames`, read back from the log's bytes `got`, are the numbered frames
    from the first on, every record whole, and the log ends as a finished one."""
    assert [(m.id, m.data) for m in frames] == [(i % 0x800, bytes([1, 2, 3, 4, 5, 6, 7, i % 256]))
                                                 for i in range(len(frames))]
    assert got.endswith(b"\nEnd TriggerBlock\n" if fmt == "asc" else b" can0 %03X#01020304050607%02X\n"
                        % ((len(frames) - 1) % 0x800, (len(frames) - 1) % 256))


# A daemon thread sends frames into a log on a FIFO until a send waits in it;
# another process starts reading 1 s after the open and reads to the end, into
# the file named last; the main thread closes the log and returns.
_CLOSED_BEHIND_A_DAEMON_SEND = """
    import os, sys, threading, time
    import morvek
    from morvek import Message

    path, fmt, how, out = sys.argv[1:5]
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    log = morvek.open(f"file://{path}?format={fmt}&write")
    read_later(reader, out)
    landed = []
    threading.Thread(target=send_numbered, args=(log, landed, []), daemon=True).start()
    time.sleep(0.3)  # the FIFO is full by now, and a send waits in it
    if how == "close":
        log.close()
    else:
        with log:
            pass
    print("closed", len(landed), flush=True)
"""


@pytest.mark.parametrize("how", ["close", "with"])
@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_a_closed_log_is_whole_though_a_daemon_send_was_writing_it(tmp_path, fmt, how, log_frames):
    # The program ends once the close returns, and the daemon thread with it,
    # in the middle of whatever it was doing.
    out = tmp_path / "got"
    run = subprocess.run([sys.executable, "-c", fifo_child.program(_CLOSED_BEHIND_A_DAEMON_SEND),
                          str(tmp_path / "pipe"), fmt, how, str(out)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    word, landed = run.stdout.split()
    assert word == "closed"
    got = out.read_bytes()
    frames = log_frames(got, fmt)
    # Every record whole, in order, then the ending; every send that had
    # returned when the close did is there (and the one it waited for).
    assert len(frames) >= int(landed) > 100
    _assert_numbered_then_ended(got, frames, fmt)


# A send waits in a FIFO that nobody reads; the main thread's close waits for
# it until a signal comes 0.3 s later. Then the FIFO is drained into the file
# named last, which lets the send end and write the ending.
_CLOSE_WAITING_FOR_GOOD = """
    import json, os, signal, sys, threading, time
    import morvek
    from morvek import Message

    path, fmt, how, sig, out = sys.argv[1:6]
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    log = morvek.open(f"file://{path}?format={fmt}&write")
    landed, failed = [], []
    sender = threading.Thread(target=send_numbered, args=(log, landed, failed))
    sender.start()
    seen = -1
    while seen != len(landed):  # until a send waits in the full FIFO
        seen = len(landed)
        time.sleep(0.2)

    class Stop(Exception):
        pass

    def stop(signum, frame):
        raise Stop()

    if sig == "SIGUSR1":
        signal.signal(signal.SIGUSR1, stop)
    threading.Timer(0.3, os.kill, (os.getpid(), getattr(signal, sig))).start()
    t0 = time.monotonic()
    try:
        if how == "close":
            log.close()
        else:
            with log:
                pass
        ended = "returned"
    except (KeyboardInterrupt, Stop) as e:
        ended = type(e).__name__
    took = time.monotonic() - t0
    closed = log.closed
    os.set_blocking(reader, True)
    with open(out, "wb") as f:
        while chunk := os.read(reader, 65536):
            f.write(chunk)
    sender.join()
    print(json.dumps({"ended": ended, "took": took, "closed": closed, "landed": len(landed), "failed": failed}))
"""


@pytest.mark.parametrize("sig, raised", [("SIGINT", "KeyboardInterrupt"), ("SIGUSR1", "Stop")])
@pytest.mark.parametrize("how", ["close", "with"])
@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_a_close_waiting_for_a_send_for_good_ends_on_a_signal(tmp_path, fmt, how, sig, raised, log_frames):
    out = tmp_path / "got"
    try:
        run = subprocess.run([sys.executable, "-c", fifo_child.program(_CLOSE_WAITING_FOR_GOOD), str(tmp_path / "pipe"),
                              fmt, how, sig, str(out)], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the signal did not end the close's wait")
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    # The handler's exception, a fraction of a second after the signal.
    assert (result["ended"], result["closed"], result["failed"]) == (raised, True, ["the channel is closed"])
    assert result["took"] < 1.3
    # The send that was waiting landed whole once the FIFO was read, then the
    # log's ending: never a torn record.
    got = out.read_bytes()
    frames = log_frames(got, fmt)
    assert [(m.id, m.data[-1]) for m in frames] == [(i % 0x800, i % 256) for i in range(result["landed"])]
    if fmt == "asc":
        assert got.endswith(b"\nEnd TriggerBlock\n")
    else:
        assert got.endswith(b"\n")


# A reader and a writer of one FIFO in one process: a thread sends numbered
# frames into the log; the subscription that reads it pauses at its 2,000th
# frame until a send waits in the full FIFO, then closes the log from its
# callable and goes on reading.
_CLOSED_FROM_THE_READING_SUBSCRIPTION = """
    import json, os, sys, threading, time
    import morvek
    from morvek import Message

    path, fmt = sys.argv[1:3]
    os.mkfifo(path)
    reader = morvek.open(f"file://{path}?format={fmt}")
    log = morvek.open(f"file://{path}?format={fmt}&write")
    landed, failed = [], []
    sender = threading.Thread(target=send_numbered, args=(log, landed, failed))
    got, took, done = [], [], threading.Event()

    def callback(item):
        got.append(item if item is None else [item.id, list(item.data)])
        if len(got) == 2000:
            seen = -1
            while seen != len(landed):  # until a send waits in the full FIFO
                seen = len(landed)
                time.sleep(0.2)
            t0 = time.monotonic()
            log.close()
            took.append(time.monotonic() - t0)
        if item is None:
            done.set()
        return True

    sub = reader.subscribe(callback)
    sender.start()
    assert done.wait(20), "the subscription never got to the end of the log"
    sender.join()
    print(json.dumps({"took": took, "landed": len(landed), "failed": failed, "closed": log.closed,
                      "none_last": got[-1] is None, "frames": got[:-1]}))
"""


@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_a_close_from_the_subscription_reading_the_log_returns_at_once(tmp_path, fmt):
    # The close must not wait for the send, which waits for room in the FIFO
    # that only this subscription's thread reads.
    try:
        run = subprocess.run([sys.executable, "-c", fifo_child.program(_CLOSED_FROM_THE_READING_SUBSCRIPTION),
                              str(tmp_path / "pipe"), fmt], capture_output=True, text=True, timeout=60)
    except subprocess.TimeoutExpired:
        pytest.fail("the close on the subscription's thread waited for the send that waited for that thread")
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert len(result["took"]) == 1 and result["took"][0] < 1.0
    assert (result["closed"], result["failed"], result["none_last"]) == (True, ["the channel is closed"], True)
    # Every frame the sender sent, whole and in order, the one the close met
    # included; then the end of the log.
    assert result["landed"] > 2000
    assert result["frames"] == [[i % 0x800, list(bytes([1, 2, 3, 4, 5, 6, 7, i % 256]))]
                                for i in range(result["landed"])]


# A subscription's callable closes the log while a daemon thread's send waits
# in the full FIFO, and the program returns at once. The close hands the
# log's ending to that send, and the exit must wait for it. With `reader`
# "subscription" the FIFO's reader is a subscription of the same program,
# whose callable makes that close at its 2,000th frame; otherwise the parent
# reads the FIFO.
_HANDED_OVER_AT_EXIT = """
    import sys, threading, time
    import morvek
    from morvek import Message

    path, fmt, bus, reader = sys.argv[1:5]
    if reader == "subscription":
        os.mkfifo(path)
        reading = morvek.open(f"file://{path}?format={fmt}")
    log = morvek.open(f"file://{path}?format={fmt}&write")
    print("open", flush=True)
    landed = []
    threading.Thread(target=send_numbered, args=(log, landed, []), daemon=True).start()
    closed = threading.Event()
    got = []

    def close_once_the_send_waits(item):
        if reader == "subscription":
            got.append(item)
            if len(got) != 2000:
                return True
        seen = -1
        while seen != len(landed):  # until a send waits in the full FIFO
            seen = len(landed)
            time.sleep(0.2)
        log.close()
        print(len(landed), flush=True)
        closed.set()
        return reader == "subscription"

    if reader == "subscription":
        sub = reading.subscribe(close_once_the_send_waits)
    else:
        a, b = morvek.open(bus), morvek.open(bus)
        sub = b.subscribe(close_once_the_send_waits)
        a.send(Message(data=b"\\x01"))
    closed.wait(30)
"""


def _handed_over_at_exit(tmp_path, fmt, bus_name, reader):
    """The program of _HANDED_OVER_AT_EXIT, started once it has opened the log,
    and the FIFO's read end (the parent's, when it is the reader)."""
    path = tmp_path / "pipe"
    fd = None
    if reader == "parent":
        os.mkfifo(path)
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    child = subprocess.Popen([sys.executable, "-c", fifo_child.program(_HANDED_OVER_AT_EXIT), str(path), fmt,
                              bus_name, reader], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "open\n", child.communicate(timeout=30)[1]
    return child, fd


def _read_to_the_end(fd, limit):
    """What the FIFO gives until its last writer goes; None when that takes
    over `limit` seconds."""
    got = bytearray()
    end = time.monotonic() + limit
    while (left := end - time.monotonic()) > 0:
        if not select.select([fd], [], [], left)[0]:
            continue
        chunk = os.read(fd, 65536)
        if not chunk:
            return bytes(got)
        got += chunk
    return None


@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_an_ending_handed_over_to_a_daemon_send_is_written_before_the_program_ends(tmp_path, bus_name, fmt,
                                                                                 log_frames):
    child, fd = _handed_over_at_exit(tmp_path, fmt, bus_name, "parent")
    try:
        time.sleep(1)
        got = _read_to_the_end(fd, 30)
        assert got is not None, "the program never ended"
        out, err = child.communicate(timeout=30)
    finally:
        child.kill()
        os.close(fd)
    assert child.returncode == 0, err
    # Every frame whose send had returned when the log was closed, the one
    # the close met, then the ending.
    landed = int(out.split()[-1])
    frames = log_frames(got, fmt)
    assert len(frames) in (landed, landed + 1)
    _assert_numbered_then_ended(got, frames, fmt)


@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_the_exit_waits_for_a_handed_over_ending_that_its_own_subscription_reads(tmp_path, bus_name, fmt):
    # The exit's wait lets go of the interpreter lock: the subscription that
    # reads the FIFO goes on reading, and so the send and the ending get out.
    child, _ = _handed_over_at_exit(tmp_path, fmt, bus_name, "subscription")
    try:
        out, err = child.communicate(timeout=30)
    except subprocess.TimeoutExpired:
        child.kill()
        pytest.fail("the exit waited for a send that waited for a subscription of the same program")
    assert child.returncode == 0, err
    assert int(out.split()[-1]) > 2000


def test_a_log_closed_idle_from_a_subscription_is_whole_and_the_exit_does_not_wait(tmp_path, bus_name):
    path = tmp_path / "idle.asc"
    program = f"""if 1:
        import threading, morvek
        from morvek import Message
        log = morvek.open("file://{path}?write")
        log.send(Message(id=0x123, data=b"\\x01"))
        a, b = morvek.open("{bus_name}"), morvek.open("{bus_name}")
        closed = threading.Event()
        sub = b.subscribe(lambda item: log.close() or closed.set())
        a.send(Message(data=b"\\x01"))
        closed.wait(30)
    """
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert path.read_bytes().endswith(b"\nEnd TriggerBlock\n")


def test_ctrl_c_ends_the_exits_wait_for_a_handed_over_ending(tmp_path, bus_name):
    # Nobody reads the FIFO: the exit would wait for the send for good.
    child, fd = _handed_over_at_exit(tmp_path, "asc", bus_name, "parent")
    try:
        landed = child.stdout.readline()
        assert landed.strip().isdigit(), child.communicate(timeout=30)[1]
        time.sleep(0.5)  # the program has returned, and its exit waits
        assert child.poll() is None, "the exit did not wait for the handed-over ending"
        child.send_signal(signal.SIGINT)
        try:
            _, err = child.communicate(timeout=5)
        except subprocess.TimeoutExpired:
            pytest.fail("Ctrl-C did not end the exit's wait")
        assert "KeyboardInterrupt" in err
        # The log is left as it was: the send never got out, nor the ending.
        got = os.read(fd, 1 << 20)
        assert b"End TriggerBlock" not in got
    finally:
        child.kill()
        os.close(fd)


def test_sending_on_a_read_log_fails(tmp_path):
    path = str(tmp_path / "r.asc")
    with morvek.open(f"file://{path}?write") as ch:
        with pytest.raises(morvek.Error, match="^invalid packet: a CAN transport needs a message with an id$"):
            ch.send(Message(data=b""))
    with morvek.open(f"file://{path}") as ch:
        with pytest.raises(morvek.Error, match="open it with \\?write to record"):
            ch.send(Message(data=b"", id=1))
