"""Description files that cannot be read, for every codec that reads one.

Each codec names the file in its error: the path as written, ": ", then what
stopped the read. The dbc and fibex codecs raise the OSError subclass of the
system's error; the someip codec wraps the text in a FIBEX error and the lidar
codec in an invalid-argument error, both morvek.Error.

Besides a missing file: a directory (it opens, and the read fails),
/proc/self/mem (it opens, and reading at offset 0 fails with EIO), a sparse file
just over the description size bound (refused by its size without being read),
a name with a NUL byte (not found, rather than the file that the name cut short
names), a file of mode 000 (opened by a child process that gives up root first,
since root reads any file) and a FIFO that no one writes (read as an empty file
rather than waiting in the open for a writer).

A FIFO whose writer holds it open and says nothing keeps the open waiting: a
signal ends that wait, with KeyboardInterrupt for Ctrl-C and with whatever a
signal handler raises.
"""

import json
import os
import subprocess
import sys

import pytest

import morvek

LIMIT = 256 << 20

# (name, builds the open() arguments from a path, exception class or None for the
# OSError of the system's kind, prefix before the path)
CODECS = [
    ("dbc", lambda p: {"codec": "dbc:" + p}, None, ""),
    ("fibex", lambda p: {"codec": "fibex:" + p}, None, ""),
    ("someip", lambda p: {"codec": "someip:" + p}, morvek.Error, "FIBEX error: "),
    ("someip-json", lambda p: {"codec": "someip:" + p}, morvek.Error, "FIBEX error: "),
    ("lidar", lambda p: {"codec": "lidar:vlp16", "profiles": p}, morvek.Error, "LiDAR profiles "),
]


def _missing(tmp_path, name):
    return str(tmp_path / "no" / name), FileNotFoundError, "No such file or directory (os error 2)"


def _directory(tmp_path, name):
    path = tmp_path / name
    path.mkdir()
    return str(path), IsADirectoryError, "Is a directory (os error 21)"


def _read_error(tmp_path, name):
    if not os.path.exists("/proc/self/mem"):
        pytest.skip("no /proc/self/mem")
    return "/proc/self/mem", OSError, "Input/output error (os error 5)"


def _too_large(tmp_path, name):
    path = tmp_path / name
    with open(path, "wb") as f:
        f.truncate(LIMIT + 1)
    return str(path), OSError, f"file is larger than {LIMIT} bytes"


def _nul_in_name(tmp_path, name):
    # The name up to the NUL byte exists; the name as written does not.
    (tmp_path / name).write_bytes(b"")
    return str(tmp_path / name) + "\x00.bak", FileNotFoundError, "No such file or directory (os error 2)"


TARGETS = [("missing", _missing), ("directory", _directory), ("read error", _read_error),
           ("too large", _too_large), ("NUL in the name", _nul_in_name)]


@pytest.mark.parametrize("codec, args, wrapper, prefix", CODECS, ids=[c[0] for c in CODECS])
@pytest.mark.parametrize("target", [t[1] for t in TARGETS], ids=[t[0] for t in TARGETS])
def test_unreadable_description_names_its_path(tmp_path, bus_name, codec, args, wrapper, prefix, target):
    path, os_class, system_text = target(tmp_path, "desc.json" if codec == "someip-json" else "desc.xml")
    with pytest.raises(Exception) as info:
        morvek.open(bus_name, **args(path))
    if wrapper is None:
        # The class of the system's error, and no more specific one.
        assert type(info.value) is os_class
    else:
        assert type(info.value) is wrapper
    assert str(info.value) == f"{prefix}{path}: {system_text}"


_OUTCOME = """
import json, os, sys, morvek
if sys.argv[2:] == ["as nobody"] and os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
try:
    morvek.open("mem://child", **json.loads(sys.argv[1])).close()
    print("opened")
except Exception as e:
    print(type(e).__name__, e)
"""


def _outcome(args, *extra):
    # In a child process: a reader that waits for the FIFO's writer fails the
    # test at the time limit instead of hanging the suite, and root can leave
    # its rights behind.
    run = subprocess.run([sys.executable, "-c", _OUTCOME, json.dumps(args), *extra], capture_output=True, text=True,
                         timeout=30)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


@pytest.mark.parametrize("codec, args, wrapper, prefix", CODECS, ids=[c[0] for c in CODECS])
def test_fifo_without_writer_reads_as_an_empty_file(tmp_path, codec, args, wrapper, prefix):
    name = "desc.json" if codec == "someip-json" else "desc.xml"
    (tmp_path / "fifo").mkdir()
    (tmp_path / "file").mkdir()
    fifo, empty = tmp_path / "fifo" / name, tmp_path / "file" / name
    os.mkfifo(fifo)
    empty.write_bytes(b"")
    want = _outcome(args(str(empty))).replace(str(empty), str(fifo))
    assert _outcome(args(str(fifo))) == want


@pytest.mark.parametrize("codec, args, wrapper, prefix", CODECS, ids=[c[0] for c in CODECS])
def test_file_without_read_permission_names_its_path(tmp_path, codec, args, wrapper, prefix):
    path = tmp_path / ("desc.json" if codec == "someip-json" else "desc.xml")
    path.write_bytes(b"")
    path.chmod(0)
    # Root reads any file: the child gives up root first.
    got = _outcome(args(str(path)), "as nobody")
    kind = "PermissionError" if wrapper is None else "Error"
    assert got == f"{kind} {prefix}{path}: Permission denied (os error 13)"


_INTERRUPTED = """
import json, os, signal, sys, threading, morvek

class Stop(Exception):
    pass

def stop(signum, frame):
    raise Stop()

fifo, args, signum = sys.argv[1], json.loads(sys.argv[2]), getattr(signal, sys.argv[3])
if signum != signal.SIGINT:
    signal.signal(signum, stop)
writer = os.open(fifo, os.O_RDWR)  # a writer that never writes
# Should the open not give up at the signal, the writer goes after a few seconds,
# so the open ends and the test fails instead of hanging.
released = []
guard = threading.Timer(5, lambda: (released.append(True), os.close(writer)))
guard.start()
threading.Timer(0.3, os.kill, (os.getpid(), signum)).start()
try:
    morvek.open("mem://child", **args).close()
    outcome = "opened"
except BaseException as e:
    outcome = type(e).__name__
guard.cancel()
guard.join()
print(outcome, "after the writer went" if released else "while the writer stayed")
"""


@pytest.mark.parametrize("codec, args, wrapper, prefix", CODECS, ids=[c[0] for c in CODECS])
@pytest.mark.parametrize("signame, raised", [
    ("SIGINT", "KeyboardInterrupt"),  # Ctrl-C
    ("SIGUSR1", "Stop"),  # whatever a handler raises
], ids=["ctrl-c", "handler"])
def test_a_signal_ends_the_wait_for_a_silent_writer(tmp_path, codec, args, wrapper, prefix, signame, raised):
    fifo = tmp_path / ("desc.json" if codec == "someip-json" else "desc.xml")
    os.mkfifo(fifo)
    # In a child process: the signal goes to it alone, and a pending Ctrl-C that
    # the open let through late cannot end this suite.
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED, str(fifo), json.dumps(args(str(fifo))), signame],
                         capture_output=True, text=True, timeout=30)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == f"{raised} while the writer stayed"
