"""A CAN log read through a DBC file, with AUTOSAR end-to-end protection.

The example writes a small DBC file, encodes named messages with the `dbc`
codec on an in-process bus (the frames of "Brake" are protected by E2E
profile 5 as they are encoded), writes the frames into a candump log with
times of its own, spoils one frame, and reads the log back through a
`file://` channel with the same DBC: every frame comes out as a named message
with its signal values, the time the log recorded, and an "e2e" field with
the protection's verdict.

A candump log has no extension of its own (".log" opens a raw file), so the
URLs say `?format=candump`; BLF and ASC logs are recognised by their
extensions (".blf", ".asc").
"""

import os
import tempfile

import morvek

DBC = """\
VERSION ""

NS_ :

BS_:

BU_: Engine Brakes Dash

BO_ 256 EngineData: 8 Engine
 SG_ Rpm : 0|16@1+ (0.25,0) [0|16383.75] "rpm" Dash
 SG_ CoolantTemp : 16|8@1+ (1,-40) [-40|215] "degC" Dash
 SG_ Gear : 24|4@1+ (1,0) [0|15] "" Dash

BO_ 257 Brake: 8 Brakes
 SG_ Crc : 0|16@1+ (1,0) [0|65535] "" Dash
 SG_ Counter : 16|8@1+ (1,0) [0|255] "" Dash
 SG_ Pressure : 24|16@1+ (0.1,0) [0|6553.5] "bar" Dash
 SG_ Pedal : 40|1@1+ (1,0) [0|1] "" Dash

VAL_ 256 Gear 0 "Neutral" 1 "First" 2 "Second" 3 "Third" ;
"""

# Profile 5 protects "Brake": a 16-bit CRC and an 8-bit counter at the start of
# the frame, filled in when the message is encoded and checked when decoded.
E2E = {"Brake": {"profile": 5, "data_id": 0x1234, "signals": ["Crc", "Counter"]}}


def main():
    with tempfile.TemporaryDirectory() as tmp:
        dbc_path = os.path.join(tmp, "car.dbc")
        with open(dbc_path, "w", encoding="ascii") as f:
            f.write(DBC)
        codec = f"dbc:{dbc_path}"
        log = os.path.join(tmp, "drive.log")

        # Encode ten messages on an in-process bus (the Brake frames get their
        # CRC and counter from the protection) and log the frames a raw channel
        # sees, in candump's text form, 10 ms apart from 2026-01-01T00:00:00Z.
        with morvek.open("mem://car", codec, e2e=E2E) as ecu, morvek.open("mem://car") as tap:
            for i in range(5):
                ecu.send("EngineData", {"Rpm": 800 + 150 * i, "CoolantTemp": 60 + i, "Gear": min(i, 3)})
                ecu.send("Brake", {"Pressure": 2.5 * i, "Pedal": i % 2})
            frames = [tap.recv(timeout=1.0) for _ in range(10)]
        t0 = 1767225600.0
        lines = [f"({t0 + 0.01 * k:.6f}) can0 {f.id:03X}#{f.data.hex().upper()}\n" for k, f in enumerate(frames)]
        print("the log (first lines):")
        for line in lines[:4]:
            print("   ", line.rstrip())

        # Spoil a byte of the third Brake frame, as a faulty sender would.
        head, data = lines[5].rsplit("#", 1)
        lines[5] = f"{head}#{data[:6]}FF{data[8:]}"
        with open(log, "w", encoding="ascii") as f:
            f.writelines(lines)

        # Read it back: the timestamps are the log's own times. The spoiled
        # frame fails its CRC check; the one after it then reports the gap in
        # the counter sequence.
        print("\ndecoded through the DBC:")
        with morvek.open(f"file://{log}?format=candump", codec, e2e=E2E) as replay:
            for message in replay:
                fields = ", ".join(f"{k}={v}" for k, v in message.fields.items())
                print(f"  t={message.timestamp:.3f}  {message.name:<10} id=0x{message.id:03X}  {fields}")

        # Without decode_choices the enumerated signal stays a number.
        with morvek.open(f"file://{log}?format=candump", codec, decode_choices=False) as replay:
            first = replay.recv(timeout=1.0)
            print(f"\nwith decode_choices=False: Gear={first['Gear']!r}")


if __name__ == "__main__":
    main()
