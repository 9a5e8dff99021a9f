"""A script that ends while a thread of its own is inside run() or a subscription.

While it finalises, the interpreter ends each thread that wants the interpreter lock
back by unwinding its stack; a thread inside a callback does so whenever its Python code
gives the lock up for a moment. The thread may as well be outside a callback just then,
so each form runs a few times, each run a new process in a private network namespace of
its own.
"""

import os
import select
import signal
import subprocess
import sys
import time

import pytest

from conftest import MODULE_DIR, SOURCE_DIR

RUNS = 12  # of each daemon form; half as many with Ctrl-C, one at a time
LOOPING_S = 20  # a run's own bound for its callbacks to start, and for it to end

# argv[1]: "run" (a daemon thread calls run(); its callback sends the next value as
# another node would), "subscribe" (a daemon thread subscribes again and again: each
# subscription calls the callback once), "sigint" (as "run", but the thread is no daemon,
# so the interpreter waits for it at exit until Ctrl-C).
SCRIPT = r"""
import os, signal, sys, threading, time
import libtarvex
from wire import Peer, float_frame

signal.signal(signal.SIGINT, signal.default_int_handler)  # as at a terminal
form = sys.argv[1]
node = libtarvex.Receiver(3)
pitch = libtarvex.PITCH_DEG.Id()
peer = Peer()
looping = threading.Event()
calls = 0
stop = time.monotonic() + 2 * %d  # the loops end by themselves, the test or not

def callback(value):
    global calls
    sum(i * i for i in range(20000))  # Python work: the lock changes hands meanwhile
    time.sleep(0.001)  # and a pause that gives it up
    calls += 1
    if calls == 5:
        looping.set()
    if form != "subscribe":
        peer.send(float_frame(pitch, calls, Peer.NODE_ID, code=calls & 255))

def loop():
    if form == "subscribe":
        while time.monotonic() < stop:
            node.requestDataF(pitch, callback)  # refused as a duplicate after its call
        return
    node.requestDataF(pitch, callback)
    peer.send(float_frame(pitch, 1.0, Peer.NODE_ID))
    while time.monotonic() < stop:
        node.run()

threading.Thread(target=loop, daemon=(form != "sigint")).start()
if not looping.wait(%d):
    print("no callbacks", flush=True)
    os._exit(3)
print("main ends", flush=True)
""" % (LOOPING_S, LOOPING_S)

# The run's own network namespace: lo with multicast, as the suite's.
IN_NAMESPACE = 'source tests/support/privatenetwork.sh && setup_private_network && exec "$0" -c "$SCRIPT" "$1"'


def start(form):
    env = dict(os.environ, SCRIPT=SCRIPT,
               PYTHONPATH=os.pathsep.join([str(MODULE_DIR), os.path.dirname(os.path.abspath(__file__))]))
    return subprocess.Popen(["unshare", "-rn", "bash", "-c", IN_NAMESPACE, sys.executable, form], cwd=SOURCE_DIR,
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def finish(process):
    """(exit status, output) of a run; status None when it had to be killed."""
    try:
        out, err = process.communicate(timeout=LOOPING_S)
        return process.returncode, out + err
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        return None, out + err


# What a run must not print, the aborts and the sanitizers' reports: a report made on the
# ending thread can lose the race to the exit status.
FAULTS = ("Fatal Python error", "FATAL", "runtime error:", "ERROR: AddressSanitizer")


def judge(outcomes):
    failed = [(status, output) for status, output in outcomes
              if status != 0 or "main ends" not in output or any(fault in output for fault in FAULTS)]
    assert not failed, "%d of %d runs failed; the first (status %s):\n%s" % (
        len(failed), len(outcomes), failed[0][0], failed[0][1][-3000:])


@pytest.mark.parametrize("form", ["run", "subscribe"])
def test_a_daemon_thread_inside_a_callback_does_not_abort_the_exit(form):
    # Four runs at a time keep the test short; each still ends on its own.
    outcomes = []
    for batch in range(0, RUNS, 4):
        processes = [start(form) for _ in range(batch, min(batch + 4, RUNS))]
        outcomes += [finish(process) for process in processes]
    judge(outcomes)


def read_until(process, line, timeout):
    """What the run wrote on standard output up to `line`, or until it stopped or the time ran
    out; read from the pipe itself, so that nothing waits in a buffer of this side."""
    deadline = time.monotonic() + timeout
    seen = b""
    while line.encode() not in seen:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([process.stdout], [], [], left)[0]:
            break
        chunk = os.read(process.stdout.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


def test_ctrl_c_while_the_exit_waits_for_a_thread_inside_run_does_not_abort():
    outcomes = []
    for _ in range(RUNS // 2):
        process = start("sigint")
        seen = read_until(process, "main ends", LOOPING_S)
        if "main ends" in seen:
            time.sleep(0.2)  # the interpreter now waits for the thread
            process.send_signal(signal.SIGINT)
        status, output = finish(process)
        outcomes.append((status, seen + output))
    judge(outcomes)
