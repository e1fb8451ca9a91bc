"""Shared fixtures for the Python tests."""

import itertools
import os

import pytest

_counter = itertools.count()


@pytest.fixture
def bus_name():
    """A mem:// URL of a bus no other test uses."""
    return f"mem://test-{os.getpid()}-{next(_counter)}"
