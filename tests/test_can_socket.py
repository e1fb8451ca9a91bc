"""SocketCAN channels: open errors everywhere, frames on a virtual interface where the kernel has one."""

import socket
import struct
import time

import pytest

import morvek
from morvek import Message


def vcan_available(name="vcan0"):
    if not hasattr(socket, "AF_CAN"):
        return False
    try:
        with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as s:
            s.bind((name,))
        return True
    except OSError:
        return False


needs_vcan = pytest.mark.skipif(not vcan_available(), reason="no vcan0 in this kernel")


def test_unknown_interface_is_an_os_error():
    with pytest.raises(OSError) as info:
        morvek.open("can://nosuchcan7")
    assert str(info.value) == (
        'cannot open SocketCAN interface "nosuchcan7": No such device (os error 19) (for a virtual interface: '
        "`sudo modprobe vcan && sudo ip link add dev nosuchcan7 type vcan && sudo ip link set up nosuchcan7`)")


@pytest.mark.parametrize("query, text", [
    ("bogus=1", "can:// does not take the option(s) bogus"),
    ("filter=1:2:3", 'filter: "2:3" is not a number'),
    ("echo=2x", 'option echo: "2x" is not a boolean'),
])
def test_option_errors(query, text):
    with pytest.raises(morvek.Error) as info:
        morvek.open(f"can://vcan0?{query}")
    assert str(info.value) == text


@needs_vcan
def test_frames_both_ways_on_vcan():
    with socket.socket(socket.AF_CAN, socket.SOCK_RAW, socket.CAN_RAW) as peer, \
            morvek.open("can://vcan0?filter=0x123") as ch:
        peer.bind(("vcan0",))
        peer.settimeout(5)
        ch.send(Message(data=b"\x01\x02", id=0x321))
        can_id, length, data = struct.unpack("=IB3x8s", peer.recv(16))
        assert (can_id, data[:length]) == (0x321, b"\x01\x02")
        for ident in (0x124, 0x123 | socket.CAN_EFF_FLAG, 0x123):
            peer.send(struct.pack("=IB3x8s", ident, 1, b"\x09"))
        m = ch.recv(timeout=5)
        assert (m.id, m.extended, m.data) == (0x123, False, b"\x09")
        t0 = time.monotonic()
        assert ch.recv(timeout=0.1) is None
        assert time.monotonic() - t0 >= 0.09
