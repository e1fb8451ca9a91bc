"""Generated FIBEX networks for the peer cross-check and the load benchmark.

The files use only what both morvek and canmatrix read: CAN frames of one or two
byte-aligned PDUs, little- and big-endian integer signals with LINEAR or TEXTTABLE
codings, physical limits and units, and ECU ports that name every frame and
signal instance (canmatrix needs those references).
"""

import random
from xml.sax.saxutils import escape

HEADER = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<fx:FIBEX xmlns:fx="http://www.asam.net/xml/fbx" xmlns:ho="http://www.asam.net/xml" '
    'xmlns:can="http://www.asam.net/xml/fbx/can" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">\n'
)


class _Signal:
    def __init__(self, sid, name, start, size, big_endian, signed, coding):
        self.sid, self.name, self.start, self.size = sid, name, start, size
        self.big_endian, self.signed, self.coding = big_endian, signed, coding


def _layout(rng, pdu_bytes, prefix, counter):
    """Signals packed into whole bytes of a PDU, no two overlapping."""
    signals, byte = [], 0
    while byte < pdu_bytes:
        size = rng.choice([1, 3, 4, 8, 10, 12, 16, 20, 24, 32])
        nbytes = (size + 7) // 8
        if byte + nbytes > pdu_bytes:
            size = rng.randint(1, 8 * (pdu_bytes - byte))
            nbytes = (size + 7) // 8
        big_endian = rng.random() < 0.4
        if big_endian:
            first = byte * 8 + (8 * nbytes - size)  # counted from the most significant bit
            start = first ^ 7
        else:
            start = byte * 8 + rng.randint(0, 8 * nbytes - size)
        signed = rng.random() < 0.3
        kind = rng.choice(["linear", "linear", "identical", "table"])
        counter[0] += 1
        sid = "SIG_%s_%d" % (prefix, counter[0])
        signals.append(_Signal(sid, "S%d" % counter[0], start, size, big_endian, signed, kind))
        byte += nbytes
    return signals


def _base_type(size, signed):
    for bits in (8, 16, 32, 64):
        if size <= bits:
            return ("A_INT%d" if signed else "A_UINT%d") % bits
    return "A_UINT64"


def _coding(rng, s):
    base = _base_type(s.size, s.signed)
    head = ('<fx:CODING ID="COD_%s"><ho:SHORT-NAME>COD_%s</ho:SHORT-NAME>'
            '<ho:CODED-TYPE ho:BASE-DATA-TYPE="%s" CATEGORY="STANDARD-LENGTH-TYPE">'
            '<ho:BIT-LENGTH>%d</ho:BIT-LENGTH></ho:CODED-TYPE><ho:COMPU-METHODS>') % (s.sid, s.sid, base, s.size)
    if s.coding == "table":
        scales = "".join(
            '<ho:COMPU-SCALE><ho:LOWER-LIMIT>%d</ho:LOWER-LIMIT><ho:UPPER-LIMIT>%d</ho:UPPER-LIMIT>'
            '<ho:COMPU-CONST><ho:VT>%s</ho:VT></ho:COMPU-CONST></ho:COMPU-SCALE>' % (v, v, "V%d_%s" % (v, s.name))
            for v in range(min(4, 1 << (s.size - 1)) if s.signed else min(4, 1 << s.size)))
        body = ('<ho:COMPU-METHOD><ho:SHORT-NAME>CM</ho:SHORT-NAME><ho:CATEGORY>TEXTTABLE</ho:CATEGORY>'
                '<ho:COMPU-INTERNAL-TO-PHYS><ho:COMPU-SCALES>%s</ho:COMPU-SCALES></ho:COMPU-INTERNAL-TO-PHYS>'
                '</ho:COMPU-METHOD>') % scales
    else:
        factor, offset = (1, 0) if s.coding == "identical" else (rng.choice([0.5, 0.1, 2, 0.25, 0.01]),
                                                                  rng.choice([0, -40, 10, -0.5]))
        unit = rng.choice(["U_KMH", "U_RPM", "U_NONE"])
        body = ('<ho:COMPU-METHOD><ho:SHORT-NAME>CM</ho:SHORT-NAME><ho:CATEGORY>LINEAR</ho:CATEGORY>'
                '<ho:UNIT-REF ID-REF="%s"/><ho:PHYS-CONSTRS><ho:SCALE-CONSTR VALIDITY="VALID">'
                '<ho:LOWER-LIMIT>%s</ho:LOWER-LIMIT><ho:UPPER-LIMIT>%s</ho:UPPER-LIMIT></ho:SCALE-CONSTR>'
                '</ho:PHYS-CONSTRS><ho:COMPU-INTERNAL-TO-PHYS><ho:COMPU-SCALES><ho:COMPU-SCALE>'
                '<ho:COMPU-RATIONAL-COEFFS><ho:COMPU-NUMERATOR><ho:V>%r</ho:V><ho:V>%r</ho:V></ho:COMPU-NUMERATOR>'
                '<ho:COMPU-DENOMINATOR><ho:V>1</ho:V></ho:COMPU-DENOMINATOR></ho:COMPU-RATIONAL-COEFFS>'
                '</ho:COMPU-SCALE></ho:COMPU-SCALES></ho:COMPU-INTERNAL-TO-PHYS></ho:COMPU-METHOD>') % (
                    unit, -1000, 1000, offset, factor)
    return head + body + "</ho:COMPU-METHODS></fx:CODING>"


def network(frames, seed=1):
    """FIBEX text of one CAN channel with `frames` frames."""
    rng = random.Random(seed)
    counter = [0]
    out_frames, out_pdus, out_signals, out_codings, triggerings = [], [], [], [], []
    instance_ids = []
    for i in range(frames):
        name = "Frame%d" % i
        two_pdus = i % 5 == 4
        fd = i % 7 == 6
        size = 16 if fd else 8
        pdu_bytes = size // 2 if two_pdus else size
        pdu_names = ["%s_P%d" % (name, k) for k in range(2)] if two_pdus else [name]
        pdu_instances = []
        for k, pdu_name in enumerate(pdu_names):
            signals = _layout(rng, pdu_bytes, "%d_%d" % (i, k), counter)
            sis = []
            for s in signals:
                sis.append('<fx:SIGNAL-INSTANCE ID="SI_%s"><fx:BIT-POSITION>%d</fx:BIT-POSITION>'
                           '<fx:IS-HIGH-LOW-BYTE-ORDER>%s</fx:IS-HIGH-LOW-BYTE-ORDER>'
                           '<fx:SIGNAL-REF ID-REF="%s"/></fx:SIGNAL-INSTANCE>'
                           % (s.sid, s.start, "true" if s.big_endian else "false", s.sid))
                instance_ids.append("SI_" + s.sid)
                out_signals.append('<fx:SIGNAL ID="%s"><ho:SHORT-NAME>%s</ho:SHORT-NAME><ho:DESC>%s</ho:DESC>'
                                   '<fx:CODING-REF ID-REF="COD_%s"/></fx:SIGNAL>'
                                   % (s.sid, s.name, escape("signal %s & co" % s.name), s.sid))
                out_codings.append(_coding(rng, s))
            out_pdus.append('<fx:PDU ID="PDU_%s"><ho:SHORT-NAME>%s</ho:SHORT-NAME><fx:BYTE-LENGTH>%d</fx:BYTE-LENGTH>'
                            '<fx:PDU-TYPE>APPLICATION</fx:PDU-TYPE><fx:SIGNAL-INSTANCES>%s</fx:SIGNAL-INSTANCES></fx:PDU>'
                            % (pdu_name, pdu_name, pdu_bytes, "".join(sis)))
            pdu_instances.append('<fx:PDU-INSTANCE ID="PI_%s"><fx:PDU-REF ID-REF="PDU_%s"/>'
                                 '<fx:BIT-POSITION>%d</fx:BIT-POSITION>'
                                 '<fx:IS-HIGH-LOW-BYTE-ORDER>false</fx:IS-HIGH-LOW-BYTE-ORDER></fx:PDU-INSTANCE>'
                                 % (pdu_name, pdu_name, k * pdu_bytes * 8))
        out_frames.append('<fx:FRAME ID="FRAME_%s"><ho:SHORT-NAME>%s</ho:SHORT-NAME><ho:DESC>frame %d</ho:DESC>'
                          '<fx:BYTE-LENGTH>%d</fx:BYTE-LENGTH><fx:FRAME-TYPE>APPLICATION</fx:FRAME-TYPE>'
                          '<fx:PDU-INSTANCES>%s</fx:PDU-INSTANCES></fx:FRAME>' % (name, name, i, size, "".join(pdu_instances)))
        ident = 0x100 + i if i % 3 else 0x18F00000 + i
        extended = ' EXTENDED-ADDRESSING="true"' if ident > 0x7FF else ""
        fd_xml = "<fx:CAN-FRAME-TX-BEHAVIOR>CAN-FD</fx:CAN-FRAME-TX-BEHAVIOR>" if fd else ""
        triggerings.append('<fx:FRAME-TRIGGERING ID="FT_%s"><fx:TIMINGS><fx:CYCLIC-TIMING><fx:REPEATING-TIME-RANGE>'
                           '<fx:VALUE>PT0.1S</fx:VALUE></fx:REPEATING-TIME-RANGE></fx:CYCLIC-TIMING></fx:TIMINGS>'
                           '<fx:IDENTIFIER><fx:IDENTIFIER-VALUE%s>%d</fx:IDENTIFIER-VALUE></fx:IDENTIFIER>'
                           '<fx:FRAME-REF ID-REF="FRAME_%s"/>%s</fx:FRAME-TRIGGERING>'
                           % (name, extended, ident, name, fd_xml))
    sender_ports = "".join('<fx:OUTPUT-PORT ID="OP_%d"><fx:FRAME-TRIGGERING-REF ID-REF="FT_Frame%d"/></fx:OUTPUT-PORT>'
                           % (i, i) for i in range(frames))
    receiver_ports = "".join('<fx:INPUT-PORT ID="IP_%d"><fx:FRAME-TRIGGERING-REF ID-REF="FT_Frame%d"/></fx:INPUT-PORT>'
                             % (i, i) for i in range(0, frames, 2))
    signal_refs = "".join('<fx:INCLUDED-SIGNAL><fx:SIGNAL-INSTANCE-REF ID-REF="%s"/></fx:INCLUDED-SIGNAL>' % sid
                          for sid in instance_ids)
    ecus = ('<fx:ECUS><fx:ECU ID="ECU_GW"><ho:SHORT-NAME>Gateway</ho:SHORT-NAME><fx:CONNECTORS>'
            '<fx:CONNECTOR ID="CON_GW"><fx:CHANNEL-REF ID-REF="CH_CAN"/><fx:OUTPUTS>%s</fx:OUTPUTS></fx:CONNECTOR>'
            '</fx:CONNECTORS></fx:ECU><fx:ECU ID="ECU_DASH"><ho:SHORT-NAME>Dash</ho:SHORT-NAME><fx:CONNECTORS>'
            '<fx:CONNECTOR ID="CON_DASH"><fx:CHANNEL-REF ID-REF="CH_CAN"/><fx:INPUTS>%s'
            '<fx:INPUT-PORT ID="IP_SIGNALS"><fx:INCLUDED-SIGNALS>%s</fx:INCLUDED-SIGNALS></fx:INPUT-PORT>'
            '</fx:INPUTS></fx:CONNECTOR></fx:CONNECTORS></fx:ECU></fx:ECUS>') % (sender_ports, receiver_ports, signal_refs)
    units = ('<ho:UNIT-SPEC><ho:UNITS><ho:UNIT ID="U_KMH"><ho:SHORT-NAME>kmh</ho:SHORT-NAME>'
             '<ho:DISPLAY-NAME>km/h</ho:DISPLAY-NAME></ho:UNIT><ho:UNIT ID="U_RPM"><ho:SHORT-NAME>rpm</ho:SHORT-NAME>'
             '<ho:DISPLAY-NAME>rpm</ho:DISPLAY-NAME></ho:UNIT><ho:UNIT ID="U_NONE"><ho:SHORT-NAME>none</ho:SHORT-NAME>'
             '<ho:DISPLAY-NAME></ho:DISPLAY-NAME></ho:UNIT></ho:UNITS></ho:UNIT-SPEC>')
    return "".join([
        HEADER,
        '<fx:PROJECT ID="PROJ"><ho:SHORT-NAME>generated</ho:SHORT-NAME></fx:PROJECT>\n<fx:ELEMENTS>',
        '<fx:CLUSTERS><fx:CLUSTER ID="CL_CAN"><ho:SHORT-NAME>CAN</ho:SHORT-NAME>'
        '<fx:PROTOCOL xsi:type="can:PROTOCOL-TYPE">CAN</fx:PROTOCOL><fx:CHANNEL-REFS>'
        '<fx:CHANNEL-REF ID-REF="CH_CAN"/></fx:CHANNEL-REFS></fx:CLUSTER></fx:CLUSTERS>\n',
        '<fx:CHANNELS><fx:CHANNEL ID="CH_CAN"><ho:SHORT-NAME>CAN</ho:SHORT-NAME><fx:FRAME-TRIGGERINGS>',
        "\n".join(triggerings), '</fx:FRAME-TRIGGERINGS></fx:CHANNEL></fx:CHANNELS>\n', ecus, "\n",
        "<fx:PDUS>", "\n".join(out_pdus), "</fx:PDUS>\n<fx:FRAMES>", "\n".join(out_frames), "</fx:FRAMES>\n",
        "<fx:SIGNALS>", "\n".join(out_signals), "</fx:SIGNALS>\n</fx:ELEMENTS>\n",
        "<fx:PROCESSING-INFORMATION>", units, "<fx:CODINGS>", "\n".join(out_codings),
        "</fx:CODINGS></fx:PROCESSING-INFORMATION>\n</fx:FIBEX>\n",
    ])
