#!/usr/bin/env bash
# The whole test suite: C++ tests (ASan+UBSan, TSan for threaded suites), the
# Python package's tests (on the optimised build that `pip install .` makes
# into .venv), the examples, the type stub against the module, short fuzz
# runs, the SocketCAN tests in a virtual machine, and every benchmark run on a
# small input. Stops at the first failure. Each build costs minutes on a two-core
# machine, so the C++ suites are compiled once, with the sanitizers, rather
# than also plain.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

step() { printf '\n==== [%dm%02ds] %s\n' $((SECONDS / 60)) $((SECONDS % 60)) "$*"; }

step "install"
bash scripts/install.sh --test
# Everything Python runs in the virtual environment that install.sh made.
py=$PWD/.venv/bin/python

configure() {  # dir, extra cmake args...
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DMORVEK_PYTHON=OFF "$@" >/dev/null
}
configure_build() {  # dir, extra cmake args...
  configure "$@"
  cmake --build "$1" -j "$jobs"
}

step "C++ tests under AddressSanitizer and UndefinedBehaviorSanitizer"
configure_build build/ci-asan -DCMAKE_BUILD_TYPE=Debug -DMORVEK_SANITIZE=address,undefined -DMORVEK_VCAN=ON
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/ci-asan -j "$jobs" --no-tests=error --output-on-failure --timeout 600

step "threaded C++ tests under ThreadSanitizer"
# Only the threaded suites (and the in-VM program) are built for this run.
configure build/ci-tsan -DCMAKE_BUILD_TYPE=Debug -DMORVEK_SANITIZE=thread -DMORVEK_VCAN=ON
threaded=$(sed -n 's/^ *set(MORVEK_THREADED_TESTS "\(.*\)")/\1/p' CMakeLists.txt)
targets=$(ls core/tests/test_*.cpp | sed 's|.*/||; s|\.cpp$||' | grep -E "^test_($threaded)" | tr '\n' ' ')
# shellcheck disable=SC2086
cmake --build build/ci-tsan -j "$jobs" --target $targets morvek_vcan_tests
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/ci-tsan -j "$jobs" -L threaded --no-tests=error --output-on-failure --timeout 600

step "Python tests"
"$py" -X dev -m pytest -q -p no:cacheprovider tests
PYTHONMALLOC=debug "$py" -X dev -m pytest -q -p no:cacheprovider -x -m "not slow" tests

step "examples"
# Each makes its own data and talks to nothing beyond this machine.
for example in examples/*.py; do
  echo "-- $example"
  timeout --kill-after=5 120 "$py" "$example" 2>&1 | tail -n 5
done

step "type stub against the compiled module"
# Type checkers, stubtest among them, read an installed package's stub only
# beside py.typed; without it the check would pass having checked nothing.
package=$("$py" -c 'import morvek, os; print(os.path.dirname(morvek.__file__))')
for f in _morvek.pyi py.typed lidar_profile.proto; do
  [ -f "$package/$f" ] || { echo "the installed package lacks $f" >&2; exit 1; }
done
"$py" -m mypy.stubtest morvek._morvek
# A user's code that returns from inside a with block must pass a strict check.
"$py" -m mypy --strict --cache-dir=/dev/null tests/typecheck

step "reference tables against the catalogues"
"$py" scripts/gen_docs.py --check

if ls fuzz/fuzz_*.cpp >/dev/null 2>&1; then
  step "short fuzz runs"
  # -O1 compiles in half the time of the default and still fuzzes quickly.
  CXX=clang++ cmake -S . -B build/ci-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 \
    -DMORVEK_FUZZ=ON -DMORVEK_TESTS=OFF -DMORVEK_PYTHON=OFF >/dev/null
  cmake --build build/ci-fuzz -j "$jobs"
  for target in build/ci-fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    corpus="fuzz/corpus/${name#fuzz_}"
    mkdir -p "$corpus"
    "$target" -max_total_time="${FUZZ_SECONDS:-6}" -timeout=10 -rss_limit_mb=2048 \
      "$(mktemp -d)" "$corpus" 2>&1 | tail -n 3
  done
fi

step "SocketCAN tests against a real kernel in a virtual machine (vcan0, vcan1)"
# The plain program, linked statically; unoptimised, since the kernel is the slow part.
configure_build build/ci -DCMAKE_BUILD_TYPE=Debug -DMORVEK_TESTS=OFF -DMORVEK_VCAN=ON -DMORVEK_BENCH=OFF
# The runner itself must fail a program that fails.
if bash scripts/vm/run.sh /bin/false >/dev/null 2>&1; then
  echo "scripts/vm/run.sh passed a program that failed" >&2
  exit 1
fi
bash scripts/vm/run.sh build/ci/morvek_vcan_tests --gtest_color=no
# Once more under each sanitizer, on the cores already built for them above;
# the machine then carries the shared libraries along.
for sanitized in build/ci-asan build/ci-tsan; do
  cmake -S . -B "$sanitized" -DMORVEK_VCAN=ON >/dev/null
  cmake --build "$sanitized" -j "$jobs" --target morvek_vcan_tests
  MORVEK_VM_TIMEOUT=300 bash scripts/vm/run.sh "$sanitized/morvek_vcan_tests" --gtest_color=no
done

step "benchmarks, each run once on small inputs"
# They only have to keep building and running: the plain core of the virtual
# machine's build serves them, with the interpreter of .venv embedded in bench_py_*.
configure build/ci -DMORVEK_BENCH=ON -DMORVEK_PYTHON=ON -DPython_EXECUTABLE="$py"
benches=$(ls bench/bench_*.cpp | sed 's|.*/||; s|\.cpp$||' | tr '\n' ' ')
# shellcheck disable=SC2086
cmake --build build/ci -j "$jobs" --target $benches
bench_data=$(mktemp -d)
"$py" -c "import sys; sys.path.insert(0, 'tests'); import fibex_gen
open(sys.argv[1], 'w').write(fibex_gen.network(50, seed=3))" "$bench_data/network.xml"
for name in $benches; do
  echo "-- $name"
  # A benchmark that reports an error still exits 0: its output tells.
  MORVEK_FIBEX_BENCH_FILE="$bench_data/network.xml" "build/ci/$name" --benchmark_min_time=0 \
    --benchmark_color=false 2>&1 | tee "$bench_data/out" | tail -n 2
  if grep -q "ERROR OCCURRED" "$bench_data/out"; then
    cat "$bench_data/out" >&2
    exit 1
  fi
done
rm -rf "$bench_data"
# Small inputs (the counts the Python benchmarks read from the environment),
# each benchmark run once and timed not at all.
MORVEK_BENCH_FRAMES=2000 MORVEK_BENCH_FIBEX_FRAMES=50 MORVEK_BENCH_SENTENCES=2000 MORVEK_BENCH_BLOCKS=2000 \
  MORVEK_BENCH_EPOCHS=20 MORVEK_BENCH_MESSAGES=200 MORVEK_BENCH_UBX_EPOCHS=40 \
  "$py" -m pytest -q -p no:cacheprovider --benchmark-disable bench

step "done"
