"""Interrupts, closes from other threads, clean exits with live background
threads, and reference counts that return to their baseline."""

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import morvek._morvek as mm
from morvek import Message


def _send_sigint_after(delay):
    sent = []

    def fire():
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Timer(delay, fire).start()
    return sent


@pytest.mark.parametrize("how", ["recv", "recv-timeout", "iterate"])
def test_ctrl_c_interrupts_a_blocked_receive(bus_name, how):
    ch = mm._open(bus_name)
    sent = _send_sigint_after(0.2)
    with pytest.raises(KeyboardInterrupt):
        if how == "recv":
            ch.recv()
        elif how == "recv-timeout":
            ch.recv(30)
        else:
            for _ in ch:
                pass
    assert sent and time.monotonic() - sent[0] < 0.15


def test_signal_handler_exception_propagates(bus_name, monkeypatch):
    class Custom(Exception):
        pass

    def handler(signum, frame):
        raise Custom()

    old = signal.signal(signal.SIGUSR1, handler)
    try:
        threading.Timer(0.1, lambda: os.kill(os.getpid(), signal.SIGUSR1)).start()
        with pytest.raises(Custom):
            mm._open(bus_name).recv(10)
    finally:
        signal.signal(signal.SIGUSR1, old)


def test_other_threads_run_while_receiving(bus_name):
    ch = mm._open(bus_name)
    ticks = []
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=spin)
    t.start()
    ch.recv(0.3)
    stop.set()
    t.join()
    assert len(ticks) > 20


def test_close_from_another_thread_ends_blocked_recv(bus_name):
    ch = mm._open(bus_name)
    threading.Timer(0.2, ch.close).start()
    start = time.monotonic()
    with pytest.raises(mm.Error) as info:
        ch.recv()
    assert str(info.value) == "the channel is closed"
    assert time.monotonic() - start < 1.0


def test_close_ends_a_blocked_python_transport_receive(python_transport):
    wake = threading.Event()

    def recv(self, timeout):
        wake.wait(timeout)
        return None

    url, _ = python_transport(recv=recv, close=lambda self: wake.set())
    ch = mm._open(url)
    threading.Timer(0.2, ch.close).start()
    with pytest.raises(mm.Error):
        for _ in range(1000):
            ch.recv()
    ch2 = mm._open(url)
    threading.Timer(0.1, ch2.close).start()
    assert list(ch2) == []


EXIT_SCRIPT = textwrap.dedent("""
    import threading, time
    import morvek._morvek as mm
    from morvek import Message

    class Slow:
        def __init__(self, address, options):
            self.n = 0
        def send(self, message):
            self.n += 1
        def recv(self, timeout):
            time.sleep(0.001)
            return Message(data=b"\\x01", id=1)
        def close(self):
            pass

    class Codec:
        def __init__(self, argument, options):
            pass
        def encode(self, message):
            return Message(data=b"\\x02")
        def decode(self, packet):
            return [packet]

    mm.register_transport("slow", Slow)
    mm.register_codec("py", Codec)
    keep = []
    for i in range(3):
        ch = mm._open("slow://", "py")
        keep.append(ch.subscribe(lambda item: True))
        keep.append(ch.every(0.001, "Named"))
    mem = mm._open("mem://exit")
    keep.append(mem.subscribe(lambda item: True))
    threading.Thread(target=lambda: mem.recv(), daemon=True).start()
    threading.Thread(target=lambda: mm._open("slow://").recv(), daemon=True).start()
    time.sleep(0.05)
    print("done", flush=True)
""")


@pytest.mark.slow
def test_exit_with_live_background_threads_is_clean():
    for _ in range(20):
        out = subprocess.run([sys.executable, "-c", EXIT_SCRIPT], capture_output=True, text=True, timeout=60)
        assert out.returncode == 0, out.stderr
        assert out.stdout == "done\n"
        assert out.stderr == ""


# ---------------------------------------------------------------- reference counts

def _drain():
    """Enter the module once so references queued by core threads are released."""
    mm.Clock()


def test_message_refcounts_in_loops(bus_name):
    a, b = mm._open(bus_name), mm._open(bus_name)
    m = Message(data=b"\x01\x02", id=5)
    fields = {"v": [1, 2]}
    base_m, base_f = sys.getrefcount(m), sys.getrefcount(fields)
    for _ in range(500):
        a.send(m)
        got = b.recv(1.0)
        assert (got.data, got.id) == (m.data, m.id)
        Message("X", fields)
        a.every(10, m).stop()
    del got
    assert sys.getrefcount(m) == base_m
    assert sys.getrefcount(fields) == base_f


def test_callback_refcounts_return_to_baseline(bus_name):
    ch = mm._open(bus_name)
    tx = mm._open(bus_name)

    def callback(item):
        return item is not None

    base = sys.getrefcount(callback)
    for i in range(30):
        sub = ch.subscribe(callback)
        if i % 2:
            tx.send(Message(data=b"\x01"))
        sub.stop()
        del sub
    ch.close()
    with pytest.raises(mm.Error):
        ch.subscribe(callback)  # refused: the callback is dropped without being called
    time.sleep(0.05)
    _drain()
    assert sys.getrefcount(callback) == base


def test_factory_and_plugin_object_refcounts():
    made = []

    class Transport:
        def __init__(self, address, options):
            made.append(weakref.ref(self))

        def send(self, message):
            pass

        def recv(self, timeout):
            return None

    def factory(address, options):
        return Transport(address, options)

    base = sys.getrefcount(factory)
    for _ in range(50):
        mm.register_transport("rcount", factory)
    assert sys.getrefcount(factory) == base + 1
    for _ in range(50):
        ch = mm._open("rcount://")
        sub = ch.subscribe(lambda item: True)
        ch.close()
        sub.stop()
        del ch, sub
    time.sleep(0.05)
    _drain()
    gc.collect()
    assert all(r() is None for r in made)
    mm.register_transport("rcount", Transport)
    assert sys.getrefcount(factory) == base


def test_foreign_exception_refcounts(python_transport):
    boom = ValueError("kept")

    def fail(self, arg):
        raise boom

    url, _ = python_transport(send=fail, recv=fail)
    ch = mm._open(url)
    base = sys.getrefcount(boom)
    for _ in range(200):
        try:
            ch.recv(0)
        except ValueError:
            pass
        try:
            ch.send(Message(data=b""))
        except ValueError:
            pass
    boom.__traceback__ = None
    assert sys.getrefcount(boom) == base


def test_blocked_recv_gets_a_message_sent_from_another_thread(bus_name):
    rx, tx = mm._open(bus_name), mm._open(bus_name)
    threading.Timer(0.2, lambda: tx.send(Message(data=b"\x2a", id=42))).start()
    got = rx.recv()
    assert (got.id, got.data) == (42, b"\x2a")


def test_many_threads_on_one_channel_then_close(bus_name):
    rx, tx = mm._open(bus_name), mm._open(bus_name)
    received, errors = [], []

    def sender(n):
        for i in range(300):
            try:
                tx.send(Message(data=bytes([n, i % 256]), id=n))
            except mm.Error as e:
                errors.append(str(e))
                return

    def receiver():
        for m in rx:
            received.append(m.id)

    threads = [threading.Thread(target=sender, args=(n,)) for n in range(4)]
    threads += [threading.Thread(target=receiver) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads[:4]:
        t.join(10)
    deadline = time.monotonic() + 5
    while len(received) < 1200 and time.monotonic() < deadline:
        time.sleep(0.01)
    rx.close()
    tx.close()
    for t in threads:
        t.join(10)
        assert not t.is_alive()
    assert sorted(received) == sorted([n for n in range(4) for _ in range(300)])
    assert errors == []
