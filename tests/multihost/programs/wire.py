"""Frames on the wire, for the scenario tools: build and parse the 16-byte records."""
import socket
import struct

GROUP, PORT = "239.40.41.42", 50707
FRAME = struct.Struct(">IBBBB4sB3x")


def frame(ident, node, dtype, svc, code, data=b"\0\0\0\0", dlc=8, wide=False):
    word = ident | (0x80000000 if wide else 0)
    return FRAME.pack(word, node, dtype, svc, code, data, dlc)


def parse(datagram):
    """Yields (identifier, wide, node, dtype, svc, code, data, dlc) for every whole record."""
    for off in range(0, len(datagram) - len(datagram) % 16, 16):
        word, node, dtype, svc, code, data, dlc = FRAME.unpack_from(datagram, off)
        yield word & 0x7FFFFFFF, bool(word >> 31), node, dtype, svc, code, data, dlc


def listener(timeout=0.5):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("", PORT))
    mreq = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
    s.settimeout(timeout)
    return s
