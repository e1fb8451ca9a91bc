"""Loopback throughput of UDP and TCP channels, each beside a plain Python
socket loop doing the same work in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_net.py --benchmark-group-by=group
"""

import socket
import threading

import pytest

import morvek
from morvek import Message

ROUNDS = 500  # request and reply pairs per measured call
STREAM = 4 << 20  # bytes per measured TCP call
CHUNK = 4096
PAYLOAD = bytes(range(64))


def free_port(kind):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def udp_pair():
    """A listener and a sender channel; both ends run in the benchmark's thread."""
    port = free_port(socket.SOCK_DGRAM)
    server = morvek.open(f"udp://127.0.0.1:{port}?listen")
    client = morvek.open(f"udp://127.0.0.1:{port}")
    yield server, client
    client.close()
    server.close()


@pytest.mark.benchmark(group="udp round trip")
def test_udp_round_trip_morvek(benchmark, udp_pair):
    server, client = udp_pair
    msg = Message(data=PAYLOAD)

    def run():
        for _ in range(ROUNDS):
            client.send(msg)
            got = server.recv(timeout=5)
            server.send(got)
            assert client.recv(timeout=5).data == PAYLOAD

    benchmark(run)


@pytest.mark.benchmark(group="udp round trip")
def test_udp_round_trip_socket(benchmark):
    server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    server.bind(("127.0.0.1", 0))
    client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    client.bind(("127.0.0.1", 0))
    for s in (server, client):
        s.settimeout(5)
    to_server = server.getsockname()

    def run():
        for _ in range(ROUNDS):
            client.sendto(PAYLOAD, to_server)
            data, peer = server.recvfrom(65536)
            server.sendto(data, peer)
            assert client.recvfrom(65536)[0] == PAYLOAD

    benchmark(run)
    server.close()
    client.close()


def drain(recv_chunk, total):
    got = 0
    while got < total:
        got += recv_chunk()


@pytest.mark.benchmark(group="tcp stream")
def test_tcp_stream_morvek(benchmark):
    port = free_port(socket.SOCK_STREAM)
    listener = morvek.open(f"tcp://127.0.0.1:{port}?listen")
    client = morvek.open(f"tcp://127.0.0.1:{port}")
    chunk = Message(data=b"s" * CHUNK)

    def run():
        for _ in range(STREAM // CHUNK):
            client.send(chunk)
        drain(lambda: len(listener.recv(timeout=5).data), STREAM)

    benchmark(run)
    client.close()
    listener.close()


@pytest.mark.benchmark(group="tcp stream")
def test_tcp_stream_socket(benchmark):
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(1)
    client = socket.create_connection(server.getsockname())
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    conn, _ = server.accept()
    conn.settimeout(5)
    chunk = b"s" * CHUNK

    def run():
        # Socket buffers hold far less than the stream, so a reader must run
        # alongside, as the channel's reader thread does.
        reader = threading.Thread(target=drain, args=(lambda: len(conn.recv(65536)), STREAM))
        reader.start()
        for _ in range(STREAM // CHUNK):
            client.sendall(chunk)
        reader.join()

    benchmark(run)
    client.close()
    conn.close()
    server.close()
