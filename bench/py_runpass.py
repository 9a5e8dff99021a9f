"""run() through the Python module: microseconds per pass of Receiver.run() with 1, 118
and 1000 subscriptions (Python callbacks that only count), with nothing pending and
with every value changed since the last pass.

    py_runpass.py --root ROOT --out FILE

"Changed" passes: before each pass the script sends one frame per subscription to the
group from a socket of its own, waits (spinning, so that the core stays awake) until the
node's receive thread has surely taken them in, and times only the run() call; a pass
counts when it delivered every value."""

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


def subscribe(receiver, rows, counter):
    def count(_value, c=counter):
        c[0] += 1
    methods = {"int": receiver.requestDataI, "float": receiver.requestDataF,
               "double": receiver.requestDataD, "bool": receiver.requestDataB,
               "string": receiver.requestDataS, "vector": receiver.requestDataVF}
    for _, number, wide, kind in rows:
        width = libtarvex.AS_IDwidth.BIT29 if wide else libtarvex.AS_IDwidth.BIT11
        methods[kind](libtarvex.can_Id_t(number, width), count)


def measure(rows, sock):
    counter = [0]
    receiver = libtarvex.Receiver(0)
    subscribe(receiver, rows, counter)
    run = receiver.run
    for _ in range(WARM_UP_PASSES):
        run()

    start = time.perf_counter_ns()
    for _ in range(IDLE_PASSES):
        run()
    idle_us = (time.perf_counter_ns() - start) / IDLE_PASSES / 1000.0

    changed = []
    incomplete = 0
    target = (benchwire.GROUP, benchwire.PORT)
    clock = time.perf_counter_ns
    for round_ in range(CHANGED_PASSES):
        code = benchwire.code_of_round(round_)
        frames = [benchwire.frame(row, round_, code) for row in rows]
        for i in range(0, len(frames), benchwire.MAX_FRAMES_PER_DATAGRAM):
            sock.sendto(b"".join(frames[i:i + benchwire.MAX_FRAMES_PER_DATAGRAM]), target)
        settled = clock() + SETTLE_NS
        while clock() < settled:
            pass
        before = counter[0]
        t0 = clock()
        run()
        t1 = clock()
        if counter[0] - before == len(rows):
            changed.append((t1 - t0) / 1000.0)
        else:
            incomplete += 1
    del receiver
    return {
        "references": len(rows),
        "idle_us": idle_us,
        "changed_us_mean": statistics.fmean(changed) if changed else None,
        "changed_us_median": statistics.median(changed) if changed else None,
        "changed_passes": len(changed),
        "incomplete_passes": incomplete,
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("py_runpass.py: refusing to run outside a private network namespace")
    sock = benchwire.sender_socket()
    results = []
    for rows in (benchwire.float_rows(1), benchwire.constant_rows(args.root), benchwire.float_rows(1000)):
        results.append(measure(rows, sock))
    with open(args.out, "w") as f:
        json.dump(results, f)


if __name__ == "__main__":
    main()
