"""Receiver(n): n is the configuration revision the script requires of the server. Against
a server (node 1) that reports less, the script ends with the Fail line and status 1; one
that reports n is accepted.

The server is the scenario node tvxnode. The script learns the server's revision only
after the server has given it a node id, which it asks for in its first housekeeping
step 16 seconds after the start: the cases run side by side, each in a network
namespace of its own."""

import os
import pathlib
import signal
import subprocess
import sys
import time

from conftest import MODULE_DIR

TVXNODE = pathlib.Path(os.environ.get("TVXNODE", MODULE_DIR.parent / "tests" / "multihost" / "tvxnode"))
REQUIRED = 3
# The node-id request goes out 16 s after the start; two exchanges on lo follow.
DEADLINE_S = 30

# Runs until the test closes its stdin, as a script's loop would run until told to stop.
SCRIPT = """
import select, sys, libtarvex
node = libtarvex.Receiver(%d)
while not select.select([sys.stdin], [], [], 0.01)[0]:
    node.run()
print("script: done", flush=True)
""" % REQUIRED

SERVER_AND_SCRIPT = """
set -u
ip link set lo up multicast on
ip route replace 224.0.0.0/4 dev lo
"$SERVER" --id 1 --rev "$REVISION" --seconds %d > "$OUT/server.txt" 2>&1 &
server=$!
"$PYTHON" -c "$SCRIPT"
status=$?
kill -TERM $server
wait $server
exit $status
""" % (DEADLINE_S + 10)

ACCEPTED = "[INFO] Node 1 with hardware rev 1, software rev %d added to list of known clients."
REFUSED = ("[FAIL] This application requires Zelk with minimum config revision %d, but your Zelk has only %d."
           " You must update Zelk to run this application.")


def start(tmp_path, revision):
    """Starts the server of `revision` and the script; returns the script's process and output file."""
    out = tmp_path / ("server%d" % revision)
    out.mkdir()
    env = dict(os.environ, SERVER=str(TVXNODE), REVISION=str(revision), PYTHON=sys.executable,
               SCRIPT=SCRIPT, OUT=str(out), PYTHONPATH=str(MODULE_DIR))
    with open(out / "script.txt", "w") as script_output:
        process = subprocess.Popen(["unshare", "-rn", "bash", "-c", SERVER_AND_SCRIPT], env=env,
                                   stdin=subprocess.PIPE, stdout=script_output, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    return process, out / "script.txt"


def test_the_script_runs_with_a_server_of_its_revision_and_ends_with_an_older_one(tmp_path):
    assert TVXNODE.exists(), "build tvxnode first (or set TVXNODE): %s" % TVXNODE
    (older, refused), (same, accepted) = start(tmp_path, REQUIRED - 1), start(tmp_path, REQUIRED)
    try:
        deadline = time.monotonic() + DEADLINE_S
        while older.poll() is None or (same.poll() is None and ACCEPTED % REQUIRED not in accepted.read_text()):
            assert ACCEPTED % (REQUIRED - 1) not in refused.read_text(), refused.read_text()
            assert time.monotonic() < deadline, "timed out:\n%s\n%s" % (refused.read_text(), accepted.read_text())
            time.sleep(0.1)
        same.stdin.close()  # the script may stop now
        same.wait(timeout=10)
    finally:
        for process in (older, same):
            if process.poll() is None:
                os.killpg(process.pid, signal.SIGKILL)  # the shell, the server and the script
                process.wait()

    text = refused.read_text()
    assert older.returncode == 1, text
    assert text.splitlines()[-1] == REFUSED % (REQUIRED, REQUIRED - 1), text
    assert "script: done" not in text and "added to list of known clients" not in text

    text = accepted.read_text()
    assert same.returncode == 0, text
    assert ACCEPTED % REQUIRED in text and "[FAIL]" not in text
    assert text.splitlines()[-1] == "script: done", text
