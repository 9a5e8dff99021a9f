"""run() through the Python module, with the 118 constant identifiers subscribed by
callbacks that only store the value they get:
 - idle: microseconds per Receiver.run() with nothing pending (mean of many calls);
 - a pass that delivers every value, against the bare calls of the same callbacks with
   the same values (a plain loop calling them), the cost a pass cannot go below.

    py_runpass.py --root ROOT --out FILE

Before each delivering pass the script sends one frame per subscription to the group
from a socket of its own and waits (spinning, so that the core stays awake) until the
node's receive thread has surely taken them in; only the run() call is timed, and a pass
counts when it delivered every value. The bare calls are timed after the same wait."""

import argparse
import json
import statistics
import sys
import time

import benchwire
import libtarvex

WARM_UP_PASSES = 40
IDLE_PASSES = 20000
CHANGED_PASSES = 400
SETTLE_NS = 1_000_000


def storing_callbacks(count, slots):
    def make(i):
        def store(value):
            slots[i] = value
        return store
    return [make(i) for i in range(count)]


def subscribe(receiver, rows, callbacks):
    methods = {"int": receiver.requestDataI, "float": receiver.requestDataF,
               "double": receiver.requestDataD, "bool": receiver.requestDataB,
               "string": receiver.requestDataS, "vector": receiver.requestDataVF}
    for (_, number, wide, kind), callback in zip(rows, callbacks):
        width = libtarvex.AS_IDwidth.BIT29 if wide else libtarvex.AS_IDwidth.BIT11
        methods[kind](libtarvex.can_Id_t(number, width), callback)


def spin(clock, ns):
    until = clock() + ns
    while clock() < until:
        pass


def measure(rows, sock):
    slots = [None] * len(rows)
    callbacks = storing_callbacks(len(rows), slots)
    receiver = libtarvex.Receiver(0)
    subscribe(receiver, rows, callbacks)
    run = receiver.run
    for _ in range(WARM_UP_PASSES):
        run()

    start = time.perf_counter_ns()
    for _ in range(IDLE_PASSES):
        run()
    idle_us = (time.perf_counter_ns() - start) / IDLE_PASSES / 1000.0

    passes = []
    bare = []
    incomplete = 0
    target = (benchwire.GROUP, benchwire.PORT)
    clock = time.perf_counter_ns
    for round_ in range(CHANGED_PASSES):
        code = benchwire.code_of_round(round_)
        frames = [benchwire.frame(row, round_, code) for row in rows]
        for i in range(0, len(frames), benchwire.MAX_FRAMES_PER_DATAGRAM):
            sock.sendto(b"".join(frames[i:i + benchwire.MAX_FRAMES_PER_DATAGRAM]), target)
        for i in range(len(slots)):
            slots[i] = None
        spin(clock, SETTLE_NS)
        t0 = clock()
        run()
        t1 = clock()
        if any(value is None for value in slots):
            incomplete += 1
            continue
        calls = list(zip(callbacks, slots))
        spin(clock, SETTLE_NS)
        t2 = clock()
        for callback, value in calls:
            callback(value)
        t3 = clock()
        passes.append((t1 - t0) / 1000.0)
        bare.append((t3 - t2) / 1000.0)
    del receiver
    return {
        "references": len(rows),
        "idle_us": idle_us,
        "pass_us_median": statistics.median(passes) if passes else None,
        "bare_us_median": statistics.median(bare) if bare else None,
        "complete_passes": len(passes),
        "incomplete_passes": incomplete,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("py_runpass.py: refusing to run outside a private network namespace")
    result = measure(benchwire.constant_rows(args.root), benchwire.sender_socket())
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
