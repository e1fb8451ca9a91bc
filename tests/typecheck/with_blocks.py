# A user's code that a strict type checker must accept as it stands: a
# function may return from inside a `with` over a channel or a periodic
# sender, since neither ever swallows the block's exception.
import morvek


def first_message(url: str) -> morvek.Message:
    with morvek.open(url) as channel:
        message = channel.recv(timeout=1.0)
        if message is None:
            raise TimeoutError(url)
        return message


def sent_while_running(url: str) -> int:
    with morvek.open(url) as channel:
        with channel.every(0.1, morvek.Message(data=b"\x01")) as sender:
            return sender.sent_count


def raw_channel_closed(url: str) -> bool:
    with morvek._morvek._open(url) as channel:
        return channel.closed
