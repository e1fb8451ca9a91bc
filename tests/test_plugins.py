"""Codecs and transports written in Python."""

import array
import ast
import subprocess
import sys
import textwrap
import time
import weakref

import pytest

import morvek._morvek as mm
from morvek import Clock, Message


class Loop:
    """A transport that hands back what it is sent, and records its calls."""

    made = []

    def __init__(self, address, options):
        self.address, self.options = address, options
        self.queue, self.timeouts, self.closed = [], [], 0
        Loop.made.append(self)

    def send(self, message):
        self.queue.append(message)

    def recv(self, timeout):
        self.timeouts.append(timeout)
        return self.queue.pop(0) if self.queue else None

    def close(self):
        self.closed += 1


@pytest.fixture(autouse=True)
def loop_transport():
    mm.register_transport("loop", Loop)


def codec(encode=None, decode=None, made=None):
    class Codec:
        def __init__(self, argument, options):
            self.argument, self.options = argument, options
            if made is not None:
                made.append(self)

        def encode(self, message):
            return encode(message)

        def decode(self, packet):
            return decode(packet)

    return Codec


def test_registration_is_case_insensitive_and_passes_the_argument():
    made = []
    mm.register_codec("My", codec(made=made))
    mm._open("loop://", "my")
    mm._open("loop://", "MY:x")
    mm._open("loop://", "my:")
    assert [m.argument for m in made] == [None, "x", ""]
    assert all(m.options == {} for m in made)


def test_transport_factory_arguments():
    mm._open("LOOP://host:1?a=1&b&a=2")
    t = Loop.made[-1]
    assert (t.address, t.options) == ("host:1", {"a": "2", "b": ""})


def test_registering_over_a_builtin():
    # In a child process: the replacement lasts for the rest of the process.
    code = """
import morvek._morvek as mm
calls = []
class Codec:
    def __init__(self, argument, options):
        calls.append(options)
    def encode(self, message):
        return []
    def decode(self, packet):
        return packet
mm._open("mem://x")
with_rate = None
try:
    mm._open("mem://x", rate=1)
except mm.Error as e:
    with_rate = str(e)
mm.register_codec("RAW", Codec)
mm._open("mem://x", rate=1)
print(with_rate, calls)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "the raw codec does not take the option(s) rate [{'rate': 1}]"


@pytest.mark.parametrize("fn", [mm.register_codec, mm.register_transport])
def test_name_must_be_str(fn):
    with pytest.raises(TypeError):
        fn(5, Loop)
    with pytest.raises(TypeError):
        fn("x")


def test_non_callable_factory_fails_on_open():
    mm.register_codec("five", 5)
    with pytest.raises(TypeError):
        mm._open("loop://", "five")
    mm.register_transport("five", 5)
    with pytest.raises(TypeError):
        mm._open("five://")


def test_factory_exceptions_come_back_unchanged():
    boom = LookupError("factory")

    def factory(*args):
        raise boom

    mm.register_codec("boomc", factory)
    mm.register_transport("boomt", factory)
    for args in [("loop://", "boomc"), ("boomt://",)]:
        with pytest.raises(LookupError) as info:
            mm._open(*args)
        assert info.value is boom


@pytest.mark.parametrize("returned, names", [
    (None, []),
    (Message("A"), ["A"]),
    ([Message("A"), Message("B")], ["A", "B"]),
    ((m for m in [Message("A")]), ["A"]),
])
def test_decode_results(returned, names):
    mm.register_codec("dec", codec(lambda m: [], lambda p: returned))
    ch = mm._open("loop://", "dec")
    Loop.made[-1].queue.append(Message(data=b"\x09", id=9))
    got = [ch.recv(0.05) for _ in range(len(names) + 1)]
    assert [m.name for m in got if m is not None] == names
    assert got[-1] is None
    for m in got[:-1]:
        # messages without a packet carry the input packet
        assert (m.data, m.id) == (b"\x09", 9)


def test_decode_is_given_the_packet_as_a_nameless_message():
    seen = []
    mm.register_codec("seen", codec(lambda m: [], lambda p: seen.append(p) or Message("Y", data=b"\x01")))
    ch = mm._open("loop://", "seen")
    Loop.made[-1].queue.append(Message(data=b"\x02", id=5, bus="lin"))
    got = ch.recv(0)
    assert (got.name, got.data, got.bus) == ("Y", b"\x01", None)  # a message with its own packet keeps it
    assert (seen[0].name, seen[0].data, seen[0].bus, seen[0].id) == (None, b"\x02", "lin", 5)


@pytest.mark.parametrize("returned, exc, text", [
    (5, TypeError, None),
    ([5], TypeError, None),
    ([Message("A"), "B"], TypeError, None),
])
def test_decode_bad_results(returned, exc, text):
    mm.register_codec("baddec", codec(lambda m: [], lambda p: returned))
    ch = mm._open("loop://", "baddec")
    Loop.made[-1].queue.append(Message(data=b"\x09"))
    with pytest.raises(exc):
        ch.recv(0)


def test_encode_results():
    seen = []
    mm.register_codec("enc", codec(lambda m: seen.append(m) or [Message(data=b"\x01", id=1),
                                                              Message(data=b"\x02", id=2)], lambda p: p))
    ch = mm._open("loop://", "enc")
    ch.send("Speed", {"v": [1, 2]})
    t = Loop.made[-1]
    assert [(m.data, m.id, m.name) for m in t.queue] == [(b"\x01", 1, None), (b"\x02", 2, None)]
    assert (seen[0].name, seen[0].fields) == ("Speed", {"v": array.array("q", [1, 2])})


def test_encode_empty_and_no_data():
    mm.register_codec("empty", codec(lambda m: [], lambda p: p))
    ch = mm._open("loop://", "empty")
    assert ch.send("X") is None
    assert Loop.made[-1].queue == []
    mm.register_codec("nodata", codec(lambda m: Message("X"), lambda p: p))
    ch = mm._open("loop://", "nodata")
    with pytest.raises(ValueError) as info:
        ch.send("X")
    assert str(info.value) == "the message has no data"
    assert Loop.made[-1].queue == []


def test_encode_exception_identity():
    boom = ArithmeticError("enc")

    def fail(m):
        raise boom

    mm.register_codec("failenc", codec(fail, lambda p: p))
    ch = mm._open("loop://", "failenc")
    with pytest.raises(ArithmeticError) as info:
        ch.send("X")
    assert info.value is boom


def test_python_codec_has_no_cycle_time():
    mm.register_codec("nocycle", codec(lambda m: [], lambda p: p))
    ch = mm._open("loop://", "nocycle")
    with pytest.raises(mm.Error, match="has no cycle time"):
        ch.every(None, "X")


@pytest.mark.parametrize("returned, exc, text", [
    (Message("X"), ValueError, "the message has no data"),
    (b"ab", TypeError, None),
    ([Message(data=b"")], TypeError, None),
])
def test_transport_recv_bad_results(returned, exc, text):
    class Bad(Loop):
        def recv(self, timeout):
            return returned

    mm.register_transport("badrecv", Bad)
    ch = mm._open("badrecv://")
    with pytest.raises(exc) as info:
        ch.recv(0)
    if text:
        assert str(info.value) == text


def test_transport_timeouts():
    ch = mm._open("loop://")
    t = Loop.made[-1]
    ch.recv(0)
    ch.recv(0.03)
    assert t.timeouts[0] == 0.0
    assert all(isinstance(x, float) and 0 <= x <= 0.05 for x in t.timeouts)
    # a receive without limit arrives as slices of at most 50 ms from recv(); the
    # core's own waits (a subscription) may pass None
    sub = ch.subscribe(lambda item: True)
    time.sleep(0.1)
    sub.stop()
    assert all(x is None or x <= 0.05 for x in t.timeouts)


def test_transport_close_variants(monkeypatch, python_transport):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: seen.append((u.exc_value, u.object)))

    def bad_close(self):
        raise OSError("close failed")

    no_close, _ = python_transport()
    ch = mm._open(no_close)
    ch.close()
    assert ch.closed and seen == []
    url, made = python_transport(close=bad_close)
    ch = mm._open(url)
    ch.close()
    assert ch.closed
    assert len(seen) == 1 and str(seen[0][0]) == "close failed" and seen[0][1] is made[0]
    ch.close()
    assert len(seen) == 1


def test_a_send_carries_a_copy_of_the_packet():
    ch = mm._open("loop://")
    m = Message(data=b"\x01\x02", id=0x7FF, fd=True)
    ch.send(m)
    got = Loop.made[-1].queue[0]
    assert got == m and got is not m


NESTED_ACROSS_THREADS = """
    import sys, threading
    import morvek._morvek as mm
    from morvek import Message

    # R receives and, inside the transport's recv, sends; S sends and, inside
    # the transport's send, receives: each nested call waits for what the other
    # thread holds, unless it is refused.
    both_inside = threading.Barrier(2)
    refused = []

    class Crossed:
        def __init__(self, address, options):
            self.channel = None

        def _nested(self, call):
            try:
                both_inside.wait(timeout=5)
            except threading.BrokenBarrierError:
                pass
            try:
                call()
            except mm.Error as e:
                refused.append(str(e))

        def send(self, message):
            self._nested(lambda: self.channel.recv(timeout=None))

        def recv(self, timeout):
            self._nested(lambda: self.channel.send(Message(data=b"\\x01")))
            return Message(data=b"\\x02")

        def close(self):
            pass

    class Codec:
        def __init__(self, argument, options):
            pass

        def encode(self, message):
            return message

        def decode(self, packet):
            return packet

    made = []
    mm.register_transport("crossed", lambda a, o: made.append(Crossed(a, o)) or made[-1])
    mm.register_codec("stateful", Codec)
    ch = mm._open("crossed://", "stateful")
    made[0].channel = ch
    r = threading.Thread(target=ch.recv, args=(None,))
    r.start()
    ch.send(Message(data=b"\\x03"))
    r.join()
    print(sorted(refused))
"""


def test_a_transport_nesting_send_and_receive_on_its_own_channel_is_refused():
    # A Python codec keeps state between packets, so its receivers take turns;
    # neither that turn nor the send lock may be waited for while the other is held.
    out = subprocess.run([sys.executable, "-c", textwrap.dedent(NESTED_ACROSS_THREADS)], capture_output=True,
                         text=True, timeout=30)
    assert out.returncode == 0, out.stderr
    assert ast.literal_eval(out.stdout) == ["cannot receive on a channel from inside one of its own sends",
                                            "cannot send on a channel from inside one of its own receives"]


class _Down(Exception):
    """Keeps a weak reference to each instance, to see when it goes."""

    made: list = []

    def __init__(self):
        super().__init__("down")
        _Down.made.append(weakref.ref(self))


class _DownAfterOne:
    def __init__(self, address, options):
        self.sent = 0

    def send(self, packet):
        self.sent += 1
        if self.sent > 1:
            raise _Down()

    def recv(self, timeout):
        return None


def test_what_a_close_lets_go_of_is_gone_when_it_returns():
    # A packet sent later by the clock fails into the channel, holding the
    # transport's exception until the next send or the close. The close lets
    # go of it without the interpreter lock; it must still be gone at once,
    # not at the next call into the module.
    mm.register_transport("downafterone", _DownAfterOne)
    _Down.made.clear()
    clock = Clock(500.0)
    ch = mm._open("downafterone://", "lidar:vlp16", clock=clock)
    ch.send(Message("scan", {"distance": [], "azimuth": [], "channel": []}))
    clock.advance(0.02)
    assert _Down.made and _Down.made[-1]() is not None  # kept for the channel's next send
    ch.close()
    assert [r() for r in _Down.made] == [None] * len(_Down.made)


def _run_until_hung(program, *args, what):
    # A close that waits for good is the fault looked for here: it must fail
    # the test, not hang the suite.
    try:
        return subprocess.run([sys.executable, "-c", textwrap.dedent(program), *args], capture_output=True,
                              text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pass
    pytest.fail(f"{what} hung: the child process had not ended after 30 s")


# Two channels whose transports are the two ends of one link: closing either
# end closes the other one too.
_LINKED_PAIR = """
    import threading
    import morvek

    # Both first closes are under way before either reaches the other end, so
    # every round is the close of the two ends at the same moment.
    both_closing = threading.Barrier(2)

    class LinkedEnd:
        def __init__(self, address, options):
            self.other, self.closes = None, 0

        def send(self, message):
            pass

        def recv(self, timeout):
            return None

        def close(self):
            self.closes += 1
            both_closing.wait()
            self.other.close()

    made = []
    morvek.register_transport("linkedend", lambda a, o: made.append(LinkedEnd(a, o)) or made[-1])
    rounds = []
    for _ in range(5):
        made.clear()
        a, b = morvek.open("linkedend://a"), morvek.open("linkedend://b")
        made[0].other, made[1].other = b, a
        returned = []
        closers = [threading.Thread(target=lambda ch=ch: (ch.close(), returned.append(ch))) for ch in (a, b)]
        for t in closers:
            t.start()
        for t in closers:
            t.join()
        rounds.append((len(returned), a.closed, b.closed, [end.closes for end in made]))
    print(rounds)
"""


def test_the_two_ends_of_a_linked_pair_closed_at_once():
    run = _run_until_hung(_LINKED_PAIR, what="closing both ends of a linked pair from two threads")
    assert run.returncode == 0, run.stderr
    assert "Exception" not in run.stderr, run.stderr
    # each round: both closes returned, both channels closed, each transport closed once
    assert ast.literal_eval(run.stdout) == [(2, True, True, [1, 1])] * 5


# A transport whose close stops and joins a helper thread that, as it stops,
# closes the channel it served.
_CLOSE_JOINS_A_CLOSING_HELPER = """
    import sys, threading
    import morvek

    class Helped:
        def __init__(self, address, options):
            self.channel, self.helper_closed = None, False
            self.stop = threading.Event()
            self.helper = threading.Thread(target=self._help)
            self.helper.start()

        def _help(self):
            self.stop.wait()
            self.channel.close()
            self.helper_closed = True

        def send(self, message):
            pass

        def recv(self, timeout):
            return None

        def close(self):
            self.stop.set()
            self.helper.join()

    made = []
    morvek.register_transport("joinshelper", lambda a, o: made.append(Helped(a, o)) or made[-1])
    rounds = []
    for _ in range(5):
        ch = morvek.open("joinshelper://x")
        transport = made[-1]
        transport.channel = ch
        if sys.argv[1] == "main":
            ch.close()
        else:
            worker = threading.Thread(target=ch.close)
            worker.start()
            worker.join()
        rounds.append((ch.closed, transport.helper.is_alive(), transport.helper_closed))
    print(rounds)
"""


@pytest.mark.parametrize("closer", ["main", "worker"])
def test_a_transport_close_joining_a_helper_that_closes_the_channel(closer):
    run = _run_until_hung(_CLOSE_JOINS_A_CLOSING_HELPER, closer,
                          what=f"a close on the {closer} thread waiting for the transport's helper thread")
    assert run.returncode == 0, run.stderr
    # an interrupted join inside the transport's close would surface here
    assert "Exception ignored" not in run.stderr, run.stderr
    # each round: the channel closed, the helper ended, and its own close returned
    assert ast.literal_eval(run.stdout) == [(True, False, True)] * 5
