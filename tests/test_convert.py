"""Conversions between Python objects and field values, both ways, through the
Message constructor and attributes, the options of _open and send's arguments."""

import array
import decimal
import enum
import fractions
import math
import sys

import numpy as np
import pytest

import morvek._morvek as mm
from morvek import Message


def roundtrip(value):
    return Message("X", {"v": value})["v"]


def same(a, b):
    """Equal values of the same Python types, arrays by type code and items, NaN equal to NaN."""
    if type(a) is not type(b):
        return False
    if isinstance(a, array.array):
        return a.typecode == b.typecode and same(list(a), list(b))
    if isinstance(a, float):
        return (math.isnan(a) and math.isnan(b)) or (a == b and math.copysign(1, a) == math.copysign(1, b))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    return a == b


class Color(enum.IntEnum):
    RED = 7


class Floaty:
    def __float__(self):
        return 2.5


class IntSub(int):
    pass


@pytest.mark.parametrize("given, expect", [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (-2**63, -2**63),
    (2**63 - 1, 2**63 - 1),
    (2**63, 2**63),
    (2**64 - 1, 2**64 - 1),
    (Color.RED, 7),
    (IntSub(-3), -3),
    (1.5, 1.5),
    (-0.0, -0.0),
    (math.inf, math.inf),
    (math.nan, math.nan),
    (np.float64(0.25), 0.25),
    (np.int64(3), 3.0),
    (np.float32(0.5), 0.5),
    (np.array(4), 4.0),
    (decimal.Decimal("1.25"), 1.25),
    (fractions.Fraction(1, 4), 0.25),
    (Floaty(), 2.5),
    ("", ""),
    ("grüße \u2603 \U0001F600", "grüße \u2603 \U0001F600"),
    ({"a": 1, "b": {"c": [1.5]}}, {"a": 1, "b": {"c": array.array("d", [1.5])}}),
    ((), array.array("q")),
    ([], array.array("q")),
    ([1, 2], array.array("q", [1, 2])),
    ([-2**63, 2**63 - 1], array.array("q", [-2**63, 2**63 - 1])),
    ([1, 2.5], array.array("d", [1.0, 2.5])),
    ([True], array.array("d", [1.0])),
    ([True, False], array.array("d", [1.0, 0.0])),
    ([1.0, 2**63], array.array("d", [1.0, 2.0**63])),
    ([np.int64(1), np.float32(2)], array.array("d", [1.0, 2.0])),
    ([1, None], [1, None]),
    ([1, "a"], [1, "a"]),
    ([None], [None]),
    ([[1, 2], [3]], [array.array("q", [1, 2]), array.array("q", [3])]),
    ((("a", 1), ("b", 2)), [["a", 1], ["b", 2]]),
    ([{"k": 1}], [{"k": 1}]),
])
def test_value_roundtrip(given, expect):
    assert same(roundtrip(given), expect)


def test_text_values_survive_the_table_of_short_texts():
    # Short texts are shared between messages through a table whose slots are
    # taken over by any other text that lands there: thousands of texts of every
    # length around its limit, some differing in one byte only, come back intact.
    texts = [prefix + str(i) for i in range(3000) for prefix in ("", "mode ", "é€", "x" * 20)]
    texts += ["a" * n for n in range(40)] + ["a" * n + "b" for n in range(40)]
    for _ in range(2):
        for t in texts:
            back = roundtrip(t)
            assert type(back) is str and back == t
        assert roundtrip(texts) == texts


def test_names_that_differ_in_one_byte_keep_their_own_keys():
    # Keys are found again by comparing names word by word: names of one length
    # that differ in a single byte, at any place, must never share a key.
    for n in range(1, 24):
        base = "k" * n
        names = [base] + [base[:i] + "j" + base[i + 1:] for i in range(n)]
        records = [{name: i} for i, name in enumerate(names)]
        for _ in range(2):
            assert roundtrip(records) == records
            for i, name in enumerate(names):
                assert Message("OneByte", {name: i}).fields == {name: i}


@pytest.mark.parametrize("given, exc, text", [
    (2**64, OverflowError, None),
    (-2**63 - 1, OverflowError, None),
    ([1, 2**63], OverflowError, None),
    ([1, -2**63 - 1], OverflowError, None),
    (b"ab", TypeError, "not bytes"),
    (bytearray(b"ab"), TypeError, "not bytearray"),
    (range(3), TypeError, "not range"),
    ({1, 2}, TypeError, "not set"),
    ((x for x in []), TypeError, "not generator"),
    (object(), TypeError, "not object"),
    ("\ud800", UnicodeEncodeError, None),
    ({1: 2}, TypeError, None),
    ([1, b"x"], TypeError, "not bytes"),
])
def test_value_refused(given, exc, text):
    with pytest.raises(exc) as info:
        roundtrip(given)
    if text is not None:
        assert str(info.value).startswith("a field value must be None, bool, int, float, str, a mapping or a "
                                          "sequence of numbers (list, array.array, numpy array), ")
        assert str(info.value).endswith(text)


def test_mapping_rules():
    class Sub(dict):
        def items(self):
            return [("fake", 0)]

    assert roundtrip(Sub(real=1)) == {"real": 1}

    class NotCallable:
        items = 5

    with pytest.raises(TypeError):
        roundtrip(NotCallable())

    class Raises:
        def items(self):
            raise KeyError("from items")

    with pytest.raises(KeyError, match="from items"):
        roundtrip(Raises())

    class PropertyFails:
        @property
        def items(self):
            raise RuntimeError("lookup")

    with pytest.raises(RuntimeError, match="lookup"):
        roundtrip(PropertyFails())

    class Items:
        def __init__(self, items):
            self._items = items

        def items(self):
            return self._items

    assert roundtrip(Items([("a", 1), ("a", 2)])) == {"a": 2}
    with pytest.raises(TypeError):
        roundtrip(Items([["a", 1]]))
    with pytest.raises(ValueError):
        roundtrip(Items([("a", 1, 2)]))
    with pytest.raises(TypeError):
        roundtrip(Items([(1, 1)]))
    with pytest.raises(TypeError):
        roundtrip(Items(5))


ARRAY_CASES = [
    ("b", [-128, 127], "i"),
    ("B", [0, 255], "B"),
    ("h", [-32768, 32767], "i"),
    ("H", [0, 65535], "H"),
    ("i", [-2**31, 2**31 - 1], "i"),
    ("I", [0, 2**32 - 1], "I"),
    ("l", [-2**63, 2**63 - 1], "q"),
    ("q", [-2**63, 2**63 - 1], "q"),
    ("L", [0, 2**64 - 1], "d"),
    ("Q", [0, 2**64 - 1], "d"),
    ("f", [0.5, -1.25], "f"),
    ("d", [0.1, 1e300], "d"),
]


@pytest.mark.parametrize("code, items, back", ARRAY_CASES)
def test_array_array(code, items, back):
    got = roundtrip(array.array(code, items))
    assert got.typecode == back
    assert list(got) == [float(x) if back == "d" and code != "d" else x for x in items]


def test_array_unsupported():
    with pytest.raises(TypeError) as info:
        roundtrip(array.array("u", "x"))
    assert str(info.value) == 'unsupported array element type "u" (4 bytes)'


@pytest.mark.parametrize("dtype, back", [
    (np.bool_, "B"), (np.int8, "i"), (np.uint8, "B"), (np.int16, "i"), (np.uint16, "H"), (np.int32, "i"),
    (np.uint32, "I"), (np.int64, "q"), (np.uint64, "d"), (np.float32, "f"), (np.float64, "d"),
    (np.intc, "i"), (np.longlong, "q"), (np.ulonglong, "d"),
])
def test_numpy_arrays(dtype, back):
    values = np.array([0, 1, 1], dtype=dtype)
    got = roundtrip(values)
    assert got.typecode == back
    assert list(got) == [float(x) if back == "d" else x for x in values.tolist()]


def test_numpy_edges():
    assert list(roundtrip(np.array([2**64 - 1], dtype=np.uint64))) == [2.0**64]
    got = roundtrip(np.arange(6, dtype=np.int32).reshape(2, 3))
    assert got.typecode == "i" and list(got) == [0, 1, 2, 3, 4, 5]
    assert list(roundtrip(np.arange(10, dtype=np.int16)[::3])) == [0, 3, 6, 9]
    with pytest.raises(ValueError) as info:
        roundtrip(np.array([1, 2], dtype=">i4"))
    assert str(info.value) == "arrays must be in native byte order (use arr.astype(arr.dtype.newbyteorder('=')))"
    for dtype, code, size in [(np.float16, "e", 2), (np.complex128, "D", 16), (np.longdouble, "g", 16)]:
        with pytest.raises(TypeError) as info:
            roundtrip(np.zeros(2, dtype=dtype))
        assert str(info.value) == f'unsupported array element type "{code}" ({size} bytes)'


def test_array_like_objects():
    class NoNdim:
        dtype = np.dtype(np.int32)

        def tobytes(self):
            return b""

    with pytest.raises(AttributeError):
        roundtrip(NoNdim())

    class BadBytes:
        typecode = "B"
        itemsize = 1

        def tobytes(self):
            return "not bytes"

    with pytest.raises(TypeError):
        roundtrip(BadBytes())

    class Ragged:
        typecode = "I"
        itemsize = 4

        def tobytes(self):
            return b"\x01\x00\x00\x00\x02\x00"  # a trailing partial item is ignored

    assert list(roundtrip(Ragged())) == [1]


class _Broken(Exception):
    pass


def _raising_property(self):
    raise _Broken("lookup failed")


@pytest.mark.parametrize("attrs", [
    {"typecode": property(_raising_property), "itemsize": 1, "tobytes": lambda self: b"\x01"},
    {"typecode": "B", "itemsize": 1, "tobytes": property(_raising_property)},
    {"dtype": property(_raising_property), "ndim": 1, "tobytes": lambda self: b"\x01"},
])
def test_array_probe_passes_on_lookup_failures(attrs):
    # Only a missing attribute means "no array"; any other failure of the
    # lookup is the caller's error and must not turn into the generic TypeError.
    with pytest.raises(_Broken):
        roundtrip(type("ArrayLike", (), attrs)())


class _ListIteratingOthers(list):
    def __iter__(self):
        return iter([7, 8.5])


class _TupleFailingIteration(tuple):
    def __iter__(self):
        raise _Broken("no iteration")


def test_sequence_subclasses_are_iterated():
    got = roundtrip(_ListIteratingOthers([1]))
    assert got.typecode == "d" and list(got) == [7.0, 8.5]
    with pytest.raises(_Broken):
        roundtrip(_TupleFailingIteration((1, 2)))


def test_deep_nesting_is_refused_not_crashing():
    nested = []
    for _ in range(sys.getrecursionlimit() + 100):
        nested = [nested, None]
    with pytest.raises(RecursionError):
        roundtrip(nested)


# ---------------------------------------------------------------- options and message arguments

class Capture:
    """A codec that records what it is given and encodes every message to one packet."""

    def __init__(self, argument, options):
        self.argument = argument
        self.options = options
        self.encoded = []

    def encode(self, message):
        self.encoded.append(message)
        return Message(data=b"\x00")

    def decode(self, packet):
        return packet


class Sink:
    def __init__(self, address, options):
        self.sent = []

    def send(self, message):
        self.sent.append(message)

    def recv(self, timeout):
        return None


@pytest.fixture
def capture():
    made = []

    def factory(argument, options):
        made.append(Capture(argument, options))
        return made[-1]

    mm.register_codec("capture", factory)
    mm.register_transport("sink", Sink)
    return made


def test_options_travel_as_values_in_name_order(capture):
    mm._open("sink://x", "capture", n=(1, 2), flag=True, b=1, a=2.5, s="text", m={"k": None})
    opts = capture[-1].options
    assert list(opts) == ["a", "b", "flag", "m", "n", "s"]
    assert same(opts, {"a": 2.5, "b": 1, "flag": True, "m": {"k": None}, "n": array.array("q", [1, 2]),
                       "s": "text"})


def test_option_conversion_errors_pass_through(capture):
    with pytest.raises(TypeError, match="not bytes"):
        mm._open("sink://x", "capture", bad=b"x")
    with pytest.raises(OverflowError):
        mm._open("sink://x", "capture", big=2**64)


def test_message_arguments(capture):
    ch = mm._open("sink://x", "capture")
    ch.send("Speed")
    ch.send("Speed", {"v": 1})
    ch.send("Speed", None)
    ch.send(Message("Other", {"w": [1.5]}))
    ch.send(Message("Other"), None)
    got = capture[-1].encoded
    assert [(m.name, m.fields) for m in got] == [
        ("Speed", {}), ("Speed", {"v": 1}), ("Speed", {}), ("Other", {"w": array.array("d", [1.5])}),
        ("Other", {})]
    assert all(m.data is None for m in got)
    with pytest.raises(TypeError) as info:
        ch.send(Message("X"), {})
    assert str(info.value) == "fields go with a message name, not a Message"
    for bad in [5, b"Speed", None]:
        with pytest.raises(TypeError) as info:
            ch.send(bad)
        assert str(info.value) == "expected a Message or a message name"


# ---------------------------------------------------------------- properties

from hypothesis import given, settings  # noqa: E402
from hypothesis import strategies as st  # noqa: E402

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(min_value=-2**63, max_value=2**64 - 1),
    st.floats(allow_nan=False), st.text(alphabet=st.characters(blacklist_categories=("Cs",))),
)
records = st.recursive(scalars, lambda inner: st.dictionaries(st.text(max_size=5), inner, max_size=4),
                       max_leaves=12)


@settings(max_examples=300, deadline=None)
@given(records)
def test_scalars_and_mappings_roundtrip_exactly(value):
    assert same(roundtrip(value), value)


@settings(max_examples=200, deadline=None)
@given(st.lists(st.integers(min_value=-2**63, max_value=2**63 - 1)))
def test_int_lists_become_int64_arrays(items):
    assert same(roundtrip(items), array.array("q", items))


@settings(max_examples=200, deadline=None)
@given(st.lists(st.floats(allow_nan=False), min_size=1))
def test_float_lists_become_float64_arrays(items):
    assert same(roundtrip(items), array.array("d", items))
