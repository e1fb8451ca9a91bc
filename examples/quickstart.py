"""A first tour of morvek on the in-process bus: no hardware needed.

Two channels on the bus "demo" exchange CAN frames; a subscription receives
in the background; a periodic sender runs in simulated time on a Clock.
"""

import threading

import morvek
from morvek import Clock, Message


def main():
    # Two channels on one in-process bus: what one sends, the other receives.
    with morvek.open("mem://demo") as ecu, morvek.open("mem://demo") as tester:
        ecu.send(Message(data=bytes([0x02, 0x10, 0x01]), id=0x7E8))
        ecu.send(Message(data=bytes(range(12)), id=0x18DAF110, fd=True))

        # Iterate until the bus has been quiet for 0.2 s.
        for frame in iter(lambda: tester.recv(timeout=0.2), None):
            print("received", frame, "extended" if frame.extended else "standard", "fd" if frame.fd else "")

        # A subscription calls back on a background thread until it returns a
        # falsy value or the channel closes.
        done = threading.Event()

        def on_item(item):
            if isinstance(item, Message):
                print("subscription got", item)
                done.set()
            return not done.is_set()

        subscription = tester.subscribe(on_item)
        ecu.send(Message(data=b"\xca\xfe", id=0x123))
        done.wait(2.0)
        subscription.stop()

    # Simulated time: a periodic sender on a Clock sends inside advance().
    clock = Clock()
    with morvek.open("mem://sim", clock=clock) as node, morvek.open("mem://sim", clock=clock) as monitor:
        heartbeat = node.every(0.1, Message(data=b"\x01", id=0x700), duration=0.35)
        print(clock, heartbeat)
        for _ in range(5):
            # Received frames are stamped with the clock's time.
            for frame in iter(lambda: monitor.recv(timeout=0), None):
                print(f"t={frame.timestamp:.1f} s", frame)
            clock.advance(0.1)
        print(clock, heartbeat)

if __name__ == "__main__":
    main()
