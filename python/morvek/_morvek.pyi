"""Types of the extension module `morvek._morvek` (the package re-exports its public names)."""

import array
from collections.abc import Callable, Iterable, Mapping
from types import TracebackType
from typing import Any, ClassVar, Final, Literal, Protocol, TypeAlias, final, type_check_only

__version__: Final[str]

class Error(Exception):
    """Bad URLs, codecs, options, unencodable messages and closed channels."""

# A field value as a message carries it: None, bool, int (-2**63 to 2**64 - 1),
# float, str, mappings of str to values, lists of values, and typed arrays
# (`array.array`, or numpy arrays when sent). Received typed arrays are
# `array.array`. Values nest, so they are typed loosely here.
_Value: TypeAlias = Any
_Fields: TypeAlias = Mapping[str, _Value]
_Bytes: TypeAlias = bytes | bytearray | memoryview | array.array[Any]
_Seconds: TypeAlias = float

@final
class Message:
    """A message: a name and fields (decoded or to encode), and the raw packet it
    was received as or is sent as."""

    def __new__(
        cls,
        name: str | None = None,
        fields: _Fields | None = None,
        *,
        data: _Bytes | None = None,
        id: int | None = None,
        bus: Literal["can", "lin", "flexray"] | None = None,
        extended: bool | None = None,
        fd: bool = False,
        enhanced: bool | None = None,
        checksum: int | None = None,
        cycle: int | None = None,
        channel: Literal["A", "B", "AB"] | None = None,
    ) -> Message: ...
    @property
    def name(self) -> str | None:
        """The message name; None for a raw (undecoded) message."""
    @property
    def fields(self) -> dict[str, _Value]:
        """Decoded fields (a new dict on each access)."""
    @property
    def data(self) -> bytes | None:
        """The raw bytes (a CAN payload, an SBF block, a datagram), if any."""
    @property
    def bus(self) -> Literal["can", "lin", "flexray"] | None:
        """The bus a frame is from; None for byte packets."""
    @property
    def id(self) -> int | None:
        """The frame identifier: CAN identifier, LIN frame identifier or FlexRay slot."""
    @property
    def enhanced(self) -> bool:
        """LIN frame sent with the enhanced checksum model (else classic)."""
    @property
    def checksum(self) -> int | None:
        """The checksum byte of a LIN frame."""
    @property
    def cycle(self) -> int | None:
        """The cycle counter (0..=63) of a FlexRay frame."""
    @property
    def channel(self) -> Literal["A", "B", "AB"] | None:
        """The channel of a FlexRay frame."""
    @property
    def extended(self) -> bool:
        """29-bit CAN identifier."""
    @property
    def fd(self) -> bool:
        """CAN FD frame."""
    @property
    def timestamp(self) -> float | None:
        """Reception time, seconds since the Unix epoch (or the clock's time)."""
    def __getitem__(self, key: str, /) -> _Value: ...
    def __contains__(self, key: str, /) -> bool: ...
    def __eq__(self, value: object, /) -> bool: ...
    def __ne__(self, value: object, /) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

@final
class Clock:
    """Simulated time for synchronous simulation."""

    def __new__(cls, start: _Seconds = 0.0) -> Clock: ...
    def advance(self, dt: _Seconds) -> None:
        """Advance by `dt` seconds, sending everything due on the way."""
    def advance_to(self, t: _Seconds) -> None:
        """Advance to `t` seconds, sending everything due on the way."""
    @property
    def now(self) -> float:
        """The current time, seconds."""
    @property
    def next_due(self) -> float | None:
        """When the next scheduled send is due, or None."""

@final
class Periodic:
    """A message sent periodically by `Channel.every`."""

    def update(self, message: Message | str, fields: _Fields | None = None) -> None:
        """Send this message instead from the next period on."""
    def stop(self) -> None:
        """Stop sending and wait for the sender thread (idempotent)."""
    @property
    def period(self) -> float:
        """Period in seconds."""
    @period.setter
    def period(self, value: _Seconds) -> None: ...
    @property
    def sent_count(self) -> int: ...
    @property
    def last_error(self) -> str | None:
        """The last send error (sending continues after one)."""
    @property
    def running(self) -> bool: ...
    def __enter__(self) -> Periodic: ...
    def __exit__(
        self, _t: type[BaseException] | None, _e: BaseException | None, _tb: TracebackType | None
    ) -> None: ...

# What a subscription's callback gets: a message, a receive error, or None once
# when the channel closes. A falsy return value ends the subscription.
_Callback: TypeAlias = Callable[[Message | BaseException | None], object]

@final
class _Subscription:
    """A running `_Channel.subscribe`."""

    def stop(self) -> None:
        """Stop delivering and wait for the receive thread (idempotent)."""
    @property
    def running(self) -> bool: ...

@final
class _Channel:
    """A transport and a codec composed: send and receive messages."""

    def send(self, message: Message | str, fields: _Fields | None = None) -> None: ...
    def recv(self, timeout: _Seconds | None = None) -> Message | None: ...
    def every(
        self,
        period: _Seconds | None,
        message: Message | str,
        fields: _Fields | None = None,
        *,
        duration: _Seconds | None = None,
    ) -> Periodic: ...
    def subscribe(self, callback: _Callback) -> _Subscription: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> _Channel: ...
    def __exit__(
        self, _t: type[BaseException] | None, _e: BaseException | None, _tb: TracebackType | None
    ) -> None: ...
    def __iter__(self) -> _Channel: ...
    def __next__(self) -> Message: ...

def _open(url: str, codec: str = ..., *, clock: Clock | None = None, **options: _Value) -> _Channel:
    """Open a channel: the transport `url` with the codec `codec`."""

# What the factories given to register_codec and register_transport return.
# Packets are nameless messages (`data`, and `id` and the bus header for frames).
_Messages: TypeAlias = Message | Iterable[Message] | None

@type_check_only
class _PyCodec(Protocol):
    def encode(self, message: Message, /) -> _Messages: ...
    def decode(self, packet: Message, /) -> _Messages: ...

@type_check_only
class _PyTransport(Protocol):
    # An optional `close()` is called when the channel closes.
    def send(self, packet: Message, /) -> object: ...
    def recv(self, timeout: float | None, /) -> Message | None: ...

# factory(argument, options): the text after "name:" in the codec spec (or
# None), and the keyword options of open().
_CodecFactory: TypeAlias = Callable[[str | None, dict[str, _Value]], _PyCodec]
# factory(address, options): the URL after "scheme://" without the query, and
# the query as a dict of str.
_TransportFactory: TypeAlias = Callable[[str, dict[str, str]], _PyTransport]

def register_codec(name: str, factory: _CodecFactory) -> None:
    """Register a codec written in Python under `name`."""

def register_transport(scheme: str, factory: _TransportFactory) -> None:
    """Register a transport written in Python for the URL scheme `scheme`."""
