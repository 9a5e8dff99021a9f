"""The two example programs together: the native publish_values (node 1) publishes,
the Python script print_values.py subscribes and prints what arrives. And the README's
first Python example, as a user copies it."""

import os
import pathlib
import signal
import struct
import subprocess
import sys
import time

import wire
from conftest import MODULE_DIR, SOURCE_DIR

EXAMPLES_DIR = pathlib.Path(os.environ.get("TARVEX_EXAMPLES_PATH", MODULE_DIR.parent / "examples"))
SCRIPT_SECONDS = 3

# In a network namespace of their own: node 1 must meet no Receiver of this test process.
# The server runs until the script is done; each exit status lands in a file.
TWO_NODES = """
set -u
ip link set lo up multicast on
ip route replace 224.0.0.0/4 dev lo
"$SERVER" 60 > "$OUT/server.txt" 2>&1 &
server=$!
"$PYTHON" "$SCRIPT" "$SECONDS_" > "$OUT/script.txt" 2>&1
echo $? > "$OUT/script.status"
kill -TERM $server
wait $server
echo $? > "$OUT/server.status"
"""

# Name printed by the script -> its start value, which the subscription delivers first.
ZERO_VALUES = {
    "PITCH_DEG": "0.0", "BANK_DEG": "0.0", "IAS_M_S": "0.0", "ENG_N1_PERCENT": "[]",
    "COM1_FREQ_KHZ": "0", "LIGHT_BEACON_SWITCH": "False", "NAV1_TUNED_ID": "''",
}


def test_the_script_prints_the_values_the_native_example_publishes(tmp_path):
    server = EXAMPLES_DIR / "publish_values"
    assert server.exists(), "build publish_values first (or set TARVEX_EXAMPLES_PATH): %s" % server
    env = dict(os.environ, SERVER=str(server), PYTHON=sys.executable, SECONDS_=str(SCRIPT_SECONDS),
               SCRIPT=str(SOURCE_DIR / "examples" / "print_values.py"), OUT=str(tmp_path),
               PYTHONPATH=str(MODULE_DIR))
    subprocess.run(["unshare", "-rn", "bash", "-c", TWO_NODES], env=env, timeout=60, check=True)

    script_output = (tmp_path / "script.txt").read_text()
    assert (tmp_path / "script.status").read_text().strip() == "0", script_output
    assert (tmp_path / "server.status").read_text().strip() == "0", (tmp_path / "server.txt").read_text()
    lines = script_output.splitlines()
    values = {}
    for line in lines:
        name, sep, value = line.partition(" = ")
        if sep:
            values.setdefault(name, []).append(value)
    for name, zero in ZERO_VALUES.items():
        assert values.get(name, [None])[0] == zero, name           # the call made by the subscription
        assert any(v != zero for v in values[name][1:]), name      # then what node 1 published
    assert lines[-1] == "print_values: done"


def readme_first_python_example():
    text = (SOURCE_DIR / "README.md").read_text()
    return text.split("```python\n", 1)[1].split("```", 1)[0]


def test_the_readmes_first_example_prints_its_own_zero_only_and_sends_42_to_the_others(tmp_path, peer):
    script = tmp_path / "example.py"
    script.write_text(readme_first_python_example())
    own = wire.id_word("(1000, 11bit)")
    assert "can_Id_t(1000, libtarvex.AS_IDwidth.BIT11)" in script.read_text()
    example = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, env=dict(os.environ, PYTHONPATH=str(MODULE_DIR), PYTHONUNBUFFERED="1"))
    try:
        peer.wait_for(lambda frames: any(f.word == own and f.data == struct.pack(">i", 42) for f in frames))
        time.sleep(0.5)  # its own send has come back to it meanwhile
    finally:
        example.send_signal(signal.SIGINT)
        output, _ = example.communicate(timeout=30)
    assert [line for line in output.splitlines() if line.startswith("own ")] == ["own 0"], output
