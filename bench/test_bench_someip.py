"""The someip codec against scapy's SOME/IP layer with the payload unpacked in Python, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_someip.py --benchmark-group-by=group

Three payload shapes of tests/data/someip/radio.json: a small structure
(Radio.status, 24 bytes a message), 1000 floats (Radio.samples, 4020 bytes) and
nested structures with strings (Radio.catalog: four entries of a name and an info
structure with two tags, 220 bytes). Each shape is one raw file of MESSAGES
messages: morvek reads it through a file:// channel with the someip codec as one
stream and touches every message's fields; the peer cuts the same bytes into
messages, parses each with scapy's SOMEIP and unpacks its payload with struct.
Messages per second are in each result's extra_info.
"""

import array
import os
import struct

import pytest
from scapy.contrib.automotive.someip import SOMEIP

import morvek

MESSAGES = int(os.environ.get("MORVEK_BENCH_MESSAGES", "20000"))
SPEC = "someip:" + os.path.join(os.path.dirname(__file__), "..", "tests", "data", "someip", "radio.json")

SHAPES = {
    "small struct": ("Radio.status", {"status": {"level": 3, "temp": -20, "volt": 12.5, "on": 1}}),
    "1000 floats": ("Radio.samples", {"data": array.array("f", [i * 0.5 for i in range(1000)])}),
    "nested with strings": ("Radio.catalog", {"entries": [
        {"name": f"station {i}", "info": {"id": i, "tags": ["news", "music"]}} for i in range(4)]}),
}


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    out = {}
    bus = f"mem://bench-someip-{os.getpid()}"
    with morvek.open(bus, SPEC) as tx, morvek.open(bus) as raw:
        for shape, (name, fields) in SHAPES.items():
            tx.send(name, fields)
            one = raw.recv(timeout=1).data
            path = str(tmp_path_factory.mktemp("someip") / "messages.bin")
            with open(path, "wb") as f:
                f.write(one * MESSAGES)
            out[shape] = path
    return out


def _morvek(path):
    n = 0
    with morvek.open("file://" + path + "?format=raw", SPEC, stream=True) as ch:
        for m in ch:
            n += len(m.fields) > 9
    assert n == MESSAGES


def _string(b, at):
    n = struct.unpack_from(">I", b, at)[0]
    raw = b[at + 4:at + 4 + n]
    if raw[:3] == b"\xef\xbb\xbf":
        raw = raw[3:]
    return raw.split(b"\0", 1)[0].decode("utf-8"), at + 4 + n


def _status(b):
    level, temp, volt, on = struct.unpack_from(">BhfB", b)
    return {"status": {"level": level, "temp": temp, "volt": volt, "on": on}}


def _samples(b):
    n = struct.unpack_from(">I", b)[0]
    return {"data": array.array("f", b[4:4 + n])}


def _catalog(b):
    end = 4 + struct.unpack_from(">I", b)[0]
    at, entries = 4, []
    while at < end:
        name, at = _string(b, at)
        ident, tags_len = struct.unpack_from(">II", b, at)
        at += 8
        tags_end, tags = at + tags_len, []
        while at < tags_end:
            tag, at = _string(b, at)
            tags.append(tag)
        entries.append({"name": name, "info": {"id": ident, "tags": tags}})
    return {"entries": entries}


UNPACK = {"small struct": _status, "1000 floats": _samples, "nested with strings": _catalog}


def _peer(path, unpack):
    with open(path, "rb") as f:
        data = f.read()
    n, at = 0, 0
    while at < len(data):
        size = 8 + struct.unpack_from(">I", data, at + 4)[0]
        p = SOMEIP(data[at:at + size])
        fields = {"service_id": p.srv_id, "method_id": p.sub_id, "length": p.len, "client_id": p.client_id,
                  "session_id": p.session_id, "protocol_version": p.proto_ver, "interface_version": p.iface_ver,
                  "message_type": p.msg_type, "return_code": p.retcode}
        fields.update(unpack(b"".join(bytes(d) for d in p.data)))
        n += len(fields) > 9
        at += size
    assert n == MESSAGES


@pytest.mark.parametrize("shape", list(SHAPES))
def test_decode_morvek(benchmark, files, shape):
    benchmark.group = f"decode {MESSAGES} SOME/IP messages: {shape}"
    benchmark.pedantic(_morvek, args=(files[shape],), rounds=5, iterations=1)
    if not benchmark.disabled:  # a smoke run times nothing
        benchmark.extra_info["messages_per_second"] = round(MESSAGES / benchmark.stats.stats.min)


@pytest.mark.parametrize("shape", list(SHAPES))
def test_decode_scapy(benchmark, files, shape):
    benchmark.group = f"decode {MESSAGES} SOME/IP messages: {shape}"
    benchmark.pedantic(_peer, args=(files[shape], UNPACK[shape]), rounds=1, iterations=1)
    if not benchmark.disabled:  # a smoke run times nothing
        benchmark.extra_info["messages_per_second"] = round(MESSAGES / benchmark.stats.stats.min)
