"""End-to-end protection through dbc channels: frames sent with the e2e option
match an independent implementation of the profiles, and a receiving channel
reports each frame's status in the "e2e" field."""

import struct

import pytest
from crccheck.crc import Crc8Autosar, Crc32Autosar
from e2e import p04, p05, p06, p07, p11

import morvek
import morvek._morvek as mm
from morvek import Message

# Each message carries a 16-bit little-endian "Speed" signal behind its header.
# (name, id, size, speed byte, CAN FD)
MESSAGES = [
    ("P4Msg", 0x104, 16, 12, True),
    ("P5Msg", 0x105, 8, 3, False),
    ("P6Msg", 0x106, 8, 5, False),
    ("P7Msg", 0x107, 24, 20, True),
    ("P8Msg", 0x108, 20, 16, True),
    ("P11Msg", 0x10B, 8, 2, False),
    ("P22Msg", 0x116, 8, 2, False),
]


def _dbc_text():
    lines = ['VERSION ""', "", "NS_ :", "", "BS_:", "", "BU_: Tx Rx", ""]
    for name, ident, size, at, _ in MESSAGES:
        lines.append(f"BO_ {ident} {name}: {size} Tx")
        if name == "P5Msg":  # its header as signals, to be filled in by the protection
            lines.append(' SG_ Crc : 0|16@1+ (1,0) [0|65535] "" Rx')
            lines.append(' SG_ Counter : 16|8@1+ (1,0) [0|255] "" Rx')
        lines.append(f' SG_ Speed : {at * 8}|16@1+ (1,0) [0|65535] "" Rx')
        lines.append("")
    lines.append('BA_DEF_ BO_ "VFrameFormat" ENUM "StandardCAN","ExtendedCAN","reserved","J1939PG",'
                 '"reserved","reserved","reserved","reserved","reserved","reserved","reserved",'
                 '"reserved","reserved","reserved","StandardCAN_FD","ExtendedCAN_FD";')
    lines.append('BA_DEF_DEF_ "VFrameFormat" "StandardCAN";')
    for name, ident, *_, fd in MESSAGES:
        if fd:
            lines.append(f'BA_ "VFrameFormat" BO_ {ident} 14;')
    return "\n".join(lines) + "\n"


@pytest.fixture
def dbc(tmp_path):
    path = tmp_path / "e2e.dbc"
    path.write_text(_dbc_text())
    return f"dbc:{path}"


DATA_ID_LIST = list(range(0x21, 0x31))

CONFIGS = {
    "P4Msg": {"profile": 4, "data_id": 0x0A0B0C0D},
    "P5Msg": {"profile": 5, "data_id": 0x1234, "signals": ["Crc", "Counter"]},
    "P6Msg": {"profile": 6, "data_id": 0x4321},
    "P7Msg": {"profile": 7, "data_id": 0xCAFE0001},
    "P8Msg": {"profile": 8, "data_id": 0x00C0FFEE},
    "P11Msg": {"profile": 11, "data_id": 0x2A7},
    "P22Msg": {"profile": 22, "data_id_list": DATA_ID_LIST},
}


def _p08_protect(data, data_id, counter):
    """Profile 8 at offset 0: CRC-32 P4, then length, counter and data id, big-endian."""
    struct.pack_into(">III", data, 4, len(data), counter, data_id)
    struct.pack_into(">I", data, 0, Crc32Autosar.calc(bytes(data[4:])))


def _p22_protect(data, data_ids, counter):
    """Profile 22 at offset 0: CRC-8H2F over the frame after the CRC and the counter's data id."""
    data[1] = (data[1] & 0xF0) | counter
    data[0] = Crc8Autosar.calc(bytes(data[1:]) + bytes([data_ids[counter]]))


def _peer_frames(name, payloads):
    """The frames an independent implementation sends for these payloads."""
    config = CONFIGS[name]
    size = len(payloads[0])
    out = []
    buf = bytearray(size)
    for k, payload in enumerate(payloads):
        header = {"P4Msg": 12, "P5Msg": 3, "P6Msg": 5, "P7Msg": 20, "P8Msg": 16, "P11Msg": 2, "P22Msg": 2}[name]
        buf = bytearray(buf[:header]) + bytearray(payload[header:])
        inc = k > 0
        if name == "P4Msg":
            p04.e2e_p04_protect(buf, config["data_id"], length=size, increment_counter=inc)
        elif name == "P5Msg":
            p05.e2e_p05_protect(buf, config["data_id"], length=size, increment_counter=inc)
        elif name == "P6Msg":
            p06.e2e_p06_protect(buf, config["data_id"], length=size, increment_counter=inc)
        elif name == "P7Msg":
            p07.e2e_p07_protect(buf, config["data_id"], length=size, increment_counter=inc)
        elif name == "P11Msg":
            p11.e2e_p11_protect(buf, config["data_id"], data_id_mode=p11.E2E_P11_DATAID_NIBBLE, length=size,
                                increment_counter=inc)
        elif name == "P8Msg":
            _p08_protect(buf, config["data_id"], k)
        elif name == "P22Msg":
            _p22_protect(buf, DATA_ID_LIST, (k + 1) % 16)
        out.append(bytes(buf))
    return out


def _payload(name, speed):
    _, _, size, at, _ = next(m for m in MESSAGES if m[0] == name)
    data = bytearray(size)
    struct.pack_into("<H", data, at, speed)
    return bytes(data)


@pytest.fixture
def channels(dbc, bus_name):
    opened = []

    def open_(url, codec="raw", **options):
        ch = mm._open(url, codec, **options)
        opened.append(ch)
        return ch

    yield open_
    for ch in opened:
        ch.close()


@pytest.mark.parametrize("name", [m[0] for m in MESSAGES])
def test_sent_frames_match_independent_implementation(name, dbc, bus_name, channels):
    tx = channels(bus_name, dbc, e2e=CONFIGS)
    wire = channels(bus_name)
    speeds = [0, 1234, 65535, 7, 300]
    for speed in speeds:
        tx.send(name, {"Speed": speed})
    got = [wire.recv(1.0) for _ in speeds]
    assert all(m is not None for m in got)
    want = _peer_frames(name, [_payload(name, s) for s in speeds])
    assert [m.data.hex(" ") for m in got] == [w.hex(" ") for w in want]


def test_published_frame_profile5(dbc, bus_name, channels):
    # All-zero payload, data id 0x1234: CRC 0xCA1C stored little-endian, then the counter.
    tx = channels(bus_name, dbc, e2e={"P5Msg": {"profile": 5, "data_id": 0x1234, "signals": ["Crc", "Counter"]}})
    wire = channels(bus_name)
    tx.send("P5Msg", {"Speed": 0})
    tx.send("P5Msg", {"Speed": 0})
    assert wire.recv(1.0).data == bytes.fromhex("1cca000000000000")
    assert wire.recv(1.0).data == bytes.fromhex("cf8d010000000000")


# Steps: "send" forwards the next frame, "drop" loses it, "replay" forwards the last
# frame again, "corrupt" forwards the next frame with one payload bit flipped.
SEQUENCE = [
    ("send", "Ok"), ("send", "Ok"), ("replay", "Repeated"), ("drop", None), ("send", "OkSomeLost"),
    ("drop", None), ("drop", None), ("send", "WrongSequence"), ("send", "Ok"), ("corrupt", "CrcError"),
    ("send", "OkSomeLost"), ("replay", "Repeated"), ("send", "Ok"),
]


@pytest.mark.parametrize("name", [m[0] for m in MESSAGES])
def test_receiver_reports_status_per_frame(name, dbc, bus_name, channels):
    configs = {n: dict(c, max_delta_counter=2) for n, c in CONFIGS.items()}
    sender_bus, receiver_bus = bus_name + "-tx", bus_name + "-rx"
    tx = channels(sender_bus, dbc, e2e=configs)
    wire = channels(sender_bus)
    forward = channels(receiver_bus)
    rx = channels(receiver_bus, dbc, e2e=configs)
    _, ident, size, at, fd = next(m for m in MESSAGES if m[0] == name)
    last = None
    for i, (step, want) in enumerate(SEQUENCE):
        if step != "replay":
            tx.send(name, {"Speed": 100 + i})
            last = wire.recv(1.0)
            assert last is not None
        if step == "drop":
            continue
        data = bytearray(last.data)
        if step == "corrupt":
            data[at] ^= 0x01
        forward.send(Message(data=bytes(data), id=ident, fd=fd))
        got = rx.recv(1.0)
        assert got is not None and got.name == name
        assert list(got.fields)[-1] == "e2e"
        assert (i, got["e2e"]) == (i, want)
        if step != "corrupt":
            assert got["Speed"] == struct.unpack_from("<H", last.data, at)[0]


def test_header_signals_default_to_zero_and_decode(dbc, bus_name, channels):
    # Crc and Counter are E2E signals: a send may leave them out even under strict
    # encoding, and the receiver decodes what the protection wrote there.
    tx = channels(bus_name, dbc, e2e={"P5Msg": CONFIGS["P5Msg"]})
    rx = channels(bus_name, dbc, e2e={"P5Msg": CONFIGS["P5Msg"]})
    for counter in range(3):
        tx.send("P5Msg", {"Speed": 5})
        got = rx.recv(1.0)
        frame = _peer_frames("P5Msg", [_payload("P5Msg", 5)] * (counter + 1))[-1]
        assert got.fields == {"Crc": struct.unpack_from("<H", frame)[0], "Counter": counter, "Speed": 5, "e2e": "Ok"}
    # A value the caller gives for a header signal is encoded, then overwritten.
    tx.send("P5Msg", {"Speed": 5, "Counter": 200})
    assert rx.recv(1.0)["Counter"] == 3
    # Without the signals list, strict encoding wants every signal.
    plain = channels(bus_name, dbc, e2e={"P5Msg": {"profile": 5}})
    with pytest.raises(morvek.Error):
        plain.send("P5Msg", {"Speed": 5})


def test_unprotected_messages_have_no_status(dbc, bus_name, channels):
    tx = channels(bus_name, dbc)
    rx = channels(bus_name, dbc, e2e={"P6Msg": CONFIGS["P6Msg"]})
    tx.send("P11Msg", {"Speed": 1})
    assert "e2e" not in rx.recv(1.0).fields
    # An unprotected sender leaves the header zero: the protected receiver sees a bad CRC.
    tx.send("P6Msg", {"Speed": 1})
    assert rx.recv(1.0)["e2e"] == "CrcError"


def test_short_frame_fails_to_decode_and_keeps_the_receiver(dbc, bus_name, channels):
    tx = channels(bus_name, dbc, e2e={"P5Msg": CONFIGS["P5Msg"]})
    wire = channels(bus_name)
    rx = channels(bus_name, dbc, e2e={"P5Msg": CONFIGS["P5Msg"]})
    wire.send(Message(data=bytes(7), id=0x105))
    with pytest.raises(morvek.Error) as info:
        rx.recv(1.0)
    assert str(info.value) == "decode error: E2E: Invalid data format: Expected 8 bytes, got 7 bytes"
    tx.send("P5Msg", {"Speed": 1})
    assert rx.recv(1.0)["e2e"] == "Ok"


@pytest.mark.parametrize("e2e, text", [
    ({"P5Msg": {"profile": 5, "signals": []}},
     "e2e config of P5Msg: signals: array('q', <0 items>) is not a list of names"),
    ({"P22Msg": {"profile": 22, "data_id_list": [1] * 15 + ["a"]}},
     "e2e config of P22Msg: data_id_list: expected 16 numbers"),
    ({"P22Msg": {"profile": 22, "data_id_list": [1] * 15}},
     "e2e config of P22Msg: data_id_list: expected 16 numbers"),
    ({"P4Msg": {"profile": 4, "offset": 40}},
     "e2e config of P4Msg: Invalid configuration: Offset shall be between 0 and data length - 12B"),
    ({"P5Msg": {"profile": 4}},
     "e2e config of P5Msg: Invalid configuration: Minimum Data length shall be between 12B and 4096B"),
    ({"P5Msg": {"profile": "5"}}, 'e2e config of P5Msg: profile: "5" is out of range'),
    ({"P5Msg": {"profile": 5, "Data_id": 1}}, 'e2e config of P5Msg: unknown key "Data_id"'),
    ({"P5Msg": 5}, "e2e config of P5Msg: expected a mapping, not 5"),
])
def test_bad_configurations_refuse_to_open(e2e, text, dbc, bus_name):
    with pytest.raises(morvek.Error) as info:
        mm._open(bus_name, dbc, e2e=e2e)
    assert str(info.value) == text


def test_profile22_list_from_python_numbers(dbc, bus_name, channels):
    # Floats and out-of-range integers convert by truncation and saturation.
    raw = [300, -5, 1.9] + DATA_ID_LIST[3:]
    clean = [255, 0, 1] + DATA_ID_LIST[3:]
    a = channels(bus_name, dbc, e2e={"P22Msg": {"profile": 22, "data_id_list": raw}})
    b = channels(bus_name + "-b", dbc, e2e={"P22Msg": {"profile": 22, "data_id_list": clean}})
    wa, wb = channels(bus_name), channels(bus_name + "-b")
    for _ in range(4):
        a.send("P22Msg", {"Speed": 9})
        b.send("P22Msg", {"Speed": 9})
        assert wa.recv(1.0).data == wb.recv(1.0).data
