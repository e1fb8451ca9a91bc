"""The fibex codec from Python: LIN and FlexRay channels exchanging named
messages, periodic sends at the description's cycle times on a simulated clock,
a CAN channel that decodes a logged file like the dbc codec on the equivalent
DBC file, and cantools-independent cross-checks with canmatrix.

canmatrix reads only a subset of FIBEX (decimal identifiers, LINEAR and
TEXTTABLE codings, no multiplexed PDUs and no LIN or FlexRay clusters), so its
cross-check runs on the generated CAN network tests/data/fibex/peer.xml. Where
the two differ on purpose: canmatrix computes physical values in decimal
arithmetic, morvek in binary floating point, so values are compared to the last
few ulps; labelled values are compared with decode_choices=False.
"""

import math
import os
import pathlib
import random

import can
import pytest

import morvek
from morvek import Clock, Message

import fibex_gen

DATA = os.path.join(os.path.dirname(__file__), "data", "fibex")
BUSES = "fibex:" + os.path.join(DATA, "buses.xml")


def test_lin_channel_exchanges_named_messages(bus_name):
    with morvek.open(bus_name, BUSES, channel="BodyLin") as a, morvek.open(bus_name, BUSES, channel="BodyLin") as b, \
            morvek.open(bus_name) as raw:
        a.send("Door", {"DoorState": 1, "Window": 2})
        got = b.recv(timeout=1)
        assert got.name == "Door" and got.fields == {"DoorState": 1, "Window": 2}
        assert (got.id, got.enhanced, got.checksum, got.data) == (0x0A, True, 0x32, b"\x01\x02")
        assert raw.recv(timeout=1).checksum == 0x32
        # A frame with a wrong checksum is a receive error; the next one still arrives.
        raw.send(Message(data=b"\x01\x02", id=0x0A, checksum=0x3F))
        with pytest.raises(morvek.Error, match=r"LIN frame Door \(id 0x0A\): checksum 0x3F, expected the enhanced "
                                               r"checksum 0x32"):
            b.recv(timeout=1)
        raw.send(Message(data=b"\x07", id=11, enhanced=False, checksum=0xF8))
        assert b.recv(timeout=1).fields == {"SeatPos": 7}
        # Frames the channel does not describe pass through unnamed.
        raw.send(Message(data=b"\x00", id=0x21, checksum=0))
        passed = b.recv(timeout=1)
        assert passed.name is None and passed.id == 0x21


def test_flexray_channel_exchanges_named_messages(bus_name):
    with morvek.open(bus_name, BUSES, channel="ChassisFr") as a, \
            morvek.open(bus_name, BUSES, channel="ChassisFr") as b, morvek.open(bus_name) as raw:
        a.send(Message("Brake", {"Pressure": 100.0, "Flags": 3}))
        got = b.recv(timeout=1)
        assert got.name == "Brake" and got.fields == {"Pressure": 100.0, "Flags": 3}
        assert got.id == 12 and got.cycle % 2 == 0 and got.channel == "A"
        assert len(got.data) == 8 and got.data[7] == 0
        raw.send(Message(data=b"\xfe\xff", id=5, cycle=9, channel="B"))   # another channel
        raw.send(Message(data=b"\xfe\xff", id=5, cycle=9, channel="AB"))
        first, second = b.recv(timeout=1), b.recv(timeout=1)
        assert first.name is None
        assert second.name == "Steer" and second.fields == {"Angle": -2}


def test_every_without_period_uses_the_description_cycle_times(bus_name):
    clock = Clock()
    with morvek.open(bus_name, BUSES, channel="BodyLin", clock=clock) as tx, \
            morvek.open(bus_name, BUSES, channel="BodyLin") as rx:
        with tx.every(None, "Door", {"DoorState": 0, "Window": 0}), tx.every(None, "Lamp", {"LampOn": 1}):
            clock.advance(0.1)
            got = []
            while (m := rx.recv(timeout=0)) is not None:
                got.append(m)
    doors = [m for m in got if m.name == "Door"]
    lamps = [m for m in got if m.name == "Lamp"]
    # Door: every 15 ms by the Main table (0 to 90 ms); Lamp: its own 500 ms timing.
    assert len(doors) == 7 and len(lamps) == 1
    with morvek.open(bus_name, BUSES, channel="BodyLin", schedule="Slow", clock=Clock()) as slow:
        with pytest.raises(morvek.Error):
            slow.every(None, "Door", {"DoorState": 0, "Window": 0})  # the Slow table does not send Door


def _random_frames(seed, count):
    rng = random.Random(seed)
    layout = [(0x100, False, False, 8), (0x123, True, False, 2), (0x200, False, True, 12)]
    frames = []
    for _ in range(count):
        ident, extended, fd, length = rng.choice(layout)
        frames.append(can.Message(timestamp=1_700_000_000 + len(frames) * 0.001, arbitration_id=ident,
                                  is_extended_id=extended, is_fd=fd, channel="can0",
                                  data=bytes(rng.getrandbits(8) for _ in range(length))))
    return frames


def test_logged_can_frames_decode_like_the_dbc_codec(tmp_path):
    path = str(tmp_path / "frames.log")
    writer = can.CanutilsLogWriter(path)
    frames = _random_frames(5, 300)
    for f in frames:
        writer.on_message_received(f)
    writer.stop()
    url = "file://" + path + "?format=candump"
    with morvek.open(url, BUSES, channel="PowertrainCan") as fx, \
            morvek.open(url, "dbc:" + os.path.join(DATA, "buses_can.dbc")) as db:
        ours, theirs = list(fx), list(db)
    assert len(ours) == len(theirs) == len(frames)
    for a, b in zip(ours, theirs):
        assert (a.name, a.fields, a.data, a.id, a.extended, a.fd) == (b.name, b.fields, b.data, b.id, b.extended, b.fd)
        assert a.timestamp == b.timestamp


def test_can_channel_decodes_like_canmatrix(bus_name):
    formats = pytest.importorskip("canmatrix.formats")
    pytest.importorskip("lxml")
    path = os.path.join(DATA, "peer.xml")
    (peer,) = formats.loadp(path).values()
    rng = random.Random(11)
    with morvek.open(bus_name, "fibex:" + path, decode_choices=False) as rx, morvek.open(bus_name) as tx:
        for frame in peer.frames:
            for _ in range(5):
                data = bytes(rng.getrandbits(8) for _ in range(frame.size))
                tx.send(Message(data=data, id=frame.arbitration_id.id, extended=frame.arbitration_id.extended,
                                fd=frame.is_fd))
                got = rx.recv(timeout=1)
                assert got.name == frame.name
                want = {name: float(sig.phys_value) for name, sig in frame.decode(data).items()}
                assert set(got.fields) == set(want)
                for name, value in want.items():
                    assert math.isclose(got.fields[name], value, rel_tol=1e-12, abs_tol=1e-9), (frame.name, name)


_CATEGORIES = " is not LEADING-LENGTH-INFO-TYPE, END-OF-PDU, MIN-MAX-LENGTH-TYPE or STANDARD-LENGTH-TYPE"


def _described(datatypes="", codings=""):
    """A generated CAN network with `datatypes` and `codings` added to its description."""
    text = fibex_gen.network(4, seed=5)
    text = text.replace("</fx:ELEMENTS>", "<fx:DATATYPES>%s</fx:DATATYPES></fx:ELEMENTS>" % datatypes, 1)
    return text.replace("<fx:CODINGS>", "<fx:CODINGS>" + codings, 1)


@pytest.mark.parametrize("datatypes, codings, reason", [
    ('<fx:DATATYPE xsi:type="fx:COMMON-DATATYPE-TYPE"/>', "", "a DATATYPE has no ID"),
    ('<fx:DATATYPE ID="DT_X"/>', "", 'datatype "DT_X" has no type attribute'),
    ('<fx:DATATYPE ID="DT_X" xsi:type="fx:OPAQUE-DATATYPE-TYPE"/>', "",
     'datatype "DT_X" has the unknown type "fx:OPAQUE-DATATYPE-TYPE"'),
    ('<fx:DATATYPE ID="DT_X" xsi:type="fx:COMPLEX-DATATYPE-TYPE"/>', "",
     'datatype "DT_X": COMPLEX-DATATYPE-CLASS "" is not STRUCTURE, UNION or TYPEDEF'),
    ('<fx:DATATYPE ID="DT_X" xsi:type="fx:COMPLEX-DATATYPE-TYPE">'
     '<fx:COMPLEX-DATATYPE-CLASS>ARRAY</fx:COMPLEX-DATATYPE-CLASS></fx:DATATYPE>', "",
     'datatype "DT_X": COMPLEX-DATATYPE-CLASS "ARRAY" is not STRUCTURE, UNION or TYPEDEF'),
    ("", "<fx:CODING><ho:SHORT-NAME>c</ho:SHORT-NAME></fx:CODING>", "a CODING has no ID"),
    ("", '<fx:CODING ID="C_X"><ho:CODED-TYPE/></fx:CODING>', "coding C_X: the CODED-TYPE has no CATEGORY"),
    ("", '<fx:CODING ID="C_X"><ho:CODED-TYPE CATEGORY="FIXED"/></fx:CODING>',
     'coding C_X: CODED-TYPE CATEGORY "FIXED"' + _CATEGORIES),
], ids=["datatype without ID", "datatype without type", "unknown type", "complex without class",
        "complex of unknown class", "coding without ID", "coding without category", "unknown category"])
def test_description_the_service_reader_refuses_is_refused_by_both_codecs(tmp_path, bus_name, datatypes, codings,
                                                                          reason):
    path = tmp_path / "described.xml"
    path.write_text(_described(datatypes, codings), encoding="utf-8")
    for codec in ("fibex:", "someip:"):
        with pytest.raises(morvek.Error) as info:
            morvek.open(bus_name, codec + str(path))
        assert str(info.value) == "FIBEX error: %s: %s" % (path, reason), codec


@pytest.mark.parametrize("text", [
    _described(),
    _described('<fx:DATATYPE ID="DT_S" xsi:type="fx:COMPLEX-DATATYPE-TYPE">'
               "<fx:COMPLEX-DATATYPE-CLASS>UNION</fx:COMPLEX-DATATYPE-CLASS></fx:DATATYPE>"
               '<fx:DATATYPE ID="DT_E" xsi:type="fx:ENUM-DATATYPE-TYPE"/>', '<fx:CODING ID="C_PLAIN"/>'),
    pathlib.Path(DATA, "peer.xml").read_text(encoding="utf-8"),
], ids=["generated", "generated with datatypes", "peer"])
def test_readable_description_opens(tmp_path, bus_name, text):
    path = tmp_path / "network.xml"
    path.write_text(text, encoding="utf-8")
    with morvek.open(bus_name, "fibex:" + str(path)) as rx, morvek.open(bus_name) as tx:
        tx.send(Message(data=bytes(8), id=0x101))
        assert rx.recv(timeout=1).name == "Frame1"
