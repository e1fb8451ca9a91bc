"""Exchange messages with devices and vehicle networks, in real or simulated time.

A channel joins a transport, chosen by a URL (``mem://bus``, ``can://vcan0``,
``udp://host:port``, ``tcp://host:port``, ``serial:///dev/ttyUSB0``,
``file://log.blf``), with a codec chosen by a codec spec (``raw``,
``dbc:car.dbc``, ...)::

    import morvek

    with morvek.open("mem://bus") as a, morvek.open("mem://bus") as b:
        a.send(morvek.Message(data=b"\\x01\\x02", id=0x123))
        print(b.recv(timeout=1.0))

See `open` for the transports, the codecs and their options, and what a
received message's timestamp means.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Mapping
from types import TracebackType
from typing import TYPE_CHECKING, Any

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

if TYPE_CHECKING:
    from ._morvek import _Subscription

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
    """A running `Channel.subscribe`: stop it with `stop()` or by dropping it.

    The callback runs on the subscription's own thread until it returns a
    falsy value or raises, or the channel closes."""

    __slots__ = ("_subscription",)

    def __init__(self, subscription: _Subscription) -> None:
        self._subscription = subscription

    def stop(self) -> None:
        """Stop delivering and wait for the receive thread (idempotent)."""
        self._subscription.stop()

    @property
    def running(self) -> bool:
        """True while the receive thread is delivering."""
        return self._subscription.running

    def __repr__(self) -> str:
        return f"Subscription(running={self._subscription.running})"


class Channel:
    """A transport and a codec composed: send and receive messages.

    ``Channel(url, codec="raw", *, clock=None, **options)`` opens the transport
    `url` with the codec `codec`, as `open` does (see there for the URLs, codec
    specs, options and timestamps); keyword arguments configure the codec and
    `clock` (a `Clock`) runs the channel in simulated time. Use it as a context
    manager to close it, and iterate over it to receive until it is closed (a
    ``file://`` channel that reads also ends at the end of the file).
    """

    __slots__ = ("_channel",)

    def __init__(self, url: str, codec: str = "raw", *, clock: Clock | None = None, **options: Any) -> None:
        self._channel = _open(url, codec, clock=clock, **options)

    def send(self, message: Message | str, fields: Mapping[str, Any] | None = None) -> None:
        """Send a message: a `Message`, or a name and its fields.

        A named message is encoded by the codec; a nameless one with `data`
        is sent as it is. Raises `Error` when the codec cannot encode it or
        the channel is closed."""
        self._channel.send(message, fields)

    def recv(self, timeout: float | None = None) -> Message | None:
        """The next message; None once `timeout` seconds pass (None waits
        forever; Ctrl-C interrupts).

        Raises `Error` for a packet the codec cannot decode (the next receive
        goes on with the next packet) and once the channel is closed or a
        file read to its end."""
        return self._channel.recv(timeout)

    def every(
        self,
        period: float | None,
        message: Message | str,
        fields: Mapping[str, Any] | None = None,
        *,
        duration: float | None = None,
    ) -> Periodic:
        """Send a message every `period` seconds from a background thread, for
        `duration` seconds or until stopped. `period=None` uses the message's
        cycle time from the codec's network description (DBC, FIBEX).

        Returns the running `Periodic`; use it as a context manager, or call
        its ``stop()``. On a channel opened with a `Clock` the sends happen
        inside ``clock.advance()`` instead of on a thread."""
        return self._channel.every(period, message, fields, duration=duration)

    def subscribe(self, callback: Callable[[Message | BaseException | None], object]) -> Subscription:
        """Receive on a background thread and call `callback(item)` for every
        item (with the GIL): a `Message`, an exception instance for a receive
        error, or None once when the channel closes. A falsy return value or
        an exception from the callback ends the subscription."""
        return Subscription(self._channel.subscribe(callback))

    def close(self) -> None:
        """Close the channel; blocked receivers stop, iteration ends."""
        self._channel.close()

    @property
    def closed(self) -> bool:
        """True once the channel is closed."""
        return self._channel.closed

    def __enter__(self) -> Channel:
        return self

    def __exit__(
        self, exc_type: type[BaseException] | None, exc: BaseException | None, tb: TracebackType | None
    ) -> None:
        # Never swallows the with block's exception; typed so that checkers know.
        self._channel.__exit__(exc_type, exc, tb)

    def __iter__(self) -> Iterator[Message]:
        # Iterate the extension's channel directly: a for-loop then costs no
        # Python-level call per message.
        return iter(self._channel)

    def __next__(self) -> Message:
        return next(self._channel)

    def __repr__(self) -> str:
        return repr(self._channel)


def open(url: str, codec: str = "raw", *, clock: Clock | None = None, **options: Any) -> Channel:  # noqa: A001 - the package's main entry
    """Open a channel: the transport `url` with the codec `codec`.

    `url` chooses the transport by its scheme; its query (``?key=value&flag``)
    configures the transport:

    - ``mem://NAME``: an in-process bus; every channel on the same name gets
      what the others send (``?echo``, ``?filter=ID:MASK,...``).
    - ``can://IFACE``: Linux SocketCAN (``?fd``, ``?echo``, ``?filter=``).
    - ``udp://HOST:PORT``: datagrams to HOST:PORT; with ``?listen``, bound to
      HOST:PORT and answering whoever spoke last (``?bind=``, ``?peer=``).
    - ``tcp://HOST:PORT``: a connection to HOST:PORT; with ``?listen``, a
      server that takes clients.
    - ``serial:///dev/ttyUSB0``: a serial port (``?baud=115200``,
      ``?data_bits=``, ``?parity=``, ``?stop_bits=``, ``?flow=``).
    - ``file://PATH``: a file read to its end (``?follow`` waits for more),
      or written (``?write``, ``?append``). Files named ``*.blf`` and
      ``*.asc``, and any file with ``?format=candump`` (or ``blf``, ``asc``),
      are CAN logs read or written frame by frame (``?realtime`` replays
      with the recorded gaps); others are raw bytes.

    `codec` is a codec spec, ``NAME`` or ``NAME:ARGUMENT``; keyword
    arguments other than `clock` are the codec's options:

    - ``raw``: packets as nameless messages (the default).
    - ``dbc:FILE``: CAN frames by a DBC file, with AUTOSAR end-to-end
      protection (``strict``, ``scaling``, ``decode_choices``, ``e2e``,
      ``ecu``).
    - ``fibex:FILE``: one CAN, LIN or FlexRay channel of a FIBEX network
      (``channel``, ``schedule``, and those of ``dbc``).
    - ``someip:FILE``: SOME/IP messages by a FIBEX or JSON service
      description (``client_id``, ``decode_choices``, ``stream``).
    - ``ubx``, ``nmea``, ``rtcm``, ``sbf``: GNSS receiver streams (``talker``
      for ``nmea``).
    - ``lidar:MODEL``: spinning-lidar data packets to scans and back
      (``profiles``, ``frame``, ``phase``, ``rpm``, ``return_mode``,
      ``pace``).
    - any name given to `register_codec`.

    A description file may be a pipe: the open reads it to its end (Ctrl-C
    interrupts the wait for a silent writer).

    `clock` (a `Clock`) runs the channel in simulated time: its periodic
    and paced sends happen inside ``clock.advance()``.

    A received message's ``timestamp`` is in seconds, the time its packet
    came in: on a channel opened with `clock`, the clock's time (replacing
    any other); on a CAN log read through ``file://``, the time the log
    recorded for the frame; otherwise wall-clock time, seconds since the
    Unix epoch (when a ``mem`` bus was sent to, when a socket or serial port
    received, when a raw file's chunk was read). A lidar scan is stamped
    with the time of its first firing.

    Bad URLs, codec specs and options raise `Error`; operating-system
    failures raise `OSError`.
    """
    return Channel(url, codec, clock=clock, **options)
