"""TCP channels on loopback: clients, listeners and plain sockets."""

import socket
import threading
import time

import pytest

import morvek
from morvek import Message

HOSTS = [
    pytest.param(("127.0.0.1", "127.0.0.1", socket.AF_INET), id="ipv4"),
    pytest.param(("::1", "[::1]", socket.AF_INET6), id="ipv6"),
]


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def plain_server(family=socket.AF_INET, host="127.0.0.1", backlog=8):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.bind((host, 0))
    s.listen(backlog)
    s.settimeout(5)
    return s


def read_exactly(ch, size, timeout=5):
    """The bytes of `size` worth of messages (TCP keeps no boundaries)."""
    out = b""
    while len(out) < size:
        m = ch.recv(timeout=timeout)
        assert m is not None, f"only {len(out)} of {size} bytes came"
        out += m.data
    return out


def sock_read_exactly(s, size):
    out = b""
    while len(out) < size:
        chunk = s.recv(size - len(out))
        assert chunk, "end of stream"
        out += chunk
    return out


def wait_until_listed(listener, url):
    """Connect a client and make sure the listener took it (its bytes came in)."""
    client = morvek.open(url)
    client.send(Message(data=b"?"))
    assert read_exactly(listener, 1) == b"?"
    return client


@pytest.mark.parametrize("where", HOSTS)
def test_client_talks_to_a_plain_server(where):
    host, url_host, family = where
    server = plain_server(family, host)
    port = server.getsockname()[1]
    with morvek.open(f"tcp://{url_host}:{port}") as ch:
        conn, _ = server.accept()
        conn.settimeout(5)
        # Headers and timestamps stay behind; only the bytes travel.
        ch.send(Message(data=b"hello", id=0x12))
        assert sock_read_exactly(conn, 5) == b"hello"
        before = time.time()
        conn.sendall(b"world")
        got = read_exactly(ch, 5)
        assert got == b"world"
        conn.sendall(b"!")
        m = ch.recv(timeout=5)
        assert m.name is None and m.bus is None and m.data == b"!"
        assert before - 1 <= m.timestamp <= time.time() + 1
    # Closing the channel ends the connection.
    assert conn.recv(10) == b""
    conn.close()
    server.close()


def test_dropping_a_channel_ends_its_connection():
    server = plain_server()
    ch = morvek.open(f"tcp://127.0.0.1:{server.getsockname()[1]}")
    conn, _ = server.accept()
    conn.settimeout(5)
    del ch
    assert conn.recv(10) == b""
    conn.close()
    server.close()


@pytest.mark.parametrize("where", HOSTS)
def test_listener_talks_to_a_plain_client(where):
    host, url_host, family = where
    port = free_port(family, host)
    with morvek.open(f"tcp://{url_host}:{port}?listen") as ch:
        with socket.create_connection((host, port), timeout=5) as c:
            c.sendall(b"abc")
            assert read_exactly(ch, 3) == b"abc"
            ch.send(Message(data=b"xyz"))
            assert sock_read_exactly(c, 3) == b"xyz"


def test_each_connection_has_its_own_source():
    # With a clock every packet gets the same timestamp, so two received
    # messages with the same bytes differ only in their source.
    port = free_port()
    clock = morvek.Clock()
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", clock=clock) as listener:
        a = morvek.open(f"tcp://127.0.0.1:{port}")
        b = morvek.open(f"tcp://127.0.0.1:{port}")
        got = []
        for sender in [a, b, a, b]:
            sender.send(Message(data=b"x"))
            got.append(listener.recv(timeout=5))
        assert got[0] == got[2]
        assert got[1] == got[3]
        assert got[0] != got[1]
        a.close()
        b.close()


def test_listener_sends_to_every_client():
    port = free_port()
    url = f"tcp://127.0.0.1:{port}"
    with morvek.open(url + "?listen") as listener:
        clients = [wait_until_listed(listener, url) for _ in range(3)]
        listener.send(Message(data=b"to all"))
        for c in clients:
            assert read_exactly(c, 6) == b"to all"
            c.close()


def test_listener_without_clients_discards_sends():
    port = free_port()
    with morvek.open(f"tcp://127.0.0.1:{port}?listen") as listener:
        listener.send(Message(data=b"into the void"))
        listener.send(Message(data=b""))


def test_listener_forgets_a_client_that_left():
    port = free_port()
    url = f"tcp://127.0.0.1:{port}"
    with morvek.open(url + "?listen") as listener:
        stays = wait_until_listed(listener, url)
        leaves = wait_until_listed(listener, url)
        leaves.close()
        for _ in range(30):  # every send succeeds while the departed client is dropped
            listener.send(Message(data=b"z"))
            time.sleep(0.005)
        assert read_exactly(stays, 30) == b"z" * 30
        stays.close()


def test_end_of_stream_closes_the_client_after_its_data():
    server = plain_server()
    with morvek.open(f"tcp://127.0.0.1:{server.getsockname()[1]}") as ch:
        conn, _ = server.accept()
        conn.sendall(b"last words")
        conn.close()
        time.sleep(0.1)
        assert read_exactly(ch, 10) == b"last words"
        with pytest.raises(morvek.Error, match="^the channel is closed$"):
            ch.recv(timeout=5)
    server.close()


def test_iteration_ends_with_the_stream():
    server = plain_server()
    ch = morvek.open(f"tcp://127.0.0.1:{server.getsockname()[1]}")
    conn, _ = server.accept()
    conn.sendall(b"1234")
    conn.close()
    assert b"".join(m.data for m in ch) == b"1234"
    server.close()


class _SeeingCodec:
    """A Python codec that notes the data of every packet it is given."""
    seen = []

    def __init__(self, argument, options):
        pass

    def encode(self, message):
        return []

    def decode(self, packet):
        _SeeingCodec.seen.append(packet.data)
        return [packet]


@pytest.mark.parametrize("codec", ["raw", "dbc", "python"])
def test_the_end_of_a_departed_clients_stream_is_never_a_message(codec, tmp_path):
    # The listener marks where each connection's stream ended, for the codecs
    # that keep bytes per connection; no receive hands that mark out, and a
    # codec written in Python never sees it.
    import morvek._morvek as mm
    if codec == "python":
        mm.register_codec("tcp-ends", _SeeingCodec)
        codec = "tcp-ends"
        _SeeingCodec.seen.clear()
    elif codec == "dbc":
        path = tmp_path / "empty.dbc"
        path.write_text('VERSION ""\n')
        codec = f"dbc:{path}"
    port = free_port()
    sent = [b"client %d" % i for i in range(5)]
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", codec) as ch:
        got = []
        for data in sent:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(data)
            got.append(ch.recv(timeout=5))
        # The ends of the streams come after their data: nothing more to receive.
        assert ch.recv(timeout=0.3) is None
    assert [m.data for m in got] == sent
    if codec == "tcp-ends":
        assert _SeeingCodec.seen == sent


@pytest.mark.parametrize("codec", ["raw", "dbc", "nmea", "python"])
def test_a_drain_that_may_not_wait_goes_past_departed_clients(codec, tmp_path):
    # The README's drain idiom: every message already queued comes out, the
    # marks where departed clients' streams ended included.
    import morvek._morvek as mm
    if codec == "python":
        mm.register_codec("tcp-ends", _SeeingCodec)
        codec = "tcp-ends"
    elif codec == "dbc":
        path = tmp_path / "empty.dbc"
        path.write_text('VERSION ""\n')
        codec = f"dbc:{path}"
    port = free_port()
    lines = [b"$GPTXT,01,01,02,client %d line %d*00\r\n" % (client, i) for client in range(2) for i in range(3)]
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", codec) as ch:
        for client in range(2):
            with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
                c.sendall(b"".join(lines[3 * client:3 * client + 3]))
                # The listener ends its side once it has queued the data and the end.
                c.shutdown(socket.SHUT_WR)
                assert c.recv(1) == b""
        got = list(iter(lambda: ch.recv(timeout=0), None))
    if codec == "nmea":
        assert len(got) == len(lines)
    else:  # a packet a read
        assert b"".join(m.data for m in got) == b"".join(lines)


def test_connection_refused():
    port = free_port()
    start = time.monotonic()
    with pytest.raises(ConnectionRefusedError):
        morvek.open(f"tcp://127.0.0.1:{port}")
    assert time.monotonic() - start < 5


@pytest.mark.parametrize(
    "url, text",
    [
        ("tcp://127.0.0.1:1?listen&nodelay", "tcp:// does not take the option(s) nodelay"),
        ("tcp://127.0.0.1:1?listen=sometimes", 'option listen: "sometimes" is not a boolean'),
        ("tcp://localhost", 'cannot resolve "localhost": '),
        ("tcp://[::1:80", 'cannot resolve "[::1:80": '),
    ],
)
def test_open_errors(url, text):
    with pytest.raises(morvek.Error) as info:
        morvek.open(url)
    assert str(info.value).startswith(text)


def test_closing_a_listener_ends_its_clients_and_frees_the_port():
    for host, url_host, family in [("0.0.0.0", "0.0.0.0", socket.AF_INET), ("::", "[::]", socket.AF_INET6)]:
        port = free_port(family, host)
        ch = morvek.open(f"tcp://{url_host}:{port}?listen")
        loop = "127.0.0.1" if family == socket.AF_INET else "::1"
        with socket.create_connection((loop, port), timeout=5) as c:
            c.sendall(b"hi")
            assert read_exactly(ch, 2) == b"hi"
            start = time.monotonic()
            ch.close()
            assert time.monotonic() - start < 0.5
            assert c.recv(10) == b""  # the listener shut the connection down
        # The accept thread ends and lets the port go.
        deadline = time.monotonic() + 5
        while True:
            try:
                again = morvek.open(f"tcp://{url_host}:{port}?listen")
                break
            except OSError:
                assert time.monotonic() < deadline, "the port stayed bound"
                time.sleep(0.02)
        again.close()


def test_receives_after_close_drain_then_report_closed():
    port = free_port()
    listener = morvek.open(f"tcp://127.0.0.1:{port}?listen")
    with socket.create_connection(("127.0.0.1", port), timeout=5) as c:
        c.sendall(b"queued")
        time.sleep(0.2)
    listener.close()
    with pytest.raises(morvek.Error, match="^the channel is closed$"):
        listener.recv(timeout=1)
    with pytest.raises(morvek.Error, match="^the channel is closed$"):
        listener.send(Message(data=b"x"))


@pytest.mark.parametrize("side", ["listener", "client"])
def test_close_returns_while_a_send_is_blocked(side):
    """A peer that never reads fills the buffers; close must not wait for the send."""
    if side == "listener":
        port = free_port()
        ch = morvek.open(f"tcp://127.0.0.1:{port}?listen")
        silent = socket.create_connection(("127.0.0.1", port), timeout=5)
        time.sleep(0.2)  # until the listener has taken the connection
        server = None
    else:
        server = plain_server()
        ch = morvek.open(f"tcp://127.0.0.1:{server.getsockname()[1]}")
        silent, _ = server.accept()
    outcome = []

    def send():
        try:
            ch.send(Message(data=b"q" * (64 << 20)))
            outcome.append("sent")
        except morvek.Error as e:
            outcome.append(str(e))

    t = threading.Thread(target=send)
    t.start()
    time.sleep(0.3)
    assert t.is_alive(), "the send did not block"
    start = time.monotonic()
    ch.close()
    assert time.monotonic() - start < 0.5
    t.join(5)
    alive = t.is_alive()
    silent.close()
    t.join(5)
    assert not alive, "the blocked send outlived the close"
    assert outcome == ["the channel is closed"]
    if server:
        server.close()


@pytest.mark.slow
def test_connect_gives_up_after_its_time_limit():
    # A listener whose backlog is full drops new connection requests unanswered.
    server = plain_server(backlog=0)
    port = server.getsockname()[1]
    fillers = []
    for _ in range(8):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        fillers.append(s)
    time.sleep(0.2)
    start = time.monotonic()
    with pytest.raises(TimeoutError):
        morvek.open(f"tcp://127.0.0.1:{port}")
    assert 9 <= time.monotonic() - start < 15
    for s in fillers:
        s.close()
    server.close()
