#!/usr/bin/env python3
"""Writes the generated tables of docs/gnss.md and docs/lidar.md, so that they
cannot drift from the code.

The tables come from two places that check each other:

- the catalogues in the core's sources (core/src/gnss/ubx_catalogue.cpp,
  nmea_sentence.cpp, rtcm_tables.cpp, sbf_blocks.cpp, core/src/lidar/proto.cpp),
  read by a small reader of the C++ initialiser syntax they are written in
  (rtcm_tables.cpp through the C preprocessor, for its macros): wire types,
  offsets, scales, bit widths;
- the built extension module, which decodes sample frames of every UBX
  packet type, NMEA sentence type and SBF block type and opens every built-in
  lidar model: field names as a user sees them, value kinds, packet sizes.

A field the sources name that the module does not give (or the other way
round) stops the script with an error: the reader no longer understands the
sources, and must be mended before the docs can be written.

Each table sits between the lines <!-- BEGIN GENERATED name --> and
<!-- END GENERATED name --> of its page; everything else is written by hand.

    PYTHONPATH=build/python python3 scripts/gen_docs.py          # rewrite the tables
    PYTHONPATH=build/python python3 scripts/gen_docs.py --check  # exit 1 if a page differs

`--check` also checks python/morvek/lidar_profile.proto against the profile
reader (field numbers, names and types).
"""

import argparse
import math
import os
import re
import shutil
import struct
import subprocess
import sys

import morvek
from morvek import Message

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC = os.path.join(ROOT, "core", "src")


def read(*parts):
    with open(os.path.join(ROOT, *parts), encoding="utf-8") as f:
        return f.read()


class Mismatch(Exception):
    """The sources and the module disagree."""


# --------------------------------------------------------------- C++ initialisers

TOKEN = re.compile(r"""
    (?P<ws>\s+|//[^\n]*|/\*.*?\*/)
  | (?P<str>"(?:[^"\\]|\\.)*")
  | (?P<chr>'(?:[^'\\]|\\.)')
  | (?P<num>0[xX][0-9a-fA-F.]+(?:[pP][-+]?\d+)?|\d+\.?\d*(?:[eE][-+]?\d+)?|\.\d+(?:[eE][-+]?\d+)?)
  | (?P<id>[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)
  | (?P<op>->|&&|\|\||<<|>>|[-+*/%<>=!&|^~?:;,.(){}\[\]#])
""", re.S | re.X)


def tokenize(text):
    out = []
    pos = 0
    while pos < len(text):
        m = TOKEN.match(text, pos)
        if not m:
            raise ValueError(f"cannot read {text[pos:pos + 40]!r}")
        pos = m.end()
        if m.lastgroup != "ws":
            out.append((m.lastgroup, m.group()))
    return out


class Call:
    def __init__(self, name, args):
        self.name, self.args = name, args

    def __repr__(self):
        return f"{self.name}({', '.join(map(repr, self.args))})"


class Init(list):
    """A braced initialiser list."""


class Ident(str):
    pass


class Opaque:
    """Something the tables do not need read: a lambda, an expression."""

    def __repr__(self):
        return "<opaque>"


class Parser:
    def __init__(self, tokens):
        self.t, self.i = tokens, 0

    def peek(self, k=0):
        return self.t[self.i + k][1] if self.i + k < len(self.t) else None

    def take(self, want=None):
        kind, value = self.t[self.i]
        if want is not None and value != want:
            raise ValueError(f"expected {want!r}, found {value!r} near {self.context()}")
        self.i += 1
        return kind, value

    def context(self):
        return " ".join(v for _, v in self.t[max(0, self.i - 8):self.i + 8])

    def skip_balanced(self, open_, close):
        depth = 0
        while True:
            _, v = self.take()
            depth += v == open_
            depth -= v == close
            if depth == 0:
                return

    def args(self, close):
        items = []
        while self.peek() != close:
            items.append(self.expr())
            if self.peek() == ",":
                self.take()
        self.take(close)
        return items

    def expr(self):
        value = self.operand()
        # Arithmetic and comparisons are not needed: keep the operand, mark it opaque.
        while self.peek() in ("+", "-", "*", "/", "|", "<<", ">>", "==", "<", ">"):
            self.take()
            self.operand()
            value = Opaque()
        if self.peek() == "?":
            self.take()
            a = self.expr()
            self.take(":")
            b = self.expr()
            value = ("?", value, a, b)
        return value

    def operand(self):
        kind, v = self.t[self.i]
        if v == "[":  # a lambda: captures, parameters, body
            self.skip_balanced("[", "]")
            if self.peek() == "(":
                self.skip_balanced("(", ")")
            while self.peek() != "{":
                self.take()
            self.skip_balanced("{", "}")
            return Opaque()
        if v == "{":
            self.take()
            return Init(self.args("}"))
        if v in ("-", "&", "!"):
            self.take()
            inner = self.operand()
            if v == "-" and isinstance(inner, (int, float)):
                return -inner
            return inner if v == "&" else Opaque()
        if v == "(":
            self.take()
            inner = self.expr()
            self.take(")")
            return inner
        self.take()
        if kind == "str":
            s = bytes(v[1:-1], "utf-8").decode("unicode_escape")
            while self.i < len(self.t) and self.t[self.i][0] == "str":
                s += bytes(self.take()[1][1:-1], "utf-8").decode("unicode_escape")
            return s
        if kind == "chr":
            return v[1:-1]
        if kind == "num":
            text = v.rstrip("uUlLfF") if not v.lower().startswith("0x") else v
            if text.lower().startswith("0x") and "p" in text.lower():
                return float.fromhex(text)
            if text.lower().startswith("0x"):
                return int(text, 16)
            return float(text) if any(c in text for c in ".eE") else int(text)
        if kind == "id":
            if self.peek() == "<" and v in ("static_cast", "std::size_t", "sentence", "layout"):
                depth = 0
                targs = []
                while True:
                    _, x = self.take()
                    depth += x == "<"
                    depth -= x == ">"
                    targs.append(x)
                    if depth == 0:
                        break
                v = (v, tuple(targs[1:-1]))
            if self.peek() == "(":
                self.take()
                return Call(v, self.args(")"))
            if self.peek() == "{":
                self.take()
                return Call(v, self.args("}"))
            return Ident(v if isinstance(v, str) else v[0])
        raise ValueError(f"unexpected {v!r} near {self.context()}")


def parse_expr(text):
    return Parser(tokenize(text)).expr()


def body_of(text, start):
    """The text between the braces that open at or after `start`."""
    i = text.index("{", start)
    depth = 0
    for j in range(i, len(text)):
        depth += text[j] == "{"
        depth -= text[j] == "}"
        if depth == 0:
            return text[i + 1:j]
    raise ValueError("unbalanced braces")


def constexpr_arrays(text, type_name):
    """{name: parsed initialiser} of every `constexpr TYPE name[] = {...};`."""
    out = {}
    for m in re.finditer(rf"constexpr {type_name} (\w+)\[\] = ", text):
        out[m.group(1)] = parse_expr(text[m.end():text.index("};", m.end()) + 1])
    return out


# --------------------------------------------------------------- the module

def decode_stream(codec, chunks, **options):
    """Every message a codec decodes from the packets `chunks` (bytes each)."""
    bus = f"mem://gen-docs-{codec}"
    out = []
    with morvek.open(bus) as tx, morvek.open(bus, codec, **options) as rx:
        for chunk in chunks:
            tx.send(Message(data=chunk))
        while (m := rx.recv(timeout=0.2)) is not None:
            out.append(m)
    return out


# --------------------------------------------------------------- UBX

UBX_WIRE = {"u1": "U1", "i1": "I1", "u2": "U2", "i2": "I2", "u4": "U4", "i4": "I4", "r4": "R4", "r8": "R8"}
UBX_TY = {f"Ty::{v}": v for v in UBX_WIRE.values()}


def ubx_field(node, env):
    """One field of the catalogue as a dict, from its maker call."""
    if isinstance(node, Ident):
        return dict(env[str(node)])
    if not isinstance(node, Call):
        raise ValueError(f"not a field: {node!r}")
    n, a = node.name, node.args
    if n in UBX_WIRE:
        return {"key": a[0], "off": a[1], "ty": UBX_WIRE[n], "form": "float" if n[0] == "r" else "int"}
    if n in ("scaled", "scaled32"):
        f = ubx_field(a[0], env)
        f.update(form="scaled", factor=a[1])
        return f
    if n == "as_float":
        f = ubx_field(a[0], env)
        f.update(form="float", factor=a[1] if len(a) > 1 else 1)
        return f
    if n == "byte_list":
        return {"key": a[0], "off": a[1], "ty": "U1", "form": "bytes", "count": a[2]}
    if n == "int_list":
        return {"key": a[0], "off": a[1], "ty": UBX_TY[a[2]], "form": "ints", "count": a[3]}
    if n == "bit_range":
        return {"key": a[0], "off": a[1], "ty": UBX_TY[a[2]], "form": "int", "bits": (a[3], a[4])}
    if n == "flag":
        return {"key": a[0], "off": a[1], "ty": UBX_TY[a[2]], "form": "bool", "bits": (a[3], 1)}
    if n == "named":
        f = ubx_field(a[0], env)
        f.update(form="text", names=str(a[1]))
        return f
    if n == "custom":
        return {"key": a[0], "form": "custom", "fn": str(a[1]) if isinstance(a[1], Ident) else "inline"}
    if n == "map":
        return {"key": a[0], "form": "map", "nest": [ubx_field(x, env) for x in a[1]]}
    if n == "group":
        return {"key": a[0], "form": "group", "start": a[1], "stride": a[2],
                "nest": [ubx_field(x, env) for x in a[3]], "counted": len(a) > 4}
    raise ValueError(f"unknown field maker {n}")


def ubx_types():
    text = read("core", "src", "gnss", "ubx_catalogue.cpp")
    env = {}
    helpers = {}
    for m in re.finditer(r"std::vector<Field> (\w+)\(\) \{\s*return ", text):
        helpers[m.group(1)] = parse_expr(text[m.end():text.index("};", m.end()) + 1])
    body = body_of(text, text.index("Catalogue::Catalogue()"))
    p = Parser(tokenize(body))
    types = []
    while p.i < len(p.t):
        v = p.peek()
        if v in ("{", "}", ";"):
            p.take()
        elif v == "Field":  # a local field: Field name = maker(...);
            p.take()
            _, name = p.take()
            p.take("=")
            env[name] = ubx_field(p.expr(), env)
        elif p.peek(1) == ".":  # name.member = value;
            _, name = p.take()
            p.take(".")
            _, member = p.take()
            p.take("=")
            env[name][member] = p.expr()
        else:
            node = p.expr()
            if isinstance(node, Call) and node.name == "add":
                name, cls, ident, rule, fields = node.args
                if isinstance(fields, Call):  # a helper's list
                    fields = helpers[fields.name]
                length = None
                if isinstance(rule, Call) and rule.name == "len":
                    length = (rule.args[0], rule.args[0], len(rule.args) > 1)
                elif isinstance(rule, Call) and rule.name == "len_from":
                    length = (rule.args[0], None, len(rule.args) > 3, rule.args[1], rule.args[2])
                else:
                    length = (0, None, False)
                types.append({"type": name, "cls": cls, "id": ident, "len": length,
                              "fields": [ubx_field(f, env) for f in fields]})
    # Texts of the named enumerations, from their functions.
    texts = {}
    for m in re.finditer(r"Value (\w+_text)\(std::uint64_t v\) \{", text):
        body = body_of(text, m.start())
        table = re.search(r"kNames\[\] = \{(.*?)\};|text_or_number\(v, \{(.*?)\}\)", body, re.S)
        if table:  # a table by value: number and name, runs of one name joined
            names = re.findall(r'"([^"]*)"', table.group(1) or table.group(2))
            runs = []
            for i, n in enumerate(names):
                if runs and runs[-1][2] == n:
                    runs[-1][1] = i
                else:
                    runs.append([i, i, n])
            texts[m.group(1)] = [f"{a} {n}" if a == b else f"{a}-{b} {n}" for a, b, n in runs]
            fallback = re.search(r': "(\w+)"\);', body)
            if fallback:
                texts[m.group(1)].append(f"others {fallback.group(1)}")
            elif table.group(2):
                texts[m.group(1)].append("others the number as text")
        else:
            texts[m.group(1)] = list(dict.fromkeys(re.findall(r'"([^"]*)"', body)))
    return types, texts


def message_name_of(type_name):
    for i, c in enumerate(type_name[1:], 1):
        if "A" <= c <= "Z":
            return f"{type_name[:i].upper()}-{type_name[i:].upper()}"
    return f"{type_name.upper()}-"


def ubx_frame(cls, ident, payload):
    body = bytes([cls, ident]) + struct.pack("<H", len(payload)) + payload
    a = b = 0
    for x in body:
        a = (a + x) & 0xFF
        b = (b + a) & 0xFF
    return b"\xb5\x62" + body + bytes([a, b])


def ubx_samples(types):
    """The decoded fields of one sample frame per type: a payload of the type's
    least length, filled with the first byte value its rule accepts."""
    got = {}
    for fill in (0, 1, 3, 4, 2, 5, 8, 16):
        todo = [t for t in types if t["type"] not in got]
        if not todo:
            break
        frames = []
        for t in todo:
            payload = bytearray([fill]) * t["len"][0]
            if t["type"] == "MonVer":  # three zero-terminated texts
                payload = bytearray(40)
            frames.append(ubx_frame(t["cls"], t["id"], bytes(payload)))
        messages = decode_stream("ubx", frames)
        if len(messages) != len(todo):
            raise Mismatch(f"ubx: {len(todo)} sample frames gave {len(messages)} messages")
        for t, m in zip(todo, messages):
            if m.name == message_name_of(t["type"]):
                got[t["type"]] = m.fields
    return got


def ubx_check(types, samples):
    for t in types:
        fields = samples.get(t["type"])
        if fields is None:
            raise Mismatch(f"ubx: no sample payload is recognised as {t['type']}")
        keys = {"class", "msg_id"} | {f["key"] for f in t["fields"]}
        if set(fields) != keys:
            raise Mismatch(f"ubx {t['type']}: the sources give {sorted(keys)}, the module {sorted(fields)}")


def fmt_num(x):
    if isinstance(x, float):
        if x == int(x) and abs(x) < 1e15:
            return str(int(x))
        mantissa, exponent = math.frexp(x)
        if mantissa == 0.5 and exponent <= -4:  # 2^-5 and finer: as the standards write them
            return f"2^{exponent - 1}"
        return f"{x:g}".replace("e-0", "e-")
    return str(x)


CUSTOM_UBX = {
    "inf_message": "text: the payload (null when it is not UTF-8)",
    "mon_ver_software": "text: the zero-terminated text in bytes 0 to 29",
    "mon_ver_hardware": "text: the zero-terminated text in bytes 30 to 39",
    "mon_ver_extensions": "list of text: one per 30 bytes from byte 40",
    "esf_meas_calib_tag": "int: the calibration tag after the data, or null",
    "inline": "list of int: the data words (32-bit) from byte 8",
}


def ubx_value(f, texts):
    form = f["form"]
    ty = f.get("ty", "")
    if form == "int":
        if "bits" in f:
            lo, w = f["bits"]
            span = f"bit {lo}" if w == 1 else f"bits {lo}-{lo + w - 1}"
            return f"int, {span} of {ty}" + (" (signed)" if f.get("sign") else "")
        return "int"
    if form == "bool":
        return f"bool, bit {f['bits'][0]} of {ty}"
    if form == "text":
        lo, w = f["bits"] if "bits" in f else (0, 0)
        where = f", bits {lo}-{lo + w - 1} of {ty}" if w else ""
        names = texts.get(f["names"], [])
        return f"text{where}: " + ", ".join(names) if names else f"text{where}"
    if form == "scaled":
        return f"float, raw × {fmt_num(f['factor'])}"
    if form == "float":
        factor = f.get("factor", 1)
        return "float" if factor == 1 else f"float, raw × {fmt_num(factor)}"
    if form == "bytes":
        return f"list of {f['count']} bytes"
    if form == "ints":
        return f"list of {f['count']} {ty}"
    if form == "custom":
        return CUSTOM_UBX.get(f["fn"], "computed from the payload")
    if form == "map":
        return "map: " + ", ".join(x["key"] for x in sorted(f["nest"], key=lambda x: x["key"]))
    if form == "group":
        return (f"list of maps, one per {f['stride']}-byte entry from byte {f['start']}"
                + (" (as many as the count field says)" if f["counted"] else ""))
    return form


def ubx_rows(fields, texts, prefix="", entry=False):
    rows = []
    for f in sorted(fields, key=lambda x: x["key"]):
        key = prefix + f["key"]
        off = f.get("off")
        where = "" if off is None or f["form"] in ("map", "group", "custom") else (
            f"+{off}" if entry else str(off))
        rows.append(f"| `{key}` | {where} | {f.get('ty', '') if f['form'] not in ('map', 'group', 'custom') else ''} "
                    f"| {ubx_value(f, texts)} |")
        if f["form"] == "map":
            rows += ubx_rows(f["nest"], texts, key + ".", entry)
        if f["form"] == "group":
            rows += ubx_rows(f["nest"], texts, key + "[].", True)
    return rows


def ubx_section(types, texts):
    out = ["| message | type | class | id | payload bytes |", "|---|---|---|---|---|"]
    for t in sorted(types, key=lambda t: message_name_of(t["type"])):
        out.append(f"| [{message_name_of(t['type'])}](#{message_name_of(t['type']).lower()}) | `{t['type']}` "
                   f"| 0x{t['cls']:02X} | 0x{t['id']:02X} | {ubx_length(t['len'])} |")
    for t in sorted(types, key=lambda t: message_name_of(t["type"])):
        out += ["", f"#### {message_name_of(t['type'])}", "",
                f"Class 0x{t['cls']:02X}, id 0x{t['id']:02X}, payload {ubx_length(t['len'])} bytes"
                + (" (and a condition on its content)" if t["len"][2] else "") + ". "
                f"Fields besides `class` and `msg_id`:", "",
                "| field | offset | wire | value |", "|---|---|---|---|"]
        out += ubx_rows(t["fields"], texts)
    return out


def ubx_length(length):
    lo, hi, _extra, *mod = length
    if hi is not None:
        return str(lo)
    if mod:
        return f"{lo} + {mod[0]}·n" if mod[1] == lo % mod[0] else f"{lo} or more, ≡ {mod[1]} mod {mod[0]}"
    return "any"


# --------------------------------------------------------------- NMEA

NMEA_KIND = {
    "f32": "float (32-bit, widened)", "integer": "int", "hex": "int (hexadecimal in the sentence)",
    "text": "text", "time_of_day": "text HH:MM:SS[.fff]", "lat": "float, degrees (south negative)",
    "lon": "float, degrees (west negative)", "K::Char": "text (one character)",
    "K::Span": "text HH:MM:SS[.fff] (a duration)", "K::Date": "text YYYY-MM-DD",
    "K::Int": "int", "K::F32": "float (32-bit, widened)", "K::Text": "text", "K::Time": "text HH:MM:SS[.fff]",
}

NMEA_CUSTOM = {
    "gns_modes": "map of `sys_state0`, `sys_state1`, ...: FAA mode texts, one per system",
    "gsa_sats": "list of int: the satellite numbers used in the fix",
    "gsa_pdop": "float (32-bit, widened)",
    "gsa_hdop": "float (32-bit, widened)",
    "gsa_vdop": "float (32-bit, widened)",
    "gsa_system": "text: the satellite system (by the system id field, else by the talker), or null",
    "gsa_talker": "text: the sentence's talker",
    "gsv_system": "text: the satellite system of the talker, or null",
    "gsv_sats": "list of maps: `gnss_type`, `prn`, `elevation`, `azimuth`, `snr` (up to four per sentence)",
    "rmc_status": "text: Autonomous, Differential (status D, or A with mode D), Invalid",
    "rmc_nav_status": "text: the navigational status letter's name (null for C and U)",
    "rmc_variation": "float (32-bit, widened), degrees; west negative",
    "ttm_bearing": "map of `angle` (float) and `reference` (text: Theoretical, Relative)",
    "ttm_course": "map of `angle` (float) and `reference` (text: Theoretical, Relative)",
}


def nmea_tables():
    text = read("core", "src", "gnss", "nmea_sentence.cpp")
    letters = {k: v for k, v in constexpr_arrays(text, "Letter").items()}
    specs = constexpr_arrays(text, "Spec")
    sentences = []
    for node in parse_expr(text[text.index("constexpr Sentence kSentences[] = ") +
                                len("constexpr Sentence kSentences[] = "):]):
        (_, targs), (name,) = node.name, node.args
        sentences.append((name, targs[0], int(targs[2])))
    return sentences, specs, letters


def nmea_value(spec, letters):
    if isinstance(spec, Init):  # {"name", at, K::Kind}
        return NMEA_KIND.get(str(spec[2]), str(spec[2]))
    n, a = spec.name, spec.args
    if n in ("letter", "flag"):
        table = letters[str(a[2])]
        if n == "flag":
            return "bool"
        return "text: " + ", ".join(f"{entry[1]}" for entry in table)
    if n == "custom":
        return NMEA_CUSTOM.get(str(a[1]), "computed from the sentence")
    return NMEA_KIND[n]


def nmea_spec_name(spec):
    return spec[0] if isinstance(spec, Init) else spec.args[0]


def nmea_field_no(spec):
    if isinstance(spec, Init):
        return spec[1]
    return spec.args[1] if spec.name != "custom" else None


def nmea_check(sentences, specs):
    """Each type decoded from a sentence of empty fields: the field names match."""
    lines = []
    for name, table, least in sentences:
        body = (name if name.startswith("P") else "GP" + name) + "," * max(least, 20)
        cs = 0
        for c in body.encode():
            cs ^= c
        lines.append(f"${body}*{cs:02X}\r\n".encode())
    got = {m.name: m.fields for m in decode_stream("nmea", lines) if m.name}
    for name, table, _ in sentences:
        want = {nmea_spec_name(s) for s in specs[table]} | {"talker"}
        have = got.get(name)
        if have is not None and set(have) != want:
            raise Mismatch(f"nmea {name}: the sources give {sorted(want)}, the module {sorted(have)}")
    if len(got) < len(sentences) // 2:
        raise Mismatch(f"nmea: only {sorted(got)} decoded from empty sentences")


def nmea_section(sentences, specs, letters):
    out = ["| sentence | fields (besides `talker`) |", "|---|---|"]
    for name, table, _ in sentences:
        out.append(f"| [{name}](#{name.lower()}) | " + ", ".join(f"`{nmea_spec_name(s)}`" for s in specs[table]) + " |")
    for name, table, least in sentences:
        out += ["", f"#### {name}", "", f"At least {least} fields.", "",
                "| field | sentence field | value |", "|---|---|---|"]
        rows = sorted(specs[table], key=lambda s: (nmea_field_no(s) or 99, nmea_spec_name(s)))
        for s in rows:
            no = nmea_field_no(s)
            out.append(f"| `{nmea_spec_name(s)}` | {no if no is not None else ''} | {nmea_value(s, letters)} |")
    return out


# --------------------------------------------------------------- RTCM

def rtcm_tables():
    path = os.path.join(SRC, "gnss", "rtcm_tables.cpp")
    cxx = os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++") or "cpp"
    pre = subprocess.run([cxx, "-E", "-P", "-std=c++20", "-I", SRC, path], capture_output=True, text=True,
                         check=True).stdout
    records = {}
    for m in re.finditer(r"constexpr Item (\w+)_items\[\] = ", pre):
        records[m.group(1)] = parse_expr(pre[m.end():pre.index("};", m.end()) + 1])
    text = read("core", "src", "gnss", "rtcm_tables.cpp")
    defs = {int(n): r for n, r in re.findall(r"def\((\d+), (\w+)\)", text)}
    tails = {}
    for n, kind in re.findall(r"def\((\d+), \w+\);\s*d\.tail = TailKind::(\w+);", text):
        tails[int(n)] = kind
    systems = re.findall(r"\{(\d+), System::(\w+), &(\w+)\}", text)
    for base, system, head in systems:
        for k in range(1, 8):
            defs[int(base) + k] = head
            tails[int(base) + k] = ("Msm", system, k)
    return records, defs, tails


def rtcm_supported():
    """The supported numbers, from the codec's own refusal of an unsupported one."""
    try:
        with morvek.open("mem://gen-docs-rtcm-enc", "rtcm") as ch:
            ch.send("1018", {})
    except morvek.Error as e:
        return sorted(int(n) for n in re.findall(r"`Msg(\d+)`", str(e).partition("expected")[2]))
    raise Mismatch("rtcm: encoding 1018 did not fail")


NA = {"Na::Ones": "all ones", "Na::MinNeg": "the most negative value", "Na::Zero": "0"}
ENC = {"U": "unsigned", "S": "two's complement", "SM": "sign-magnitude"}


def rtcm_item(node):
    """(name, bits, description) of one item, or a nested record reference."""
    n, a = node.name, node.args
    if n in ("u", "s", "uo", "us"):
        desc = "int"
        if n == "uo":
            desc = f"int, raw {a[3]:+g}" if not isinstance(a[3], Opaque) else "int"
        if n == "us":
            desc = f"float, raw × {fmt_num(a[3])}"
        na = next((NA[str(x)] for x in a[2:] if str(x) in NA), None)
        enc = "two's complement" if n == "s" else "unsigned"
        return a[0], a[1], f"{desc} ({enc})", na
    if n in ("fl", "f32"):
        name, bits, enc, scale = a[:4]
        na = NA.get(str(a[4])) if len(a) > 4 else None
        offset = a[5] if len(a) > 5 else 0
        desc = f"float, raw × {fmt_num(scale)}" + (f" + {fmt_num(offset)}" if offset else "")
        return name, bits, f"{desc} ({ENC[str(enc)]}{', single precision' if n == 'f32' else ''})", na
    if n == "text":
        return a[0], None, f"text after an {a[1]}-bit byte count", None
    if n == "utf8":
        return a[0], None, "UTF-8 text after a character and a byte count", None
    if n in ("list", "grid"):
        return a[0], None, ("list", str(a[1]), a[2], n == "grid"), None
    if n == "tail":
        return a[0], None, ("tail",), None
    if n == "mask_sat":
        return "satellite_id", None, "int: the satellite, from the satellite mask", None
    if n == "mask_sig":
        return "signal_id", None, "[band, \"letter\"]: the signal, from the signal mask", None
    if n == "count":
        return None, a[0], None, None
    raise ValueError(f"unknown RTCM item {n}")


def rtcm_rows(records, record, prefix=""):
    rows = []
    for node in records[record]:
        name, bits, desc, na = rtcm_item(node)
        if name is None:
            continue
        if isinstance(desc, tuple) and desc[0] == "list":
            _, sub, cap, fixed = desc
            what = f"list of exactly {cap} maps" if fixed else f"list of at most {cap} maps"
            rows.append(f"| `{prefix}{name}` | | {what} | |")
            rows += rtcm_rows(records, sub, f"{prefix}{name}[].")
            continue
        if isinstance(desc, tuple):
            rows.append(f"| `{prefix}{name}` | | see below | |")
            continue
        rows.append(f"| `{prefix}{name}` | {bits if bits is not None else ''} | {desc} | {na or ''} |")
    return rows


MSM_SAT = {1: "msm_sat_123", 2: "msm_sat_123", 3: "msm_sat_123", 4: "msm_sat_46", 6: "msm_sat_46",
           5: "msm_sat_57", 7: "msm_sat_57"}


def rtcm_section(records, defs, tails, supported):
    if sorted(defs) != supported:
        raise Mismatch(f"rtcm: the sources give {sorted(set(defs) ^ set(supported))} unlike the codec")
    out = ["Supported message numbers: " + ", ".join(str(n) for n in supported) + ".", ""]
    msm_done = False
    for n in supported:
        tail = tails.get(n)
        if isinstance(tail, tuple):
            if msm_done:
                continue
            msm_done = True
            out += ["", "#### MSM (1071 to 1077, 1081 to 1087, ..., 1131 to 1137)", "",
                    "Header fields (GPS; GLONASS has `glo_day_of_week` and `glo_epoch_time_ms` in place of "
                    "the epoch, Galileo, QZSS, BeiDou and NavIC their own epoch field):", "",
                    "| field | bits | value | not available |", "|---|---|---|---|"]
            out += rtcm_rows(records, "msm_gps")
            out += ["", "`data_segment` is a map of two lists, `satellite_data` (one map per satellite) and "
                    "`signal_data` (one map per cell). Satellite records by MSM type:", ""]
            for k in range(1, 8):
                sat = MSM_SAT[k]
                out.append(f"- MSM{k}: " + ", ".join(
                    f"`{rtcm_item(x)[0]}`" for x in records[sat] if rtcm_item(x)[0])
                    + (" (GLONASS adds `glo_satellite_freq_chan_number`)" if k in (5, 7) else ""))
            out += ["", "Signal records by MSM type:", ""]
            for k in range(1, 8):
                out += [f"MSM{k}:", "", "| field | bits | value | not available |", "|---|---|---|---|"]
                out += rtcm_rows(records, f"msm_sig_{k}")
                out.append("")
            continue
        out += ["", f"#### {n}", "", "| field | bits | value | not available |", "|---|---|---|---|"]
        out += rtcm_rows(records, defs[n])
        if tail == "CodeBias":
            out += ["", "`biases`: a list of maps, one per satellite signal: "
                    + ", ".join(f"`{rtcm_item(x)[0]}`" for x in records["code_bias"] if rtcm_item(x)[0]) + "."]
        if tail == "FdmaBias":
            out += ["", "`glo_code_phase_biases`: a list of maps: "
                    + ", ".join(f"`{rtcm_item(x)[0]}`" for x in records["fdma_bias"] if rtcm_item(x)[0]) + "."]
    return out


# --------------------------------------------------------------- SBF

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc


def sbf_block(number, length, fill=0):
    body = struct.pack("<HH", number, length) + bytes([fill]) * (length - 8)
    return b"$@" + struct.pack("<H", crc16(body)) + body


SBF_T = {"T::U8": "u8", "T::U16": "u16", "T::U32": "u32", "T::I8": "i8", "T::F32": "f32", "T::F64": "f64"}
SBF_CONV = {
    "Conv::Low4": "int: the byte AND 15", "Conv::Div100": "float: the value / 100",
    "Conv::PvtModeName": "text: the PVT mode's name", "Conv::Bit7": "bool: bit 7",
    "Conv::AttMode": "int: the mode AND 15 when at most 4, else 0", "Conv::AttModeName": "text: the attitude mode's name",
}
SBF_NULL = {"Null::Dnu": "do-not-use value", "Null::Zero": "0", "Null::Min": "-128", "Null::Never": ""}


def sbf_tables():
    text = read("core", "src", "gnss", "sbf_blocks.cpp")
    names = {int(n): v for n, v in re.findall(r'\{(\d+), "(\w+)"\}', body_of(text, text.index("kTypes[]")))}
    layouts = re.findall(r"layout<(\w+)>\((\d+), (\d+)\)", text)
    heads = [(h.start(), h.group(1) or h.group(2))
             for h in re.finditer(r"constexpr (?:Field (\w+)\[\]|auto (\w+)\(\))", text)]
    rows = {}
    for m in re.finditer(r'\{(?:(\w+) \? )?"(\w+)"(?: : "(\w+)")?, (\d+), (T::\w+)(?:, (Conv::\w+))?(?:, (Null::\w+))?\}',
                         text):
        cond, a, b, off, ty, conv, null = m.groups()
        owner = [name for start, name in heads if start < m.start()][-1]
        line = text[text.rfind("\n", 0, m.start()):m.start()]
        if cond:
            variants = ((True, a), (False, b))
        elif "if constexpr" in line:
            variants = ((True, a),)
        elif owner.endswith("_fields"):  # a template of two layouts
            variants = ((True, a), (False, a))
        else:
            variants = ((None, a),)
        for variant, name in variants:
            if name:
                rows.setdefault((owner, variant), []).append(
                    {"name": name, "off": int(off), "ty": SBF_T[ty], "conv": conv or "", "null": null or "Null::Dnu"})
    # The covariance layouts: ten 32-bit floats from offset 16, named by two lists.
    cov = body_of(text, text.index("constexpr auto cov_fields()"))
    for variant, listname in ((False, "pos"), (True, "vel")):
        names_ = re.findall(r'"(\w+)"', body_of(cov, cov.index(f"> {listname} = ")))
        table = rows.setdefault(("cov_fields", variant), [])
        table += [{"name": n, "off": 16 + 4 * i, "ty": "f32", "conv": "", "null": "Null::Dnu"}
                  for i, n in enumerate(names_)]
    return names, layouts, rows, text


def sbf_sub_blocks(text):
    """The INSNavGeod sub-blocks: (name, its three keys)."""
    return [(m.group(1), re.findall(r'"(\w+)"', m.group(2)))
            for m in re.finditer(r'\{"(\w+)", \{([^}]*)\}\}', body_of(text, text.index("kInsSubBlocks[]")))]


def sbf_section(names, layouts, rows, text):
    blocks = [sbf_block(n, 200) for n in sorted(names)] + [sbf_block(n, 200) for n in (4242,)]
    got = decode_stream("sbf", blocks)
    by_number = {}
    for n, m in zip(sorted(names) + [4242], got):
        by_number[n] = m
    for n, name in names.items():
        if by_number[n].name != name:
            raise Mismatch(f"sbf: block {n} decodes as {by_number[n].name}, the sources name it {name}")
    aliases = dict(re.findall(r"constexpr auto (\w+) = (\w+<\w+>)\(\);", text))
    out = ["Block types named (number: name; the decoded ones are linked):", ""]
    decoded = {int(n): t for t, n, _ in layouts}
    out.append(", ".join(f"[{n} {names[n]}](#{names[n].lower()})" if n in decoded else f"{n} {names[n]}"
                         for n in sorted(names)) + ".")
    for n in sorted(decoded):
        table = decoded[n]
        source = rows.get((table, None))
        if source is None:
            fn, _, arg = aliases[table].partition("<")
            source = rows.get((fn, arg.rstrip(">") == "true"), [])
        fields = [k for k in by_number[n].fields if k != "revision"]
        by_name = {r["name"]: r for r in source}
        subs = dict(sbf_sub_blocks(text)) if n == 4226 else {}
        extra = [k for k in fields if k not in by_name and k not in subs]
        if extra:
            raise Mismatch(f"sbf {names[n]}: the module gives {extra}, which the sources do not")
        out += ["", f"#### {names[n]}", "", f"Block {n}. Fields in block order, then `revision`:", "",
                "| field | offset | type | value | null when |", "|---|---|---|---|---|"]
        for k in fields:
            r = by_name.get(k)
            if r is None:
                out.append(f"| `{k}` | after the fields | 3 × f32 | map of " + ", ".join(f"`{x}`" for x in subs[k])
                           + " (floats) | its bit of `sb_list` is clear |")
                continue
            value = SBF_CONV.get(r["conv"]) or ("float" if r["ty"].startswith("f") else "int")
            out.append(f"| `{k}` | {r['off']} | {r['ty']} | {value} | {SBF_NULL[r['null']]} |")
    return out


# --------------------------------------------------------------- lidar

def lidar_models():
    try:
        morvek.open("mem://gen-docs-lidar", "lidar")
    except morvek.Error as e:
        return re.search(r"\(default models: (.*)\)", str(e)).group(1).split(", ")
    raise Mismatch("lidar: a codec without a model opened")


def lidar_facts(name):
    bus = f"mem://gen-docs-lidar-{name}"
    facts = {}
    try:
        morvek.open(bus, f"lidar:{name}", return_mode="?")
    except morvek.Error as e:
        facts["modes"] = re.search(r"\(known: (.*)\)$", str(e)).group(1).split(", ")
    with morvek.open(bus, f"lidar:{name}", pace=False) as tx, morvek.open(bus) as raw:
        try:
            tx.send("scan", {"distance": [1.0], "azimuth": [0.0], "channel": [100000]})
        except morvek.Error as e:
            facts["channels"] = int(re.search(r"is not in 0\.\.(\d+)", str(e)).group(1))
        tx.send("scan", {"timestamp": 1e9, "distance": [], "azimuth": [], "channel": []})
        packets = [m for m in iter(lambda: raw.recv(timeout=0.05), None)]
        facts["packets"] = len(packets)
        facts["size"] = len(packets[0].data)
    with morvek.open(bus, f"lidar:{name}", pace=False) as tx, morvek.open(bus) as raw, \
            morvek.open(bus, f"lidar:{name}", frame="packet") as rx:
        tx.send("scan", {"timestamp": 1e9, "distance": [5.0], "azimuth": [10.0], "channel": [0]})
        first = raw.recv(timeout=0.5)
        scan = rx.recv(timeout=0.5)
        while raw.recv(timeout=0.02) is not None:
            pass
        if first is None or scan is None:
            raise Mismatch(f"lidar {name}: an encoded packet did not decode")
        facts["default_mode"] = scan["return_mode"]
    return facts


def lidar_identities():
    """{name: (vendor, model, aliases, min_range, max_range, rpm)} of the built-in profiles."""
    text = read("core", "src", "lidar", "defaults.cpp")
    out = {}
    for m in re.finditer(r'\{"(\w+)", "(\w+)", "([^"]+)", \{([^}]*)\}, ([\d.]+), ([\d.]+), ([\d.]+)\}', text):
        out[m.group(1)] = (m.group(2), m.group(3), re.findall(r'"([^"]+)"', m.group(4)),
                           m.group(5), m.group(6), m.group(7))
    return out


def lidar_section():
    models = lidar_models()
    ids = lidar_identities()
    if sorted(ids) != sorted(models):
        raise Mismatch(f"lidar: the sources name {sorted(ids)}, the codec {models}")
    out = ["| model | vendor | sensor | aliases | channels | range (m) | rpm | packet bytes | "
           "packets per revolution | return modes (default first) |",
           "|---|---|---|---|---|---|---|---|---|---|"]
    for name in models:
        f = lidar_facts(name)
        vendor, sensor, aliases, lo, hi, rpm = ids[name]
        modes = [f["default_mode"]] + [m for m in f["modes"] if m != f["default_mode"]]
        out.append(f"| `{name}` | {vendor} | {sensor} | " + ", ".join(f"`{a}`" for a in aliases)
                   + f" | {f['channels']} | {lo} to {hi} | {rpm} | {f['size']} | {f['packets']} | "
                   + ", ".join(f"`{m}`" for m in modes) + " |")
    return out


# --------------------------------------------------------------- the profile schema

PROTO_TYPES = {"u32": "uint32", "i32": "int32", "i64": "int64", "f64": "double", "boolean": "bool",
               "bytes": "bytes", "string": "string"}


def proto_from_reader():
    """{(message, number): (label, type, name)} as the profile reader reads them."""
    text = read("core", "src", "lidar", "proto.cpp")
    out = {}
    for m in re.finditer(r"bool merge_(\w+)\(Reader& r, (\w+)& \w+,", text):
        message = m.group(2)
        body = body_of(text, m.end())
        for case in re.finditer(r"case (\d+):(.*?)(?=case \d+:|default:|\Z)", body, re.S):
            number, code = int(case.group(1)), case.group(2)
            name = re.search(r'r\.push\("\w+", "(\w+)"\)', code).group(1)
            label = "repeated " if "emplace_back" in code or name == "block_flags" else ""
            if m2 := re.search(r"r\.(u32|i32|i64|f64|boolean|bytes|string)\(", code):
                ty = PROTO_TYPES[m2.group(1)]
            elif "optional_u32" in code:
                ty, label = "uint32", "optional "
            elif "block_flags" in code:
                ty = "uint32"
            else:
                ty = re.search(r"merge_(\w+)", code).group(1)
                ty = "".join(w.capitalize() for w in ty.split("_"))
            out[(message, number)] = (label, ty, name)
    return out


def proto_from_file():
    text = read("python", "morvek", "lidar_profile.proto")
    text = re.sub(r"//[^\n]*", "", text)
    out = {}
    for m in re.finditer(r"message (\w+) \{(.*?)\}", text, re.S):
        for f in re.finditer(r"(repeated |optional )?(\w+) (\w+) = (\d+);", m.group(2)):
            out[(m.group(1), int(f.group(4)))] = (f.group(1) or "", f.group(2), f.group(3))
    return out


def check_proto():
    reader, declared = proto_from_reader(), proto_from_file()
    reader.pop(("ProfileSet", 1), None)
    declared_set = declared.pop(("ProfileSet", 1), None)
    if declared_set != ("repeated ", "Profile", "profiles"):
        return ["ProfileSet.profiles is not `repeated Profile profiles = 1`"]
    problems = []
    for key in sorted(set(reader) | set(declared)):
        if reader.get(key) != declared.get(key):
            problems.append(f"{key[0]} field {key[1]}: the reader takes {reader.get(key)}, "
                            f"the .proto says {declared.get(key)}")
    return problems


# --------------------------------------------------------------- pages

def sections():
    types, texts = ubx_types()
    ubx_check(types, ubx_samples(types))
    sentences, specs, letters = nmea_tables()
    nmea_check(sentences, specs)
    records, defs, tails = rtcm_tables()
    names, layouts, rows, sbf_text = sbf_tables()
    return {
        os.path.join("docs", "gnss.md"): {
            "ubx-catalogue": ubx_section(types, texts),
            "nmea-sentences": nmea_section(sentences, specs, letters),
            "rtcm-messages": rtcm_section(records, defs, tails, rtcm_supported()),
            "sbf-blocks": sbf_section(names, layouts, rows, sbf_text),
        },
        os.path.join("docs", "lidar.md"): {
            "lidar-models": lidar_section(),
        },
    }


def render(text, generated, path):
    for name, lines in generated.items():
        begin, end = f"<!-- BEGIN GENERATED {name} -->", f"<!-- END GENERATED {name} -->"
        if begin not in text or end not in text:
            raise SystemExit(f"{path}: no markers for {name}")
        head, rest = text.split(begin, 1)
        _, tail = rest.split(end, 1)
        text = head + begin + "\n" + "\n".join(lines) + "\n" + end + tail
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--check", action="store_true", help="exit 1 if a page differs from what it would be")
    args = ap.parse_args()
    try:
        pages = sections()
    except Mismatch as e:
        print(f"gen_docs: {e}", file=sys.stderr)
        return 2
    differ = []
    for path, generated in pages.items():
        full = os.path.join(ROOT, path)
        with open(full, encoding="utf-8") as f:
            old = f.read()
        new = render(old, generated, path)
        if new != old:
            differ.append(path)
            if not args.check:
                with open(full, "w", encoding="utf-8") as f:
                    f.write(new)
    problems = check_proto()
    for p in problems:
        print(f"python/morvek/lidar_profile.proto: {p}", file=sys.stderr)
    if args.check:
        for path in differ:
            print(f"{path} differs from what scripts/gen_docs.py writes; run it", file=sys.stderr)
        return 1 if differ or problems else 0
    for path in differ:
        print(f"wrote {path}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
