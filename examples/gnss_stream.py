"""A GNSS receiver's byte stream, UBX and NMEA mixed, read back with each codec.

Receivers often send their binary protocol and NMEA 0183 text on one port. The
example builds such a stream with the codecs themselves: a `ubx` channel writes
NAV-PVT packets and an `nmea` channel writes GGA and RMC sentences into the
same file (both `file://...?append`), one epoch per second on a simulated
clock, so the time fields the encoders fill in come from the clock. Then the
file is read twice, through `file://` with the `ubx` codec and with the `nmea`
codec: each codec finds its own frames in the stream and skips the other's
bytes. NAV-PVT is the UBX packet the codec encodes (other packets decode,
about 75 types); NMEA encodes GGA, RMC, VTG, HDT and ZDA and decodes 30
sentence types.
"""

import os
import tempfile

import morvek
from morvek import Clock

# A short drive north-east, one fix per second.
TRACK = [(48.137154 + 0.0001 * i, 11.576124 + 0.00015 * i, 519.0 + 0.5 * i) for i in range(4)]


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "receiver.bin")
        open(path, "wb").close()

        # Both writers append to one file; each send writes its bytes at once,
        # so the stream interleaves as the sends do.
        clock = Clock(start=1767268800.0)  # 2026-01-01T12:00:00Z
        with morvek.open(f"file://{path}?append", "ubx", clock=clock) as ubx, \
                morvek.open(f"file://{path}?append", "nmea", clock=clock, talker="GN") as nmea:
            for lat, lon, height in TRACK:
                # Time fields (itow, year ... nanosec) default to the message time.
                ubx.send("NAV-PVT", {"lat": lat, "lon": lon, "height": height, "height_msl": height - 47.0,
                                     "fix_type": 3, "num_satellites": 14, "g_speed": 12.5, "head_motion": 45.0,
                                     "h_acc": 0.8, "v_acc": 1.2, "pdop": 1.1})
                nmea.send("GGA", {"latitude": lat, "longitude": lon, "fix_type": "Rtk", "fix_satellites": 14,
                                  "hdop": 0.7, "altitude": height - 47.0, "geoid_separation": 47.0})
                nmea.send("RMC", {"lat": lat, "lon": lon, "speed_over_ground": 24.3, "true_course": 45.0})
                clock.advance(1.0)

        with open(path, "rb") as f:
            stream = f.read()
        print(f"{len(stream)} bytes written; the start of the stream: {stream[:24]!r}...")

        print("\nread with the ubx codec:")
        with morvek.open(f"file://{path}", "ubx") as ch:
            for m in ch:
                print(f"  {m.name}  {m['year']}-{m['month']:02}-{m['day']:02} {m['hour']:02}:{m['min']:02}:"
                      f"{m['sec']:02}  itow={m['itow']}  lat={m['lat']:.7f} lon={m['lon']:.7f}  "
                      f"height={m['height']:.3f} m  speed={m['g_speed']} m/s  sats={m['num_satellites']}")

        print("\nread with the nmea codec:")
        with morvek.open(f"file://{path}", "nmea") as ch:
            for m in ch:
                if m.name == "GGA":
                    print(f"  {m['talker']}{m.name}  {m['fix_time']}  {m['latitude']:.6f}, {m['longitude']:.6f}  "
                          f"fix={m['fix_type']} sats={m['fix_satellites']} alt={m['altitude']:.1f} m")
                else:
                    print(f"  {m['talker']}{m.name}  {m['fix_date']} {m['fix_time']}  {m['status_of_fix']}  "
                          f"{m['speed_over_ground']:.1f} kn  course {m['true_course']:.1f}")
                print(f"      {m.data.decode().strip()}")


if __name__ == "__main__":
    main()
