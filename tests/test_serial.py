"""Serial channels through a pseudo-terminal: the test plays the far end of the line."""

import os
import select
import termios
import threading
import time

import pytest

import morvek
from morvek import Message


@pytest.fixture
def pty():
    master, slave = os.openpty()
    path = os.ttyname(slave)
    yield master, slave, path
    for fd in (master, slave):
        try:
            os.close(fd)
        except OSError:
            pass


def read_master(master, size, timeout=5):
    out = b""
    deadline = time.monotonic() + timeout
    while len(out) < size and time.monotonic() < deadline:
        ready, _, _ = select.select([master], [], [], 0.1)
        if ready:
            out += os.read(master, 65536)
    return out


# (query, output speed, PARODD, CSTOPB, CRTSCTS, IXON and IXOFF). A
# pseudo-terminal always reports 8 data bits without parity, whatever was
# asked, so data bits and the parity-enable flag cannot be read back from it.
SETTINGS = [
    ("", termios.B115200, False, False, False, False),
    ("?baud=9600&data_bits=7&parity=EVEN&stop_bits=2", termios.B9600, False, True, False, False),
    ("?baud=+57600&data_bits=5&parity=Odd&flow=Hardware", termios.B57600, True, False, True, False),
    ("?baud=4000000&flow=SOFTWARE&parity=none&stop_bits=1", termios.B4000000, False, False, False, True),
    ("?baud=12345", 0o010000, False, False, False, False),  # any rate: the kernel's "other" code
]


@pytest.mark.parametrize("query, speed, odd, two_stop, rtscts, xonxoff", SETTINGS)
def test_line_settings(pty, query, speed, odd, two_stop, rtscts, xonxoff):
    _, slave, path = pty
    with morvek.open(f"serial://{path}{query}"):
        iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(slave)
        assert ospeed == speed
        assert ispeed == speed
        assert bool(cflag & termios.PARODD) == odd
        assert bool(cflag & termios.CSTOPB) == two_stop
        assert bool(cflag & termios.CRTSCTS) == rtscts
        assert bool(iflag & termios.IXON) == xonxoff
        assert bool(iflag & termios.IXOFF) == xonxoff
        # Raw mode: no echo, no line editing, no signal characters, no translation.
        assert lflag & (termios.ECHO | termios.ICANON | termios.ISIG | termios.IEXTEN) == 0
        assert oflag & termios.OPOST == 0
        assert iflag & (termios.ICRNL | termios.INLCR | termios.IGNCR | termios.ISTRIP) == 0
        assert cflag & (termios.CREAD | termios.CLOCAL) == termios.CREAD | termios.CLOCAL


def test_bytes_both_ways(pty):
    master, _, path = pty
    with morvek.open(f"serial://{path}") as ch:
        sent = b"\r\n\x00\x03\x04\x11\x13\x7f\xff$GPGGA"
        ch.send(Message(data=sent))
        assert read_master(master, len(sent)) == sent
        ch.send(Message(data=b""))

        incoming = bytes(range(256)) * 40  # 10,240 bytes at once
        os.write(master, incoming)
        got = b""
        while len(got) < len(incoming):
            m = ch.recv(timeout=5)
            assert m is not None
            assert 1 <= len(m.data) <= 4096
            assert m.name is None and m.bus is None and m.timestamp > 0
            got += m.data
        assert got == incoming


BAD_OPTIONS = [
    ("baud=fast", 'serial option baud: "fast" is not a number'),
    ("baud=96 00", 'serial option baud: "96 00" is not a number'),
    ("baud=-9600", 'serial option baud: "-9600" is not a number'),
    ("baud=0", 'serial option baud: "0" is not a number'),  # zero would hang the line up
    ("baud=4294967296", 'serial option baud: "4294967296" is not a number'),
    ("data_bits=08", 'serial option data_bits: "08" is not one of 5, 6, 7, 8'),
    ("data_bits=4", 'serial option data_bits: "4" is not one of 5, 6, 7, 8'),
    ("parity=space", 'serial option parity: "space" is not one of none, odd, even'),
    ("stop_bits=1.5", 'serial option stop_bits: "1.5" is not one of 1, 2'),
    ("stop_bits=3", 'serial option stop_bits: "3" is not one of 1, 2'),
    ("flow=xon", 'serial option flow: "xon" is not one of none, software, hardware'),
    ("speed=9600&parity=odd", "serial:// does not take the option(s) speed"),
]


@pytest.mark.parametrize("query, text", BAD_OPTIONS)
def test_option_errors(pty, query, text):
    _, _, path = pty
    with pytest.raises(morvek.Error) as info:
        morvek.open(f"serial://{path}?{query}")
    assert str(info.value) == text


@pytest.mark.parametrize(
    "url, text",
    [
        ("serial://", "serial:// needs a port: serial:///dev/ttyUSB0 or serial://COM3"),
        ("serial:///dev/morvek-missing", "cannot open /dev/morvek-missing: " + os.strerror(2)),
    ],
)
def test_port_errors(url, text):
    with pytest.raises(morvek.Error) as info:
        morvek.open(url)
    assert str(info.value) == text


def test_a_file_that_is_no_terminal_is_refused(tmp_path):
    path = tmp_path / "plain"
    path.write_bytes(b"")
    with pytest.raises(morvek.Error) as info:
        morvek.open(f"serial://{path}")
    assert str(info.value).startswith(f"cannot open {path}: ")


def test_the_port_is_held_for_exclusive_use(pty):
    _, _, path = pty
    busy = f"cannot open {path}: Device or resource busy"
    with morvek.open(f"serial://{path}"):
        with pytest.raises(morvek.Error) as info:
            morvek.open(f"serial://{path}")
        assert str(info.value) == busy
        if os.geteuid() != 0:
            # What any other program of the user sees: the kernel refuses the open.
            with pytest.raises(OSError):
                os.close(os.open(path, os.O_RDWR | os.O_NOCTTY))
    # Released with the channel.
    morvek.open(f"serial://{path}").close()


def test_receive_waits_out_its_timeout_on_a_silent_line(pty):
    _, _, path = pty
    with morvek.open(f"serial://{path}") as ch:
        for timeout in (0, 0.01, 0.25):
            start = time.monotonic()
            assert ch.recv(timeout=timeout) is None
            assert timeout <= time.monotonic() - start < timeout + 0.5


def test_close_ends_a_waiting_receive(pty):
    _, _, path = pty
    ch = morvek.open(f"serial://{path}")
    errors = []

    def wait():
        try:
            ch.recv()
        except morvek.Error as e:
            errors.append(str(e))

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.2)
    start = time.monotonic()
    ch.close()
    t.join(5)
    assert not t.is_alive()
    assert time.monotonic() - start < 1.0
    assert errors == ["the channel is closed"]
    with pytest.raises(morvek.Error, match="^the channel is closed$"):
        ch.send(Message(data=b"x"))
