#!/usr/bin/python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/<target>/.

Run it again after changing the input layout of a target (see the comment at the top of
datagram_fuzzer.cpp); the files it writes are committed, the fuzzer's own finds are not.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Data types, service codes and identifiers as they appear on the wire.
AS_NODATA, AS_FLOAT, AS_LONG, AS_ULONG, AS_UCHAR = 0, 2, 3, 4, 10
AS_USHORT2, AS_CHAR4, AS_UCHAR4, AS_ACHAR4, AS_STRING = 13, 15, 16, 25, 100
IDS, STS, MIS, MCS, DRS, NCS = 0, 7, 12, 13, 100, 102
REQUEST, RESPONSE = 128, 129
BIT29 = 0x80000000

# The subscribed identifiers of the datagram target, in its order:
# int, float, double, bool (29-bit), char4, string, vector of float.
SUBSCRIBED = [301, 302, 1899, 303 | BIT29, 555, 1000, 1500]


def frame(can_id, node, data_type, service, code, payload, dlc=8):
    """One 16-byte record: identifier big-endian, header bytes, payload, dlc, 3 zeros."""
    if isinstance(payload, int):
        payload = struct.pack(">I", payload & 0xFFFFFFFF)
    assert len(payload) == 4
    return struct.pack(">I", can_id) + bytes([node, data_type, service, code]) + payload + bytes([dlc, 0, 0, 0])


def f32(value):
    return struct.pack(">f", value)


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


# ---- codec: frames back to back ------------------------------------------------------

CODEC = {
    "float": frame(301, 7, AS_FLOAT, 0, 1, f32(1.0)),
    "vector_element": frame(1500, 7, AS_FLOAT, 2, 9, f32(-2.5)),
    "int": frame(302, 7, AS_LONG, 0, 255, b"\xff\xff\xff\xfe"),
    "bool": frame(303 | BIT29, 7, AS_UCHAR, 0, 0, b"\x01\x00\x00\x00", dlc=5),
    "char4": frame(555, 7, AS_CHAR4, 0, 3, b"abcd"),
    "string5": frame(1000, 7, AS_STRING, ord("e"), 4, b"abcd", dlc=9),
    "string_long_dlc": frame(1000, 7, AS_STRING, 0, 5, b"wxyz", dlc=12),
    "chunk": frame(1001, 7, AS_ACHAR4, 2, 6, b"wxyz"),
    "drs": frame(REQUEST, 0, AS_ULONG, DRS, 40, 301),
    "mcs": frame(REQUEST, 42, AS_USHORT2, MCS, 1, b"\x00\x03\x00\x01"),
    "ids_response": frame(RESPONSE, 1, AS_UCHAR4, IDS, 0, bytes([1, 5, 100, 0])),
    "ncs": frame(REQUEST, 0, AS_ULONG, NCS, 0, 0x01020304) + frame(RESPONSE, 0, AS_ULONG, NCS, 31, 0x01020304),
}
for name in ("float", "string5"):
    write("codec", name, CODEC[name])
write("codec", "all_kinds", b"".join(CODEC.values()))
# Message codes out of sequence on one identifier, then a repeat.
write("codec", "code_gaps", b"".join(frame(301, 7, AS_LONG, 0, code, code) for code in (1, 4, 5, 5, 0)))
write("codec", "odd_length", frame(301, 7, AS_FLOAT, 0, 1, f32(0.5)) + b"\x00\x00\x01\x2d\x07\x02\x00")

# ---- datagram: a header, then operations (see datagram_fuzzer.cpp) --------------------

NO_ID, SERVER, NODE42 = 0, 1, 2


def header(choice, revision=3, given=0):
    return bytes([choice, given, revision])


def raw(data):
    return bytes([0]) + struct.pack("<H", len(data)) + data


def shaped(*frames):
    """frames: (shape byte, 16 bytes) pairs."""
    return bytes([2, len(frames)]) + b"".join(bytes([shape]) + data for shape, data in frames)


def run(flush=True):
    return bytes([3 | (8 if flush else 0)])


def clock(seconds):
    return bytes([4, seconds])


HOUSEKEEPING = bytes([5])


def request_module(node, module, mode):
    return bytes([6, node, module, mode])


def values_of_every_type(node, first_code):
    """Data frames for each subscribed identifier, with the data type it takes."""
    c = first_code
    return [
        frame(301, node, AS_LONG, 0, c, 12345),
        frame(302, node, AS_FLOAT, 0, c, f32(3.25)),
        frame(1899, node, AS_FLOAT, 0, c, f32(0.1)),
        frame(303 | BIT29, node, AS_UCHAR, 0, c, b"\x01\x00\x00\x00", dlc=5),
        frame(555, node, AS_CHAR4, 0, c, b"ABCD"),
        frame(1000, node, AS_STRING, ord("5"), c, b"1234", dlc=9),
        frame(1500, node, AS_FLOAT, 3, c, f32(7.0)),
    ]


every_type = values_of_every_type(7, 1)
write("datagram", "one_frame", header(NODE42) + raw(every_type[1]) + run())
write("datagram", "every_type", header(NODE42) + raw(b"".join(every_type)) + run()
      + raw(b"".join(values_of_every_type(7, 2))) + run())
# 90 records, the most a datagram carries: values, requests and responses mixed.
mixed = (values_of_every_type(9, 1) + [frame(REQUEST, 0, AS_NODATA, IDS, 9, 0),
                                       frame(RESPONSE, 9, AS_UCHAR4, IDS, 0, bytes([1, 3, 100, 0])),
                                       frame(REQUEST, 0, AS_ULONG, DRS, 9, 301),
                                       frame(1234, 9, AS_LONG, 0, 1, 5)])
ninety = b"".join((mixed * 9)[:90])
assert len(ninety) == 1440
write("datagram", "ninety_frames", header(NODE42) + raw(ninety) + run())
write("datagram", "odd_lengths", header(NO_ID) + raw(every_type[0] + b"\x01") + raw(every_type[0][:8])
      + raw(b"") + raw(every_type[0] * 2) + run())
# An int callback that throws (low byte 0x5A): the next run delivers the value again.
write("datagram", "callback_throws", header(NODE42) + raw(frame(301, 7, AS_LONG, 0, 1, 0x15A)) + run() + run()
      + bytes([5 | 8]))
write("datagram", "unsupported_ids", header(NODE42) + raw(b"".join(
    frame(i, 7, AS_LONG, 0, 1, 1) for i in (0, 127, 130, 300, 1900, 0x7FFFFFFF))) + run())

# A node without id joins: the server's id response with our uuid (shape 2, bits 0x60),
# the server's identification response (shape 7), its module mask, then the server
# falls silent and is dropped after two housekeeping rounds.
ncs_response = frame(RESPONSE, 0, AS_ULONG, NCS, 31, 0)
ids_from_server = frame(RESPONSE, 1, AS_UCHAR4, IDS, 0, bytes([1, 3, 100, 0]))
mis_from_server = frame(RESPONSE, 1, AS_ULONG, MIS, 0, 0x5)
write("datagram", "join_and_lose_server", header(NO_ID) + run() + shaped((0x62, ncs_response))
      + shaped((0x47, ids_from_server), (0x00, mis_from_server)) + run()
      + clock(20) + HOUSEKEEPING + clock(20) + HOUSEKEEPING + run() + clock(20) + HOUSEKEEPING + run())

# The server: node-id requests (shape 6), a client's identification, its requests.
client = 40
write("datagram", "server", header(SERVER, revision=3) + shaped(
    (0x46, frame(REQUEST, 0, AS_ULONG, NCS, 0, 0xDEADBEEF)),
    (0x46, frame(REQUEST, 0, AS_ULONG, NCS, 0, 0xDEADBEEF)),
    (0x00, frame(RESPONSE, client, AS_UCHAR4, IDS, 0, bytes([1, 3, 100, 0]))),
    (0x00, frame(REQUEST, 0, AS_NODATA, IDS, client, 0)),
    (0x00, frame(REQUEST, 1, AS_NODATA, MIS, client, 0)),
    (0x00, frame(REQUEST, 1, AS_USHORT2, MCS, client, b"\x00\x03\x00\x01")),
    (0x00, frame(REQUEST, 0, AS_ULONG, DRS, client, 301)),
    (0x00, frame(REQUEST, 0, AS_NODATA, STS, client, 0)),
    (0x00, frame(REQUEST, 0, AS_LONG, DRS, client, 301)),
    (0x00, frame(REQUEST, 0, AS_NODATA, 55, client, 0)),
    (0x00, frame(RESPONSE, client, AS_NODATA, 77, 0, 0)),
) + run())

# Modules wanted on a node that reports its mask; values sent for every type.
write("datagram", "modules_and_sends", header(NODE42) + request_module(7, 3, 1)
      + raw(frame(RESPONSE, 7, AS_UCHAR4, IDS, 0, bytes([1, 3, 100, 0])) + frame(RESPONSE, 7, AS_ULONG, MIS, 0, 0))
      + HOUSEKEEPING + raw(frame(RESPONSE, 7, AS_ULONG, MIS, 0, 8)) + HOUSEKEEPING
      + bytes([7, 0x00]) + struct.pack("<I", 99) + bytes([7, 0x11]) + f32(1.5)[::-1]
      + bytes([7, 0x55, 5]) + b"hello" + bytes([7, 0x55, 6]) + b"toolon"
      + bytes([7, 0x66, 3]) + f32(1.0)[::-1] * 3 + bytes([7, 0x07]) + run())
