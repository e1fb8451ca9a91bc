"""Module start-up, the classes' Python face and the mapping of errors."""

import inspect
import socket

import pytest

import morvek
import morvek._morvek as mm

MODULE_NAMES = [
    "__version__", "Error", "Message", "_Channel", "_Subscription", "Periodic", "Clock",
    "_open", "register_transport", "register_codec",
]


def test_module_contents_and_order():
    own = [k for k in vars(mm) if not (k.startswith("__") and k != "__version__")]
    # __version__ counts as one of the module's own attributes
    assert own == MODULE_NAMES
    assert mm.__version__ == "0.12.0"
    assert mm.__doc__ == ""


def test_package_reexports_point_at_real_names():
    for name in ["Message", "Periodic", "Clock", "Error"]:
        obj = getattr(mm, name)
        assert obj.__module__ == "morvek"
        assert getattr(morvek, obj.__name__) is obj
    assert mm._Channel.__module__ == "morvek._morvek"
    assert mm._Subscription.__module__ == "morvek._morvek"


def test_error_type():
    assert mm.Error.__mro__ == (mm.Error, Exception, BaseException, object)
    assert mm.Error.__name__ == "Error"
    assert str(mm.Error("boom")) == "boom"
    assert mm.Error.__doc__.startswith("A morvek error: a bad URL")


@pytest.mark.parametrize("cls", [mm._Channel, mm._Subscription, mm.Periodic])
def test_classes_without_constructor(cls):
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize("cls", [mm.Message, mm._Channel, mm._Subscription, mm.Periodic, mm.Clock])
def test_classes_are_final_and_slotless(cls):
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


def test_instances_reject_new_attributes():
    with pytest.raises(AttributeError):
        mm.Clock().x = 1
    with pytest.raises(AttributeError):
        mm.Message("X").name = "Y"


def test_clock_identity_semantics():
    a, b = mm.Clock(), mm.Clock()
    assert a != b and a == a
    assert hash(a) != hash(b) or a is not b
    {a: 1}


@pytest.mark.parametrize("obj, signature", [
    (mm.Message, "(name=None, fields=None, *, data=None, id=None, bus=None, extended=None, fd=False, "
                 "enhanced=None, checksum=None, cycle=None, channel=None)"),
    (mm.Clock, "(start=0.0)"),
    (mm._open, "(url, codec=Ellipsis, *, clock=None, **options)"),
    (mm._Channel.send, "(self, /, message, fields=None)"),
    (mm._Channel.recv, "(self, /, timeout=None)"),
    (mm._Channel.every, "(self, /, period, message, fields=None, *, duration=None)"),
    (mm._Channel.subscribe, "(self, /, callback)"),
    (mm._Channel.close, "(self, /)"),
    (mm._Channel.__exit__, "(self, /, _t, _e, _tb)"),
    (mm._Subscription.stop, "(self, /)"),
    (mm.Periodic.update, "(self, /, message, fields=None)"),
    (mm.Clock.advance, "(self, /, dt)"),
    (mm.Clock.advance_to, "(self, /, t)"),
    (mm.register_codec, "(name, factory)"),
    (mm.register_transport, "(scheme, factory)"),
])
def test_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize("obj, doc", [
    (mm._Channel, "A transport and a codec composed: send and receive messages."),
    (mm._Subscription, "A running `_Channel.subscribe`."),
    (mm._Channel.send, "Send a message: a `Message`, or a name and its fields."),
    (mm._Channel.close, "Close the channel; blocked receivers stop, iteration ends."),
    (mm._Subscription.stop, "Stop delivering and wait for the receive thread (idempotent)."),
    (mm.Periodic.period, "Period in seconds."),
    (mm.Periodic.last_error, "The last send error (sending continues after one)."),
    (mm.Clock.now, "The current time, seconds."),
    (mm.Clock.next_due, "When the next scheduled send is due, or None."),
    (mm.Message.name, "The message name; None for a raw (undecoded) message."),
    (mm.Message.bus, 'The bus a frame is from: "can", "lin" or "flexray"; None for byte\npackets.'),
])
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


def test_class_docstrings_drop_the_signature():
    assert mm.Clock.__doc__.startswith("Simulated time for synchronous simulation.\n\n")
    assert mm.Message.__doc__.startswith("A message: a name and fields")
    assert mm.Periodic.__doc__.startswith("A message sent periodically by `Channel.every`.")
    assert mm._open.__doc__.startswith("Open a channel: the transport `url` with the codec `codec`.")
    assert mm._open.__doc__.endswith("Keyword arguments configure the codec.")


# ---------------------------------------------------------------- errors

class _Raising:
    """A transport whose recv raises what it is given."""

    def __init__(self, exc):
        self.exc = exc

    def send(self, message):
        raise self.exc

    def recv(self, timeout):
        raise self.exc


def _channel_raising(exc):
    mm.register_transport("raising", lambda address, options: _Raising(exc))
    return mm._open("raising://x")


@pytest.mark.parametrize("exc", [
    ValueError("v"), KeyError("k"), ConnectionResetError("reset"), OSError(5, "io"),
    KeyboardInterrupt(), MemoryError("m"), mm.Error("own"),
])
def test_plugin_exceptions_come_back_unchanged(exc):
    ch = _channel_raising(exc)
    with pytest.raises(BaseException) as info:
        ch.recv(0)
    assert info.value is exc
    with pytest.raises(BaseException) as info:
        ch.send(mm.Message(data=b""))
    assert info.value is exc
    assert info.value.__traceback__ is not None


def test_closed_channel_error(bus_name):
    ch = mm._open(bus_name)
    ch.close()
    with pytest.raises(mm.Error) as info:
        ch.send(mm.Message(data=b"\x01"))
    assert str(info.value) == "the channel is closed"
    assert type(info.value) is mm.Error
    assert info.value.args == ("the channel is closed",)


@pytest.fixture
def busy_ports():
    """A UDP and a TCP port on the loopback that are already taken."""
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.bind(("127.0.0.1", 0))
    tcp = socket.socket()
    tcp.bind(("127.0.0.1", 0))
    tcp.listen()
    yield udp.getsockname()[1], tcp.getsockname()[1]
    udp.close()
    tcp.close()


def test_operating_system_errors_by_kind(busy_ports):
    udp_port, tcp_port = busy_ports
    cases = [
        ("tcp://127.0.0.1:1", ConnectionRefusedError, "Connection refused (os error 111)"),
        (f"udp://127.0.0.1:{udp_port}?listen", OSError, "Address already in use (os error 98)"),
        (f"tcp://127.0.0.1:{tcp_port}?listen", OSError, "Address already in use (os error 98)"),
    ]
    for url, exc, text in cases:
        with pytest.raises(OSError) as info:
            mm._open(url)
        assert type(info.value) is exc, url
        assert info.value.args == (text,)
        assert info.value.errno is None and info.value.strerror is None


def test_unknown_scheme_is_morvek_error():
    with pytest.raises(mm.Error, match=r'^unknown transport "nosuch" \(known: .*mem.*\)$'):
        mm._open("nosuch://x")


def test_quickstart_example_runs():
    import pathlib
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parent.parent / "examples" / "quickstart.py"
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert "subscription got Message(id=0x123" in out.stdout
    assert "Periodic(period=0.1, sent_count=4, running=False)" in out.stdout
