"""Shared fixtures for the Python tests."""

import itertools
import os
import signal
import time

import pytest

_counter = itertools.count()

# A suite started as a background job inherits an ignored SIGINT, and Python then
# never raises KeyboardInterrupt: the Ctrl-C tests need Python's own handler, in
# this process and (an ignored signal survives exec) in the child processes.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


@pytest.fixture
def bus_name():
    """A mem:// URL of a bus no other test uses."""
    return f"mem://test-{os.getpid()}-{next(_counter)}"


def _wait_until(predicate, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.005)
    return predicate()


@pytest.fixture
def wait_until():
    """Polls a predicate until it holds or a few seconds pass; returns its last answer."""
    return _wait_until


@pytest.fixture
def log_frames(tmp_path):
    """Reads back the frames of a CAN log's bytes (what a FIFO's reader got) in
    the format given."""
    import morvek

    def read(data, fmt):
        copy = tmp_path / f"copy-{next(_counter)}.{fmt}"
        copy.write_bytes(data)
        with morvek.open(f"file://{copy}?format={fmt}") as ch:
            return list(ch)

    return read


class FakeTransport:
    """A transport written in Python: recv() hands out the items of `feed` (None
    once it is empty) and send() keeps what it is given in `sent`."""

    def __init__(self, address, options):
        self.address, self.options = address, options
        self.feed, self.sent = [], []

    def send(self, message):
        self.sent.append(message)

    def recv(self, timeout):
        return self.feed.pop(0) if self.feed else None


@pytest.fixture
def python_transport():
    """Registers a FakeTransport, with methods replaced by the keyword arguments,
    under a new scheme. Returns the URL to open and the list of instances made."""
    import morvek

    def register(**methods):
        scheme = f"fake{next(_counter)}"
        made = []

        class Transport(FakeTransport):
            def __init__(self, address, options):
                super().__init__(address, options)
                made.append(self)

        for name, fn in methods.items():
            setattr(Transport, name, fn)
        morvek.register_transport(scheme, Transport)
        return f"{scheme}://", made

    return register
