"""A LIN channel of a FIBEX network: named frames, checksums and a schedule table.

The example writes a small FIBEX file with one LIN cluster (two frames: "Door"
with the enhanced checksum, "Seat" with the classic one; a schedule table
"Main"), opens the channel "BodyLin" of it with the `fibex` codec on an
in-process bus, and shows:

- a named message sent by one channel and received, decoded, by another, with
  the LIN identifier and checksum the codec put on the frame;
- a raw channel on the same bus seeing the frame's bytes;
- periodic sends with `every(None, ...)`: the period comes from the schedule
  table, and on a simulated `Clock` they run inside `clock.advance()`.
"""

import os
import tempfile

import morvek
from morvek import Clock

FIBEX = """\
<?xml version="1.0" encoding="UTF-8"?>
<fx:FIBEX xmlns:fx="http://www.asam.net/xml/fbx" xmlns:ho="http://www.asam.net/xml"
          xmlns:lin="http://www.asam.net/xml/fbx/lin"
          xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
  <fx:PROJECT ID="P"><ho:SHORT-NAME>body</ho:SHORT-NAME></fx:PROJECT>
  <fx:ELEMENTS>
    <fx:CLUSTERS>
      <fx:CLUSTER ID="CL_LIN"><ho:SHORT-NAME>Body</ho:SHORT-NAME>
        <fx:PROTOCOL xsi:type="lin:PROTOCOL-TYPE">LIN</fx:PROTOCOL>
        <fx:PROTOCOL-VERSION>2.1</fx:PROTOCOL-VERSION>
        <fx:CHANNEL-REFS><fx:CHANNEL-REF ID-REF="CH_LIN"/></fx:CHANNEL-REFS>
      </fx:CLUSTER>
    </fx:CLUSTERS>
    <fx:CHANNELS>
      <fx:CHANNEL ID="CH_LIN"><ho:SHORT-NAME>BodyLin</ho:SHORT-NAME>
        <fx:FRAME-TRIGGERINGS>
          <fx:FRAME-TRIGGERING ID="FT_DOOR">
            <fx:IDENTIFIER><fx:IDENTIFIER-VALUE>0x0A</fx:IDENTIFIER-VALUE></fx:IDENTIFIER>
            <fx:FRAME-REF ID-REF="F_DOOR"/>
          </fx:FRAME-TRIGGERING>
          <fx:FRAME-TRIGGERING ID="FT_SEAT">
            <fx:IDENTIFIER><fx:IDENTIFIER-VALUE>11</fx:IDENTIFIER-VALUE></fx:IDENTIFIER>
            <fx:FRAME-REF ID-REF="F_SEAT"/>
            <lin:CHECKSUM-TYPE>classic</lin:CHECKSUM-TYPE>
          </fx:FRAME-TRIGGERING>
        </fx:FRAME-TRIGGERINGS>
        <lin:SCHEDULE-TABLES>
          <lin:SCHEDULE-TABLE ID="ST_MAIN"><ho:SHORT-NAME>Main</ho:SHORT-NAME>
            <lin:SCHEDULE-TABLE-ENTRIES>
              <lin:APPLICATION-ENTRY><lin:DELAY>PT0.01S</lin:DELAY><lin:FRAME-TRIGGERING-REF ID-REF="FT_DOOR"/></lin:APPLICATION-ENTRY>
              <lin:APPLICATION-ENTRY><lin:DELAY>PT0.02S</lin:DELAY><lin:FRAME-TRIGGERING-REF ID-REF="FT_SEAT"/></lin:APPLICATION-ENTRY>
            </lin:SCHEDULE-TABLE-ENTRIES>
          </lin:SCHEDULE-TABLE>
        </lin:SCHEDULE-TABLES>
      </fx:CHANNEL>
    </fx:CHANNELS>
    <fx:FRAMES>
      <fx:FRAME ID="F_DOOR"><ho:SHORT-NAME>Door</ho:SHORT-NAME><fx:BYTE-LENGTH>2</fx:BYTE-LENGTH>
        <fx:PDU-INSTANCES><fx:PDU-INSTANCE ID="PI1"><fx:PDU-REF ID-REF="PDU_DOOR"/><fx:BIT-POSITION>0</fx:BIT-POSITION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER></fx:PDU-INSTANCE></fx:PDU-INSTANCES>
      </fx:FRAME>
      <fx:FRAME ID="F_SEAT"><ho:SHORT-NAME>Seat</ho:SHORT-NAME><fx:BYTE-LENGTH>1</fx:BYTE-LENGTH>
        <fx:PDU-INSTANCES><fx:PDU-INSTANCE ID="PI2"><fx:PDU-REF ID-REF="PDU_SEAT"/><fx:BIT-POSITION>0</fx:BIT-POSITION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER></fx:PDU-INSTANCE></fx:PDU-INSTANCES>
      </fx:FRAME>
    </fx:FRAMES>
    <fx:PDUS>
      <fx:PDU ID="PDU_DOOR"><ho:SHORT-NAME>DoorPdu</ho:SHORT-NAME><fx:BYTE-LENGTH>2</fx:BYTE-LENGTH>
        <fx:SIGNAL-INSTANCES>
          <fx:SIGNAL-INSTANCE ID="SI1"><fx:BIT-POSITION>0</fx:BIT-POSITION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER><fx:SIGNAL-REF ID-REF="S_STATE"/></fx:SIGNAL-INSTANCE>
          <fx:SIGNAL-INSTANCE ID="SI2"><fx:BIT-POSITION>8</fx:BIT-POSITION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER><fx:SIGNAL-REF ID-REF="S_WINDOW"/></fx:SIGNAL-INSTANCE>
        </fx:SIGNAL-INSTANCES>
      </fx:PDU>
      <fx:PDU ID="PDU_SEAT"><ho:SHORT-NAME>SeatPdu</ho:SHORT-NAME><fx:BYTE-LENGTH>1</fx:BYTE-LENGTH>
        <fx:SIGNAL-INSTANCES>
          <fx:SIGNAL-INSTANCE ID="SI3"><fx:BIT-POSITION>0</fx:BIT-POSITION><fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER><fx:SIGNAL-REF ID-REF="S_SEAT"/></fx:SIGNAL-INSTANCE>
        </fx:SIGNAL-INSTANCES>
      </fx:PDU>
    </fx:PDUS>
    <fx:SIGNALS>
      <fx:SIGNAL ID="S_STATE"><ho:SHORT-NAME>DoorState</ho:SHORT-NAME><fx:CODING-REF ID-REF="C_STATE"/></fx:SIGNAL>
      <fx:SIGNAL ID="S_WINDOW"><ho:SHORT-NAME>WindowPct</ho:SHORT-NAME><fx:CODING-REF ID-REF="C_PCT"/></fx:SIGNAL>
      <fx:SIGNAL ID="S_SEAT"><ho:SHORT-NAME>SeatPos</ho:SHORT-NAME><fx:CODING-REF ID-REF="C_U8"/></fx:SIGNAL>
    </fx:SIGNALS>
  </fx:ELEMENTS>
  <fx:PROCESSING-INFORMATION>
    <fx:CODINGS>
      <fx:CODING ID="C_U8">
        <ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UINT8" CATEGORY="STANDARD-LENGTH-TYPE"><ho:BIT-LENGTH>8</ho:BIT-LENGTH></ho:CODED-TYPE>
        <ho:COMPU-METHODS><ho:COMPU-METHOD><ho:CATEGORY>IDENTICAL</ho:CATEGORY></ho:COMPU-METHOD></ho:COMPU-METHODS>
      </fx:CODING>
      <fx:CODING ID="C_STATE">
        <ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UINT8" CATEGORY="STANDARD-LENGTH-TYPE"><ho:BIT-LENGTH>8</ho:BIT-LENGTH></ho:CODED-TYPE>
        <ho:COMPU-METHODS><ho:COMPU-METHOD><ho:CATEGORY>TEXTTABLE</ho:CATEGORY>
          <ho:COMPU-INTERNAL-TO-PHYS><ho:COMPU-SCALES>
            <ho:COMPU-SCALE><ho:LOWER-LIMIT>0</ho:LOWER-LIMIT><ho:UPPER-LIMIT>0</ho:UPPER-LIMIT><ho:COMPU-CONST><ho:VT>Closed</ho:VT></ho:COMPU-CONST></ho:COMPU-SCALE>
            <ho:COMPU-SCALE><ho:LOWER-LIMIT>1</ho:LOWER-LIMIT><ho:UPPER-LIMIT>1</ho:UPPER-LIMIT><ho:COMPU-CONST><ho:VT>Open</ho:VT></ho:COMPU-CONST></ho:COMPU-SCALE>
          </ho:COMPU-SCALES></ho:COMPU-INTERNAL-TO-PHYS>
        </ho:COMPU-METHOD></ho:COMPU-METHODS>
      </fx:CODING>
      <!-- 0.5 % per bit -->
      <fx:CODING ID="C_PCT">
        <ho:CODED-TYPE ho:BASE-DATA-TYPE="A_UINT8" CATEGORY="STANDARD-LENGTH-TYPE"><ho:BIT-LENGTH>8</ho:BIT-LENGTH></ho:CODED-TYPE>
        <ho:COMPU-METHODS><ho:COMPU-METHOD><ho:CATEGORY>LINEAR</ho:CATEGORY>
          <ho:COMPU-INTERNAL-TO-PHYS><ho:COMPU-SCALES><ho:COMPU-SCALE><ho:COMPU-RATIONAL-COEFFS>
            <ho:COMPU-NUMERATOR><ho:V>0</ho:V><ho:V>0.5</ho:V></ho:COMPU-NUMERATOR>
            <ho:COMPU-DENOMINATOR><ho:V>1</ho:V></ho:COMPU-DENOMINATOR>
          </ho:COMPU-RATIONAL-COEFFS></ho:COMPU-SCALE></ho:COMPU-SCALES></ho:COMPU-INTERNAL-TO-PHYS>
        </ho:COMPU-METHOD></ho:COMPU-METHODS>
      </fx:CODING>
    </fx:CODINGS>
  </fx:PROCESSING-INFORMATION>
</fx:FIBEX>
"""


def main():
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "body.xml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(FIBEX)
        codec = f"fibex:{path}"

        # The same channel of the network on both ends of an in-process bus, and
        # a raw channel that sees the LIN frames as bytes.
        with morvek.open("mem://lin", codec, channel="BodyLin") as master, \
                morvek.open("mem://lin", codec, channel="BodyLin") as slave, \
                morvek.open("mem://lin") as monitor:
            master.send("Door", {"DoorState": "Open", "WindowPct": 42.5})
            got = slave.recv(timeout=1.0)
            print(f"{got.name}: {got.fields}")
            print(f"  LIN id 0x{got.id:02X}, enhanced checksum {got.enhanced}, checksum 0x{got.checksum:02X}")
            frame = monitor.recv(timeout=1.0)
            print(f"  on the wire: {frame.data.hex(' ')} (checksum 0x{frame.checksum:02X})")

            master.send("Seat", {"SeatPos": 7})
            got = slave.recv(timeout=1.0)
            print(f"{got.name}: {got.fields}, classic checksum 0x{got.checksum:02X}")
            monitor.recv(timeout=1.0)

        # every(None, ...) takes the period from the schedule table: the table
        # "Main" lasts 30 ms and sends Door once in it. On a simulated clock the
        # sends happen inside advance(), and a channel on the clock stamps what
        # it receives with the clock's time.
        clock = Clock()
        with morvek.open("mem://sched", codec, channel="BodyLin", schedule="Main", clock=clock) as master, \
                morvek.open("mem://sched", codec, channel="BodyLin", clock=clock) as slave:
            print("\nDoor as the table Main schedules it, over 100 ms of simulated time:")
            with master.every(None, "Door", {"DoorState": "Closed", "WindowPct": 0}) as door:
                while clock.now < 0.1:
                    for message in iter(lambda: slave.recv(timeout=0), None):
                        print(f"  t={message.timestamp * 1000:5.1f} ms  {message.name} {message.fields}")
                    clock.advance(0.005)
                print(f"  {door.sent_count} sends, period {door.period * 1000:.0f} ms")

if __name__ == "__main__":
    main()
