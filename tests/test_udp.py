"""UDP channels on loopback, against plain sockets and against each other."""

import errno
import os
import socket
import threading
import time

import pytest

import morvek
from morvek import Message

# (address for sockets, address as a URL writes it, family)
HOSTS = [
    pytest.param(("127.0.0.1", "127.0.0.1", socket.AF_INET), id="ipv4"),
    pytest.param(("::1", "[::1]", socket.AF_INET6), id="ipv6"),
]


def plain_socket(family, host):
    s = socket.socket(family, socket.SOCK_DGRAM)
    s.bind((host, 0))
    s.settimeout(5)
    return s


def free_port(family, host):
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("where", HOSTS)
def test_sender_talks_to_its_endpoint_and_hears_anyone(where):
    host, url_host, family = where
    peer = plain_socket(family, host)
    stranger = plain_socket(family, host)
    port = peer.getsockname()[1]
    with morvek.open(f"udp://{url_host}:{port}") as ch:
        before = time.time()
        ch.send(Message(data=b"ping"))
        data, sender = peer.recvfrom(65536)
        assert data == b"ping"
        # The sender is bound to the family's unspecified address.
        assert sender[0] == host

        peer.sendto(b"pong", sender)
        got = ch.recv(timeout=5)
        assert got.data == b"pong"
        assert got.name is None and got.bus is None
        assert before - 1 <= got.timestamp <= time.time() + 1

        stranger.sendto(b"hi from elsewhere", sender)
        assert ch.recv(timeout=5).data == b"hi from elsewhere"

        ch.send(Message(data=b""))  # an empty datagram
        assert peer.recvfrom(10)[0] == b""
        peer.sendto(b"", sender)
        assert ch.recv(timeout=5).data == b""
    peer.close()
    stranger.close()


def test_sender_binds_the_bind_option():
    peer = plain_socket(socket.AF_INET, "127.0.0.1")
    local = free_port(socket.AF_INET, "127.0.0.1")
    with morvek.open(f"udp://127.0.0.1:{peer.getsockname()[1]}?bind=127.0.0.1:{local}&peer=[::1]:1") as ch:
        ch.send(Message(data=b"x"))
        assert peer.recvfrom(10) == (b"x", ("127.0.0.1", local))
    peer.close()


@pytest.mark.parametrize("where", HOSTS)
def test_listener_replies_to_the_last_sender(where):
    host, url_host, family = where
    port = free_port(family, host)
    a = plain_socket(family, host)
    b = plain_socket(family, host)
    with morvek.open(f"udp://{url_host}:{port}?listen&bind=1.2.3.4:5") as ch:
        with pytest.raises(morvek.Error) as info:
            ch.send(Message(data=b"anyone?"))
        assert str(info.value) == (
            "invalid packet: no peer to send to yet: a udp listener replies to the last sender (or pass ?peer=)")

        a.sendto(b"from a", (host, port))
        assert ch.recv(timeout=5).data == b"from a"
        ch.send(Message(data=b"to a"))
        assert a.recvfrom(100)[0] == b"to a"

        b.sendto(b"from b", (host, port))
        assert ch.recv(timeout=5).data == b"from b"
        ch.send(Message(data=b"to b"))
        assert b.recvfrom(100)[0] == b"to b"
        a.settimeout(0.05)
        with pytest.raises(socket.timeout):
            a.recvfrom(100)
    a.close()
    b.close()


def test_listener_sends_to_the_peer_option_until_it_hears_someone():
    first = plain_socket(socket.AF_INET, "127.0.0.1")
    other = plain_socket(socket.AF_INET, "127.0.0.1")
    port = free_port(socket.AF_INET, "127.0.0.1")
    with morvek.open(f"udp://127.0.0.1:{port}?listen=yes&peer=127.0.0.1:{first.getsockname()[1]}") as ch:
        ch.send(Message(data=b"hello"))
        assert first.recvfrom(100)[0] == b"hello"
        other.sendto(b"me", ("127.0.0.1", port))
        assert ch.recv(timeout=5).data == b"me"
        ch.send(Message(data=b"you"))
        assert other.recvfrom(100)[0] == b"you"
    first.close()
    other.close()


def test_two_channels_talk():
    port = free_port(socket.AF_INET6, "::1")
    with morvek.open(f"udp://[::1]:{port}?listen") as server, morvek.open(f"udp://[::1]:{port}") as client:
        for i in range(20):
            client.send(Message(data=bytes([i]) * (i + 1)))
            got = server.recv(timeout=5)
            assert got.data == bytes([i]) * (i + 1)
            server.send(Message(data=got.data[::-1] + b"!"))
            assert client.recv(timeout=5).data == got.data + b"!"


@pytest.mark.parametrize(
    "url, exc, text",
    [
        ("udp://127.0.0.1", morvek.Error, 'cannot resolve "127.0.0.1": '),
        ("udp://[::1]", morvek.Error, 'cannot resolve "[::1]": '),
        ("udp://127.0.0.1:70000", morvek.Error, 'cannot resolve "127.0.0.1:70000": '),
        ("udp://", morvek.Error, 'cannot resolve "": '),
        ("udp://127.0.0.1:0?listen&peer=nowhere", morvek.Error, 'cannot resolve "nowhere": '),
        ("udp://127.0.0.1:9?bind=localhost", morvek.Error, 'cannot resolve "localhost": '),
        ('udp://a"b', morvek.Error, 'cannot resolve "a\\"b": '),
    ],
)
def test_resolve_errors(url, exc, text):
    with pytest.raises(exc) as info:
        morvek.open(url)
    assert str(info.value).startswith(text)
    assert len(str(info.value)) > len(text)  # the resolver says why


@pytest.mark.parametrize(
    "url, text",
    [
        ("udp://127.0.0.1:9?colour=red&size", "udp:// does not take the option(s) colour, size"),
        ("udp://127.0.0.1:9?listen=perhaps", 'option listen: "perhaps" is not a boolean'),
        # Options are checked before the address.
        ("udp://nowhere?x=1", "udp:// does not take the option(s) x"),
    ],
)
def test_option_errors(url, text):
    with pytest.raises(morvek.Error) as info:
        morvek.open(url)
    assert str(info.value) == text


def test_a_port_in_use_is_refused_with_the_system_text():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        with pytest.raises(OSError) as info:
            morvek.open(f"udp://127.0.0.1:{port}?listen")
        assert str(info.value).startswith(os.strerror(errno.EADDRINUSE))


@pytest.mark.parametrize("timeout, at_least, below", [(0, 0, 0.5), (0.0005, 0, 0.5), (0.2, 0.19, 1.5)])
def test_receive_timeouts(timeout, at_least, below):
    port = free_port(socket.AF_INET, "127.0.0.1")
    with morvek.open(f"udp://127.0.0.1:{port}?listen") as ch:
        start = time.monotonic()
        assert ch.recv(timeout=timeout) is None
        assert at_least <= time.monotonic() - start < below


def test_close_ends_a_waiting_receive():
    port = free_port(socket.AF_INET, "127.0.0.1")
    ch = morvek.open(f"udp://127.0.0.1:{port}?listen")
    errors = []

    def wait():
        try:
            ch.recv()
        except morvek.Error as e:
            errors.append((str(e), time.monotonic()))

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.2)
    closed_at = time.monotonic()
    ch.close()
    t.join(5)
    assert not t.is_alive()
    assert errors and errors[0][0] == "the channel is closed"
    assert errors[0][1] - closed_at < 1.0
    with pytest.raises(morvek.Error, match="the channel is closed"):
        ch.send(Message(data=b"late"))
