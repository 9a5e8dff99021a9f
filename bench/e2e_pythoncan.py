"""End to end into Python, python-can side: a script that reads python-can's
udp_multicast bus in a loop (recv with a time-out) and notes, for every message, the
value it carries (the sender's datagram number, big-endian float in data[0:4]) and the
time recv() returned.

    e2e_pythoncan.py --out PREFIX [--max-seconds 60]

Prints READY on standard error once the bus is open; SIGTERM ends the loop. Writes the
same PREFIX.values, PREFIX.times and PREFIX.json as e2e_tarvex.py."""

import argparse
import array
import struct
import sys
import time

import can

import benchwire

RECV_TIMEOUT = 0.05


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True)
    parser.add_argument("--max-seconds", type=float, default=60.0)
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("e2e_pythoncan.py: refusing to run outside a private network namespace")
    stop = benchwire.TermFlag()

    bus = can.Bus(interface="udp_multicast", channel=benchwire.GROUP, port=benchwire.PYTHON_CAN_PORT)
    values = array.array("d")
    times = array.array("q")
    keep, stamp, clock = values.append, times.append, time.monotonic_ns
    unpack = struct.Struct(">f").unpack_from
    recv = bus.recv
    cpu = time.process_time
    first_cpu = last_cpu = None
    print("READY", file=sys.stderr, flush=True)

    deadline = time.monotonic() + args.max_seconds
    while not stop.set:
        message = recv(timeout=RECV_TIMEOUT)
        if message is not None:
            keep(unpack(message.data)[0])
            stamp(clock())
            last_cpu = cpu()
            if first_cpu is None:
                first_cpu = last_cpu
                deadline = time.monotonic() + args.max_seconds
        if time.monotonic() > deadline:
            break
    bus.shutdown()

    benchwire.write_deliveries(args.out, values, times, first_cpu, last_cpu)


if __name__ == "__main__":
    main()
