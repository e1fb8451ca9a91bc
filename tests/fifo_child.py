"""What the child programs of the FIFO tests share. Each program runs on its own
with -c, so these pieces come as source text that `program` puts before it."""

import textwrap

_PIECES = '''
import itertools, os, subprocess, sys
import morvek


def fill_fifo(path):
    """Writes filler into the FIFO at `path` until it is full to the last byte."""
    filler = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    for size in (4096, 1):
        try:
            while True:
                os.write(filler, b"x" * size)
        except BlockingIOError:
            pass
    os.close(filler)


def read_later(reader, out, delay=1):
    """Another process reads the FIFO descriptor `reader` to its end, from
    `delay` seconds on, into the file `out`; this process closes its copy."""
    subprocess.Popen([sys.executable, "-c", f"""if 1:
        import os, time
        time.sleep({delay})
        os.set_blocking({reader}, True)
        with open({out!r}, "wb") as f:
            while chunk := os.read({reader}, 65536):
                f.write(chunk)
        """], pass_fds=[reader])
    os.close(reader)


def numbered(i):
    """The i-th numbered frame: the number is in its id and its last byte."""
    return morvek.Message(id=i % 0x800, data=bytes([1, 2, 3, 4, 5, 6, 7, i % 256]))


def send_numbered(channel, landed, failed, message=numbered):
    """Sends message(0), message(1), ... until a send fails: the numbers sent
    go to `landed`, the failure's text to `failed`."""
    try:
        for i in itertools.count():
            channel.send(message(i))
            landed.append(i)
    except morvek.Error as e:
        failed.append(str(e))

'''


def program(script):
    """The child program: the shared pieces, then `script` (dedented)."""
    return _PIECES + textwrap.dedent(script)
