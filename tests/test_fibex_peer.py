"""The FIBEX reader cross-checked with canmatrix's FIBEX import.

tests/data/fibex/peer.xml is a generated CAN network (tests/fibex_gen.py);
peer.json holds what canmatrix reads from it: each frame's identifier, length,
CAN FD flag and transmitters, each signal's start bit (little-endian: least
significant bit; big-endian: most significant bit), size, byte order, sign,
factor and offset, and the raw, physical and labelled values of sample frames.
This test checks that peer.json is canmatrix's view of peer.xml; the C++ test
test_fibex_peer checks that morvek's reader gives the same (frame identifiers
come from the frame triggerings, which the channel reader adds).

Where the two differ on purpose (nothing of it is in the generated file):
- canmatrix names a frame with one PDU after the PDU; morvek after the frame
  (the generator gives both one name).
- canmatrix drops the physical limits (it reports 0 and 0); morvek reads them,
  so limits are not compared.
- canmatrix reads neither multiplexed PDUs, nor ENCODING attributes, nor
  RAT-FUNC, SCALE-LINEAR or IDENTICAL compu methods, nor high-low PDU placement,
  nor CODED-TYPE categories; morvek does, so the file holds none of them.
- canmatrix takes an empty DISPLAY-NAME as no unit; so does morvek (empty text).
"""

import json
import os
import pathlib
import random

import pytest

canmatrix_formats = pytest.importorskip("canmatrix.formats")
pytest.importorskip("lxml")

import fibex_gen  # noqa: E402

DATA = pathlib.Path(__file__).parent / "data" / "fibex"
SEED = 7
FRAMES = 12


def _number(x):
    f = float(x)
    return int(f) if f.is_integer() and abs(f) < 2**53 else f


def peer_view(path):
    (db,) = canmatrix_formats.loadp(str(path)).values()
    rng = random.Random(SEED)
    frames = []
    for fr in db.frames:
        signals = [{
            "name": s.name,
            "start": s.get_startbit(bit_numbering=1),
            "size": s.size,
            "big_endian": not s.is_little_endian,
            "signed": bool(s.is_signed),
            "factor": _number(s.factor),
            "offset": _number(s.offset),
        } for s in fr.signals]
        samples = []
        for _ in range(3):
            data = bytes(rng.randrange(256) for _ in range(fr.size))
            decoded = fr.decode(bytearray(data))
            samples.append({
                "data": data.hex(),
                "raw": {n: int(d.raw_value) for n, d in decoded.items()},
                "phys": {n: _number(d.phys_value) for n, d in decoded.items()},
                "labels": {n: d.named_value for n, d in decoded.items() if isinstance(d.named_value, str)},
            })
        frames.append({
            "name": fr.name,
            "id": fr.arbitration_id.id,
            "extended": bool(fr.arbitration_id.extended),
            "fd": bool(fr.is_fd),
            "size": fr.size,
            "transmitters": list(fr.transmitters),
            "signals": signals,
            "samples": samples,
        })
    return {"frames": frames}


def test_fixture_is_the_generated_network():
    assert (DATA / "peer.xml").read_text(encoding="utf-8") == fibex_gen.network(FRAMES, seed=SEED)


def test_peer_json_is_canmatrix_view():
    view = peer_view(DATA / "peer.xml")
    if os.environ.get("MORVEK_REGENERATE"):
        (DATA / "peer.json").write_text(json.dumps(view, indent=0, sort_keys=True) + "\n", encoding="utf-8")
    stored = json.loads((DATA / "peer.json").read_text(encoding="utf-8"))
    assert len(stored["frames"]) == FRAMES
    for got, want in zip(view["frames"], stored["frames"]):
        assert got == want, got["name"]
