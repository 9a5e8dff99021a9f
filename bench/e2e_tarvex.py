"""End to end into Python, libtarvex side: a script that subscribes float identifiers
with callbacks and calls Receiver.run() in a loop, either back to back ("busy") or
once per millisecond ("paced", a 1 kHz simulator loop). Every callback notes the value
(the sender's datagram number) and the time it was called.

    e2e_tarvex.py --ids "311:11,1532:29,..." --loop busy|paced --out PREFIX [--max-seconds 60]

Prints READY on standard error once subscribed; SIGTERM ends the loop. Writes
PREFIX.values (doubles), PREFIX.times (int64 CLOCK_MONOTONIC ns) and PREFIX.json
(CPU seconds of the process from the first to the last delivery, peak RSS)."""

import argparse
import array
import sys
import time

import benchwire
import libtarvex

PACED_PERIOD = 0.001


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ids", required=True)
    parser.add_argument("--loop", choices=("busy", "paced"), required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--max-seconds", type=float, default=60.0)
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("e2e_tarvex.py: refusing to run outside a private network namespace")
    stop = benchwire.TermFlag()

    values = array.array("d")
    times = array.array("q")

    def delivered(value, keep=values.append, stamp=times.append, clock=time.monotonic_ns):
        keep(value)
        stamp(clock())

    receiver = libtarvex.Receiver(0)
    for item in args.ids.split(","):
        number, width = item.split(":")
        wide = libtarvex.AS_IDwidth.BIT29 if width == "29" else libtarvex.AS_IDwidth.BIT11
        receiver.requestDataF(libtarvex.can_Id_t(int(number), wide), delivered)
    registered = len(values)  # the registrations' own calls with 0.0
    run = receiver.run
    for _ in range(40):  # the first passes send the data requests
        run()
    print("READY", file=sys.stderr, flush=True)

    cpu = time.process_time
    first_cpu = last_cpu = None
    seen = registered
    deadline = time.monotonic() + args.max_seconds
    paced = args.loop == "paced"
    sleep = time.sleep
    while not stop.set:
        run()
        n = len(values)
        if n != seen:
            seen = n
            last_cpu = cpu()
            if first_cpu is None:
                first_cpu = last_cpu
                deadline = time.monotonic() + args.max_seconds
        if paced:
            sleep(PACED_PERIOD)
        if time.monotonic() > deadline:
            break

    benchwire.write_deliveries(args.out, values[registered:], times[registered:], first_cpu, last_cpu)
    del receiver


if __name__ == "__main__":
    main()
