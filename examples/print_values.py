#!/usr/bin/python3
"""Joins the simulator network without a node id, subscribes to a few values and
prints every new one.

    /usr/bin/python3 print_values.py [seconds]     (default 20)

The server (node 1, for example publish_values) assigns this node its id about
16 seconds after the start; the library logs it as "Changing node id to ...".
Values from nodes that have an id (the server among them) arrive from the first
second on, before this node has its own.
"""

import sys
import time

import libtarvex

MIN_CONFIG_REVISION = 1
DEFAULT_SECONDS = 20
RUN_PERIOD_S = 0.01


def printer(name):
    """A callback that prints each value it is given, under `name`."""
    def show(value):
        if isinstance(value, libtarvex.vectorFloat):
            value = [round(v, 2) for v in value]
        elif isinstance(value, float):
            value = round(value, 2)
        elif isinstance(value, str):
            value = repr(value)
        print(f"{name} = {value}", flush=True)
    return show


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_SECONDS

    node = libtarvex.Receiver(MIN_CONFIG_REVISION)
    # Every callback is called once at once with the zero value of its type,
    # then from node.run() whenever a new value has arrived.
    node.requestDataF(libtarvex.PITCH_DEG.Id(), printer("PITCH_DEG"))
    node.requestDataF(libtarvex.BANK_DEG.Id(), printer("BANK_DEG"))
    node.requestDataD(libtarvex.IAS_M_S.Id(), printer("IAS_M_S"))
    node.requestDataVF(libtarvex.ENG_N1_PERCENT.Id(), printer("ENG_N1_PERCENT"))
    node.requestDataI(libtarvex.COM1_FREQ_KHZ.Id(), printer("COM1_FREQ_KHZ"))
    node.requestDataB(libtarvex.LIGHT_BEACON_SWITCH.Id(), printer("LIGHT_BEACON_SWITCH"))
    node.requestDataS(libtarvex.NAV1_TUNED_ID.Id(), printer("NAV1_TUNED_ID"))

    end = time.monotonic() + seconds
    while time.monotonic() < end:
        node.run()
        time.sleep(RUN_PERIOD_S)
    print("print_values: done", flush=True)


if __name__ == "__main__":
    main()
