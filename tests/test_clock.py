"""The Clock class: construction, advancing, reading and representation."""

import math
import os
import signal
import threading
import time

import pytest

import morvek._morvek as mm
from morvek import Clock, Message


def test_new_clock():
    c = Clock()
    assert c.now == 0.0 and c.next_due is None
    assert repr(c) == "Clock(now=0, pending=0)"


@pytest.mark.parametrize("start, now", [(1.5, 1.5), (0.3, 0.30000000000000004), (-2, -2.0), (9e9, 9e9),
                                        (True, 1.0), (5, 5.0)])
def test_start(start, now):
    c = Clock(start)
    assert c.now == now
    assert Clock(start=start).now == now


@pytest.mark.parametrize("start, text", [
    (math.nan, "NaN is not a valid time"),
    (math.inf, "inf is not a valid time"),
    (-math.inf, "-inf is not a valid time"),
    (1e10, "10000000000 is not a valid time"),
])
def test_invalid_start(start, text):
    with pytest.raises(mm.Error) as info:
        Clock(start)
    assert str(info.value) == text


@pytest.mark.parametrize("start", ["1", None, [1]])
def test_start_must_be_a_number(start):
    with pytest.raises(TypeError):
        Clock(start)


def test_advance_and_errors():
    c = Clock(1)
    c.advance(0.5)
    assert c.now == 1.5
    assert repr(c) == "Clock(now=1.5, pending=0)"
    c.advance(0)
    assert c.now == 1.5
    for call, text in [(lambda: c.advance(-1), "cannot advance by -1 s"),
                       (lambda: c.advance(math.nan), "cannot advance by NaN s"),
                       (lambda: c.advance(math.inf), "inf is not a valid time"),
                       (lambda: c.advance_to(1), "cannot move the clock back from 1.5 to 1"),
                       (lambda: c.advance_to(1e10), "10000000000 is not a valid time")]:
        with pytest.raises(mm.Error) as info:
            call()
        assert str(info.value) == text
        assert c.now == 1.5
    c.advance_to(1.5)
    c.advance_to(t=4)
    c.advance(dt=1)
    assert c.now == 5.0
    with pytest.raises(TypeError):
        c.advance("1")
    with pytest.raises(TypeError):
        c.advance()


def test_clock_runs_periodic_and_stamps_received_packets(bus_name):
    clock = Clock(10)
    tx = mm._open(bus_name, clock=clock)
    rx = mm._open(bus_name, clock=clock)
    p = tx.every(1, Message(data=b"\x01", id=1))
    assert repr(clock) == "Clock(now=10, pending=1)"
    assert clock.next_due == 11.0
    clock.advance(2.5)
    assert p.sent_count == 3
    got = [rx.recv(0) for _ in range(3)]
    assert all(m.data == b"\x01" for m in got)
    # received packets carry the clock's time at reception, not the send time
    assert [m.timestamp for m in got] == [12.5, 12.5, 12.5]
    p.stop()


def test_now_is_readable_during_an_advance():
    entered, release = threading.Event(), threading.Event()

    class Slow:
        def __init__(self, address, options):
            pass

        def send(self, message):
            entered.set()
            release.wait(5)

        def recv(self, timeout):
            return None

    mm.register_transport("slowsend", Slow)
    clock = Clock()
    ch = mm._open("slowsend://", clock=clock)
    release.set()
    p = ch.every(1, Message(data=b""))
    entered.clear()
    release.clear()
    t = threading.Thread(target=clock.advance, args=(1,))
    t.start()
    assert entered.wait(5)
    start = time.monotonic()
    assert clock.now == 1.0
    assert repr(clock).startswith("Clock(now=1")
    assert time.monotonic() - start < 1.0
    release.set()
    t.join(5)
    p.stop()


def test_advance_from_inside_the_same_advance_fails_instead_of_hanging():
    clock = Clock()
    errors = []

    class Reentrant:
        def __init__(self, address, options):
            pass

        def send(self, message):
            if clock.now > 0:
                try:
                    clock.advance(1)
                except mm.Error as e:
                    errors.append(str(e))

        def recv(self, timeout):
            return None

    mm.register_transport("reentrant", Reentrant)
    ch = mm._open("reentrant://", clock=clock)
    p = ch.every(1, Message(data=b""))
    clock.advance(1)
    assert len(errors) == 1
    p.stop()


def test_identity():
    a = Clock()
    assert a == a and a != Clock()
    assert len({a, Clock(), a}) == 2


def test_ctrl_c_interrupts_an_advance_between_tasks(bus_name):
    clock = Clock()
    ch = mm._open(bus_name, clock=clock)
    p = ch.every(1e-6, Message(data=b"\x01", id=1))
    threading.Timer(0.2, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
    with pytest.raises(KeyboardInterrupt):
        clock.advance(1e6)  # a million million sends: only Ctrl-C ends it
    # The clock stays at the last send it made; the sender is still due.
    assert 0 < clock.now < 1e6
    assert clock.now == pytest.approx((p.sent_count - 1) * 1e-6)
    assert repr(clock).endswith("pending=1)")
    p.stop()
