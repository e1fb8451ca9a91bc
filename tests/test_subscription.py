"""Subscriptions from Python: what the callback is given, how its answer and
its exceptions end the subscription, and stopping."""

import gc
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import morvek._morvek as mm
from morvek import Message


@pytest.fixture
def pair(bus_name):
    a, b = mm._open(bus_name), mm._open(bus_name)
    yield a, b
    a.close()
    b.close()


@pytest.fixture
def unraisable(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))
    return seen


def test_messages_then_none_once_after_close(pair, wait_until):
    a, b = pair
    items = []
    sub = b.subscribe(lambda item: items.append(item) or True)
    for i in range(3):
        a.send(Message(data=bytes([i]), id=i))
    assert wait_until(lambda: len(items) == 3)
    b.close()
    assert wait_until(lambda: not sub.running)
    assert [m.data for m in items[:3]] == [b"\x00", b"\x01", b"\x02"]
    assert items[3:] == [None]
    time.sleep(0.1)
    assert items[3:] == [None]


@pytest.mark.parametrize("answer", [None, False, 0, "", []])
def test_falsy_answer_ends_it_and_leaves_later_messages(pair, answer, wait_until):
    a, b = pair
    calls = []
    sub = b.subscribe(lambda item: calls.append(item) or answer)
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: not sub.running)
    a.send(Message(data=b"\x02"))
    assert b.recv(1.0).data == b"\x02"
    assert len(calls) == 1


def test_raising_callback_is_reported_once(pair, unraisable, wait_until):
    a, b = pair
    calls = []

    def callback(item):
        calls.append(item)
        raise ValueError("from callback")

    sub = b.subscribe(callback)
    a.send(Message(data=b"\x01"))
    a.send(Message(data=b"\x02"))
    assert wait_until(lambda: not sub.running)
    assert len(calls) == 1
    mm._open("mem://drain")  # any entry point
    assert len(unraisable) == 1
    exc, obj = unraisable[0]
    assert isinstance(exc, ValueError) and str(exc) == "from callback"
    assert obj is callback


def test_failing_truth_test_ends_it_silently(pair, unraisable, wait_until):
    a, b = pair

    class Bad:
        def __bool__(self):
            raise RuntimeError("no truth")

    calls = []
    sub = b.subscribe(lambda item: calls.append(item) or Bad())
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: not sub.running)
    assert len(calls) == 1
    assert unraisable == []


def test_non_callable_fails_at_first_item(pair, unraisable, wait_until):
    a, b = pair
    sub = b.subscribe(5)
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: not sub.running)
    assert len(unraisable) == 1 and isinstance(unraisable[0][0], TypeError)


def test_receive_errors_reach_the_callback_with_pauses(wait_until, python_transport):
    boom = ConnectionResetError("reset")

    def recv(self, timeout):
        raise boom

    url, _ = python_transport(recv=recv)
    ch = mm._open(url)
    times = []
    sub = ch.subscribe(lambda item: times.append((time.monotonic(), item)) or len(times) < 5)
    assert wait_until(lambda: not sub.running)
    assert all(item is boom for _, item in times)
    gaps = [b[0] - a[0] for a, b in zip(times, times[1:])]
    # no pause after the first error, then 10, 20, 40 ms
    assert gaps[0] < 0.009
    assert gaps[1] >= 0.009 and gaps[2] >= 0.019 and gaps[3] >= 0.039
    assert gaps[3] < 1.0


def test_subscribe_on_closed_channel(bus_name):
    ch = mm._open(bus_name)
    ch.close()
    calls = []
    with pytest.raises(mm.Error) as info:
        ch.subscribe(calls.append)
    assert str(info.value) == "the channel is closed"
    assert calls == []


def test_stop_waits_for_the_callback_in_progress(pair):
    a, b = pair
    entered, finished = threading.Event(), []

    def slow(item):
        entered.set()
        time.sleep(0.3)
        finished.append(True)
        return True

    sub = b.subscribe(slow)
    a.send(Message(data=b"\x01"))
    assert entered.wait(2)
    assert sub.stop() is None
    assert finished == [True]
    assert sub.running is False
    assert sub.stop() is None


def test_stop_from_inside_the_callback(pair, wait_until):
    a, b = pair
    holder, returned = [], []

    def callback(item):
        start = time.monotonic()
        holder[0].stop()
        returned.append(time.monotonic() - start)
        return True

    holder.append(b.subscribe(callback))
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: not holder[0].running)
    assert returned and returned[0] < 0.1


def test_dropping_the_subscription_from_inside_the_callback(pair, wait_until):
    a, b = pair
    holder, calls = [], []

    def callback(item):
        calls.append(item)
        holder.clear()  # the last reference goes on the subscription's own thread
        return True

    holder.append(b.subscribe(callback))
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: calls and not holder)
    a.send(Message(data=b"\x02"))
    assert b.recv(1.0).data == b"\x02"
    assert len(calls) == 1


def test_discarded_subscription_stops_at_once(pair):
    a, b = pair
    calls = []
    b.subscribe(calls.append)
    a.send(Message(data=b"\x01"))
    assert b.recv(1.0).data == b"\x01"
    assert calls == []


def _refusing_codec(name, error):
    """Registers under `name` a Python codec whose decode raises error("undecodable")."""

    class Refuses:
        def __init__(self, argument, options):
            pass

        def encode(self, message):
            return []

        def decode(self, packet):
            raise error("undecodable")

    mm.register_codec(name, Refuses)
    return name


def test_codec_errors_are_handed_over(wait_until, python_transport):
    url, made = python_transport()
    ch = mm._open(url, _refusing_codec("refuses", KeyError))
    made[0].feed.append(Message(data=b"\x01"))
    items = []
    sub = ch.subscribe(lambda item: items.append(item) or False)
    assert wait_until(lambda: not sub.running)
    assert isinstance(items[0], KeyError) and items[0].args == ("undecodable",)


class _Boom(Exception):
    """An exception that weak references can watch."""


def test_what_a_delivery_lets_go_of_goes_when_the_callback_returns(bus_name, wait_until):
    # A Python codec refuses one packet; the callable gets its exception and goes
    # on. The thread then waits for a packet that never comes, making no call
    # into the module: the exception, traceback and frames must be gone by then.
    a, b = mm._open(bus_name), mm._open(bus_name, _refusing_codec("refusesboom", _Boom))
    seen = []
    sub = b.subscribe(lambda item: seen.append(weakref.ref(item)) or True)
    gc.collect()  # (see test_what_the_thread_lets_go_of_is_gone_when_it_ends)
    a.send(Message(data=b"\x01"))
    assert wait_until(lambda: seen and seen[0]() is None)
    assert sub.running
    sub.stop()
    a.close()
    b.close()


# Each makes a channel, a callable that declines its first item, and the test
# that what the callable's delivery or closure held is gone or done.
def _exception_from_a_transport(bus_name, python_transport, tmp_path):
    def recv(self, timeout):
        if self.feed:  # once
            raise _Boom(self.feed.pop())
        return None

    url, made = python_transport(recv=recv)
    ch = mm._open(url)
    made[0].feed.append("lost")
    refs = []
    return ch, (lambda item: refs.append(weakref.ref(item)) or False), lambda: refs[0]() is None


def _callable_instance(bus_name, python_transport, tmp_path):
    class Declines:
        def __call__(self, item):
            return False

    a, b = mm._open(bus_name), mm._open(bus_name)
    callback = Declines()
    ref = weakref.ref(callback)
    a.send(Message(data=b"\x01"))
    return b, callback, lambda: ref() is None


def _log_in_the_closure(fmt):
    def make(bus_name, python_transport, tmp_path):
        # The log's only holder is the callable's closure.
        path = tmp_path / f"held.{fmt}"
        log = mm._open(f"file://{path}?format={fmt}&write")
        a, b = mm._open(bus_name), mm._open(bus_name)

        def callback(item):
            log.send(Message(id=0x123, data=b"\x01\x02"))
            return False

        a.send(Message(data=b"\x01"))
        ending = b"End TriggerBlock\n" if fmt == "asc" else b" 123#0102\n"
        return b, callback, lambda: path.read_bytes().endswith(ending)
    return make


@pytest.mark.parametrize("make", [
    _exception_from_a_transport,
    _callable_instance,
    _log_in_the_closure("candump"),
    _log_in_the_closure("asc"),
], ids=["exception", "callable", "log-candump", "log-asc"])
def test_what_the_thread_lets_go_of_is_gone_when_it_ends(make, bus_name, python_transport, tmp_path, wait_until):
    # The thread makes no further call into the module, and neither does the
    # test once the subscription has started. Nothing here is in a reference
    # cycle; garbage left by earlier tests is collected first, since freeing a
    # channel of theirs would let go of what the module holds.
    channel, callback, gone = make(bus_name, python_transport, tmp_path)
    gc.collect()
    sub = channel.subscribe(callback)
    del callback
    assert wait_until(lambda: not sub.running)
    assert gone()


# A log held only by a subscription's callable, which writes a frame into it
# and declines; the program returns as soon as the subscription has ended.
_LOG_OF_AN_ENDED_SUBSCRIPTION_AT_EXIT = """
    import sys, time
    import morvek
    from morvek import Message

    path, fmt, bus = sys.argv[1:4]
    a, b = morvek.open(bus), morvek.open(bus)


    def start():
        log = morvek.open(f"file://{path}?format={fmt}&write")

        def callback(item):
            log.send(Message(id=0x123, data=b"\\x01\\x02"))
            return False

        return b.subscribe(callback)


    a.send(Message(data=b"\\x01"))
    sub = start()
    while sub.running:
        time.sleep(0.001)
"""


@pytest.mark.parametrize("fmt, ending", [("candump", b" can0 123#0102\n"), ("asc", b"End TriggerBlock\n")])
def test_a_log_held_by_an_ended_subscription_is_finished_at_exit(tmp_path, bus_name, fmt, ending):
    path = tmp_path / f"log.{fmt}"
    run = subprocess.run([sys.executable, "-c", textwrap.dedent(_LOG_OF_AN_ENDED_SUBSCRIPTION_AT_EXIT), str(path), fmt,
                          bus_name], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert path.read_bytes().endswith(ending)


# The callable of a subscription is the only holder of a log; it writes a
# frame into it and declines, and its finalizer takes a while, letting go of
# the lock. Meanwhile other threads keep calling into the module: one feeds
# the subscribed bus every millisecond, one records into another log. The
# program polls `running`; from `script` on it runs with `log`, `bus` and
# `busy` (a scratch log) set, and `HoldsTheLog` and `keep_busy` defined.
_BUSY_WHILE_THE_CALLABLE_ENDS = """
    import sys, threading, time
    import morvek
    from morvek import Message

    finalized = []


    class HoldsTheLog:
        def __init__(self, log):
            self.log = log

        def __call__(self, item):
            self.log.send(Message(id=0x123, data=b"\\x01\\x02"))
            return False

        def __del__(self):
            time.sleep(0.2)
            finalized.append(True)


    def keep_busy(bus, busy, stop):
        feeder = morvek.open(bus)
        recorder = morvek.open(f"file://{busy}?write")

        def feed():
            while not stop.is_set():
                feeder.send(Message(data=b"\\x01"))
                time.sleep(0.001)

        def record():
            while not stop.is_set():
                recorder.send(Message(id=0x7FF, data=b"\\x00"))

        for body in (feed, record):
            threading.Thread(target=body, daemon=True).start()


    def end_of_a_subscription(path, fmt, bus):
        # The callable is the log's only holder once this returns.
        return morvek.open(bus).subscribe(HoldsTheLog(morvek.open(f"file://{path}?format={fmt}&write")))
"""

_ENDINGS = {"candump": b" can0 123#0102\n", "asc": b"End TriggerBlock\n"}


@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_the_callable_goes_on_its_own_thread_while_others_call_in(tmp_path, bus_name, fmt):
    # Another thread's drain must not take the callable and finalize it there:
    # when `running` reads False, its finalizer has returned and the log it
    # alone held is finished, every round.
    names = {}
    exec(textwrap.dedent(_BUSY_WHILE_THE_CALLABLE_ENDS), names)
    stop = threading.Event()
    names["keep_busy"](bus_name, tmp_path / "busy.asc", stop)
    try:
        for round_ in range(8):
            path = tmp_path / f"held{round_}.{fmt}"
            sub = names["end_of_a_subscription"](path, fmt, bus_name)
            deadline = time.monotonic() + 10
            while sub.running and time.monotonic() < deadline:
                time.sleep(0.001)
            assert not sub.running
            assert len(names["finalized"]) == round_ + 1, f"round {round_}: the finalizer had not returned"
            assert path.read_bytes().endswith(_ENDINGS[fmt]), f"round {round_}: the log was not finished"
    finally:
        stop.set()


# As above, round after round; the program returns as soon as `running` reads
# False in the first round whose finalizer has not returned by then, which
# the fault needs, or after the last round.
_ENDED_WHILE_OTHERS_CALL_IN_AT_EXIT = _BUSY_WHILE_THE_CALLABLE_ENDS + """
    path, fmt, bus, busy = sys.argv[1:5]
    keep_busy(bus, busy, threading.Event())
    for round_ in range(8):
        sub = end_of_a_subscription(f"{path}{round_}", fmt, bus)
        while sub.running:
            time.sleep(0.001)
        if len(finalized) <= round_:
            break
    print(round_ + 1)
"""


@pytest.mark.parametrize("fmt", ["candump", "asc"])
def test_a_program_that_returns_once_the_callable_has_gone_leaves_its_log_finished(tmp_path, bus_name, fmt):
    program = textwrap.dedent(_ENDED_WHILE_OTHERS_CALL_IN_AT_EXIT)
    children = [subprocess.Popen([sys.executable, "-c", program, str(tmp_path / f"held{i}-"), fmt,
                                  f"{bus_name}-{i}", str(tmp_path / f"busy{i}.asc")],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for i in range(3)]
    for i, child in enumerate(children):
        out, err = child.communicate(timeout=60)
        assert child.returncode == 0, err
        for j in range(int(out)):
            assert (tmp_path / f"held{i}-{j}").read_bytes().endswith(_ENDINGS[fmt]), f"program {i}, round {j}"


# A program that forks once its subscriptions run: the threads that started
# them are not in the child, which must still start its own.
_SUBSCRIBES_AFTER_A_FORK = """
    import os, warnings
    import morvek
    from morvek import Message

    warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
    bus = morvek.open("mem://before")
    sub = bus.subscribe(lambda item: True)
    pid = os.fork()
    if pid == 0:
        a, b = morvek.open("mem://after"), morvek.open("mem://after")
        got = []
        child_sub = b.subscribe(lambda item: got.append(item) or False)
        a.send(Message(data=b"\\\\x07"))
        while child_sub.running:
            pass
        os._exit(0 if got[0].data == b"\\\\x07" else 1)
    _, status = os.waitpid(pid, 0)
    sub.stop()
    print(os.waitstatus_to_exitcode(status))
"""


def test_a_forked_child_starts_subscriptions_of_its_own():
    try:
        run = subprocess.run([sys.executable, "-c", textwrap.dedent(_SUBSCRIBES_AFTER_A_FORK)], capture_output=True,
                             text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the forked child could not start a subscription")
    assert (run.returncode, run.stdout) == (0, "0\n"), run.stderr
