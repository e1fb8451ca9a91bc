"""_open and _Channel over the in-process bus and over Python transports, and
the package's open() and Channel."""

import math
import threading
import time

import pytest

import morvek
import morvek._morvek as mm
from morvek import Message


@pytest.fixture
def pair(bus_name):
    a, b = mm._open(bus_name), mm._open(bus_name)
    yield a, b
    a.close()
    b.close()


def test_send_and_receive_over_mem(pair):
    a, b = pair
    before = time.time()
    a.send(Message(data=b"\x01\x02", id=0x123))
    a.send(Message(data=b"\x03", id=0x1ABCDEF0 & 0x1FFFFFFF, extended=True))
    got = b.recv(1.0)
    assert (got.data, got.id, got.bus, got.extended, got.name) == (b"\x01\x02", 0x123, "can", False, None)
    assert before - 1 <= got.timestamp <= time.time() + 1
    got = b.recv(1.0)
    assert (got.data, got.extended) == (b"\x03", True)
    assert a.recv(0) is None  # no echo by default


@pytest.mark.parametrize("args, kwargs, exc, text", [
    (("mem://x", None), {}, TypeError, "codec"),
    ((5,), {}, TypeError, "url"),
    (("mem://x",), {"clock": 1}, TypeError, "clock"),
    (("mem://x", "raw", "extra"), {}, TypeError, None),
    (("mem://x",), {"url": "mem://y"}, TypeError, "url"),
    (("mem://x", "raw"), {"codec": "raw"}, TypeError, "codec"),
    ((), {"codec": "raw"}, TypeError, "url"),
    (("mem://x",), {"rate": 1}, mm.Error, "the raw codec does not take the option(s) rate"),
    (("mem://x", "nosuch"), {}, mm.Error, 'unknown codec "nosuch" (known: '),
    (("mem://x?bogus=1",), {}, mm.Error, "mem:// does not take the option(s) bogus"),
    (("no url",), {}, mm.Error, None),
])
def test_open_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        mm._open(*args, **kwargs)
    assert type(info.value) is exc
    if text is not None:
        assert text in str(info.value)


@pytest.mark.parametrize("call", [
    lambda ch: ch.send(),
    lambda ch: ch.send(Message(data=b""), None, None),
    lambda ch: ch.send(Message(data=b""), message=Message(data=b"")),
    lambda ch: ch.send(Message(data=b""), nosuch=1),
    lambda ch: ch.recv(1, 2),
    lambda ch: ch.recv(1, timeout=2),
    lambda ch: ch.recv(wait=1),
    lambda ch: ch.every(1),
    lambda ch: ch.every(1, Message(data=b""), None, 5),
    lambda ch: ch.subscribe(),
    lambda ch: ch.close(1),
])
def test_method_binding_errors(bus_name, call):
    ch = mm._open(bus_name)
    with pytest.raises(TypeError):
        call(ch)


def test_methods_take_keywords(pair):
    a, b = pair
    a.send(message="X" and Message(data=b"\x01"), fields=None)
    assert b.recv(timeout=1.0).data == b"\x01"
    with a.every(period=10, message=Message(data=b"\x02"), fields=None, duration=None):
        pass
    assert b.recv(timeout=1.0).data == b"\x02"
    b.subscribe(callback=lambda item: False).stop()


def test_open_takes_keywords_for_url_and_codec(bus_name):
    ch = mm._open(url=bus_name, codec="RAW", clock=None)
    assert repr(ch) == f'Channel("{bus_name}", "RAW")'


def test_repr_and_close(bus_name):
    ch = mm._open(bus_name)
    assert repr(ch) == f'Channel("{bus_name}", "raw")'
    assert ch.closed is False
    assert ch.close() is None
    assert ch.close() is None
    assert ch.closed is True
    assert repr(ch) == f'Channel("{bus_name}", "raw", closed)'
    with pytest.raises(AttributeError):
        ch.closed = False
    odd = mm._open('mem://a"b\\c')
    assert repr(odd) == 'Channel("mem://a\\"b\\\\c", "raw")'


@pytest.mark.parametrize("timeout", [0, -1, -math.inf, math.nan, 0.0, False])
def test_recv_timeouts_that_count_as_zero(bus_name, timeout):
    ch = mm._open(bus_name)
    start = time.monotonic()
    assert ch.recv(timeout) is None
    assert time.monotonic() - start < 0.5


@pytest.mark.parametrize("timeout, exc, text", [
    (math.inf, ValueError, "invalid timeout: inf"),
    (2.0**64, ValueError, "invalid timeout: 18446744073709552000"),
    ("1", TypeError, None),
    (b"1", TypeError, None),
])
def test_recv_timeout_errors(bus_name, timeout, exc, text):
    ch = mm._open(bus_name)
    with pytest.raises(exc) as info:
        ch.recv(timeout)
    if text:
        assert str(info.value) == text


def test_recv_waits_for_its_timeout(bus_name):
    ch = mm._open(bus_name)
    start = time.monotonic()
    assert ch.recv(timeout=0.2) is None
    assert 0.15 <= time.monotonic() - start < 2.0


def test_closed_channel_refuses_everything(pair):
    a, b = pair
    b.send(Message(data=b"\x01"))
    a.close()
    for call in [lambda: a.send(Message(data=b"")), lambda: a.recv(), lambda: a.recv(0),
                 lambda: a.subscribe(print), lambda: a.every(1, Message(data=b""))]:
        with pytest.raises(mm.Error) as info:
            call()
        assert str(info.value) == "the channel is closed"
    assert list(a) == []


def test_pending_messages_come_before_the_transport(python_transport):
    class Triple:
        def __init__(self, argument, options):
            pass

        def encode(self, message):
            return []

        def decode(self, packet):
            return [Message("A"), Message("B"), Message("C")]

    mm.register_codec("triple", Triple)
    url, made = python_transport()
    ch = mm._open(url, "triple")
    made[0].feed.append(Message(data=b"\x07", id=7))
    names = [ch.recv(0).name for _ in range(3)]
    assert names == ["A", "B", "C"]
    assert ch.recv(0) is None


def test_close_from_another_thread_ends_iteration(bus_name):
    ch = mm._open(bus_name)
    threading.Timer(0.2, ch.close).start()
    start = time.monotonic()
    assert list(ch) == []
    assert time.monotonic() - start < 2.0


def test_iteration_yields_messages(pair):
    a, b = pair
    for i in range(3):
        a.send(Message(data=bytes([i])))
    got = []
    for m in b:
        got.append(m.data)
        if len(got) == 3:
            break
    assert got == [b"\x00", b"\x01", b"\x02"]
    assert iter(b) is b


def test_with_block_closes_and_propagates(bus_name):
    with pytest.raises(KeyError):
        with mm._open(bus_name) as ch:
            assert ch.__enter__() is ch
            raise KeyError("inside")
    assert ch.closed
    ch2 = mm._open(bus_name)
    assert ch2.__exit__(None, None, None) is False
    assert ch2.__exit__(_t=1, _e=2, _tb=3) is False
    with pytest.raises(TypeError):
        ch2.__exit__(None, None)


def test_dropping_a_channel_does_not_close_it(python_transport):
    closed = []
    url, _ = python_transport(close=lambda self: closed.append(True))
    ch = mm._open(url)
    del ch
    assert closed == []
    ch = mm._open(url)
    ch.close()
    ch.close()
    assert closed == [True]


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((-1, Message(data=b"")), {}, ValueError, "invalid period: -1"),
    ((math.nan, Message(data=b"")), {}, ValueError, "invalid period: NaN"),
    ((math.inf, Message(data=b"")), {}, ValueError, "invalid period: inf"),
    ((0, Message(data=b"")), {}, mm.Error, "the period must be positive"),
    ((1, Message(data=b"")), {"duration": -1}, ValueError, "invalid duration: -1"),
    ((1, 5), {"duration": -1}, TypeError, "expected a Message or a message name"),
    (("1", Message(data=b"")), {}, TypeError, None),
    ((1, Message(data=b"")), {"duration": "x"}, TypeError, None),
    ((None, Message(data=b"")), {}, mm.Error, "a nameless message has no cycle time; give every() a period"),
    ((None, "Speed"), {}, mm.Error,
     'message "Speed" has no cycle time in the codec\'s network description; give every() a period'),
    ((1, Message("X"), {}), {}, TypeError, "fields go with a message name, not a Message"),
])
def test_every_errors(bus_name, args, kwargs, exc, text):
    ch = mm._open(bus_name)
    with pytest.raises(exc) as info:
        ch.every(*args, **kwargs)
    assert type(info.value) is exc
    if text:
        assert str(info.value) == text


def test_every_first_send_failure_is_raised(python_transport):
    boom = ConnectionResetError("gone")

    def send(self, message):
        raise boom

    url, _ = python_transport(send=send)
    ch = mm._open(url)
    with pytest.raises(ConnectionResetError) as info:
        ch.every(1, Message(data=b""))
    assert info.value is boom


# ---------------------------------------------------------------- package layer

def test_package_open_and_channel(bus_name):
    with morvek.open(bus_name) as a, morvek.Channel(bus_name, "raw") as b:
        assert isinstance(a, morvek.Channel)
        assert repr(a) == f'Channel("{bus_name}", "raw")'
        a.send(Message(data=b"\x05", id=5))
        assert b.recv(1.0).data == b"\x05"
        assert b.recv(timeout=0) is None
        sub = b.subscribe(lambda item: True)
        assert sub.running is True
        sub.stop()
        assert sub.running is False
        with a.every(10, Message(data=b"\x06")) as p:
            assert isinstance(p, morvek.Periodic)
        assert b.recv(1.0).data == b"\x06"
        threading.Timer(0.1, b.close).start()
        assert list(b) == []
        assert b.closed
    assert a.closed
    with pytest.raises(morvek.Error) as info:
        a.send(Message(data=b""))
    assert type(info.value) is morvek.Error
    with pytest.raises(TypeError):
        morvek.open(bus_name, None)


def test_package_channel_keeps_no_extra_state():
    assert morvek.Channel.__slots__ == ("_channel",)
    ch = morvek.open("mem://slots")
    with pytest.raises(AttributeError):
        ch.extra = 1
