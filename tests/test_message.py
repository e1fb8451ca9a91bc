"""The Message class: construction rules for CAN, LIN and FlexRay, attributes,
lookups, equality and the representation."""

import array

import numpy as np
import pytest

from morvek import Message

LIST_CAN = "enhanced, checksum, cycle and channel do not apply to a can frame"
LIST_LIN = "extended, fd, cycle and channel do not apply to a lin frame"
LIST_FR = "extended, fd, enhanced and checksum do not apply to a flexray frame"


@pytest.mark.parametrize("args, kwargs, exc, text", [
    ((), {}, ValueError, "a message needs a name or data"),
    ((), {"fields": {"a": 1}}, ValueError, "a message needs a name or data"),
    ((), {"extended": True}, ValueError, "extended and fd need an id"),
    (("X",), {"fd": True}, ValueError, "extended and fd need an id"),
    (("X",), {"extended": False}, ValueError, "extended and fd need an id"),
    ((), {"data": b"", "checksum": 0}, ValueError, "a CAN, LIN or FlexRay frame needs an id"),
    ((), {"data": b"", "bus": "can"}, ValueError, "a CAN, LIN or FlexRay frame needs an id"),
    ((), {"data": b"", "id": 1, "enhanced": True, "cycle": 1}, ValueError, LIST_LIN),
    ((), {"data": b"", "id": 1, "bus": "CAN", "enhanced": False}, ValueError, LIST_CAN),
    ((), {"data": b"", "id": 1, "bus": "flexray", "checksum": 1}, ValueError, LIST_FR),
    ((), {"data": b"", "id": 1, "bus": "lin", "fd": True}, ValueError, LIST_LIN),
    ((), {"data": b"", "id": 1, "bus": "canfd"}, ValueError, 'bus must be "can", "lin" or "flexray", not "canfd"'),
    ((), {"data": b"", "id": 1, "bus": 'c"\n'}, ValueError, 'bus must be "can", "lin" or "flexray", not "c\\"\\n"'),
    ((), {"data": b"", "id": 64, "bus": "lin"}, ValueError, "LIN identifier 64 is not in 0..=63"),
    ((), {"data": bytes(9), "id": 1, "bus": "lin"}, ValueError,
     "invalid packet: a LIN frame has at most 8 data bytes, not 9"),
    ((), {"data": b"", "id": 70000, "bus": "flexray"}, ValueError, "FlexRay slot 70000 is not in 1..=2047"),
    ((), {"data": b"", "id": 0, "bus": "flexray"}, ValueError, "invalid packet: FlexRay slot 0 is not in 1..=2047"),
    ((), {"data": b"", "id": 2048, "bus": "flexray"}, ValueError,
     "invalid packet: FlexRay slot 2048 is not in 1..=2047"),
    ((), {"data": b"", "id": 5, "cycle": 64}, ValueError, "invalid packet: FlexRay cycle 64 is not in 0..=63"),
    ((), {"data": b"", "id": 5, "channel": "C"}, ValueError, 'channel must be "A", "B" or "AB", not "C"'),
    ((), {"data": b"abc", "id": 5, "channel": "A"}, ValueError,
     "invalid packet: a FlexRay payload is an even number of bytes up to 254, not 3"),
    ((), {"data": "0102"}, TypeError, "data must be bytes-like, not str"),
    ((), {"data": [1, 256]}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
    ((), {"data": [1, -1]}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
    ((), {"data": [1, 2.0]}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
    ((), {"data": 5}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
    ((), {"data": {1: 2}}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
    ((), {"data": [2**80]}, TypeError, "data must be bytes-like or a sequence of ints in 0..=255"),
])
def test_constructor_errors(args, kwargs, exc, text):
    with pytest.raises(exc) as info:
        Message(*args, **kwargs)
    assert str(info.value) == text


@pytest.mark.parametrize("kwargs, param", [
    ({"name": 5}, "name"),
    ({"name": "X", "id": "5"}, "id"),
    ({"name": "X", "id": 1.0}, "id"),
    ({"data": b"", "id": 1, "extended": 1}, "extended"),
    ({"data": b"", "id": 1, "fd": None}, "fd"),
    ({"data": b"", "id": 1, "fd": 0}, "fd"),
    ({"data": b"", "id": 1, "enhanced": "yes"}, "enhanced"),
    ({"data": b"", "id": 1, "checksum": "1"}, "checksum"),
    ({"data": b"", "id": 1, "cycle": 1.5}, "cycle"),
    ({"data": b"", "id": 1, "channel": 1}, "channel"),
    ({"data": b"", "bus": b"can", "id": 1}, "bus"),
])
def test_wrong_types_name_the_parameter(kwargs, param):
    with pytest.raises(TypeError, match=param):
        Message(**kwargs)


@pytest.mark.parametrize("kwargs", [
    {"data": b"", "id": -1},
    {"data": b"", "id": 2**32},
    {"data": b"", "id": 1, "checksum": 256},
    {"data": b"", "id": 1, "cycle": 256},
    {"data": b"", "id": 1, "cycle": -1},
])
def test_out_of_range_ints(kwargs):
    with pytest.raises(OverflowError):
        Message(**kwargs)


@pytest.mark.parametrize("args, kwargs", [
    (("X", {}, b""), {}),
    (("X",), {"name": "Y"}),
    (("X",), {"nosuch": 1}),
    ((), {"Name": "X"}),
    (("X", None), {"fields": {}}),
])
def test_binding_errors(args, kwargs):
    with pytest.raises(TypeError):
        Message(*args, **kwargs)


def test_binding_by_keyword():
    assert Message(name="X", fields={"a": 1}) == Message("X", {"a": 1})
    assert Message(**{"name": "X"}) == Message("X")


def attrs(m):
    names = ["name", "fields", "data", "bus", "id", "enhanced", "checksum", "cycle", "channel", "extended",
             "fd", "timestamp"]
    return {n: getattr(m, n) for n in names}


BASE = {"name": None, "fields": {}, "data": None, "bus": None, "id": None, "enhanced": False, "checksum": None,
        "cycle": None, "channel": None, "extended": False, "fd": False, "timestamp": None}


@pytest.mark.parametrize("kwargs, expect", [
    ({"name": "X"}, {"name": "X"}),
    ({"data": b""}, {"data": b""}),
    ({"name": "X", "id": 5}, {"name": "X", "data": b"", "bus": "can", "id": 5}),
    ({"data": b"\x01", "id": 0x7FF}, {"data": b"\x01", "bus": "can", "id": 0x7FF}),
    ({"data": b"\x01", "id": 0x800}, {"data": b"\x01", "bus": "can", "id": 0x800, "extended": True}),
    ({"data": b"", "id": 0x800, "extended": False}, {"data": b"", "bus": "can", "id": 0x800}),
    ({"data": b"", "id": 1, "fd": True}, {"data": b"", "bus": "can", "id": 1, "fd": True}),
    ({"data": b"", "id": 1, "bus": "Can"}, {"data": b"", "bus": "can", "id": 1}),
    ({"data": b"", "id": 1, "extended": np.bool_(True)}, {"data": b"", "bus": "can", "id": 1, "extended": True}),
    ({"data": b"", "id": np.uint16(7)}, {"data": b"", "bus": "can", "id": 7}),
    # LIN: classic for 0x3C/0x3D whatever `enhanced` says; a given checksum is kept unchecked
    ({"data": b"\x01", "id": 0x3D, "enhanced": True},
     {"data": b"\x01", "bus": "lin", "id": 0x3D, "checksum": 0xFE}),
    ({"data": b"\x01", "id": 0x3C, "bus": "lin"}, {"data": b"\x01", "bus": "lin", "id": 0x3C, "checksum": 0xFE}),
    ({"data": b"\x01", "id": 1, "checksum": 0x12}, {"data": b"\x01", "bus": "lin", "id": 1, "checksum": 0x12,
                                                     "enhanced": True}),
    ({"data": b"\x01", "id": 1, "enhanced": False}, {"data": b"\x01", "bus": "lin", "id": 1, "checksum": 0xFE}),
    ({"data": b"", "id": 5, "channel": "both"}, {"data": b"", "bus": "flexray", "id": 5, "cycle": 0, "channel": "AB"}),
    ({"data": b"ab", "id": 5, "cycle": 63, "channel": "b"},
     {"data": b"ab", "bus": "flexray", "id": 5, "cycle": 63, "channel": "B"}),
    ({"data": b"", "id": 5, "bus": "FlexRay"}, {"data": b"", "bus": "flexray", "id": 5, "cycle": 0, "channel": "A"}),
    ({"data": [1, True]}, {"data": b"\x01\x01"}),
    ({"data": bytearray(b"ab")}, {"data": b"ab"}),
    ({"data": memoryview(b"ab")}, {"data": b"ab"}),
    ({"data": array.array("B", [1, 2])}, {"data": b"\x01\x02"}),
    ({"data": np.array([1, 255], dtype=np.uint8)}, {"data": b"\x01\xff"}),
    ({"data": (0, 255)}, {"data": b"\x00\xff"}),
])
def test_constructor_attributes(kwargs, expect):
    assert attrs(Message(**kwargs)) == {**BASE, **expect}


def test_lin_enhanced_checksum_matches_the_lin_rule():
    # enhanced checksum: inverted carry-folded sum over the protected id and the data
    def enhanced(pid, data):
        total = pid
        for b in data:
            total += b
            if total > 255:
                total -= 255
        return (~total) & 0xFF

    def pid(i):
        p0 = (i ^ (i >> 1) ^ (i >> 2) ^ (i >> 4)) & 1
        p1 = ~((i >> 1) ^ (i >> 3) ^ (i >> 4) ^ (i >> 5)) & 1
        return i | (p0 << 6) | (p1 << 7)

    for ident, data in [(0x10, bytes([0x55, 0x93, 0xE5])), (0x01, b"\xff" * 8), (0x3B, b"")]:
        m = Message(data=data, id=ident, bus="lin")
        assert m.enhanced is True
        assert m.checksum == enhanced(pid(ident), data)


def test_fd_sets_bit_rate_switch_in_equality():
    # fd=True also sets the bit rate switch: equal constructions compare equal
    assert Message(data=b"", id=1, fd=True) == Message(data=b"", id=1, fd=True)
    assert Message(data=b"", id=1, fd=True) != Message(data=b"", id=1)


@pytest.mark.parametrize("m, text", [
    (Message("VehicleSpeed", {"Speed": 12.5}), 'Message("VehicleSpeed", {"Speed": 12.5})'),
    (Message(data=b"\x01\x02", id=0x123), "Message(id=0x123, data=bytes.fromhex('0102'))"),
    (Message(data=b"\x00", id=10, bus="lin"), "Message(bus=\"lin\", id=0x0A, data=bytes.fromhex('00'))"),
    (Message(data=b"", id=5, bus="flexray"),
     "Message(bus=\"flexray\", id=5, cycle=0, channel=\"A\", data=bytes.fromhex(''))"),
    (Message("X"), 'Message("X")'),
    (Message("X", data=b"\x01", id=0x1ABCDEF), 'Message("X", id=0x1ABCDEF)'),
    (Message(data=b"\xab"), "Message(data=bytes.fromhex('ab'))"),
    (Message('a"b', {"k\n": "v", "m": {"x": [1, 2]}, "n": None, "f": 1.0, "t": True}),
     'Message("a\\"b", {"k\\n": "v", "m": {x: array(\'q\', <2 items>)}, "n": null, "f": 1.0, "t": true})'),
])
def test_repr(m, text):
    assert repr(m) == text
    assert str(m) == text


def test_lookup_and_contains():
    m = Message("X", {"a": 1, "b": "two"})
    assert m["a"] == 1 and m["b"] == "two"
    assert "a" in m and "c" not in m
    with pytest.raises(KeyError) as info:
        m["missing"]
    assert info.value.args == ("missing",)
    with pytest.raises(TypeError, match="key"):
        m[0]
    with pytest.raises(TypeError, match="key"):
        0 in m


def test_duplicate_field_names():
    class Pairs:
        def items(self):
            return [("a", 1), ("b", 2), ("a", 3)]

    m = Message("X", Pairs())
    assert m["a"] == 1
    assert list(m.fields.items()) == [("a", 3), ("b", 2)]
    assert repr(m) == 'Message("X", {"a": 1, "b": 2, "a": 3})'


def test_equality_and_hash():
    a = Message("X", {"v": 1})
    assert a == Message("X", {"v": 1})
    assert a != Message("X", {"v": 1.0})  # no numeric equality across kinds
    assert a != Message("X", {"v": 1, "w": 2})
    assert (a == 5) is False and (a != 5) is True
    with pytest.raises(TypeError):
        a < a  # noqa: B015
    with pytest.raises(TypeError):
        hash(a)


def test_fields_is_a_new_dict_each_time():
    m = Message("X", {"a": [1, 2]})
    f = m.fields
    f["a"] = 0
    assert m.fields["a"] == array.array("q", [1, 2])
    assert m.fields is not m.fields


def test_fields_of_messages_sharing_a_name_come_out_as_given():
    # Keys are kept from one message to the next of the same name; fields that
    # change place, disappear or appear must never pick up a stale key.
    sequence = [
        {"a": 1, "b": 2.5, "c": "x"},
        {"b": 1, "a": 2},
        {"a": 1, "b": 2, "c": 3, "d": 4},
        {},
        {"Geschwindigkeit_km/h": 1, "ä": 2},
        {"a": 1},
    ]
    for _ in range(2):
        for fields in sequence:
            for name in ("Same", "Other"):
                got = Message(name, fields).fields
                assert got == fields
                assert list(got) == list(fields)


def test_fields_of_a_settled_kind_of_message_come_out_as_given():
    # Once a kind of message keeps its keys, its dicts start from a copy of one
    # holding them: values, repeated names (first place, last value) and a
    # same-sized field list with other names must still come out as given.
    class Pairs:
        def __init__(self, pairs):
            self.pairs = pairs

        def items(self):
            return self.pairs

    def fields_of(*pairs):
        return Message("Settled", Pairs(list(pairs))).fields

    for i in range(4):
        got = fields_of(("a", i), ("b", 2.5 * i), ("c", "x" * i), ("d", [i, "y"]))
        assert got == {"a": i, "b": 2.5 * i, "c": "x" * i, "d": [i, "y"]}
        assert list(got) == ["a", "b", "c", "d"]
    for i in range(4):
        got = fields_of(("a", 1), ("b", 2), ("a", i), ("c", 4))
        assert got == {"a": i, "b": 2, "c": 4} and list(got) == ["a", "b", "c"]
    assert fields_of(("a", 1), ("x", 2), ("c", 3), ("d", 4)) == {"a": 1, "x": 2, "c": 3, "d": 4}


def test_fields_survive_code_run_while_they_convert():
    # A collection during a conversion runs finalizers, which may read the
    # fields of another message of the same name but with other keys.
    import gc

    other = Message("Reentrant", {"p": 1.0, "q": 2.0, "r": 3.0})
    seen = []

    class Finalizer:
        def __del__(self):
            seen.append(other.fields)

    # Lists enough to outlast the interpreter's free list, so that converting
    # them allocates and may collect.
    mine = {"a": 1.0, "b": [[i, "x"] for i in range(300)], "c": [2, "y"]}
    for _ in range(3):
        assert Message("Reentrant", mine).fields == mine
    threshold = gc.get_threshold()
    try:
        for _ in range(20):
            m = Message("Reentrant", mine)
            cycle = Finalizer()
            cycle.self = cycle
            del cycle
            gc.set_threshold(1)
            got = m.fields
            gc.set_threshold(*threshold)
            assert got == mine and list(got) == ["a", "b", "c"]
    finally:
        gc.set_threshold(*threshold)
    assert seen and all(f == {"p": 1.0, "q": 2.0, "r": 3.0} for f in seen)


def test_dicts_made_from_templates_hold_their_containers_for_the_collector():
    # Settled messages and repeated records get dicts copied from templates that
    # hold None only; a copy that receives lists and dicts must be tracked by the
    # collector like a dict filled by inserts, or a cycle through it would leak.
    import gc
    import weakref

    class Probe:
        pass

    fields = {"n": 1.0, "records": [{"a": 1, "b": [1, "y"]}, {"a": 2, "b": ["z"]}], "plain": {"x": 1.5}}
    for _ in range(4):
        got = Message("TrackedKind", fields).fields
        assert got == fields
        assert gc.is_tracked(got) and gc.is_tracked(got["records"][0])

    # A cycle through a copied dict goes once nothing else holds it.
    got = Message("TrackedKind", fields).fields
    probe = Probe()
    got["records"].append(got)
    got["probe"] = probe
    gone = weakref.ref(probe)
    del got, probe
    gc.collect()
    assert gone() is None


def test_records_of_one_kind_and_records_that_meet_them_come_out_as_given():
    # Records of a kind repeat (the satellites of a sentence); others with the
    # same size and end names, other middle names, or repeated names must keep
    # their own keys and values.
    shapes = [
        [("prn", 1), ("elevation", 2.0), ("azimuth", None), ("snr", 40)],
        [("prn", 1), ("el", 2.0), ("azimuth", "x"), ("snr", 40)],
        [("prn", 5), ("prn", 6), ("azimuth", 1), ("snr", 2)],
        [("prn", 7)],
        [],
    ]

    class Pairs:
        def __init__(self, pairs):
            self.pairs = pairs

        def items(self):
            return self.pairs

    for _ in range(12):
        for pairs in shapes:
            got = Message("Records", {"list": [Pairs(pairs), Pairs(pairs)]}).fields["list"]
            want = {}
            for k, v in pairs:
                want[k] = v
            assert got == [want, want] and [list(d) for d in got] == [list(want), list(want)]


def test_attributes_read_the_same_by_any_name_string():
    # The attributes a receive loop reads are found by their interned names; a
    # name built at run time (not interned) must find the same values, and
    # other names must fail as before.
    m = Message("X", {"a": 1.5, "b": "t"}, data=b"\x01\x02", id=0x123)
    for attr in ("name", "fields", "data", "timestamp", "id", "bus", "extended"):
        built = "".join(list(attr))
        assert built is not attr or len(attr) == 1
        assert getattr(m, built) == getattr(m, attr)
    assert m.fields is not m.fields and m.fields == {"a": 1.5, "b": "t"}
    with pytest.raises(AttributeError, match="has no attribute 'nope'"):
        m.nope
    with pytest.raises(AttributeError, match="not writable"):
        m.fields = {}
