"""Spinning-lidar data packets to numpy arrays, and a scan encoded into packets.

The example makes a synthetic scene for a 16-channel sensor (`lidar:vlp16`):
a round room of 8 m radius with a box in it, seen from the middle. It sends
the scene as a "scan" message through a `lidar` channel, which encodes it into
the sensor's UDP data packets (without pacing, `pace=False`, so they go out at
once rather than at the sensor's rate). A second `lidar` channel on the same
in-process bus decodes the packets back into one scan per revolution; the scan's
columns (`x`, `y`, `z`, `distance`, `azimuth`, `channel`, `intensity`, ...)
are `array.array`s that `numpy.frombuffer` wraps without copying.
"""

from datetime import datetime, timezone

import numpy as np

import morvek


def scene(model_channels=16):
    """Distance, azimuth (degrees), channel and intensity of every point."""
    azimuth = np.repeat(np.arange(0.0, 360.0, 0.4), model_channels)
    channel = np.tile(np.arange(model_channels, dtype=np.uint16), azimuth.size // model_channels)
    distance = np.full(azimuth.size, 8.0, dtype=np.float32)
    intensity = np.full(azimuth.size, 40, dtype=np.uint8)
    # A box 3 m away between 30 and 60 degrees, brighter than the walls.
    box = (azimuth >= 30.0) & (azimuth < 60.0)
    distance[box] = 3.0
    intensity[box] = 200
    return {"distance": distance, "azimuth": azimuth, "channel": channel, "intensity": intensity}


def main():
    points = scene()
    with morvek.open("mem://lidar", "lidar:vlp16", pace=False) as sensor, \
            morvek.open("mem://lidar", "lidar:vlp16") as host, \
            morvek.open("mem://lidar") as wire:
        # Two revolutions: a scan is complete when the next one begins.
        for t in (100.0, 100.1):
            sensor.send("scan", {"timestamp": t, **points})

        packets = [p for p in iter(lambda: wire.recv(timeout=0.2), None)]
        print(f"{len(points['distance'])} points per revolution went out as {len(packets) // 2} packets "
              f"of {len(packets[0].data)} bytes each")

        scan = host.recv(timeout=2.0)
        f = scan.fields
        print(f"received {scan.name!r}: model {f['model']}, return mode {f['return_mode']}, "
              f"{f['packets']} packets")
        # The sensor counts time in microseconds within the hour; the hour comes
        # from the time the packet was received. `time` is each point's offset.
        start = datetime.fromtimestamp(f["timestamp"], timezone.utc)
        print(f"first firing at {start:%H:%M:%S.%f} UTC; the revolution took "
              f"{np.frombuffer(f['time'], dtype=np.float32).max() * 1000:.1f} ms")

        # numpy views of the columns, no copies.
        x = np.frombuffer(f["x"], dtype=np.float32)
        y = np.frombuffer(f["y"], dtype=np.float32)
        z = np.frombuffer(f["z"], dtype=np.float32)
        distance = np.frombuffer(f["distance"], dtype=np.float32)
        azimuth = np.frombuffer(f["azimuth"], dtype=np.float32)
        intensity = np.frombuffer(f["intensity"], dtype=np.uint8)
        channel = np.frombuffer(f["channel"], dtype=np.uint16)
        print(f"{x.size} points; columns: " + ", ".join(f"{k} {v.typecode}" for k, v in f.items()
                                                         if hasattr(v, "typecode")))

        xyz = np.column_stack([x, y, z])
        print(f"x from {x.min():.2f} to {x.max():.2f} m, y from {y.min():.2f} to {y.max():.2f} m, "
              f"z from {z.min():.2f} to {z.max():.2f} m")
        near = distance < 5.0
        print(f"{near.sum()} points nearer than 5 m, between azimuth {azimuth[near].min():.1f} and "
              f"{azimuth[near].max():.1f} degrees, mean intensity {intensity[near].mean():.0f} "
              f"(the walls: {intensity[~near].mean():.0f})")
        centre = xyz[near].mean(axis=0)
        print(f"the box's points centre on ({centre[0]:.2f}, {centre[1]:.2f}, {centre[2]:.2f}) m")
        rows = np.bincount(channel, minlength=16)
        print(f"points per channel: {rows.tolist()}")


if __name__ == "__main__":
    main()
