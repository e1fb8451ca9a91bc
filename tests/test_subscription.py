"""Subscriptions from Python: what the callback is given, how its answer and
its exceptions end the subscription, and stopping."""

import sys
import threading
import time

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


def test_codec_errors_are_handed_over(wait_until, python_transport):
    class Refuses:
        def __init__(self, argument, options):
            pass

        def encode(self, message):
            return []

        def decode(self, packet):
            raise KeyError("undecodable")

    mm.register_codec("refuses", Refuses)
    url, made = python_transport()
    ch = mm._open(url, "refuses")
    made[0].feed.append(Message(data=b"\x01"))
    items = []
    sub = ch.subscribe(lambda item: items.append(item) or False)
    assert wait_until(lambda: not sub.running)
    assert isinstance(items[0], KeyError) and items[0].args == ("undecodable",)
