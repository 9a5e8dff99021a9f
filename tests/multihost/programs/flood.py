"""A hostile peer: floods the group with datagrams of every bad shape for a while.

    flood.py SECONDS RATE
Bounded: at most SECONDS * RATE datagrams, and never more than 200 000.
"""
import itertools
import socket
import sys
import time

from wire import GROUP, PORT, frame

INT_ID, FLOAT_ID, STRING_ID = 1000, 311, 401
AS_FLOAT, AS_LONG, AS_ULONG, AS_UCHAR, AS_UCHAR4, AS_STRING = 2, 3, 4, 10, 16, 100


def shapes():
    good_int = frame(INT_ID, 77, AS_LONG, 0, 5, (7).to_bytes(4, "big"))
    yield b"\x01" * 17                                   # not a multiple of 16
    yield good_int[:8]                                   # half a frame
    yield good_int * 100                                 # over 1440 bytes
    yield frame(5000, 77, AS_LONG, 0, 1)                 # unknown identifier
    yield frame(200, 77, AS_LONG, 0, 1)                  # unknown identifier
    yield frame(INT_ID, 77, AS_FLOAT, 0, 9)              # wrong data type, subscribed id
    yield frame(FLOAT_ID, 77, AS_LONG, 0, 9)             # wrong data type, subscribed id
    yield frame(STRING_ID, 77, AS_STRING, ord("x"), 3, b"abcd", dlc=200, wide=True)  # bad dlc
    yield frame(INT_ID, 77, AS_LONG, 0, 200, (1).to_bytes(4, "big"))  # message-code gap
    yield frame(128, 0, AS_FLOAT, 100, 77)               # DRS with a bad payload type
    yield frame(128, 0, AS_UCHAR, 13, 77)                # MCS from an unknown client, bad type
    yield frame(128, 0, AS_UCHAR, 102, 77)               # NCS with a bad payload type
    yield frame(128, 0, AS_ULONG, 250, 77)               # unknown service code
    yield frame(129, 77, AS_ULONG, 102, 40, (123456).to_bytes(4, "big"))  # NCS response, other uuid
    yield frame(129, 77, AS_UCHAR4, 0, 0, bytes([1, 1, 99, 0]))  # IDS response, bad distribution
    yield frame(129, 255, AS_UCHAR4, 0, 0, bytes([1, 1, 100, 0]))  # IDS response from node 255
    yield frame(129, 77, AS_FLOAT, 12, 0)                # MIS response, bad type
    yield b""                                            # empty datagram


def main():
    seconds, rate = float(sys.argv[1]), float(sys.argv[2])
    limit = min(int(seconds * rate), 200000)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    print("FLOODING", flush=True)
    start = time.monotonic()
    sent = 0
    for i, d in zip(range(limit), itertools.cycle(list(shapes()))):
        s.sendto(d, (GROUP, PORT))
        sent += 1
        ahead = sent / rate - (time.monotonic() - start)
        if ahead > 0:
            time.sleep(ahead)
        if time.monotonic() - start > seconds:
            break
    print("SENT", sent, flush=True)


if __name__ == "__main__":
    main()
