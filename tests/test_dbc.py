"""The dbc codec from Python, cross-checked against cantools and python-can.

cantools reads the same DBC file and decodes the same frames; python-can writes
the logs that the file transport replays. Where the two tools differ on purpose
the tests below pin our behaviour:

- a value exactly between two raw values rounds half away from zero here, to the
  even raw value in cantools (Python's round);
- a frame shorter than its message decodes when every signal still fits; only a
  signal that does not fit is a decode error, never a partial decode;
- with strict=False a missing signal takes its raw initial value (GenSigStartValue)
  or 0, where cantools refuses the encoding;
- a multiplexor value that selects no branch decodes to the multiplexor alone here;
  cantools raises, so the cross-checks only draw valid multiplexor values.
"""

import math
import os
import random
import struct

import can
import cantools
import pytest

import morvek
from morvek import Clock, Message

DBC = os.path.join(os.path.dirname(__file__), "data", "dbc", "vehicle.dbc")
SPEC = "dbc:" + DBC

def _file_order():
    order, current = {}, None
    with open(DBC, encoding="ascii") as f:
        for line in f:
            words = line.split()
            if words[:1] == ["BO_"]:
                current = order.setdefault(words[2].rstrip(":"), [])
            elif words[:1] == ["SG_"]:
                current.append(words[1])
    return order


FILE_ORDER = _file_order()

# Multiplexor values that select a branch, by message: byte 0 of the frame.
VALID_SWITCH = {"Diagnostics": [0, 1, 2], "Nested": [1, 2]}


@pytest.fixture(scope="module")
def peer():
    return cantools.database.load_file(DBC)


def random_frames(peer, seed, per_message):
    rng = random.Random(seed)
    frames = []
    for m in peer.messages:
        for _ in range(per_message):
            data = bytearray(rng.getrandbits(8) for _ in range(m.length))
            if m.name in VALID_SWITCH:
                data[0] = (data[0] & 0xF0 if m.name == "Nested" else 0) | rng.choice(VALID_SWITCH[m.name])
                if m.name == "Nested" and data[0] & 0x0F == 1:
                    data[1] = 3
            if m.name == "SensorFloat":
                # Keep the float signals finite: NaN payloads compare unequal.
                data[3] &= 0x3F
                data[4] &= 0x3F
            frames.append((m, bytes(data)))
    rng.shuffle(frames)
    return frames


def same_value(ours, theirs):
    if isinstance(theirs, cantools.database.namedsignalvalue.NamedSignalValue):
        return ours == theirs.name
    if isinstance(theirs, float) and math.isnan(theirs):
        return isinstance(ours, float) and math.isnan(ours)
    return ours == theirs and type(ours) is type(theirs)


def assert_same(ours, theirs, context):
    assert set(ours) == set(theirs), context
    for k, v in theirs.items():
        assert same_value(ours[k], v), (context, k, ours[k], v)


def write_log(tmp_path, frames, suffix):
    path = str(tmp_path / ("frames" + suffix))
    writer = can.CanutilsLogWriter(path) if suffix == ".log" else can.BLFWriter(path)
    for i, (m, data) in enumerate(frames):
        writer.on_message_received(can.Message(
            timestamp=1_700_000_000 + i * 0.001, arbitration_id=m.frame_id, is_extended_id=m.is_extended_frame,
            is_fd=m.is_fd, bitrate_switch=m.is_fd, data=data, channel=0))
    writer.stop()
    return path


@pytest.mark.parametrize("suffix, url_suffix", [(".log", "?format=candump"), (".blf", "")])
def test_replayed_log_decodes_like_cantools(peer, tmp_path, suffix, url_suffix):
    frames = random_frames(peer, seed=len(suffix), per_message=60)
    path = write_log(tmp_path, frames, suffix)
    with morvek.open("file://" + path + url_suffix, SPEC) as ch:
        got = list(ch)
    assert len(got) == len(frames)
    for (m, data), msg in zip(frames, got):
        assert msg.name == m.name
        assert msg.data == data
        assert msg.id == m.frame_id and msg.extended == m.is_extended_frame
        assert_same(msg.fields, peer.decode_message(m.frame_id, data), (m.name, data.hex()))
        # Fields come in the file's signal order (cantools sorts by start bit).
        assert list(msg.fields) == [s for s in FILE_ORDER[m.name] if s in msg.fields]


def test_decoding_without_choices_or_scaling(peer, bus_name):
    frames = random_frames(peer, seed=11, per_message=20)
    for options, kwargs in [({"decode_choices": False}, {"decode_choices": False}),
                            ({"scaling": False}, {"scaling": False, "decode_choices": False})]:
        with morvek.open(bus_name, SPEC, **options) as rx, morvek.open(bus_name) as tx:
            for m, data in frames:
                tx.send(Message(data=data, id=m.frame_id, extended=m.is_extended_frame, fd=m.is_fd))
                msg = rx.recv(timeout=1)
                if options == {"scaling": False}:
                    # Labels still apply without scaling here: compare the numbers where no label applies.
                    theirs = peer.decode_message(m.frame_id, data, decode_choices=False, scaling=False)
                    for k, v in theirs.items():
                        mine = msg.fields[k]
                        if isinstance(mine, str):
                            sig = peer.get_message_by_name(m.name).get_signal_by_name(k)
                            assert sig.choices[v] == mine
                        else:
                            assert same_value(mine, v), (m.name, k, mine, v)
                else:
                    assert_same(msg.fields, peer.decode_message(m.frame_id, data, **kwargs), (m.name, data.hex()))


def test_encoding_gives_cantools_bytes(peer, bus_name):
    frames = random_frames(peer, seed=3, per_message=40)
    with morvek.open(bus_name, SPEC) as tx, morvek.open(bus_name) as rx:
        for m, data in frames:
            values = peer.decode_message(m.frame_id, data)
            values = {k: (v.name if hasattr(v, "name") else v) for k, v in values.items()}
            want = peer.encode_message(m.frame_id, values)
            tx.send(Message(m.name, values))
            got = rx.recv(timeout=1)
            assert got.data == want, (m.name, values)
            assert got.id == m.frame_id and got.extended == m.is_extended_frame and got.fd == m.is_fd


def test_named_messages_cross_a_mem_bus(bus_name):
    with morvek.open(bus_name, SPEC) as a, morvek.open(bus_name, SPEC) as b:
        sent = {"Page": 1, "SerialNo": 4_000_000_000, "Mode": "Sport"}
        a.send("Diagnostics", sent)
        got = b.recv(timeout=1)
        assert got.name == "Diagnostics" and got.fields == sent
        a.send(Message(data=b"\x01\x02", id=0x7FF))
        raw = b.recv(timeout=1)
        assert raw.name is None and raw.data == b"\x01\x02" and raw.fields == {}


def test_intended_differences_from_cantools(peer, bus_name):
    with morvek.open(bus_name, SPEC) as tx, morvek.open(bus_name) as rx:
        # Throttle: factor 0.1. 0.25 is raw 2.5: away from zero here, to even in cantools.
        values = {"Rpm": 0, "CoolantTemp": 0, "Throttle": 0.25, "Torque": 0, "State": 0, "Running": 0,
                  "OilPressure": 0}
        tx.send("EngineStatus", values)
        ours = rx.recv(timeout=1).data
        theirs = peer.encode_message("EngineStatus", values)
        assert (ours[3], theirs[3]) == (3, 2)
    with morvek.open(bus_name, SPEC, strict=False) as tx, morvek.open(bus_name) as rx:
        tx.send("EngineStatus", {"Rpm": 1})
        # CoolantTemp takes its raw start value 40; everything else 0.
        assert rx.recv(timeout=1).data == bytes([4, 0, 40, 0, 0, 0, 0, 0])
    with morvek.open(bus_name, SPEC) as rx, morvek.open(bus_name) as tx:
        tx.send(Message(data=bytes([7, 1, 2, 3, 4, 5, 6, 7]), id=0x300))
        assert rx.recv(timeout=1).fields == {"Page": 7}
        tx.send(Message(data=bytes(4), id=0x100))
        with pytest.raises(morvek.Error, match=r"^decode error: 4 bytes is too short for signal Throttle of "
                                                 r"EngineStatus \(8 bytes\)$"):
            rx.recv(timeout=1)


def test_can_fd_message_is_padded(bus_name):
    with morvek.open(bus_name, SPEC) as tx, morvek.open(bus_name) as rx:
        tx.send("WideFd", {"Big": 0x1234, "Small": 7})
        got = rx.recv(timeout=1)
        assert got.fd and len(got.data) == 16
        assert got.data[0] == 7 and got.data[8:10] == b"\x34\x12"


def test_every_takes_the_cycle_time_from_the_file(bus_name):
    clock = Clock()
    with morvek.open(bus_name, SPEC, clock=clock, strict=False) as tx, morvek.open(bus_name) as rx:
        p = tx.every(None, Message("EngineStatus", {"Rpm": 100.0}))
        clock.advance(0.1)
        assert p.sent_count == 11  # at once, then every 10 ms
        frames = []
        while (m := rx.recv(timeout=0)) is not None:
            frames.append(m)
        assert len(frames) == 11 and all(f.id == 0x100 for f in frames)
        p.stop()
        with pytest.raises(morvek.Error, match="message \"EnergyMeter\" has no cycle time in the codec's network "
                                               r"description; give every\(\) a period"):
            tx.every(None, Message("EnergyMeter", {"Energy": 1.0}))


@pytest.mark.parametrize("kwargs, exc, text", [
    ({}, FileNotFoundError, "/nonexistent/x.dbc: No such file or directory (os error 2)"),
    ({"strict": "maybe"}, morvek.Error, 'option strict: "maybe" is not a boolean'),
    ({"bogus": 1}, morvek.Error, "the dbc codec does not take the option(s) bogus"),
    ({"ecu": "nobody"}, morvek.Error, None),
])
def test_open_errors(kwargs, exc, text, bus_name):
    spec = "dbc:/nonexistent/x.dbc" if exc is FileNotFoundError or "bogus" in kwargs else SPEC
    with pytest.raises(exc) as info:
        morvek.open(bus_name, spec, **kwargs)
    if text is not None:
        assert str(info.value) == text
    else:
        assert str(info.value) == 'option ecu: no ECU "nobody" (ECUs: Engine, Brake, Dash, Gateway)'


def test_send_errors(bus_name):
    with morvek.open(bus_name, SPEC, ecu="Dash") as ch:
        with pytest.raises(morvek.Error, match=r'^no message named "Nope"$'):
            ch.send("Nope", {})
        with pytest.raises(morvek.Error, match="^encode error: EngineStatus is sent by Engine, not Dash$"):
            ch.send("EngineStatus", {})
    with morvek.open(bus_name, SPEC) as ch:
        with pytest.raises(morvek.Error, match=r"^encode error: signal Rpm: array\('q', <2 items>\) is not a signal value$"):
            ch.send("EngineStatus", {"Rpm": [1, 2]})
        with pytest.raises(morvek.Error, match=r'^encode error: message EngineStatus has no signal "rpm"$'):
            ch.send("EngineStatus", {"rpm": 1})


def test_float_signals_hold_ieee_patterns(bus_name):
    with morvek.open(bus_name, SPEC) as tx, morvek.open(bus_name) as rx:
        tx.send("SensorFloat", {"Accel": 1.5, "Yaw": 2.5})
        data = rx.recv(timeout=1).data
        assert struct.unpack("<f", data[:4])[0] == 1.5
        assert struct.unpack(">f", data[4:8])[0] == 1.0  # (2.5 - 0.5) / 2


DATA = os.path.join(os.path.dirname(__file__), "data", "dbc")


def field_spec(name):
    return "dbc:" + os.path.join(DATA, name)


def test_independent_signals_message_is_left_out(bus_name):
    # Tools park signals of no frame in a pseudo-message of length 0; the file
    # still loads, without it, as it does in cantools.
    path = os.path.join(DATA, "independent_signals.dbc")
    peer = cantools.database.load_file(path)
    assert [m.name for m in peer.messages] == ["EngineData"]
    with morvek.open(bus_name, field_spec("independent_signals.dbc")) as tx, morvek.open(bus_name) as rx:
        tx.send("EngineData", {"Rpm": 1000.5, "Temp": 20})
        frame = rx.recv(timeout=1)
        assert frame.data == peer.encode_message("EngineData", {"Rpm": 1000.5, "Temp": 20})
        with pytest.raises(morvek.Error, match='no message named "VECTOR__INDEPENDENT_SIG_MSG"'):
            tx.send("VECTOR__INDEPENDENT_SIG_MSG", {"Orphan": 1})
    with morvek.open(bus_name, field_spec("independent_signals.dbc"), ecu="Dash"):
        pass  # Dash, a receiver of a real frame, is still an ECU of the database


U64_CASES = [
    ("Counters", 15070619322005036916, "little"),
    ("Counters", 2**64 - 1, "little"),
    ("Counters", 2**63, "little"),
    ("Counters", 2**63 - 1, "little"),
    ("CountersBig", 15070619322005036916, "big"),
]


@pytest.mark.parametrize("name, value, order", U64_CASES)
def test_unsigned_64_bit_values_are_exact(bus_name, name, value, order):
    peer = cantools.database.load_file(os.path.join(DATA, "uint64.dbc"))
    data = value.to_bytes(8, order)
    signal = peer.get_message_by_name(name).signals[0].name
    frame_id = peer.get_message_by_name(name).frame_id
    with morvek.open(bus_name, field_spec("uint64.dbc")) as coded, morvek.open(bus_name) as raw:
        raw.send(Message(data=data, id=frame_id))
        got = coded.recv(timeout=1)
        assert got.fields == {signal: value} == peer.decode_message(name, data)
        assert type(got.fields[signal]) is int
        # Re-encoding the decoded value gives the same bytes, as cantools does.
        coded.send(name, got.fields)
        assert raw.recv(timeout=1).data == data == peer.encode_message(name, {signal: value})


def test_scaled_unsigned_64_bit_values_stay_floats(bus_name):
    # Only identity scaling makes the value an exact integer; a factor keeps the float form.
    with morvek.open(bus_name, field_spec("uint64.dbc")) as rx, morvek.open(bus_name) as tx:
        tx.send(Message(data=(2**63).to_bytes(8, "little"), id=1794))
        assert rx.recv(timeout=1).fields == {"Energy": 2.0**62}


def test_integer_frame_format_gives_can_fd(bus_name):
    path = os.path.join(DATA, "int_frame_format.dbc")
    peer = cantools.database.load_file(path)
    with morvek.open(bus_name, field_spec("int_frame_format.dbc")) as tx, morvek.open(bus_name) as rx:
        for m in peer.messages:
            values = {s.name: 1 for s in m.signals}
            tx.send(m.name, values)
            got = rx.recv(timeout=1)
            assert (got.id, got.extended, got.fd) == (m.frame_id, m.is_extended_frame, m.is_fd), m.name
            assert got.data[: m.length] == peer.encode_message(m.name, values)
    assert [m.is_fd for m in peer.messages] == [False, True, True]
