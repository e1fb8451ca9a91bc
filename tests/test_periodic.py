"""Periodic senders from Python, in real time and on a clock."""

import time

import pytest

import morvek._morvek as mm
from morvek import Clock, Message


class Recorder:
    """A transport that keeps what it is sent and can be told to fail."""

    instances = []

    def __init__(self, address, options):
        self.sent = []
        self.fail = None
        Recorder.instances.append(self)

    def send(self, message):
        if self.fail is not None:
            raise self.fail
        self.sent.append(message)

    def recv(self, timeout):
        return None


@pytest.fixture
def recorder():
    mm.register_transport("recorder", Recorder)
    ch = mm._open("recorder://")
    yield ch, Recorder.instances[-1]
    ch.close()


def test_fresh_sender(recorder):
    ch, rec = recorder
    p = ch.every(0.1, Message(data=b"\x01"))
    try:
        assert p.sent_count == 1
        assert p.last_error is None
        assert p.running is True
        assert repr(p) == "Periodic(period=0.1, sent_count=1, running=True)"
        assert len(rec.sent) == 1
    finally:
        p.stop()
    assert p.running is False
    assert repr(p).endswith("running=False)")
    assert p.stop() is None


def test_real_time_sends_and_update(recorder, wait_until):
    ch, rec = recorder
    with ch.every(0.02, Message(data=b"\x01")) as p:
        assert wait_until(lambda: p.sent_count >= 3)
        p.update(Message(data=b"\x02"))
        n = len(rec.sent)
        assert wait_until(lambda: len(rec.sent) >= n + 2)
    assert p.running is False
    count = len(rec.sent)
    time.sleep(0.1)
    assert len(rec.sent) == count
    assert rec.sent[0].data == b"\x01" and rec.sent[-1].data == b"\x02"


def test_period_attribute(recorder):
    ch, _ = recorder
    p = ch.every(10, Message(data=b""))
    try:
        p.period = 0.25
        assert p.period == 0.25
        p.period = 2.0**-10
        assert p.period == 0.000976562
        for value, exc, text in [(0, mm.Error, "the period must be positive"),
                                 (-1, ValueError, "invalid period: -1"),
                                 (float("nan"), ValueError, "invalid period: NaN"),
                                 ("1", TypeError, None)]:
            with pytest.raises(exc) as info:
                p.period = value
            if text:
                assert str(info.value) == text
            assert p.period == 0.000976562
        with pytest.raises(AttributeError):
            del p.period
        for name in ["sent_count", "last_error", "running"]:
            with pytest.raises(AttributeError):
                setattr(p, name, 1)
    finally:
        p.stop()


def test_failed_sends_keep_going(recorder, wait_until):
    ch, rec = recorder
    with ch.every(0.02, Message(data=b"")) as p:
        rec.fail = ConnectionResetError("link down")
        assert wait_until(lambda: p.last_error == "link down")
        assert p.sent_count <= 2 and p.running
        rec.fail = None
        count = p.sent_count
        assert wait_until(lambda: p.sent_count >= count + 2)
        assert p.last_error == "link down"


def test_update_checks_arguments_only(recorder):
    ch, _ = recorder
    with ch.every(10, Message(data=b"\x01")) as p:
        with pytest.raises(TypeError):
            p.update(5)
        with pytest.raises(TypeError):
            p.update(Message("X"), {"a": 1})
        assert p.update("Named", {"a": 1}) is None  # the raw codec fails it later, not here


def test_discarded_sender_sends_once(recorder):
    ch, rec = recorder
    ch.every(0.01, Message(data=b"\x01"))
    time.sleep(0.1)
    assert len(rec.sent) == 1


def test_with_block_stops_and_propagates(recorder):
    ch, _ = recorder
    with pytest.raises(KeyError):
        with ch.every(10, Message(data=b"")) as p:
            assert p.__enter__() is p
            raise KeyError("x")
    assert p.running is False
    assert p.__exit__(None, None, None) is False


def test_closing_the_channel_stops_the_sender(recorder, wait_until):
    ch, _ = recorder
    p = ch.every(0.02, Message(data=b""))
    ch.close()
    assert wait_until(lambda: not p.running)
    p.stop()


# ---------------------------------------------------------------- on a clock

@pytest.mark.parametrize("period, duration, advance, expect_count, expect_running", [
    (1, 2.5, 3, 3, False),
    (1, 0, 0, 1, False),
    (1, None, 10.5, 11, True),
    (0.5, 1.0, 5, 2, False),
    (2, 2.0000001, 5, 2, False),
])
def test_clock_counts(period, duration, advance, expect_count, expect_running):
    mm.register_transport("recorder", Recorder)
    clock = Clock()
    ch = mm._open("recorder://", clock=clock)
    rec = Recorder.instances[-1]
    p = ch.every(period, Message(data=b"\x01"), duration=duration)
    clock.advance(advance)
    assert p.sent_count == expect_count
    assert len(rec.sent) == expect_count
    assert p.running is expect_running
    p.stop()


def test_clock_sends_are_stamped_with_simulated_time():
    stamps = []

    class Stamps:
        def __init__(self, argument, options):
            pass

        def encode(self, message):
            stamps.append(message.timestamp)
            return Message(data=b"\x01")

        def decode(self, packet):
            return packet

    mm.register_codec("stamps", Stamps)
    mm.register_transport("recorder", Recorder)
    clock = Clock(100)
    ch = mm._open("recorder://", "stamps", clock=clock)
    p = ch.every(0.5, "Named", {"v": 1})
    clock.advance(1)
    assert stamps == [100.0, 100.5, 101.0]
    assert p.sent_count == 3
    assert len(Recorder.instances[-1].sent) == 3
    with pytest.raises(mm.Error) as info:
        ch.every(None, "Named")
    assert "has no cycle time" in str(info.value)
    p.stop()


def test_clock_period_change_applies_after_the_scheduled_tick():
    mm.register_transport("recorder", Recorder)
    clock = Clock()
    ch = mm._open("recorder://", clock=clock)
    p = ch.every(1, Message(data=b""))
    assert repr(clock) == "Clock(now=0, pending=1)"
    assert clock.next_due == 1.0
    p.period = 2
    clock.advance(1)  # the tick already scheduled at 1 s
    assert clock.next_due == 3.0
    clock.advance(2)
    assert p.sent_count == 3
    p.stop()
    clock.advance(10)
    assert p.sent_count == 3
    assert p.running is False


def test_stop_from_the_sender_thread_does_not_wait_for_itself(wait_until):
    holder, stopped_in = [], []

    class StopsSender(Recorder):
        def send(self, message):
            super().send(message)
            if holder and len(self.sent) >= 2:
                start = time.monotonic()
                holder[0].stop()
                stopped_in.append(time.monotonic() - start)

    mm.register_transport("stopssender", StopsSender)
    ch = mm._open("stopssender://")
    holder.append(ch.every(0.01, Message(data=b"")))
    # The sender thread records the stop's duration after stop() returns, which
    # can be after `running` turns false: wait for the record itself.
    assert wait_until(lambda: stopped_in)
    assert not holder[0].running
    assert stopped_in[0] < 0.1
    count = len(Recorder.instances[-1].sent)
    time.sleep(0.05)
    assert len(Recorder.instances[-1].sent) == count
