"""Sends from Python, through each library's own send: libtarvex's Receiver.sendDataF or
python-can's send on its udp_multicast bus (a new float value in every message).

    py_send.py --lib tarvex|python-can|raw|raw-node --count N [--seconds S] --out FILE
        as fast as one loop goes: sends, seconds, CPU seconds of the process; raw sends
        the frames libtarvex would send with socket.sendto, raw-node the same beside an
        idle libtarvex node (its receive socket in the group)
    py_send.py --lib python-can --count N --ids "311:11,1532:29,..." --rate R --times FILE --out FILE
        the end-to-end sender: the value of datagram n (1, 2, ...) is n, the identifiers
        in turn, R per second (0: as fast as possible); the send time of every datagram
        (CLOCK_MONOTONIC ns, just before the send call) goes to FILE

libtarvex sends identifier 311 as a node that subscribed it (it sends only what it
subscribed); python-can uses port 50708, so that the two formats never meet."""

import argparse
import array
import json
import struct
import sys
import time

import benchwire

SEND_ID = 311
CLOCK_EVERY = 1024
MAX_COUNT = 5_000_000
MAX_SECONDS = 30.0


def tarvex_sender():
    import libtarvex
    receiver = libtarvex.Receiver(0)
    cid = libtarvex.can_Id_t(SEND_ID, libtarvex.AS_IDwidth.BIT11)
    receiver.requestDataF(cid, lambda _value: None)
    for _ in range(40):  # the first passes send the data request
        receiver.run()
    send = receiver.sendDataF

    def sender(value):
        send(cid, value)
    return sender, receiver


def python_can_bus():
    import can
    return can.Bus(interface="udp_multicast", channel=benchwire.GROUP, port=benchwire.PYTHON_CAN_PORT)


def python_can_sender():
    import can
    bus = python_can_bus()
    message = can.Message(arbitration_id=SEND_ID, is_extended_id=False, data=bytes(4))
    pack = struct.Struct(">f").pack
    send = bus.send

    def sender(value, message=message):
        message.data = pack(value)
        send(message)
    return sender, bus


def raw_sender(beside_node):
    node = None
    if beside_node:
        import libtarvex
        node = libtarvex.Receiver(0)
    sock = benchwire.sender_socket()
    word = benchwire.word(SEND_ID, False)
    frame = benchwire.FRAME.pack
    pack = struct.Struct(">f").pack
    target = (benchwire.GROUP, benchwire.PORT)
    sendto = sock.sendto
    codes = [0]

    # As an id-less node sends it: node 255, the message code one up per send.
    def sender(value):
        codes[0] = code = (codes[0] + 1) & 0xFF
        sendto(frame(word, benchwire.NO_NODE_ID, benchwire.AS_FLOAT, 0, code, pack(value), 8), target)
    return sender, (sock, node)


def rate(args):
    if args.lib == "tarvex":
        sender, owner = tarvex_sender()
    elif args.lib == "python-can":
        sender, owner = python_can_sender()
    else:
        sender, owner = raw_sender(args.lib == "raw-node")
    cpu = time.process_time
    clock = time.monotonic
    cpu0 = cpu()
    start = clock()
    deadline = start + args.seconds
    sent = 0
    count = args.count
    while sent < count:
        sender(float(sent))
        sent += 1
        if sent % CLOCK_EVERY == 0 and clock() >= deadline:
            break
    end = clock()
    cpu1 = cpu()
    if args.lib == "python-can":
        owner.shutdown()
    return {"sends": sent, "seconds": end - start, "cpu_seconds": cpu1 - cpu0}


def e2e(args):
    import can
    bus = python_can_bus()
    rows = []
    for item in args.ids.split(","):
        number, width = item.split(":")
        rows.append((int(number), width == "29"))
    messages = [can.Message(arbitration_id=n, is_extended_id=wide, data=bytes(4)) for n, wide in rows]
    pack = struct.Struct(">f").pack
    times = array.array("q")
    stamp = times.append
    clock = time.monotonic_ns
    send = bus.send
    interval = int(1e9 / args.rate) if args.rate > 0 else 0
    start = clock()
    deadline = start + int(args.seconds * 1e9)
    for i in range(args.count):
        if interval:
            target = start + i * interval
            while clock() < target:
                pass
        now = clock()
        if now >= deadline:
            break
        message = messages[i % len(messages)]
        message.data = pack(float(i + 1))
        stamp(now)
        send(message)
    end = clock()
    bus.shutdown()
    with open(args.times, "wb") as f:
        times.tofile(f)
    return {"datagrams": len(times), "frames": len(times), "seconds": (end - start) / 1e9,
            "start_ns": start, "end_ns": end}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--lib", choices=("tarvex", "python-can", "raw", "raw-node"), required=True)
    parser.add_argument("--count", type=int, required=True)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--ids")
    parser.add_argument("--rate", type=float, default=0.0)
    parser.add_argument("--times")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("py_send.py: refusing to run outside a private network namespace")
    if not 0 < args.count <= MAX_COUNT or not 0 < args.seconds <= MAX_SECONDS:
        sys.exit("py_send.py: --count 1 to %d, --seconds up to %g" % (MAX_COUNT, MAX_SECONDS))
    if args.times:
        if args.lib != "python-can" or not args.ids:
            sys.exit("py_send.py: --times (the end-to-end sender) is for python-can with --ids")
        result = e2e(args)
    else:
        result = rate(args)
    with open(args.out, "w") as f:
        json.dump(result, f)


if __name__ == "__main__":
    main()
