"""Loopback load: bounded in bytes, datagrams and time, and stopping by itself."""

import socket
import threading
import time

import pytest

import morvek
from morvek import Message

CLIENTS = 6
SECONDS = 3.0
CAP = 6 << 20  # bytes per client at most, whichever comes first
WINDOW = 40  # datagrams in flight per UDP sender


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.slow
def test_tcp_clients_stream_into_one_listener_without_loss_or_reordering():
    # Byte i of client c is c * 32 + i % 32: every byte names its client and
    # its place, so a read holding bytes of two connections, a lost byte or a
    # reordered chunk shows wherever TCP happened to cut the stream.
    port = free_port()
    url = f"tcp://127.0.0.1:{port}"
    # Long enough for any read (at most 65,536 bytes) from any offset.
    pattern = [bytes(c * 32 + i % 32 for i in range(65536 + 64)) for c in range(CLIENTS)]
    sent = [0] * CLIENTS
    errors = []
    listener = morvek.open(url + "?listen")
    stop_at = time.monotonic() + SECONDS

    def stream(c):
        try:
            with morvek.open(url) as ch:
                chunk = 1000 + 397 * c  # odd sizes: the cuts wander through the pattern
                while time.monotonic() < stop_at and sent[c] < CAP:
                    start = sent[c] % 32
                    data = pattern[c][start:start + chunk]
                    ch.send(Message(data=data))
                    sent[c] += len(data)
                time.sleep(0.5)  # stay connected until the listener has read everything
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=stream, args=(c,)) for c in range(CLIENTS)]
    for t in threads:
        t.start()
    received = [0] * CLIENTS
    give_up = time.monotonic() + SECONDS + 30
    while any(t.is_alive() for t in threads) or sum(received) < sum(sent):
        assert time.monotonic() < give_up, "the listener stopped receiving"
        m = listener.recv(timeout=0.5)
        if m is None:
            continue
        data = m.data
        c = data[0] // 32
        start = received[c] % 32
        # Equal to the client's pattern at its offset: no byte of another
        # connection, none lost, none out of order.
        assert data == pattern[c][start:start + len(data)], f"client {c}: stream broken at {received[c]}"
        received[c] += len(data)
    for t in threads:
        t.join(10)
    listener.close()
    assert not errors
    assert received == sent
    assert all(s > 0 for s in sent)


def test_udp_datagrams_are_counted_at_the_listener():
    senders, per_sender = 4, 1500
    port = free_port(socket.SOCK_DGRAM)
    listener = morvek.open(f"udp://127.0.0.1:{port}?listen")
    seen = [[] for _ in range(senders)]
    done = threading.Event()

    def receive():
        while not done.is_set():
            m = listener.recv(timeout=0.2)
            if m is not None:
                s, i = m.data.split(b":")
                seen[int(s)].append(int(i))

    def send(s):
        with morvek.open(f"udp://127.0.0.1:{port}") as ch:
            give_up = time.monotonic() + 20
            for i in range(per_sender):
                # At most a window of datagrams in flight per sender, so the
                # socket's receive buffer never overflows and every one counts.
                while i - len(seen[s]) >= WINDOW and time.monotonic() < give_up:
                    time.sleep(0.0005)
                ch.send(Message(data=b"%d:%d" % (s, i)))

    receiver = threading.Thread(target=receive)
    receiver.start()
    threads = [threading.Thread(target=send, args=(s,)) for s in range(senders)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    deadline = time.monotonic() + 10
    while sum(map(len, seen)) < senders * per_sender and time.monotonic() < deadline:
        time.sleep(0.05)
    done.set()
    receiver.join(5)
    listener.close()
    for s in range(senders):
        assert seen[s] == sorted(seen[s]), "loopback reordered a sender's datagrams"
        assert len(set(seen[s])) == len(seen[s]), "a datagram came twice"
    assert sum(map(len, seen)) == senders * per_sender
