"""Long-running and hostile conditions: an interpreter that exits while threads
run Python codecs, input that never ends a line, peers that fall behind or come
and go, and files that ask for more memory or time than they are worth.

The scenarios that used to hang or abort run in child processes with a time
limit, so a regression fails the test instead of stopping the suite."""

import concurrent.futures
import os
import select
import subprocess
import sys
import textwrap

import pytest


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
    threading.Thread(target=closer).start()
    try:
        while True:
            ch.recv()
    except mm.Error as e:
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
