"""What the Python side of the benchmarks shares: the identifier table (read from the
C++ header that the extension module is built from), the value types the benchmarks
give its rows, and 16-byte frame records of every value type."""

import json
import os
import re
import signal
import socket
import struct

GROUP = "239.40.41.42"
PORT = 50707
# python-can's bus listens on a port of its own, so the two formats never meet.
PYTHON_CAN_PORT = 50708
SENDER_NODE = 2
# The node id a node carries until the server gives it one.
NO_NODE_ID = 255
BIT29_FLAG = 0x80000000
MAX_FRAMES_PER_DATAGRAM = 90

AS_FLOAT = 2
AS_LONG = 3
AS_UCHAR = 10
AS_STRING = 100

# identifier word, node id, data type, service code, message code, payload, dlc, 3 zero bytes
FRAME = struct.Struct(">IBBBB4sB3x")

_ROW = re.compile(r"X\((\w+),\s*(\d+),\s*(BIT11|BIT29),\s*([\w:<>]+)\)")
_TAG = {"float": "float", "int": "int", "bool": "bool", "std::string": "string",
        "std::vector<float>": "vector"}
# Every third float row is taken as a double, as the native benchmarks do.
DOUBLE_EVERY = 3


def constant_rows(root):
    """The 118 rows (name, number, is_29bit, kind) in table order. The kinds are the
    table's, except every third float row, which is taken as a double."""
    header = os.path.join(root, "codec", "identifierconstants.h")
    with open(header) as f:
        text = f.read()
    rows = []
    floats = 0
    for name, number, width, tag in _ROW.findall(text):
        kind = _TAG[tag]
        if kind == "float":
            floats += 1
            if floats % DOUBLE_EVERY == 0:
                kind = "double"
        rows.append((name, int(number), width == "BIT29", kind))
    if len(rows) != 118:
        raise RuntimeError("expected 118 identifier rows in %s, found %d" % (header, len(rows)))
    return rows


def float_rows(count):
    """`count` float identifiers 301, 302, ... (11-bit)."""
    return [("F%d" % (301 + i), 301 + i, False, "float") for i in range(count)]


def word(number, is_29bit):
    return number | (BIT29_FLAG if is_29bit else 0)


def frame(row, round_, code, node=SENDER_NODE):
    """The frame of round `round_` for `row`: a value that differs from the round before."""
    _, number, wide, kind = row
    w = word(number, wide)
    if kind == "int":
        return FRAME.pack(w, node, AS_LONG, 0, code, struct.pack(">i", round_ * 7 + 1), 8)
    if kind in ("float", "double"):
        return FRAME.pack(w, node, AS_FLOAT, 0, code, struct.pack(">f", 1.0 + 0.5 * round_), 8)
    if kind == "bool":
        return FRAME.pack(w, node, AS_UCHAR, 0, code, bytes([round_ & 1, 0, 0, 0]), 5)
    if kind == "string":
        text = ("s%d" % (round_ % 10000)).encode()
        fifth = text[4] if len(text) == 5 else 0
        return FRAME.pack(w, node, AS_STRING, fifth, code, text[:4].ljust(4, b"\0"), 4 + len(text))
    if kind == "vector":
        return FRAME.pack(w, node, AS_FLOAT, round_ % 4, code, struct.pack(">f", 1.0 + 0.5 * round_), 8)
    raise ValueError(kind)


def code_of_round(round_):
    return (round_ + 1) & 0xFF


def sender_socket():
    """A socket that sends to the group on this host only (time-to-live 0)."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 0)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)
    return s


def only_loopback():
    """True when lo is the only interface this process sees."""
    return [name for _, name in socket.if_nameindex()] == ["lo"]


class TermFlag:
    """Set once SIGTERM arrives: the receiving scripts end their loop on it."""

    def __init__(self):
        self.set = False
        signal.signal(signal.SIGTERM, self._on_term)

    def _on_term(self, _signum, _frame):
        self.set = True


def peak_rss_kb():
    """VmHWM of this process: its own peak. (getrusage's ru_maxrss would also count the
    parent's memory at the fork before exec.)"""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def write_deliveries(prefix, values, times, first_cpu, last_cpu):
    """PREFIX.values (doubles), PREFIX.times (int64 monotonic ns) and PREFIX.json (CPU
    seconds from the first to the last delivery, deliveries, peak RSS)."""
    with open(prefix + ".values", "wb") as f:
        values.tofile(f)
    with open(prefix + ".times", "wb") as f:
        times.tofile(f)
    with open(prefix + ".json", "w") as f:
        json.dump({
            "cpu_seconds": (last_cpu - first_cpu) if first_cpu is not None else None,
            "deliveries": len(values),
            "max_rss_kb": peak_rss_kb(),
        }, f)
