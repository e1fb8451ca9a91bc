"""Raw files through file:// channels: reading in chunks, following, recording."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import fifo_child
import morvek
from morvek import Message


def test_reads_chunks_then_ends(tmp_path):
    path = tmp_path / "data.bin"
    content = os.urandom(65536 + 1000)
    path.write_bytes(content)
    with morvek.open(f"file://{path}") as ch:
        before = time.time()
        chunks = list(ch)
        assert [len(m.data) for m in chunks] == [65536, 1000]
        assert b"".join(m.data for m in chunks) == content
        assert all(m.bus is None and before - 1 <= m.timestamp <= time.time() + 1 for m in chunks)
        # The end of the file is not a close: once the file grows, reading goes on.
        with open(path, "ab") as f:
            f.write(b"tail")
        assert ch.recv(timeout=0).data == b"tail"


def test_follow_waits_for_more(tmp_path):
    path = tmp_path / "grow.bin"
    path.write_bytes(b"a")
    with morvek.open(f"file://{path}?follow") as ch:
        assert ch.recv(0).data == b"a"
        assert ch.recv(timeout=0) is None

        def grow():
            time.sleep(0.1)
            with open(path, "ab") as f:
                f.write(b"b")

        t = threading.Thread(target=grow)
        t.start()
        assert ch.recv(timeout=5).data == b"b"
        t.join()


@pytest.mark.parametrize("query, before, after", [
    ("write", b"old", b"xyz"),
    ("append", b"old", b"oldxyz"),
    ("write&append", b"old", b"oldxyz"),
    ("write&follow", b"old", b"xyz"),
    ("append", None, b"xyz"),
])
def test_write_modes(tmp_path, query, before, after):
    path = tmp_path / "out.bin"
    if before is not None:
        path.write_bytes(before)
    with morvek.open(f"file://{path}?{query}") as ch:
        ch.send(Message(data=b"x", id=0x123))  # only the data bytes are written
        ch.send(Message(data=b""))
        ch.send(Message(data=b"yz"))
        assert path.read_bytes() == after  # on disk after every send
        t0 = time.monotonic()
        assert ch.recv(timeout=0.2) is None
        assert time.monotonic() - t0 >= 0.19


def test_reading_file_refuses_sends(tmp_path):
    path = tmp_path / "in.bin"
    path.write_bytes(b"x")
    with morvek.open(f"file://{path}") as ch:
        with pytest.raises(morvek.Error, match=r"^this file:// channel reads; open it with \?write or \?append to record$"):
            ch.send(Message(data=b"1"))


@pytest.mark.parametrize("query, exc, text", [
    ("format", morvek.Error, 'file:// format "" is not raw, candump, blf or asc'),
    ("realtime", morvek.Error, "file:// does not take the option(s) realtime"),
    ("follow=sometimes", morvek.Error, 'option follow: "sometimes" is not a boolean'),
])
def test_option_errors(tmp_path, query, exc, text):
    path = tmp_path / "in.bin"
    path.write_bytes(b"x")
    with pytest.raises(exc) as info:
        morvek.open(f"file://{path}?{query}")
    assert str(info.value) == text


@pytest.mark.parametrize("query, form", [
    ("", "{path}: {system}"),
    ("?write", "{path}: {system}"),
    ("?format=candump", "{path}: {system}"),
    ("?format=candump&write", "{path}: {system}"),
    ("?format=blf", "{path}: io error: {system}"),
    ("?format=asc&write", "{path}: io error: {system}"),
])
def test_missing_file_gives_the_system_text(tmp_path, query, form):
    # Every file a transport opens reports the one system text, number included.
    path = tmp_path / "no" / "missing.bin"
    with pytest.raises(OSError) as info:
        morvek.open(f"file://{path}{query}")
    assert str(info.value) == form.format(path=path, system="No such file or directory (os error 2)")
    assert isinstance(info.value, FileNotFoundError) == ("blf" not in query and "asc" not in query)


@pytest.mark.parametrize("query", ["", "?write", "?append", "?format=candump", "?format=candump&write",
                                   "?format=blf", "?format=blf&write", "?format=asc&write"])
def test_a_path_with_a_nul_byte_names_no_other_file(tmp_path, query):
    # The system would take the name cut short at the NUL: reading would open
    # another file and writing would create or truncate it.
    (tmp_path / "log").write_bytes(b"keep")
    with pytest.raises(OSError) as info:
        morvek.open(f"file://{tmp_path}/log\0.x{query}")
    assert "No such file or directory (os error 2)" in str(info.value)
    assert sorted(os.listdir(tmp_path)) == ["log"]
    assert (tmp_path / "log").read_bytes() == b"keep"


def test_fifo_receive_honours_timeout_and_close(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    ch = morvek.open(f"file://{path}?follow")
    w = os.open(path, os.O_WRONLY)
    try:
        t0 = time.monotonic()
        assert ch.recv(timeout=0.15) is None
        assert 0.14 <= time.monotonic() - t0 < 1.0
        os.write(w, b"hello")
        assert ch.recv(timeout=5).data == b"hello"
        result = []
        t = threading.Thread(target=_recv_closed, args=(ch, result))
        t.start()
        time.sleep(0.1)
        t0 = time.monotonic()
        ch.close()
        assert time.monotonic() - t0 < 1.0
        t.join(5)
        assert result == ["closed"]
    finally:
        os.close(w)
        ch.close()


def _recv_closed(ch, result):
    try:
        ch.recv(timeout=None)
        result.append("message")
    except morvek.Error as e:
        result.append("closed" if str(e) == "the channel is closed" else str(e))


# A FIFO whose reader is a slow Python thread (each of its reads needs the
# interpreter lock), a thread that sends until a send waits in the full FIFO,
# and a close from the main thread. Prints what landed and how the sends ended;
# the bytes read go to the file named last.
_FULL_FIFO = """
    import json, os, sys, threading, time
    import morvek
    from morvek import Message

    path, query, how, out = sys.argv[1:5]
    raw = "format=" not in query
    os.mkfifo(path)
    reader = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
    ch = morvek.open(f"file://{path}?{query}")
    os.set_blocking(reader, True)
    got = bytearray()
    hurry = threading.Event()
    landed, failed = [], []

    def read():
        while True:
            if not hurry.is_set():
                time.sleep(0.02)
            chunk = os.read(reader, 65536 if hurry.is_set() else 512)
            if not chunk:
                return
            got.extend(chunk)

    def message(i):
        return Message(data=bytes([65 + i % 26]) * 100000) if raw else numbered(i)

    threads = [threading.Thread(target=read),
               threading.Thread(target=send_numbered, args=(ch, landed, failed, message))]

    def fill():
        for t in threads:
            t.start()
        time.sleep(0.5)  # the FIFO is full by now, and a send waits in it

    if how == "with":
        with ch:
            fill()
    else:
        fill()
        ch.close()
    hurry.set()
    threads[1].join()
    del ch  # a raw file's descriptor goes with the channel
    threads[0].join()
    with open(out, "wb") as f:
        f.write(got)
    print(json.dumps({"landed": len(landed), "failed": failed}))
"""


@pytest.mark.parametrize("how", ["close", "with"])
@pytest.mark.parametrize("query", ["write", "format=candump&write", "format=asc&write"])
def test_close_while_a_send_is_blocked_on_a_full_fifo(tmp_path, query, how, log_frames):
    # A raw file's close does not wait for the blocked send; a log's close waits
    # for it to write its record, then finishes the log. In a child process: a
    # close that waited holding the interpreter lock would wait for good, since
    # the reader needs the lock.
    out = tmp_path / "got"
    try:
        run = subprocess.run([sys.executable, "-c", fifo_child.program(_FULL_FIFO), str(tmp_path / "pipe"), query, how,
                              str(out)], capture_output=True, text=True, timeout=30)
    except subprocess.TimeoutExpired:
        pytest.fail("the close waited for the send blocked on the full FIFO")
    assert run.returncode == 0, run.stderr
    result = json.loads(run.stdout)
    assert result["failed"] == ["the channel is closed"]
    got = out.read_bytes()
    # The send that was blocked when the channel closed lands whole or not at all.
    if query == "write":
        assert got == b"".join(bytes([65 + i % 26]) * 100000 for i in range(result["landed"]))
        return
    fmt = query.split("&")[0].split("=")[1]
    frames = log_frames(got, fmt)
    assert [(m.id, m.data[-1]) for m in frames] == [(i % 0x800, i % 256) for i in range(result["landed"])]
    if fmt == "asc":
        assert got.endswith(b"\nEnd TriggerBlock\n")
