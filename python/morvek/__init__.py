"""Exchange messages with devices and vehicle networks, in real or simulated time."""

from ._morvek import __version__

__all__ = ["__version__"]
