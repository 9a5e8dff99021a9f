"""Several hosts on one simulated LAN: nodes join, exchange values, lose their server or
their link, and face a hostile peer. Each test builds its own namespaces (root needed)."""
import os
import re
import signal
import sys
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from netlab import Lab, can_make_namespaces  # noqa: E402

OK, WHY = can_make_namespaces()
pytestmark = pytest.mark.skipif(not OK, reason=WHY)

TVXNODE = os.environ.get("TVXNODE", "")
PYTHON = "/usr/bin/python3"
PROGRAMS = os.path.join(HERE, "programs")
TYPES = ["int", "float", "double", "bool", "char4", "string", "vector"]


def node(*args):
    return [TVXNODE, *map(str, args)]


def pynode(*args):
    return [PYTHON, os.path.join(PROGRAMS, "pynode.py"), *map(str, args)]


def tool(name, *args):
    return [PYTHON, os.path.join(PROGRAMS, name), *map(str, args)]


@pytest.fixture
def lab_env():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        p for p in [os.environ.get("TARVEX_PYTHON_PATH", ""), PROGRAMS] if p)
    env["PYTHONUNBUFFERED"] = "1"
    return env


def own_ids(output):
    return [int(n) for n in re.findall(r"\[INFO\] Changing node id to (\d+)", output)]


def known_clients(output):
    return {int(n) for n in re.findall(
        r"\[INFO\] Node (\d+) with hardware rev 1, software rev \d+ added to list of known clients\.",
        output)}


def received(output):
    return {m for m in re.findall(r"^GOT (\w+) ", output, re.M)}


def wait_until(predicate, timeout, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return predicate()


def peak_rss_kib(proc):
    """The highest resident set size the process has had so far; None once it is gone."""
    try:
        with open(f"/proc/{proc.popen.pid}/status") as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def test_join(tmp_path, lab_env):
    """A server and three nodes without id on four hosts: distinct ids from 31 up, every
    node learns every other, and values of every type reach the subscribers."""
    with Lab(4, str(tmp_path), lab_env) as lab:
        server = lab.start(1, node("--id", 1, "--publish", "--seconds", 32), "server")
        clients = [
            lab.start(2, node("--subscribe", "--seconds", 30), "native2"),
            lab.start(3, pynode("--seconds", 30), "python3"),
            lab.start(4, node("--subscribe", "--seconds", 30), "native4"),
        ]
        results = [p.finish(60) for p in [server] + clients]
    outs = [out for _, out in results]
    for code, out in results:
        assert code == 0, out[-3000:]
    for out in (outs[0], outs[1], outs[3]):   # native nodes write their log after shut-down
        assert out.count("[INFO] Network shutdown finished") == 1, out[-3000:]

    ids = [own_ids(out) for out in outs[1:]]
    assert all(len(i) == 1 for i in ids), ids
    ids = [i[0] for i in ids]
    assert sorted(ids) == [31, 32, 33], ids   # a fresh server hands out 31 up, one id per node

    everyone = {1, *ids}
    assert known_clients(outs[0]) == set(ids)
    for own, out in zip(ids, outs[1:]):
        assert known_clients(out) == everyone - {own}, (own, out[-3000:])

    assert received(outs[1]) == set(TYPES)
    assert received(outs[3]) == set(TYPES)
    assert received(outs[2]) == set(TYPES) - {"char4"}   # no char4 from Python


def test_modules(tmp_path, lab_env):
    """A node wants module 3 of another node: commands flow until the reported mask matches."""
    with Lab(2, str(tmp_path), lab_env) as lab:
        worker = lab.start(2, node("--id", 2, "--modules", 0, "--seconds", 30), "worker")
        assert worker.wait_for("READY", 10)
        boss = lab.start(1, node("--id", 1, "--want", "2:3:1", "--seconds", 28), "boss")
        assert worker.wait_for("MCS 3 1", 20), worker.output()[-3000:]
        assert worker.wait_for("MIS 8", 20), worker.output()[-3000:]
        time.sleep(3)
        commands = worker.output().count("MCS 3 1")
        time.sleep(5)
        assert worker.output().count("MCS 3 1") == commands, "commands go on after the mask matched"
        results = [p.finish(60) for p in (boss, worker)]
    for code, out in results:
        assert code == 0, out[-3000:]
    out = results[1][1]
    assert "MCS 3 1" in out and not re.search(r"^MCS (?!3 1)", out, re.M)
    assert "Received MCS from unknown client." not in results[0][1]


def test_server_loss(tmp_path, lab_env):
    """The server dies; the nodes drop it, ask for ids again, and a new server serves them."""
    with Lab(4, str(tmp_path), lab_env) as lab:
        server = lab.start(1, node("--id", 1, "--publish", "--seconds", 100), "server1")
        clients = [lab.start(2, node("--subscribe", "--seconds", 110), "native"),
                   lab.start(3, pynode("--seconds", 110), "python")]
        sniffer = lab.start(4, tool("sniff.py", 110), "sniffer")
        assert wait_until(lambda: all(own_ids(c.output()) for c in clients), 30)
        assert wait_until(lambda: all("GOT int" in c.output() for c in clients), 10)
        first = [own_ids(c.output())[0] for c in clients]

        server.kill()
        killed_at = len(sniffer.output())

        def asking_again():
            frames = sniffer.output()[killed_at:]
            return len(re.findall(r"^FRAME 128 0 4 102 0 ", frames, re.M)) >= 2
        assert wait_until(asking_again, 60), "no node-id requests after the server died"
        marks = [len(c.output()) for c in clients]

        lab.start(1, node("--id", 1, "--publish", "--seconds", 40), "server2")
        assert wait_until(lambda: all(own_ids(c.output()[m:]) for c, m in zip(clients, marks)), 30)
        assert wait_until(lambda: all("GOT int" in c.output()[m:] for c, m in zip(clients, marks)), 10)
        again = [own_ids(c.output()[m:])[0] for c, m in zip(clients, marks)]
        for c in clients:
            c.kill(signal.SIGTERM)
    assert sorted(first) == [31, 32] and sorted(again) == [31, 32]


def test_link_loss(tmp_path, lab_env):
    """A host loses its link: it warns, keeps working locally through the loopback fallback,
    and returns to the group after the period once the link is back."""
    with Lab(2, str(tmp_path), lab_env) as lab:
        far = lab.start(1, node("--id", 1, "--subscribe", "--seconds", 80), "far")
        talker = lab.start(2, node("--id", 2, "--publish", "--seconds", 78), "talker")
        assert talker.wait_for("READY", 10)
        near = lab.start(2, node("--id", 3, "--subscribe", "--seconds", 76), "near")
        assert wait_until(lambda: "GOT int" in far.output() and "GOT int" in near.output(), 15)

        lab.link(2, up=False)
        assert talker.wait_for("[WARN] Network problems! Async send failed with: ", 10), talker.output()[-2000:]
        time.sleep(1)
        near_mark, far_mark = len(near.output()), len(far.output())
        assert wait_until(lambda: "GOT int" in near.output()[near_mark:], 10), "no local delivery in fallback"
        time.sleep(2)
        assert "GOT int" not in far.output()[far_mark:], "values crossed a link that is down"

        lab.link(2, up=True)
        assert talker.wait_for("[INFO] Deactivating loopback fallback.", 40), talker.output()[-2000:]
        far_mark = len(far.output())
        assert wait_until(lambda: "GOT int" in far.output()[far_mark:], 10), "values do not cross again"
        results = [p.finish(60) for p in (far, talker, near)]
    for code, out in results:
        assert code == 0, out[-3000:]
    assert results[1][1].count("Network problems! Async send failed with: ") == 1
    assert "[FAIL]" not in results[1][1]


def test_hostile_peer(tmp_path, lab_env):
    """A peer floods the group with every bad shape while two nodes exchange values."""
    with Lab(3, str(tmp_path), lab_env) as lab:
        server = lab.start(1, node("--id", 1, "--publish", "--seconds", 30), "server")
        victim = lab.start(2, node("--id", 5, "--subscribe", "--seconds", 28), "victim")
        silent = lab.start(2, node("--id", 6, "--subscribe", "--no-flush", "--seconds", 28), "silent")
        assert wait_until(lambda: "GOT int" in victim.output(), 15)
        flood = lab.start(3, tool("flood.py", 8, 4000), "flood")
        while flood.popen.poll() is None:
            time.sleep(0.5)
        # Read while the node still runs: a node that is gone would pass any bound.
        peak = peak_rss_kib(silent)
        mark = len(victim.output())
        assert wait_until(lambda: "GOT int" in victim.output()[mark:], 10), "values stopped after the flood"
        results = {p.name: p.finish(60) for p in (server, victim, silent, flood)}
    for name, (code, out) in results.items():
        assert code == 0, (name, out[-3000:])
    out = results["victim"][1]
    for line in ["[ERROR] Non-CAN or corrupted CAN message received. ",
                 "[WARN] Received ID (5000, 11bit), not a supported ID.",
                 "[ERROR] Expected data type ",
                 "[INFO] Lost ",
                 "[WARN] Unknown Node Service Request with service code 250",
                 "[ERROR] Node 77 has an unacceptable id distribution or header type and was refused.",
                 "[WARN] An unconfigured node answered an IDS. This violates the protocol!"]:
        assert line in out, line
    assert "[FAIL]" not in out
    assert peak is not None and peak < 400 * 1024, f"peak RSS {peak} KiB"
