"""Loading a large FIBEX network: morvek against canmatrix, in the same run.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_fibex.py --benchmark-group-by=group -s

One generated CAN network of 5000 frames (about 27,000 signals, 41 MB;
tests/fibex_gen.py) is loaded by opening a channel with the fibex codec on it
(file read, document, network description, every frame triggering to a database
message, the database) and by canmatrix's FIBEX import. bench/bench_fibex.cpp
times the same load in C++ alone.
"""

import os
import pathlib
import sys

import pytest

import morvek

canmatrix_formats = pytest.importorskip("canmatrix.formats")
pytest.importorskip("lxml")

sys.path.insert(0, str(pathlib.Path(__file__).parent.parent / "tests"))
import fibex_gen  # noqa: E402

FRAMES = int(os.environ.get("MORVEK_BENCH_FIBEX_FRAMES", "5000"))
GROUP = "load a FIBEX network of %d frames" % FRAMES


@pytest.fixture(scope="module")
def large_fibex(tmp_path_factory):
    path = tmp_path_factory.mktemp("fibex") / "large.xml"
    path.write_text(fibex_gen.network(FRAMES, seed=3), encoding="utf-8")
    return str(path)


def test_load_fibex_morvek(benchmark, large_fibex):
    benchmark.group = GROUP

    def load():
        with morvek.open("mem://fibex-bench-%d" % os.getpid(), "fibex:" + large_fibex):
            pass

    benchmark.pedantic(load, rounds=3, iterations=1)
    if not benchmark.disabled:  # a smoke run times nothing
        pytest.morvek_fibex_seconds = benchmark.stats.stats.min


def test_load_fibex_canmatrix(benchmark, large_fibex):
    benchmark.group = GROUP

    def load():
        (db,) = canmatrix_formats.loadp(large_fibex).values()
        assert len(db.frames) == FRAMES

    benchmark.pedantic(load, rounds=1, iterations=1)
    ours = getattr(pytest, "morvek_fibex_seconds", None)
    if ours and not benchmark.disabled:
        print("\nmorvek %.2f s, canmatrix %.1f s: %.0fx" % (ours, benchmark.stats.stats.min, benchmark.stats.stats.min / ours))
