"""Exchange messages with devices and vehicle networks, in real or simulated time.

A channel joins a transport, chosen by a URL (``mem://bus``, ``can://vcan0``,
``udp://host:port``, ``tcp://host:port``, ``serial:///dev/ttyUSB0``,
``file://log.blf``), with a codec chosen by a codec spec (``raw``,
``dbc:car.dbc``, ...)::

    import morvek

    with morvek.open("mem://bus") as a, morvek.open("mem://bus") as b:
        a.send(morvek.Message(data=b"\\x01\\x02", id=0x123))
        print(b.recv(timeout=1.0))
"""

from ._morvek import (
    Clock,
    Error,
    Message,
    Periodic,
    __version__,
    _open,
    register_codec,
    register_transport,
)

__all__ = [
    "Channel",
    "Clock",
    "Error",
    "Message",
    "Periodic",
    "Subscription",
    "__version__",
    "open",
    "register_codec",
    "register_transport",
]


class Subscription:
    """A running `Channel.subscribe`: stop it with `stop()` or by dropping it."""

    __slots__ = ("_subscription",)

    def __init__(self, subscription):
        self._subscription = subscription

    def stop(self):
        """Stop delivering and wait for the receive thread (idempotent)."""
        self._subscription.stop()

    @property
    def running(self):
        """True while the receive thread is delivering."""
        return self._subscription.running

    def __repr__(self):
        return f"Subscription(running={self._subscription.running})"


class Channel:
    """A transport and a codec composed: send and receive messages.

    ``Channel(url, codec="raw", *, clock=None, **options)`` opens the transport
    `url` with the codec `codec`; keyword arguments configure the codec and
    `clock` (a `Clock`) runs the channel in simulated time. Use it as a context
    manager to close it, and iterate over it to receive until it is closed.
    """

    __slots__ = ("_channel",)

    def __init__(self, url, codec="raw", *, clock=None, **options):
        self._channel = _open(url, codec, clock=clock, **options)

    def send(self, message, fields=None):
        """Send a message: a `Message`, or a name and its fields."""
        self._channel.send(message, fields)

    def recv(self, timeout=None):
        """The next message; None once `timeout` seconds pass (None waits
        forever; Ctrl-C interrupts)."""
        return self._channel.recv(timeout)

    def every(self, period, message, fields=None, *, duration=None):
        """Send a message every `period` seconds from a background thread, for
        `duration` seconds or until stopped. `period=None` uses the message's
        cycle time from the codec's network description (DBC, FIBEX)."""
        return self._channel.every(period, message, fields, duration=duration)

    def subscribe(self, callback):
        """Receive on a background thread and call `callback(item)` for every
        item (with the GIL): a `Message`, an exception instance for a receive
        error, or None once when the channel closes. A falsy return value or
        an exception from the callback ends the subscription."""
        return Subscription(self._channel.subscribe(callback))

    def close(self):
        """Close the channel; blocked receivers stop, iteration ends."""
        self._channel.close()

    @property
    def closed(self):
        """True once the channel is closed."""
        return self._channel.closed

    def __enter__(self):
        return self

    def __exit__(self, exc_type, exc, tb):
        return self._channel.__exit__(exc_type, exc, tb)

    def __iter__(self):
        # Iterate the extension's channel directly: a for-loop then costs no
        # Python-level call per message.
        return iter(self._channel)

    def __next__(self):
        return next(self._channel)

    def __repr__(self):
        return repr(self._channel)


def open(url, codec="raw", *, clock=None, **options):  # noqa: A001 - the package's main entry
    """Open a channel: the transport `url` with the codec `codec`.

    Keyword arguments configure the codec; `clock` (a `Clock`) runs the
    channel in simulated time.
    """
    return Channel(url, codec, clock=clock, **options)
