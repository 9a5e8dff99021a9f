"""Prints every frame seen on the group for a while: 'FRAME <id> <node> <type> <svc> <code> <data hex>'."""
import sys
import time

from wire import listener, parse

seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30
s = listener()
print("READY", flush=True)
end = time.monotonic() + seconds
while time.monotonic() < end:
    try:
        data = s.recv(65536)
    except OSError:
        continue
    for ident, wide, node, dtype, svc, code, payload, dlc in parse(data):
        print("FRAME", ident, node, dtype, svc, code, payload.hex(), flush=True)
