"""The network as a test sees it: 16-byte frame records, and a bare socket on the
group that watches every datagram the nodes send and sends frames of its own."""

import select
import socket
import struct
import time

GROUP = "239.40.41.42"
PORT = 50707

# Identifier word (bit 31: 29-bit width), node id, data type, service code,
# message code, four payload bytes, dlc, three reserved bytes.
FRAME = struct.Struct(">IBBBB4sB3x")
assert FRAME.size == 16

BIT29_FLAG = 0x80000000
SERVICE_REQUEST_ID = 128
DRS = 100
NO_NODE_ID = 255

AS_FLOAT = 2
AS_LONG = 3
AS_ULONG = 4
AS_UCHAR = 10
AS_STRING = 100


def id_word(can_id):
    """The identifier word of a libtarvex.can_Id_t, read from its text "(311, 11bit)"."""
    number, width = str(can_id).strip("()").split(", ")
    return int(number) | (BIT29_FLAG if width == "29bit" else 0)


class Frame:
    def __init__(self, word, node, data_type, service, code, data, dlc):
        self.word, self.node, self.data_type = word, node, data_type
        self.service, self.code, self.data, self.dlc = service, code, data, dlc

    @classmethod
    def parse(cls, record):
        return cls(*FRAME.unpack(record))

    def pack(self):
        return FRAME.pack(self.word, self.node, self.data_type, self.service, self.code, self.data, self.dlc)

    def fields(self):
        return (self.word, self.node, self.data_type, self.service, self.code, self.data, self.dlc)

    def __repr__(self):
        return "Frame(word=%#x, node=%d, type=%d, service=%d, code=%d, data=%s, dlc=%d)" % (
            self.word, self.node, self.data_type, self.service, self.code, self.data.hex(), self.dlc)


def float_frame(can_id, value, node, code=1, index=0):
    return Frame(id_word(can_id), node, AS_FLOAT, index, code, struct.pack(">f", value), 8)


def int_frame(can_id, value, node, code=1):
    return Frame(id_word(can_id), node, AS_LONG, 0, code, struct.pack(">i", value), 8)


def bool_frame(can_id, value, node, code=1):
    return Frame(id_word(can_id), node, AS_UCHAR, 0, code, bytes([1 if value else 0, 0, 0, 0]), 5)


def string_frame(can_id, raw, node, code=1):
    """Up to five bytes: four in the payload, the fifth in the service-code byte."""
    assert len(raw) <= 5
    return Frame(id_word(can_id), node, AS_STRING, raw[4] if len(raw) == 5 else 0, code,
                 raw[:4].ljust(4, b"\0"), 4 + len(raw))


class Peer:
    """A bare socket joined to the group: another node as far as the wire goes."""

    NODE_ID = 7

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("", PORT))
        membership = struct.pack("4s4s", socket.inet_aton(GROUP), socket.inet_aton("0.0.0.0"))
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
        self.sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 1)

    def close(self):
        self.sock.close()

    def send(self, *frames):
        """All frames in one datagram, as node NODE_ID (the frames carry the node byte)."""
        self.sock.sendto(b"".join(f.pack() for f in frames), (GROUP, PORT))

    def datagram(self, timeout=5.0):
        """The next datagram that is not the peer's own, as a list of Frames; None on time-out."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return None
            data = self.sock.recv(65536)
            assert len(data) % FRAME.size == 0, "datagram of %d bytes" % len(data)
            frames = [Frame.parse(data[i:i + FRAME.size]) for i in range(0, len(data), FRAME.size)]
            if frames and all(f.node == self.NODE_ID for f in frames):
                continue
            return frames

    def wait_for(self, wanted, timeout=5.0):
        """Reads datagrams up to the first one for which wanted(frames) holds; returns
        (the datagrams before it, that datagram). Datagrams from one socket on lo
        arrive in order, so whatever was sent before the wanted one is in the list."""
        before = []
        while True:
            frames = self.datagram(timeout)
            assert frames is not None, "the awaited datagram never came; saw %r" % before
            if wanted(frames):
                return before, frames
            before.append(frames)


def is_data_request(frames, can_id):
    """A data request (service 100 on identifier 128) for `can_id`."""
    word = struct.pack(">I", id_word(can_id))
    return (len(frames) == 1 and frames[0].word == SERVICE_REQUEST_ID
            and frames[0].service == DRS and frames[0].data == word)


def carries(frames, can_id):
    """A datagram of data frames for `can_id` (at least one)."""
    word = id_word(can_id)
    return bool(frames) and all(f.word == word for f in frames)
