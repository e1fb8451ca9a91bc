"""GNSS logs through file:// channels against the Python readers, in the same run:
an NMEA log read by the nmea codec and by pynmea2, and an SBF log read by the sbf
codec and by sbf-parser.

    PYTHONPATH=<build>/python python3 -m pytest bench/test_bench_gnss.py --benchmark-group-by=group

The NMEA log cycles through GGA, RMC, GSA, three GSV, VTG and ZDA sentences of a
receiver; the SBF log alternates PVTGeodetic and AttEuler blocks. Every reader
yields one decoded record per sentence or block and the count is checked; in the
"fields" groups every field of every record is read once as well (pynmea2
converts a field when it is read, morvek when the fields are first looked at,
sbf-parser before it yields).
"""

import os

import pynmea2
import pytest
import sbf_parser

import morvek

SENTENCES = int(os.environ.get("MORVEK_BENCH_SENTENCES", "200000"))
BLOCKS = int(os.environ.get("MORVEK_BENCH_BLOCKS", "400000"))


def _nmea(body):
    return f"${body}*{pynmea2.NMEASentence.checksum(body):02X}\r\n"


def _epoch(i):
    s = i % 86400
    t = f"{s // 3600:02d}{s // 60 % 60:02d}{s % 60:02d}.00"
    lat = f"48{i % 60:02d}.{i % 100000:05d}"
    return [
        _nmea(f"GPGGA,{t},{lat},N,01131.00000,E,4,12,0.90,545.400,M,46.900,M,1.0,0000"),
        _nmea(f"GPRMC,{t},A,{lat},N,01131.00000,E,0.02,84.40,230394,3.1,W,A,V"),
        _nmea("GNGSA,A,3,04,05,09,12,24,25,29,31,,,,,1.80,0.90,1.50,1"),
        _nmea("GPGSV,3,1,11,03,03,111,00,04,15,270,00,06,01,010,00,13,06,292,00,1"),
        _nmea("GPGSV,3,2,11,14,25,170,00,16,57,208,39,18,67,296,40,19,40,246,00,1"),
        _nmea("GPGSV,3,3,11,22,42,067,42,24,14,311,43,27,05,244,00,,,,,1"),
        _nmea("GPVTG,84.40,T,,M,0.02,N,0.04,K,A"),
        _nmea(f"GPZDA,{t},23,03,1994,00,00"),
    ]


@pytest.fixture(scope="module")
def nmea_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("gnss") / "log.nmea"
    lines = []
    i = 0
    while len(lines) < SENTENCES:
        lines.extend(_epoch(i))
        i += 1
    path.write_text("".join(lines[:SENTENCES]))
    return str(path)


@pytest.fixture(scope="module")
def sbf_log(tmp_path_factory):
    path = tmp_path_factory.mktemp("gnss") / "log.sbf"
    blocks = []
    with morvek.open("mem://bench-sbf") as rx, morvek.open("mem://bench-sbf", codec="sbf") as tx:
        for i in range(200):
            tx.send("PVTGeodetic", {"tow": i * 100, "wnc": 2300, "mode": 4, "latitude": 0.84 + i * 1e-9,
                                    "longitude": 0.2, "height": 545.4, "vn": 0.01, "ve": -0.02, "vu": 0.0,
                                    "nr_sv": 17, "datum": 0, "h_accuracy": 150, "v_accuracy": 300})
            tx.send("AttEuler", {"tow": i * 100, "wnc": 2300, "nr_sv": 9, "mode": 4, "heading": 84.4,
                                 "pitch": 0.5, "roll": -0.25})
            blocks.append(rx.recv(timeout=1).data)
            blocks.append(rx.recv(timeout=1).data)
    data = b"".join(blocks)
    with open(path, "wb") as f:
        for _ in range(BLOCKS // len(blocks)):
            f.write(data)
    return str(path)


def _morvek_read(path, codec, expected, fields):
    n = 0
    with morvek.open("file://" + path, codec=codec) as ch:
        for m in ch:
            if fields:
                for _ in m.fields.values():
                    pass
            n += m.name is not None
    assert n == expected


def _pynmea2_read(path, fields):
    n = 0
    with open(path, encoding="ascii") as f:
        for line in f:
            s = pynmea2.parse(line)
            if fields:
                for field in s.fields:
                    getattr(s, field[1])
            n += 1
    assert n == SENTENCES


def _sbf_parser_read(path, fields):
    n = 0
    for _, block in sbf_parser.read(path):
        if fields:
            for _ in block.values():
                pass
        n += 1
    assert n == BLOCKS // 400 * 400


WHAT = {"records": False, "fields": True}


@pytest.mark.parametrize("what", WHAT)
def test_nmea_morvek(benchmark, nmea_log, what):
    benchmark.group = f"read {SENTENCES} NMEA sentences: {what}"
    benchmark.pedantic(_morvek_read, args=(nmea_log, "nmea", SENTENCES, WHAT[what]), rounds=3, iterations=1)


@pytest.mark.parametrize("what", WHAT)
def test_nmea_pynmea2(benchmark, nmea_log, what):
    benchmark.group = f"read {SENTENCES} NMEA sentences: {what}"
    benchmark.pedantic(_pynmea2_read, args=(nmea_log, WHAT[what]), rounds=1, iterations=1)


@pytest.mark.parametrize("what", WHAT)
def test_sbf_morvek(benchmark, sbf_log, what):
    benchmark.group = f"read {BLOCKS} SBF blocks: {what}"
    benchmark.pedantic(_morvek_read, args=(sbf_log, "sbf", BLOCKS // 400 * 400, WHAT[what]), rounds=3, iterations=1)


@pytest.mark.parametrize("what", WHAT)
def test_sbf_sbf_parser(benchmark, sbf_log, what):
    benchmark.group = f"read {BLOCKS} SBF blocks: {what}"
    benchmark.pedantic(_sbf_parser_read, args=(sbf_log, WHAT[what]), rounds=3, iterations=1)
