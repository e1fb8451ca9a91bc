"""The someip codec from Python, cross-checked against scapy and someipy.

scapy's SOME/IP layer builds and parses the 16-byte header both ways; someipy's
serialization builds payloads of the kinds it knows (integers, floats, UTF-8
strings with a 32-bit length, dynamic arrays, structures). Both description forms
in tests/data/someip (FIBEX XML and JSON) describe the same service, so every
check runs over each.
"""

import array
import os
import random
import socket
import struct
import subprocess
import sys
import textwrap
import time
from dataclasses import dataclass

import pytest
from scapy.contrib.automotive.someip import SOMEIP
from someipy.serialization import (
    Float32,
    Sint16,
    SomeIpDynamicSizeArray,
    SomeIpDynamicSizeString,
    SomeIpPayload,
    Uint8,
    Uint16,
    Uint32,
)

import morvek
from morvek import Message

DATA = os.path.join(os.path.dirname(__file__), "data", "someip")
FORMS = [pytest.param(os.path.join(DATA, "radio.json"), id="json"), pytest.param(os.path.join(DATA, "radio.xml"), id="xml")]
HEADER = ["service_id", "method_id", "length", "client_id", "session_id", "protocol_version", "interface_version",
          "message_type", "return_code"]


@pytest.fixture(params=FORMS)
def spec(request):
    return "someip:" + request.param


def header(service, method, payload, client=0, session=1, iface=1, mtype=0, code=0):
    return struct.pack(">HHIHHBBBB", service, method, len(payload) + 8, client, session, 1, iface, mtype, code) + payload


def test_both_forms_encode_and_decode_the_same(spec, bus_name):
    with morvek.open(bus_name, spec, client_id="0x0101") as tx, morvek.open(bus_name, spec) as rx, \
            morvek.open(bus_name) as raw:
        tx.send("Radio.play", {"station": 7, "band": "FM"})
        assert raw.recv(timeout=1).data == header(0x1234, 1, b"\x00\x07\x01", client=0x0101)
        got = rx.recv(timeout=1)
        assert got.name == "Radio.play"
        assert list(got.fields) == HEADER + ["station", "band"]
        assert got.fields["band"] == "FM" and got.fields["message_type"] == "REQUEST"

        tx.send("Radio.samples", {"data": array.array("f", [1.5, -2.0])})
        assert raw.recv(timeout=1).data == header(0x1234, 0x8002, struct.pack(">I", 8) + struct.pack("<ff", 1.5, -2.0), mtype=2)
        samples = rx.recv(timeout=1).fields["data"]
        assert isinstance(samples, array.array) and samples.typecode == "f" and list(samples) == [1.5, -2.0]

        entries = [{"name": "fm4", "info": {"id": 5, "tags": ["news", "ü"]}}]
        tx.send("Radio.catalog", {"entries": entries})
        raw.recv(timeout=1)
        assert rx.recv(timeout=1).fields["entries"] == entries

        tx.send("Radio.set_volume_field", {"volume": 9})
        assert raw.recv(timeout=1).data == header(0x1234, 17, b"\x09", client=0x0101)
        assert rx.recv(timeout=1).fields["volume"] == 9


@pytest.mark.parametrize("kwargs, text", [
    ({"client_id": "0x10000"}, "option client_id: 65536 is not a 16-bit unsigned integer"),
    ({"client_id": 5.5}, "option client_id: 5.5 is not a 16-bit unsigned integer"),
    ({"stream": "maybe"}, 'option stream: "maybe" is not a boolean'),
    ({"colour": 1}, "the someip codec does not take the option(s) colour"),
])
def test_open_errors(spec, bus_name, kwargs, text):
    with pytest.raises(morvek.Error) as e:
        morvek.open(bus_name, spec, **kwargs)
    assert str(e.value) == text


def test_a_missing_file_names_its_path(bus_name, tmp_path):
    path = str(tmp_path / "none.xml")
    with pytest.raises(morvek.Error) as e:
        morvek.open(bus_name, "someip:" + path)
    assert str(e.value) == f"FIBEX error: {path}: No such file or directory (os error 2)"


def test_scapy_reads_our_headers(spec, bus_name):
    rng = random.Random(5)
    with morvek.open(bus_name, spec) as tx, morvek.open(bus_name) as raw:
        for _ in range(200):
            kind = rng.choice(["play", "response", "error", "status"])
            fields = {"client_id": rng.randrange(65536), "session_id": rng.randrange(65536),
                      "return_code": rng.randrange(256)}
            if kind == "play":
                name, fields["station"], fields["band"] = "Radio.play", rng.randrange(65536), rng.randrange(3)
            elif kind == "response":
                name, fields["message_type"], fields["ok"] = "Radio.play", "RESPONSE", rng.randrange(2)
            elif kind == "error":
                name, fields["message_type"] = "Radio.play", 0x81
                fields["payload"] = [rng.randrange(256) for _ in range(rng.randrange(5))]
            else:
                name = "Radio.status"
                fields["status"] = {"level": rng.randrange(256), "temp": rng.randrange(-32768, 32768),
                                    "volt": 0.25 * rng.randrange(100), "on": rng.randrange(2)}
            tx.send(name, fields)
            data = raw.recv(timeout=1).data
            p = SOMEIP(data)
            assert (p.srv_id, p.len, p.client_id, p.session_id) == (0x1234, len(data) - 8, fields["client_id"],
                                                                     fields["session_id"])
            assert (p.proto_ver, p.iface_ver, p.retcode) == (1, 1, fields["return_code"])
            assert p.sub_id == (0x8001 if kind == "status" else 1)
            assert p.msg_type == {"play": 0, "response": 0x80, "error": 0x81, "status": 2}[kind]


def test_we_read_scapys_headers(spec, bus_name):
    rng = random.Random(7)
    with morvek.open(bus_name, spec, decode_choices=False) as rx, morvek.open(bus_name) as tx:
        for _ in range(200):
            station, band = rng.randrange(65536), rng.randrange(3)
            p = SOMEIP(srv_id=0x1234, sub_id=1, client_id=rng.randrange(65536), session_id=rng.randrange(65536),
                       iface_ver=1, msg_type=rng.choice([0, 1]), retcode=rng.randrange(256))
            p = SOMEIP(bytes(p / struct.pack(">HB", station, band)))
            tx.send(Message(data=bytes(p)))
            got = rx.recv(timeout=1).fields
            assert [got[k] for k in HEADER] == [p.srv_id, p.sub_id, p.len, p.client_id, p.session_id, p.proto_ver,
                                                p.iface_ver, p.msg_type, p.retcode]
            assert (got["station"], got["band"]) == (station, band)


# someipy's forms of two of the service's datatypes.
@dataclass
class PeerStatus(SomeIpPayload):
    level: Uint8
    temp: Sint16
    volt: Float32
    on: Uint8

    def __init__(self, level=0, temp=0, volt=0.0, on=0):
        self.level, self.temp, self.volt, self.on = Uint8(level), Sint16(temp), Float32(volt), Uint8(on)


@dataclass
class PeerInfo(SomeIpPayload):
    id: Uint32
    tags: SomeIpDynamicSizeArray

    def __init__(self):
        self.id = Uint32()
        self.tags = SomeIpDynamicSizeArray(SomeIpDynamicSizeString)


def test_someipy_payloads(spec, bus_name):
    rng = random.Random(9)
    with morvek.open(bus_name, spec) as tx, morvek.open(bus_name, spec) as rx, morvek.open(bus_name) as raw:
        for _ in range(100):
            status = {"level": rng.randrange(256), "temp": rng.randrange(-32768, 32768),
                      "volt": struct.unpack("f", struct.pack("f", rng.uniform(-1e6, 1e6)))[0], "on": rng.randrange(2)}
            theirs = PeerStatus(**status).serialize()
            tx.send("Radio.status", {"status": status})
            assert raw.recv(timeout=1).data[16:] == theirs
            # Their bytes decode to the same values here.
            tx.send(Message(data=header(0x1234, 0x8001, bytes(theirs), mtype=2)))
            raw.recv(timeout=1)
            rx.recv(timeout=1)
            assert rx.recv(timeout=1).fields["status"] == status

            info = PeerInfo()
            info.id = Uint32(rng.randrange(2**32))
            # someipy sizes a dynamic array by its empty element, so its tags stay empty strings.
            tags = [""] * rng.randrange(4)
            info.tags.data = [SomeIpDynamicSizeString(t) for t in tags]
            # ... and counts characters for a string's length, so names stay ASCII.
            name = "".join(rng.choice("xyz ") for _ in range(rng.randrange(8)))
            entry = SomeIpDynamicSizeString(name).serialize() + info.serialize()
            theirs = struct.pack(">I", len(entry)) + entry
            tx.send("Radio.catalog", {"entries": [{"name": name, "info": {"id": info.id.value, "tags": tags}}]})
            assert raw.recv(timeout=1).data[16:] == theirs
            rx.recv(timeout=1)


def test_tcp_listener_keeps_a_buffer_per_connection(spec):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    play = header(0x1234, 1, b"\x00\x07\x01")
    status = header(0x1234, 0x8001, struct.pack(">BhfB", 1, -2, 0.5, 1), mtype=2)
    with morvek.open(f"tcp://127.0.0.1:{port}?listen", spec) as listener:
        a = socket.create_connection(("127.0.0.1", port))
        b = socket.create_connection(("127.0.0.1", port))
        try:
            # Each connection sends its message in pieces, interleaved with the other's.
            for i in range(0, 20, 3):
                a.sendall(play[i:i + 3])
                b.sendall(status[i:i + 3])
                time.sleep(0.01)
            b.sendall(status[21:])
            got = [listener.recv(timeout=5) for _ in range(2)]
        finally:
            a.close()
            b.close()
    assert sorted(m.name for m in got) == ["Radio.play", "Radio.status"]
    by_name = {m.name: m for m in got}
    assert by_name["Radio.play"].data == play and by_name["Radio.status"].data == status
    assert by_name["Radio.status"].fields["status"] == {"level": 1, "temp": -2, "volt": 0.5, "on": 1}


def test_udp_datagram_with_several_messages(spec):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    with morvek.open(f"udp://127.0.0.1:{port}?listen", spec) as ch, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as peer:
        two = header(0x1234, 1, b"\x00\x01\x00") + header(0x1234, 1, b"\x00\x02\x02", session=2)
        peer.sendto(two, ("127.0.0.1", port))
        got = [ch.recv(timeout=5) for _ in range(2)]
        assert [m.fields["station"] for m in got] == [1, 2] and got[1].fields["band"] == "DAB"
        # A datagram cut inside a message: the receive reports the cut, and the
        # whole message before it comes first with the next datagram.
        peer.sendto(two[:-2], ("127.0.0.1", port))
        with pytest.raises(morvek.Error, match="SOME/IP datagram ends inside a message: 17 bytes dropped"):
            ch.recv(timeout=5)
        peer.sendto(two[19:], ("127.0.0.1", port))
        assert [ch.recv(timeout=5).fields["station"] for _ in range(2)] == [1, 2]


# Descriptions whose datatypes nest without end, or whose array elements take no
# bytes. Each runs in a child process, so a crash or a hang fails this test only.
CHILD = textwrap.dedent("""
    import json, os, sys, tempfile
    import morvek
    def open_with(datatypes, outputs):
        doc = {"datatypes": datatypes, "interfaces": {"S": {
            "version": {"major": 1}, "deployment": {"network.someip": {"d": {"SomeIpServiceID": 1}}},
            "broadcasts": {"e": {"deployment": {"network.someip": {"d": {"SomeIpEventID": 32769}}},
                                 "outputs": outputs}}}}}
        fd, path = tempfile.mkstemp(suffix=".json")
        with os.fdopen(fd, "w") as f:
            json.dump(doc, f)
        bus = "mem://child-" + str(os.getpid())
        return morvek.open(bus, "someip:" + path), morvek.open(bus)
    def outcome(fn):
        try:
            fn()
            return "ok"
        except Exception as e:
            return str(e)
""")


def run_child(body):
    r = subprocess.run([sys.executable, "-c", CHILD + textwrap.dedent(body)], capture_output=True, text=True,
                       timeout=60, env=dict(os.environ))
    assert r.returncode == 0, r.stderr
    return r.stdout.strip().splitlines()


def test_a_structure_that_contains_itself_is_refused_at_open():
    out = run_child("""
        print(outcome(lambda: open_with({"Node": {"type": "Struct", "items": [{"name": "next", "datatype": "Node"}]}},
                                        [{"name": "n", "datatype": "Node"}])))
        # A union may end the recursion: that opens.
        print(outcome(lambda: open_with({"Link": {"type": "Union", "items": [{"name": "end", "datatype": "UInt8"},
                                                                             {"name": "more", "datatype": "Link"}]}},
                                        [{"name": "n", "datatype": "Link"}])))
    """)
    assert out == ["S.e.n: unsupported SOME/IP serialization: nesting deeper than 64 levels", "ok"]


def test_deep_values_of_a_recursive_type_are_refused_both_ways():
    out = run_child("""
        import struct
        from morvek import Message
        tree = {"Tree": {"type": "Struct", "items": [{"name": "kids", "datatype": "Tree", "array_size": [0, 9]}]}}
        ch, raw = open_with(tree, [{"name": "t", "datatype": "Tree"}])
        v = {"kids": []}
        for _ in range(100):
            v = {"kids": [v]}
        print(outcome(lambda: ch.send("S.e", {"t": v})))
        payload = b"".join(struct.pack(">I", 4 * (99999 - i)) for i in range(100000))
        msg = struct.pack(">HHIHHBBBB", 1, 32769, len(payload) + 8, 0, 1, 1, 1, 2, 0) + payload
        print(outcome(lambda: raw.send(Message(data=msg))))
        print(outcome(lambda: ch.recv(timeout=1)))
    """)
    assert len(out) == 3
    assert out[0].startswith("S.e.t.kids[0].kids[0]") and out[0].endswith(
        ": unsupported SOME/IP serialization: nesting deeper than 64 levels")
    assert out[1] == "ok"
    assert out[2].endswith(": unsupported SOME/IP serialization: nesting deeper than 64 levels")


def test_array_elements_of_no_bytes_end_with_an_error():
    out = run_child("""
        import struct
        from morvek import Message
        empty = {"Empty": {"type": "Struct", "items": []}}
        ch, raw = open_with(empty, [{"name": "x", "datatype": "Empty", "array_size": [0, 9]}])
        for payload in (b"\\0\\0\\0\\0", b"\\0\\0\\0\\x04abcd"):
            msg = struct.pack(">HHIHHBBBB", 1, 32769, len(payload) + 8, 0, 1, 1, 1, 2, 0) + payload
            raw.send(Message(data=msg))
            print(outcome(lambda: print(ch.recv(timeout=1).fields["x"])))
    """)
    assert out == ["[]", "ok",
                   "decode error: S.e.x: array elements take no bytes, so 4 bytes of the array cannot be read"]
