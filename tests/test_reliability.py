"""Long-running and hostile conditions: an interpreter that exits while threads
run Python codecs, input that never ends a line, peers that fall behind or come
and go, and files that ask for more memory or time than they are worth.

The scenarios that used to hang or abort run in child processes with a time
limit, so a regression fails the test instead of stopping the suite."""

import concurrent.futures
import itertools
import os
import select
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import fifo_child


def _run(code, timeout=60):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout)


# ---------------------------------------------------------------- interpreter exit

_PY_CODEC = """
    import threading, time
    import morvek._morvek as mm
    from morvek import Clock, Message

    class Codec:
        def __init__(self, argument, options):
            pass
        def encode(self, message):
            return [Message(data=b"\\x01", id=1)]
        def decode(self, packet):
            return packet

    mm.register_codec("py", Codec)
"""

EXIT_LOOPS = {
    # A periodic sender on the simulated clock: the advancing thread runs the
    # Python codec for every send.
    "advance": _PY_CODEC + """
    clock = Clock()
    ch = mm._open("mem://exit", "py", clock=clock)
    p = ch.every(0.001, Message("X", {"a": 1}))
    def loop():
        while True:
            clock.advance(1)
    threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
    print("done", flush=True)
    """,
    "send": _PY_CODEC + """
    ch = mm._open("mem://exit", "py")
    m = Message("X", {"a": 1})
    def loop():
        while True:
            ch.send(m)
    for _ in range(2):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
    print("done", flush=True)
    """,
}


@pytest.mark.slow
@pytest.mark.parametrize("variant", sorted(EXIT_LOOPS))
def test_exit_while_daemon_threads_run_a_python_codec(variant):
    # The interpreter ends such threads when they next take its lock; that must
    # never abort the process, whichever call they are in at the time.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        outs = list(pool.map(lambda _: _run(EXIT_LOOPS[variant]), range(50)))
    failed = [o for o in outs if o.returncode != 0 or o.stdout != "done\n"]
    assert not failed, f"{len(failed)} of 50 exits failed: {failed[0].returncode} {failed[0].stderr[-500:]}"


# A candump log whose last handle is held on the C++ side, on a FIFO that is full
# and that another process starts reading 1 s from now, so finishing the log
# waits that long without the interpreter lock. A daemon thread makes the C++
# holder let go; meanwhile the main thread ends and a __del__ keeps the
# interpreter finalizing for 3 s, so the daemon thread finds it exiting when it
# wants the lock back. The reader writes what it got to the file named last.
_FREED_AT_EXIT = """
    import os, sys, threading, time, types
    import morvek._morvek as mm
    from morvek import Message

    holder, path, out = sys.argv[1:4]
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    log = mm._open(f"file://{path}?format=candump&write")
    log.send(Message(id=1, data=b"\\x01"))  # in the log's buffer until it is finished
    fill_fifo(path)
    read_later(reader, out)

    class Transport:
        def __init__(self, held):
            self.held = held
        def send(self, packet):
            pass
        def recv(self, timeout):
            return None

    if holder == "transport factory":
        mm.register_transport("holder", lambda address, options, held=log: None)
        let_go = lambda: mm.register_transport("holder", None)
    elif holder == "codec factory":
        mm.register_codec("holder", lambda argument, options, held=log: None)
        let_go = lambda: mm.register_codec("holder", None)
    elif holder == "subscription callback":
        sub = mm._open("mem://holder").subscribe(lambda item, held=log: False)
        mm._open("mem://holder").send(Message(data=b"go"))  # the callback declines: the subscription ends
        let_go = sub.stop
    elif holder == "python transport":
        mm.register_transport("holder", lambda address, options: Transport(log))
        box = [mm._open("holder://x")]
        let_go = box.clear
    del log
    going = threading.Event()

    def let_go_now():
        going.set()
        let_go()

    threading.Thread(target=let_go_now, daemon=True).start()
    going.wait()
    time.sleep(0.3)  # the daemon thread waits in the log's finish by now

    class Busy:
        def __del__(self, sleep=time.sleep):
            sleep(3)

    # Dropped while the interpreter finalizes, after it has begun to end threads.
    busy = types.ModuleType("busy")
    busy.keep = Busy()
    sys.modules["busy"] = busy
    print("main ends", flush=True)
"""


@pytest.mark.slow
@pytest.mark.parametrize("holder", ["transport factory", "codec factory", "subscription callback",
                                    "python transport"])
def test_a_log_freed_on_a_daemon_thread_at_exit_ends_whole(tmp_path, holder):
    # The thread finds the interpreter exiting when the log is finished; ending
    # it then must not abort the process, whoever held the log.
    def one(i):
        out = tmp_path / f"got{i}"
        run = subprocess.run([sys.executable, "-c", fifo_child.program(_FREED_AT_EXIT), holder,
                              str(tmp_path / f"pipe{i}"), str(out)], capture_output=True, text=True, timeout=60)
        return run, out.read_bytes() if out.exists() else b""

    with concurrent.futures.ThreadPoolExecutor(5) as pool:
        runs = list(pool.map(one, range(5)))
    for run, got in runs:
        assert (run.returncode, run.stdout) == (0, "main ends\n"), run.stderr[-2000:]
        assert got.endswith(b" can0 001#01\n"), got[-100:]


# ---------------------------------------------------------------- Ctrl-C

# Two threads start and stop subscriptions without a pause while the main thread
# waits with no timeout, round after round. A wait ends by itself after a while,
# so a Ctrl-C that only another thread saw shows up late instead of hanging the
# child; the line says when the KeyboardInterrupt came, on the monotonic clock
# all processes share.
_CTRL_C_AMID_SUBSCRIPTIONS = """
    import sys, threading, time
    import morvek

    def churn(url):
        while True:
            ch = morvek.open(url)
            ch.subscribe(lambda item: True).stop()
            ch.close()

    for k in range(2):
        threading.Thread(target=churn, args=(f"mem://churn{k}",), daemon=True).start()
    for _ in range(int(sys.argv[1])):
        forever = threading.Event()
        guard = threading.Timer(5, forever.set)
        guard.daemon = True
        guard.start()
        try:
            print("waiting", flush=True)
            forever.wait()
            print("not interrupted", flush=True)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
"""


def _press_ctrl_c(rounds):
    """Presses Ctrl-C on the child `rounds` times, each a moment after it is
    back in its wait. Returns how long each KeyboardInterrupt took to come
    (None if it did not), up to the first late one, and the child's stderr."""
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(_CTRL_C_AMID_SUBSCRIPTIONS), str(rounds)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(60, child.kill)  # the child's output then ends
    watchdog.start()
    took = []
    try:
        while len(took) < rounds and child.stdout.readline() == "waiting\n":
            time.sleep(0.3)  # the subscriptions come and go meanwhile
            sent = time.monotonic()
            child.send_signal(signal.SIGINT)
            word, _, when = child.stdout.readline().partition(" ")
            took.append(float(when) - sent if word == "interrupted" else None)
            if took[-1] is None or took[-1] >= 2:
                break
    finally:
        watchdog.cancel()
        child.kill()
        _, err = child.communicate()
    return took, err[-1000:]


@pytest.mark.slow
def test_ctrl_c_reaches_the_main_thread_while_subscriptions_start():
    # Starting a subscription's thread must leave the signal mask of the thread
    # that asks for it alone: a thread that unblocks signals may be handed a
    # Ctrl-C already on its way to the main thread, and a Python thread other
    # than the main one only flags it, so the main thread's wait goes on. That
    # takes a signal landing at the wrong moment, hence many of them.
    children, rounds = 4, 8
    with concurrent.futures.ThreadPoolExecutor(children) as pool:
        results = list(pool.map(_press_ctrl_c, [rounds] * children))
    for took, err in results:
        shown = [None if t is None else round(t, 2) for t in took]
        assert len(took) == rounds and all(t is not None and t < 2 for t in took), \
            f"seconds from each Ctrl-C to its KeyboardInterrupt: {shown} {err}"


# ---------------------------------------------------------------- endless lines

ENDLESS = """
    import os, signal, sys, threading, time
    import morvek._morvek as mm

    url = {url!r}

    ch = mm._open(url)
    t0 = time.monotonic()
    got = ch.recv(timeout=0.5)
    print("timeout", got, round(time.monotonic() - t0) <= 3, flush=True)

    # A close from another thread ends a receive without a timeout, and does
    # not wait for it while holding the interpreter lock.
    ch = mm._open(url)
    took = []
    def closer():
        time.sleep(0.2)
        t = time.monotonic()
        ch.close()
        took.append(time.monotonic() - t)
    closing = threading.Thread(target=closer)
    closing.start()
    try:
        while True:
            ch.recv()
    except mm.Error as e:
        closing.join()  # the close lets go of the interpreter lock: the receive may end first
        print("closed", str(e), took[0] < 1, flush=True)

    # Ctrl-C interrupts it.
    ch = mm._open(url)
    threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    try:
        while True:
            ch.recv()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


@pytest.fixture
def endless_fifo(tmp_path):
    """A FIFO that a child process feeds bytes without a line feed until the
    reader goes away."""
    path = tmp_path / "endless.log"
    os.mkfifo(path)
    # Held open, so the feeder's open does not wait and the FIFO never reads
    # as ended before the test's reader is there.
    held = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    feeder = subprocess.Popen([sys.executable, "-c", textwrap.dedent(f"""
        import signal
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        chunk = b"(1.000000) can0 123#" * 4096
        with open({str(path)!r}, "wb", buffering=0) as f:
            while True:
                f.write(chunk)
    """)])
    select.select([held], [], [], 10)  # the feeder has begun
    yield path
    feeder.kill()
    feeder.wait()
    os.close(held)


@pytest.mark.parametrize("source", ["candump /dev/zero", "asc /dev/zero", "candump FIFO"])
def test_endless_line_honours_timeout_close_and_ctrl_c(source, request):
    if source.endswith("FIFO"):
        url = f"file://{request.getfixturevalue('endless_fifo')}?format=candump"
    else:
        url = f"file:///dev/zero?format={source.split()[0]}"
    out = _run(ENDLESS.format(url=url), timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.splitlines() == ["timeout None True", "closed the channel is closed True", "interrupted"]


# ---------------------------------------------------------------- description files

@pytest.mark.slow
def test_description_file_bound_refuses_an_endless_file_without_leaking():
    import morvek._morvek as mm
    fds = lambda: len(os.listdir("/proc/self/fd"))  # noqa: E731
    before = fds()
    for _ in range(2):
        with pytest.raises(OSError, match=r"^/dev/zero: file is larger than 268435456 bytes$"):
            mm._open("mem://bound", "dbc:/dev/zero")
    assert fds() == before


# ---------------------------------------------------------------- BLF memory

BLF_MEMORY = """
    import resource, sys
    import morvek
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with morvek.open("file://" + sys.argv[1]) as ch:
        ids = {ch.recv(0).id for _ in range(1000)}
    grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
    print(ids, grown // 1024)
"""


@pytest.mark.slow
def test_blf_reading_holds_one_container_not_its_records(tmp_path):
    # A small file whose one container inflates to 60 MiB of CAN objects: the
    # reader keeps that content, not a million decoded records beside it.
    import struct
    import zlib
    header = b"LOGG" + struct.pack("<I", 144) + bytes(32) + struct.pack("<8H", 2023, 11, 2, 14, 22, 13, 20, 0)
    header += bytes(144 - len(header))
    obj = b"LOBJ" + struct.pack("<HHII", 32, 1, 48, 1) + struct.pack("<IHHQ", 2, 0, 0, 0)
    obj += struct.pack("<HBBI", 1, 0, 8, 0x123) + bytes(8)
    content = obj * ((60 << 20) // len(obj))
    packed = zlib.compress(content, 9)
    container = b"LOBJ" + struct.pack("<HHII", 16, 1, 32 + len(packed), 10)
    container += struct.pack("<H6xI4x", 2, len(content)) + packed + bytes(len(packed) % 4)
    path = tmp_path / "big.blf"
    path.write_bytes(header + container)
    assert path.stat().st_size < 400_000
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(BLF_MEMORY), str(path)], capture_output=True,
                         text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    ids, grown_mib = out.stdout.split(" ", 1)[0], int(out.stdout.split()[-1])
    assert ids == "{291}"
    assert grown_mib < 90, f"reading took {grown_mib} MiB"


# ---------------------------------------------------------------- TCP peers

def _free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.slow
def test_tcp_listener_paused_consumer_loses_no_bytes():
    # More than the listener queues: its reader waits, and the kernel holds the
    # peer back until the script reads again.
    import hashlib
    import socket
    import threading
    import time
    import morvek
    payload = hashlib.sha256(b"seed").digest() * (96 << 15)  # 96 MiB
    port = _free_port()
    with morvek.open(f"tcp://127.0.0.1:{port}?listen") as listener:
        sock = socket.create_connection(("127.0.0.1", port))
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def send():  # in small writes, so that the listener's reads are small and many
            view = memoryview(payload)
            for at in range(0, len(view), 1024):
                sock.sendall(view[at:at + 1024])

        sender = threading.Thread(target=send)
        sender.start()
        time.sleep(1.0)  # the script pauses while its peer sends
        got = bytearray()
        while len(got) < len(payload):
            m = listener.recv(10)
            assert m is not None, f"nothing after {len(got)} bytes"
            got += m.data
        sender.join()
        sock.close()
    assert len(got) == len(payload)
    assert hashlib.sha256(got).digest() == hashlib.sha256(payload).digest()


TCP_RECONNECTS = """
    import os, resource, socket, sys, time
    import morvek
    port = int(sys.argv[1])
    resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))
    listener = morvek.open(f"tcp://127.0.0.1:{port}?listen")
    before = len(os.listdir("/proc/self/fd"))
    # On a busy machine the listener's readers may lag behind the connects: let
    # them catch up now and then, within one overall bound, so that only sockets
    # that are kept (not ones still being given back) exhaust the limit.
    catch_up = time.monotonic() + 30
    for i in range(1500):
        if i % 32 == 0:
            while len(os.listdir("/proc/self/fd")) > before + 48 and time.monotonic() < catch_up:
                time.sleep(0.01)
        socket.create_connection(("127.0.0.1", port)).close()
    deadline = time.monotonic() + 10
    while len(os.listdir("/proc/self/fd")) > before + 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    print("descriptors", len(os.listdir("/proc/self/fd")) - before)
    served = 0
    for i in range(40):
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.sendall(b"%d;" % i)
            m = listener.recv(5)
            served += m is not None and m.data == b"%d;" % i
    print("served", served)
"""


@pytest.mark.slow
def test_tcp_listener_gives_back_the_sockets_of_departed_clients():
    out = _run(TCP_RECONNECTS.replace("int(sys.argv[1])", str(_free_port())), timeout=120)
    assert out.returncode == 0, out.stderr
    descriptors, served = out.stdout.splitlines()
    # Kept sockets would number in the thousands; a busy machine may still be
    # ending the last few readers' threads when the count is taken.
    assert int(descriptors.split()[1]) <= 16
    assert served == "served 40"


# ---------------------------------------------------------------- stream codecs over a TCP listener

SOMEIP_SPEC = "someip:" + os.path.join(os.path.dirname(__file__), "data", "someip", "radio.json")


def _nmea(body):
    check = 0
    for b in body.encode():
        check ^= b
    return f"${body}*{check:02X}\r\n".encode()


def _rtcm_text(i):
    return "1029", {"reference_station_id": 1, "modified_julian_day_number": 60000, "seconds_of_day_s": 7,
                    "text_str": f"frame {i}"}


# Per stream codec: the codec, message `i` of a stream (each frame's bytes are
# unique), and the start of a frame whose rest never comes (up to 16 KiB, as
# much as the framing lets wait).
STREAM_CODECS = {
    "someip": (SOMEIP_SPEC,
               lambda i: ("Radio.status", {"status": {"level": i % 256, "temp": -20, "volt": 12.5, "on": 1}}),
               bytes.fromhex("12348001") + (8 + (1 << 20)).to_bytes(4, "big") + bytes.fromhex("0000000101010200")
               + bytes(16 << 10)),
    "ubx": ("ubx", lambda i: ("NAV-PVT", {"itow": i}), b"\xb5\x62\x01\x07" + (8000).to_bytes(2, "little") + bytes(7000)),
    "nmea": ("nmea", None, b"$GPGGA," + b"1" * 900),
    "rtcm": ("rtcm", _rtcm_text, b"\xd3\x03\xff" + bytes(600)),
    "sbf": ("sbf", lambda i: ("PVTGeodetic", {"tow": i}), b"$@\x00\x00\xa7\x0f" + (60000).to_bytes(2, "little")
            + bytes(16 << 10)),
}


def _frames(name, count):
    """`count` whole frames of the codec, each unique, encoded by morvek."""
    import morvek
    codec, message, _ = STREAM_CODECS[name]
    if message is None:  # nmea: sentences as a receiver writes them
        return [_nmea(f"GPTXT,01,01,02,frame {i}") for i in range(count)]
    bus = f"mem://reliability-frames-{os.getpid()}-{name}"
    out = []
    with morvek.open(bus) as rx, morvek.open(bus, codec) as tx:
        for i in range(count):
            tx.send(*message(i))
            out.append(rx.recv(timeout=5).data)
    assert len(set(out)) == count
    return out


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(STREAM_CODECS))
def test_several_receivers_of_a_tcp_stream_lose_nothing(name):
    # Three receiving threads and a subscription share one listener: the codec
    # must still see the client's bytes in order, so that every frame comes
    # out once, whole, and each receiver sees the stream's frames in order.
    import socket
    import threading
    import time
    import morvek
    count = 20000
    frames = _frames(name, count)
    index = {f: i for i, f in enumerate(frames)}
    stream = b"".join(frames)
    port = _free_port()
    seen = {}  # receiver -> frame numbers in the order it got them
    errors = []
    done = threading.Event()

    def note(who, m):
        seen.setdefault(who, []).append(index.get(m.data, -1))
        if sum(map(len, seen.values())) >= count:
            done.set()

    with morvek.open(f"tcp://127.0.0.1:{port}?listen", STREAM_CODECS[name][0]) as listener:
        def receive(who):
            while not done.is_set():
                try:
                    m = listener.recv(timeout=0.05)
                except morvek.Error as e:
                    if listener.closed:
                        return
                    errors.append(e)
                    continue
                if m is not None:
                    note(who, m)

        def subscribed(item):
            if isinstance(item, morvek.Message):
                note("subscription", item)
            elif item is not None:
                errors.append(item)
            return True

        threads = [threading.Thread(target=receive, args=(f"thread {n}",)) for n in range(3)]
        for t in threads:
            t.start()
        sub = listener.subscribe(subscribed)
        with socket.create_connection(("127.0.0.1", port)) as client:
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # Writes that cut frames anywhere, so that reads end mid-frame.
            at, sizes = 0, itertools.cycle([997, 13, 211, 3, 59])
            while at < len(stream):
                size = next(sizes)
                client.sendall(stream[at:at + size])
                at += size
            # Until every frame is out, or nothing more comes for a while.
            total, quiet = -1, 0
            while not done.wait(0.1) and quiet < 30:
                now = sum(map(len, seen.values()))
                quiet = quiet + 1 if now == total else 0
                total = now
        done.set()
        for t in threads:
            t.join()
        sub.stop()
    assert errors == []
    got = sorted(i for numbers in seen.values() for i in numbers)
    assert got == list(range(count)), f"{count - len(got)} frames lost"
    for who, numbers in seen.items():
        assert numbers == sorted(numbers), f"{who} got frames out of order"
    assert len(seen) > 1  # the receivers did share the stream


STREAM_ENDS = """
    import ctypes, os, socket, sys, threading, time
    import morvek
    codec, port, clients = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    # The whole frame may take several packets, each sent on its own.
    half, frame = bytes.fromhex(sys.argv[4]), [bytes.fromhex(p) for p in sys.argv[5].split(",")]

    class MallInfo2(ctypes.Structure):
        _fields_ = [(n, ctypes.c_size_t) for n in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                   "fsmblks", "uordblks", "fordblks", "keepcost")]
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = MallInfo2

    def in_use():  # bytes the C heap holds for the process, in every arena and mapping
        m = libc.mallinfo2()
        return m.uordblks + m.hblkhd

    def readers():
        n = 0
        for task in os.listdir("/proc/self/task"):
            try:
                with open(f"/proc/self/task/{task}/comm") as f:
                    n += f.read().strip() == "morvek-tcp-read"
            except OSError:
                pass
        return n

    listener = morvek.open(f"tcp://127.0.0.1:{port}?listen", codec)
    got = []

    def receive():
        while True:
            try:
                for m in listener:
                    got.append(m)
                return
            except morvek.Error:  # a lidar packet that a read cut in two; the stream goes on
                pass

    threading.Thread(target=receive, daemon=True).start()

    def visit(n):
        # Clients that each leave half a frame, then one whole frame: once it
        # is out, the listener has been through everything before it.
        for _ in range(n):
            with socket.create_connection(("127.0.0.1", port)) as s:
                s.sendall(half)
        end = time.monotonic() + 30
        while readers() and time.monotonic() < end:
            time.sleep(0.005)
        before = len(got)
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            # Sent again should a read join two of its packets (a lidar decode error).
            while len(got) == before and time.monotonic() < end:
                for packet in frame:
                    time.sleep(0.05)  # so that the listener reads each packet alone
                    s.sendall(packet)
                again = time.monotonic() + 2
                while len(got) == before and time.monotonic() < min(again, end):
                    time.sleep(0.005)
        assert len(got) > before, "the whole frame did not come"

    visit(100)
    base = in_use()
    visit(clients)
    print(in_use() - base)
"""


def _vlp16_packet(first_azimuth):
    """A VLP-16 data packet whose twelve groups start at `first_azimuth` degrees, 0.2 apart."""
    out = bytearray()
    for k in range(12):
        azimuth = round((first_azimuth + 0.2 * k) * 100) % 36000
        out += b"\xff\xee" + azimuth.to_bytes(2, "little") + bytes([0x10, 0x27, 0x40]) * 32
    return bytes(out) + (1_000_000).to_bytes(4, "little") + bytes([0x37, 0x22])


def _run_departed_clients(codec, clients, half, frame):
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(STREAM_ENDS), codec, str(_free_port()),
                          str(clients), half.hex(), ",".join(p.hex() for p in frame)],
                         capture_output=True, text=True, timeout=180)
    assert out.returncode == 0, out.stderr
    return int(out.stdout)


@pytest.mark.slow
@pytest.mark.parametrize("name", sorted(STREAM_CODECS))
def test_departed_tcp_clients_leave_no_unfinished_frames_behind(name):
    # A listener gives every connection a source of its own, never reused: what
    # a departed client left unfinished must go with it.
    clients = 2000
    codec, _, half = STREAM_CODECS[name]
    grown = _run_departed_clients(codec, clients, half, [_frames(name, 1)[0]])
    assert grown < clients * len(half) // 4, f"{grown} bytes kept after {clients} clients"


@pytest.mark.slow
def test_departed_lidar_clients_leave_no_open_revolution_behind():
    # Each client sends the start of a revolution (one data packet, whose points
    # take several times its bytes) and leaves; the last one completes one scan.
    clients = 3000
    half = _vlp16_packet(100)
    grown = _run_departed_clients("lidar:vlp16", clients, half, [_vlp16_packet(300), _vlp16_packet(10)])
    assert grown < clients * len(half) // 4, f"{grown} bytes kept after {clients} clients"
