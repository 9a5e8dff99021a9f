"""A Python node for the multi-host scenarios: joins without an id, subscribes to the
values the native nodes publish and prints each one it receives.

    pynode.py [--seconds S] [--publish]
"""
import argparse
import sys
import time

import libtarvex as tvx

W11, W29 = tvx.AS_IDwidth.BIT11, tvx.AS_IDwidth.BIT29
IDS = {
    "int": tvx.can_Id_t(1000, W11),
    "float": tvx.can_Id_t(311, W11),
    "double": tvx.can_Id_t(312, W29),
    "bool": tvx.can_Id_t(1036, W11),
    "string": tvx.can_Id_t(401, W29),
    "vector": tvx.can_Id_t(402, W11),
}


def printer(kind):
    def show(value):
        if kind == "vector":
            value = ",".join(f"{v:g}" for v in value)
        if value:
            print("GOT", kind, value, flush=True)
    return show


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--publish", action="store_true")
    args = ap.parse_args()

    node = tvx.Receiver(1)
    node.requestDataI(id=IDS["int"], function=printer("int"))
    node.requestDataF(id=IDS["float"], function=printer("float"))
    node.requestDataD(id=IDS["double"], function=printer("double"))
    node.requestDataB(id=IDS["bool"], function=printer("bool"))
    node.requestDataS(id=IDS["string"], function=printer("string"))
    node.requestDataVF(id=IDS["vector"], function=printer("vector"))
    print("READY", flush=True)

    end = time.monotonic() + args.seconds
    k = 0
    next_publish = time.monotonic()
    while time.monotonic() < end:
        if args.publish and time.monotonic() >= next_publish:
            k += 1
            node.sendDataI(id=IDS["int"], val=k)
            node.sendDataS(id=IDS["string"], val=f"p{k % 1000}")
            next_publish += 0.2
        node.run()
        sys.stdout.flush()
        time.sleep(0.01)
    del node
    print("DONE", flush=True)


if __name__ == "__main__":
    main()
