#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Writes the seed corpora under fuzz/corpus/: real frames of both formats,
address texts from the conversion rules, and host action sequences in the
encoding fuzz_driver.cpp reads. Run from anywhere; it rewrites the seeds."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    with open(os.path.join(HERE, "corpus", target, name), "wb") as f:
        f.write(bytes(data))


# ---- frames -----------------------------------------------------------------
HEADER = [0x00, 0x7F, 0x00, 0, 0, 0x00, 0x07, 0x10] + [0] * 8 + [0x01, 0, 0, 0]


def frame_a(code, area, first, value, tail=b""):
    f = list(HEADER)
    body = [area, 0x10, first & 0xFF, first >> 8, 0, 0, 0, 0, value & 0xFF, value >> 8] + list(tail)
    f += body
    f[3] = (len(f) - 4) & 0xFF
    f[4] = code
    return f


def frame_b(kind, is_write, stamp, station, reg_type, start, count, mark=0, data=b""):
    f = [0, kind, is_write, stamp, station] + list(struct.pack(">HIHii", reg_type, start, count, mark, 0)) + list(data)
    f[0] = (len(f) + 1) & 0xFF
    return f + [sum(f) & 0xFF]


FRAMES = {
    "a-read-300x100": frame_a(0x14, 3, 300, 100),
    "a-read-0x0": frame_a(0x14, 1, 0, 0),
    "a-read-end": frame_a(0x14, 0, 65535, 1),
    "a-bit-805": frame_a(0x16, 3, 50, 0xFFDF, b"\x20\x00"),
    "a-word-16x2": frame_a(0x15, 1, 16, 2, b"\x34\x12\x78\x56"),
    "b-read-258x10": frame_b(0, 0, 5, 1, 4, 258, 10),
    "b-read-mark": frame_b(0, 0, 5, 1, 4, 258, 10, mark=-1),
    "b-word-258x2": frame_b(0, 1, 5, 1, 4, 258, 2, data=b"\x34\x12\x78\x56"),
    "b-bit-805": frame_b(0, 1, 5, 1, 2, 805, 1, data=b"\x01"),
}
for name, frame in FRAMES.items():
    fmt = 1 if name.startswith("a") else 2
    # mode byte 0 (raw), format, format A station
    write("fuzz_sim_request", name, [0, fmt, 3] + frame)
    write("fuzz_sim_request", name + "-auto", [0, 0, 0] + frame)
# round trips: mode 1, format, type, station, word (2), bit, count (2), seed
write("fuzz_sim_request", "trip-a-word", [1, 0, 6, 0, 0x2C, 0x01, 0, 100, 0, 0x5A])
write("fuzz_sim_request", "trip-b-bit", [1, 1, 2, 7, 50, 0, 5, 1, 0, 0x01])
write("fuzz_sim_request", "trip-a-end", [1, 0, 4, 0, 0xFF, 0xFF, 0, 1, 0, 0x33])

# ---- addresses --------------------------------------------------------------
ADDRESSES = [(2, "100F"), (2, "12"), (2, "5"), (2, "G"), (2, "1G"), (2, ""), (0, "1A"), (0, "1G"),
             (4, "FF"), (6, "00100"), (6, "abc"), (9, "5"), (6, "-5"), (4, "0x1f"), (0, " 7 "),
             (3, "134217727F"), (5, "7FFFFFFF"), (5, "80000000"), (7, "+12"), (0xFFFFFFFF, "1")]
for i, (code, text) in enumerate(ADDRESSES):
    write("fuzz_address", "addr-%02d" % i, list(struct.pack("<I", code)) + list(text.encode("utf-16-le")))

# ---- host actions -----------------------------------------------------------


def num(v):
    if -16 <= v <= 111:
        return [v + 16]
    if 0 <= v <= 0xFFFF:
        return [0xA0] + list(struct.pack("<H", v))
    return [0xC0] + list(struct.pack("<i", v))


def text(s):
    b = s.encode("latin-1")
    return [len(b)] + list(b)


def blob(b):
    return list(struct.pack("<H", len(b))) + list(b)


def setup(max_block, retry, multi, fmt, write_mode2):
    return [13, max_block, retry, multi, fmt, 1 if write_mode2 else 0]


def host_vars(entries):
    out = [2, len(entries)]
    for reg_type, station, count, address, label in entries:
        out += [reg_type, station] + num(count) + text(address) + text(label) + [1]
    return out


def set_values(reg_type, address, values, count, station=0, kind=0, rid=0):
    return [6] + text("w") + num(reg_type) + text(address) + num(station) + blob(values) + num(count) + num(kind) \
        + num(rid) + [1]


def get_values(reg_type, address, count, station=0):
    return [7] + num(reg_type) + text(address) + num(station) + blob(b"") + num(count)


def item(kind, rid, is_write, reg_type, address, start, station, count, data=b""):
    return num(kind) + num(rid) + num(is_write) + num(0) + num(0) + num(0) + text("i") + text(address) \
        + num(reg_type) + num(start) + num(station) + num(count) + num(0) + num(0) + blob(data)


def once_read(kind, rid, reg_type, address, count, station=0):
    return [4] + item(kind, rid, 0, reg_type, address, 0, station, count) + [1] + num(0)


def rounds(n):
    return [10, n] + [0x11, 0x07] * n


def exchange(how, extra=()):
    return [8, how] + list(extra)


SEQUENCES = {
    "cyclic-a": setup(100, 2, 0, 0, False) + host_vars([(6, 0, 10, "100", "a"), (6, 0, 5, "150", "b")])
    + rounds(6) + get_values(6, "100", 10),
    "cyclic-b-multi": setup(64, 1, 1, 1, False) + host_vars([(4, 1, 20, "FF", "x"), (4, 2, 20, "FF", "y"),
                                                          (2, 1, 20, "170", "z")]) + rounds(8)
    + get_values(4, "FF", 20, station=2),
    "writes-a": setup(100, 2, 0, 0, True) + set_values(6, "100", b"\x01\x02" * 250, 250)
    + set_values(0, "1A", b"\x01\x00", 3) + rounds(12) + get_values(6, "100", 250),
    "writes-b-multi": setup(10, 0, 1, 1, True) + set_values(4, "10", b"\x34\x12", 1, station=3)
    + set_values(1, "7", b"\x01\x01\x01", 3, station=3) + rounds(6) + get_values(0, "7", 3, station=3),
    "once-reads": setup(100, 1, 0, 0, False) + once_read(3, 7, 6, "0", 250) + once_read(3, 7, 6, "0", 250)
    + once_read(2, 1, 2, "170", 20) + rounds(8),
    "abandon": setup(50, 1, 0, 0, True) + host_vars([(7, 0, 30, "10", "r")]) + set_values(6, "5", b"\xAA\xBB", 1)
    + once_read(11, 1, 6, "3", 2) + exchange(3) + exchange(3) + exchange(5, blob(b"\x00" * 9)) + rounds(3),
    "bad-lengths": setup(100, 3, 0, 1, False) + host_vars([(5, 0, 4, "10", "q")]) + exchange(4, blob(b"\x01" * 37))
    + exchange(5, blob(b"\x02" * 3)) + exchange(6, blob(b"\x03" * 38) + num(-1)) + exchange(7, [1, 1]),
    "end-of-space": setup(0, 0, 0, 0, True) + host_vars([(6, 0, 10, "65530", "e"), (0, 0, 40, "FFFF0", "f")])
    + set_values(4, "FFFE", b"\x01\x02\x03\x04\x05\x06", 3) + rounds(4) + get_values(4, "FFFF", 3),
}
for name, seq in SEQUENCES.items():
    write("fuzz_driver", name, seq)
