"""Loading a large FIBEX network: morvek against canmatrix, in the same run.

    cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DMORVEK_BENCH=ON
    cmake --build build-bench --target bench_fibex
    MORVEK_BENCH_BUILD=build-bench python3 -m pytest bench/test_bench_fibex.py --benchmark-group-by=group

One generated CAN network of 5000 frames (about 27,000 signals; tests/fibex_gen.py)
is read by canmatrix's FIBEX import and by morvek's reader (the bench_fibex
program: document, network description, every frame triggering to a database
message, the database). Until the fibex codec opens channels on such files, the
morvek side runs as that program; its time is recorded beside canmatrix's.
"""

import json
import os
import pathlib
import subprocess
import sys

import pytest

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


def _bench_program():
    build = pathlib.Path(os.environ.get("MORVEK_BENCH_BUILD", "build-bench"))
    program = build / "bench_fibex"
    return program if program.exists() else None


def test_load_fibex_morvek(benchmark, large_fibex):
    program = _bench_program()
    if program is None:
        pytest.skip("build the bench_fibex program (MORVEK_BENCH=ON) and name its build in MORVEK_BENCH_BUILD")
    benchmark.group = GROUP
    out = subprocess.run([str(program), "--benchmark_format=json", "--benchmark_repetitions=3"],
                         env=dict(os.environ, MORVEK_FIBEX_BENCH_FILE=large_fibex),
                         check=True, capture_output=True, text=True).stdout
    runs = [b for b in json.loads(out)["benchmarks"] if b.get("run_type") == "iteration"]
    assert runs and all(int(b["frames"]) == FRAMES for b in runs)
    seconds = min(b["real_time"] for b in runs) / 1000.0  # reported in milliseconds
    benchmark.extra_info["seconds"] = seconds
    # pytest-benchmark times a callable; this one stands for the program's best run.
    benchmark.pedantic(lambda: seconds, rounds=1, iterations=1)
    pytest.morvek_fibex_seconds = seconds
    print("\nmorvek: %.1f ms" % (seconds * 1000))


def test_load_fibex_canmatrix(benchmark, large_fibex):
    benchmark.group = GROUP

    def load():
        (db,) = canmatrix_formats.loadp(large_fibex).values()
        assert len(db.frames) == FRAMES

    benchmark.pedantic(load, rounds=1, iterations=1)
    ours = getattr(pytest, "morvek_fibex_seconds", None)
    if ours:
        print("\ncanmatrix: %.1f ms, %.0fx morvek's time" % (benchmark.stats.stats.min * 1000,
                                                              benchmark.stats.stats.min / ours))
