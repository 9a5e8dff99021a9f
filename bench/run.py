"""Runs the benchmarks of libtarvex inside the private network namespace that
scripts/bench made, each measurement RUNS times, and prints two tables: the goal rows
(each with its goal and whether the median meets it) and the other rows. Every figure
is the median of the runs with the spread (min-max); a ratio is taken side by side
within each run, then its median and spread are given. Numbers never fail the run.

    run.py --root ROOT --build BUILD [--only GROUP,...] [--runs N] [--table FILE] [--keep]

Groups: notice, run, ingest, cpu, send, latency, memory, e2e (default: all).
"""

import argparse
import array
import bisect
import json
import os
import platform
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

import benchwire

PYTHON = "/usr/bin/python3"
GROUPS = ("notice", "run", "ingest", "cpu", "send", "latency", "memory", "e2e")
RUNS = 3

# ingest: the same offered load for every receiver, one receiver at a time
INGEST_SECONDS = 2.0
INGEST_COUNT = {1: 5_000_000, 90: 1_000_000}
# Senders share the 118 identifiers (each identifier's frames come from one of them).
SENDER_THREADS = max(1, min(3, (os.cpu_count() or 1) - 5))
# cpu: 1-frame datagrams at a paced rate that neither receiver should lose
PACED_RATE = 100_000
PACED_COUNT = 200_000
# send: back to back, bounded in count and time
SEND_COUNT_CPP = 300_000
SEND_COUNT_PY = 200_000
SEND_SECONDS = 2.0
# latency: isolated sends
LATENCY_COUNT = 2000
LATENCY_RATE = 2000
# memory
FLOOD_SECONDS = 5.0
FLOOD_COUNT = 20_000_000
IDLE_SECONDS = 1.0
# e2e into Python
E2E_IDENTIFIERS = 64
E2E_RATE = 10_000          # frames per second, all identifiers together
E2E_FIXED_COUNT = 30_000   # 3 s at that rate
E2E_MAX_COUNT = 200_000
E2E_SECONDS = 8.0

DRAIN_SECONDS = 0.5
READY_TIMEOUT = 30.0


# ---- statistics and formatting ------------------------------------------------------------

def spread(values, fmt):
    """'median (min-max)' of the runs."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    text = fmt(statistics.median(values))
    if len(values) > 1:
        text += " (%s–%s)" % (fmt(min(values)), fmt(max(values)))
    return text


def ratios(a, b):
    return [x / y if x is not None and y else None for x, y in zip(a, b)]


def f2(v):
    return "%.2f" % v


def f3(v):
    return "%.3f" % v


def mega(v):
    return "%.2f M" % (v / 1e6)


def kilo(v):
    return "%.0f k" % (v / 1e3)


def us(v):
    return "%.2f µs" % v


def us1(v):
    return "%.1f µs" % v


def ns(v):
    return "%.0f ns" % v


def ms(v):
    return "%.3f ms" % v


def sec(v):
    return "%.2f s" % v


def mb(v):
    return "%.1f MB" % (v / 1024.0)


def count(v):
    return "%.0f" % v


def pct(v):
    return "%.1f %%" % (100.0 * v)


class Row:
    def __init__(self, group, measurement, ours, theirs="", ratio="", of="", goal="", met=None):
        self.group, self.measurement, self.ours, self.theirs = group, measurement, ours, theirs
        self.ratio, self.of, self.goal, self.met = ratio, of, goal, met


def judge(values, test):
    """Whether the median meets the goal, and whether every run agrees."""
    values = [v for v in values if v is not None]
    if not values:
        return "n/a"
    met = test(statistics.median(values))
    runs = [test(v) for v in values]
    if met:
        return "yes" if all(runs) else "yes (not in %d of %d runs)" % (runs.count(False), len(runs))
    return "**no**" if not any(runs) else "**no** (met in %d of %d runs)" % (runs.count(True), len(runs))


# ---- processes -----------------------------------------------------------------------------

class Child:
    """A program of ours, started with its standard error on a pipe."""

    def __init__(self, name, command, env, log_path):
        self.name = name
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.PIPE, env=env)
        self.errors = []
        self.buffered = b""

    def wait_line(self, text, timeout=READY_TIMEOUT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            lines = self.buffered.split(b"\n")
            self.buffered = lines.pop()
            found = False
            for i, line in enumerate(lines):
                if not found and line.decode(errors="replace").strip() == text:
                    found = True
                    self.buffered = b"\n".join(lines[i + 1:] + [self.buffered])
                    break
                self.errors.append(line.decode(errors="replace"))
            if found:
                return
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                self.buffered += chunk
            elif self.proc.poll() is not None:
                break
        raise RuntimeError("%s did not say %s: %s" % (self.name, text, "\n".join(self.errors)))

    def mark(self):
        self.proc.send_signal(signal.SIGUSR1)
        self.wait_line("MARKED")

    def stop(self, timeout=20.0):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        rest = self.proc.stderr.read().decode(errors="replace")
        self.proc.stderr.close()
        self.log.close()
        if self.proc.returncode != 0:
            raise RuntimeError("%s ended with %s: %s %s" % (self.name, self.proc.returncode,
                                                             "\n".join(self.errors), rest))


class Bench:
    def __init__(self, root, build, work, runs):
        self.root = root
        self.build = build
        self.work = work
        self.runs = runs
        self.env = dict(os.environ)
        # bench/ built on its own puts the library's build under tarvex/; built from the
        # top-level project, the module is in python/ and the programs in bench/.
        module = [d for d in (os.path.join(build, "tarvex", "python"), os.path.join(build, "python"))
                  if os.path.exists(os.path.join(d, "libtarvex.so"))]
        if not module:
            raise RuntimeError("libtarvex.so not found under %s" % build)
        self.programs = build if os.path.exists(os.path.join(build, "bench_node")) else os.path.join(build, "bench")
        self.env["PYTHONPATH"] = os.pathsep.join([os.path.join(root, "bench"), module[0]])
        self.env["PYTHONDONTWRITEBYTECODE"] = "1"
        self.goal_rows = []
        self.rows = []
        self.notes = []
        self.serial = 0

    def path(self, name):
        return os.path.join(self.work, name)

    def tag(self, name):
        self.serial += 1
        return "%03d-%s" % (self.serial, name)

    def program(self, name):
        return os.path.join(self.programs, name)

    def script(self, name):
        return os.path.join(self.root, "bench", name)

    def goal(self, *args, **kwargs):
        row = Row(*args, **kwargs)
        self.goal_rows.append(row)
        print("  GOAL %s | %s | %s | %s | %s | %s | %s" % (row.measurement, row.ours, row.theirs, row.ratio,
                                                       row.of, row.goal, row.met), flush=True)

    def row(self, *args, **kwargs):
        row = Row(*args, **kwargs)
        self.rows.append(row)
        print("  %s | %s | %s | %s | %s" % (row.measurement, row.ours, row.theirs, row.ratio, row.of), flush=True)

    def load(self, path):
        with open(path) as f:
            return json.load(f)

    def run_program(self, tag, command, timeout):
        out = self.path(tag + ".json")
        with open(self.path(tag + ".log"), "w") as log:
            subprocess.run(command + ["--out", out], check=True, stdout=log, stderr=log, timeout=timeout,
                           env=self.env)
        return self.load(out)

    def blast(self, arguments, seconds):
        tag = self.tag("blast")
        return self.run_program(tag, [self.program("bench_blaster")] + arguments + ["--seconds", str(seconds)],
                                seconds + 60)

    def receiver(self, kind, tag, extra=()):
        """A receiver on the group, started and ready: the node or the plain read loop."""
        out = self.path(tag + ".json")
        if kind == "node":
            command = [self.program("bench_node"), "--out", out]
        else:
            command = [self.program("bench_limit_reader"), "--wait", "block", "--out", out]
            if kind == "decode":
                command.append("--decode")
        child = Child(kind, command + list(extra), self.env, self.path(tag + ".log"))
        child.wait_line("READY")
        return child, out

    # ---- notice: in process, in and out of sequence -----------------------------------------
    def in_process(self, pattern):
        """Google Benchmark, every repetition: {(name, arg): [run dicts]}."""
        out = self.path(self.tag("inprocess") + ".json")
        with open(out + ".log", "w") as log:
            subprocess.run([self.program("bench_inprocess"), "--benchmark_filter=" + pattern,
                            "--benchmark_out=" + out, "--benchmark_out_format=json",
                            "--benchmark_repetitions=%d" % self.runs], check=True, stdout=log, stderr=log,
                           timeout=600, env=self.env)
        result = {}
        for b in self.load(out)["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            parts = b["run_name"].split("/")
            result.setdefault((parts[0], int(parts[1])), []).append(b)
        return result

    def group_notice(self):
        native = self.in_process("BM_Ingest")
        rate = {key: [b["items_per_second"] for b in runs] for key, runs in native.items()}
        for k in (1, 90):
            self.row("notice", "in process: receiveMessage, %d-frame datagrams, in sequence (frames/s)" % k,
                     spread(rate[("BM_Ingest", k)], mega),
                     "allocations per frame " + spread([b["allocations_per_frame"] for b in native[("BM_Ingest", k)]], f2))
        inseq = rate[("BM_Ingest", 90)]
        gaps = rate[("BM_IngestOutOfSequence", 90)]
        per_notice = [(1e9 / g - 1e9 / i) for g, i in zip(gaps, inseq)]
        self.goal("notice", "cost of one \"Lost n packets\" notice on the receive thread (in process, 90-frame "
                  "lists: time per out-of-sequence frame − time per in-sequence frame)",
                  spread(per_notice, ns), "", "", "", "≤ 50 ns", judge(per_notice, lambda v: v <= 50))
        self.goal("notice", "in process, 90-frame lists: every frame out of sequence vs in sequence (frames/s)",
                  spread(gaps, mega), "in sequence " + spread(inseq, mega), spread(ratios(gaps, inseq), f2),
                  "out of / in sequence", "≥ 0.5", judge(ratios(gaps, inseq), lambda v: v >= 0.5))
        self.row("notice", "in process: allocations per out-of-sequence frame",
                 spread([b["allocations_per_frame"] for b in native[("BM_IngestOutOfSequence", 90)]], f2))

    # ---- run: native passes and Python passes -------------------------------------------------
    def group_run(self):
        native = self.in_process("BM_Run")

        def field(name, n, key, scale=1.0):
            return [b[key] * scale for b in native[(name, n)]]
        real_us = {k: [b["real_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3}[b["time_unit"]] for b in runs]
                   for k, runs in native.items()}
        idle, changed = real_us[("BM_RunIdle", 118)], real_us[("BM_RunChanged", 118)]
        self.goal("run", "native run() delivering 118 changed values vs idle pass (µs/pass)", spread(changed, us),
                  "idle " + spread(idle, us), spread(ratios(changed, idle), f2), "delivering / idle")
        allocs = field("BM_RunChanged", 118, "allocations_per_value")
        self.goal("run", "native run() delivering 118 values: heap allocations per delivered value",
                  spread(allocs, f2), "per pass " + spread(field("BM_RunChanged", 118, "allocations_per_pass"), f2),
                  "", "", "0", judge(allocs, lambda v: v == 0))
        reads = field("BM_RunChanged", 118, "clock_reads_per_pass")
        self.goal("run", "native run() delivering 118 values: wall-clock reads per pass", spread(reads, f2),
                  "idle pass " + spread(field("BM_RunIdle", 118, "clock_reads_per_pass"), f2), "", "", "1",
                  judge(reads, lambda v: v <= 1))
        for n in (1, 1000):
            self.row("run", "native run(), %d reference%s: delivering all vs idle (µs/pass)" % (n, "s" * (n > 1)),
                     spread(real_us[("BM_RunChanged", n)], us), "idle " + spread(real_us[("BM_RunIdle", n)], us),
                     spread(ratios(real_us[("BM_RunChanged", n)], real_us[("BM_RunIdle", n)]), f2),
                     "delivering / idle")
        py = [self.run_program(self.tag("py_runpass"), [PYTHON, self.script("py_runpass.py"), "--root", self.root],
                               300) for _ in range(self.runs)]
        passes = [r["pass_us_median"] for r in py]
        bare = [r["bare_us_median"] for r in py]
        self.goal("run", "Python run() delivering 118 values to callbacks that store them vs the bare calls of "
                  "the same callbacks with the same values (µs)", spread(passes, us1),
                  "bare calls " + spread(bare, us1), spread(ratios(passes, bare), f2), "pass / bare calls", "≤ 1.5",
                  judge(ratios(passes, bare), lambda v: v <= 1.5))
        self.row("run", "Python run() idle, 118 references (µs/pass)", spread([r["idle_us"] for r in py], us),
                 "native idle " + spread(idle, us), spread(ratios([r["idle_us"] for r in py], idle), f2),
                 "Python / native")
        self.notes.append("run(), Python: passes that did not deliver all 118 values (left out) per run: %s of %s."
                          % (", ".join(str(r["incomplete_passes"]) for r in py),
                             ", ".join(str(r["incomplete_passes"] + r["complete_passes"]) for r in py)))

    # ---- ingest: one receiver at a time against the same offered load -------------------------
    def ingest_once(self, kind, k):
        tag = self.tag("ingest%d-%s" % (k, kind))
        child, out = self.receiver(kind, tag)
        try:
            sent = self.blast(["--ingest", str(k), "--threads", str(SENDER_THREADS),
                               "--count", str(INGEST_COUNT[k])], INGEST_SECONDS)
            time.sleep(DRAIN_SECONDS)
        finally:
            child.stop()
        got = self.load(out)
        span = (got["last_ns"] - got["first_ns"]) / 1e9
        return {"rate": got["frames"] / span if span > 0 else None, "share": got["frames"] / sent["frames"],
                "offered": sent["frames"] / sent["seconds"], "log_lines": count_lines(self.path(tag + ".log"))
                if kind == "node" else 0}

    def group_ingest(self):
        kinds = {1: ("node", "loop"), 90: ("node", "loop", "decode")}
        results = {(k, kind): [] for k in kinds for kind in kinds[k]}
        for _ in range(self.runs):
            for k in kinds:
                for kind in kinds[k]:
                    results[(k, kind)].append(self.ingest_once(kind, k))

        def series(k, kind, key):
            return [r[key] for r in results[(k, kind)]]
        for k, goal in ((1, 0.8), (90, 0.5)):
            node, loop = series(k, "node", "rate"), series(k, "loop", "rate")
            self.goal("ingest", "ingest at full load over the socket, %d-frame datagrams (frames/s taken in; share "
                      "of offered)" % k, "%s; %s" % (spread(node, mega), spread(series(k, "node", "share"), pct)),
                      "blocking recv loop %s; %s" % (spread(loop, mega), spread(series(k, "loop", "share"), pct)),
                      spread(ratios(node, loop), f2), "node / recv loop", "≥ %.1f" % goal,
                      judge(ratios(node, loop), lambda v, goal=goal: v >= goal))
        node, dec = series(90, "node", "rate"), series(90, "decode", "rate")
        self.row("ingest", "ingest at full load, 90-frame datagrams: node vs recv loop that also parses every frame "
                 "(frames/s)", spread(node, mega), "recv loop with decoding %s; %s" % (
                     spread(dec, mega), spread(series(90, "decode", "share"), pct)), spread(ratios(node, dec), f2),
                 "node / recv loop with decoding")
        for k in kinds:
            offered = [r["offered"] for kind in kinds[k] for r in results[(k, kind)]]
            self.notes.append("Ingest, %d-frame datagrams: offered load (blaster, %d threads, %.0f s) %s frames/s over "
                              "all receivers' runs; lost-packet notices logged by the node per run: %s." % (
                                  k, SENDER_THREADS, INGEST_SECONDS, spread(offered, mega),
                                  ", ".join(str(r["log_lines"]) for r in results[(k, "node")])))

    # ---- cpu: paced 1-frame datagrams -----------------------------------------------------------
    def paced_once(self, kind):
        tag = self.tag("paced-%s" % kind)
        child, out = self.receiver(kind, tag)
        try:
            child.mark()
            sent = self.blast(["--ingest", "1", "--threads", "1", "--rate", str(PACED_RATE),
                               "--count", str(PACED_COUNT)], PACED_COUNT / PACED_RATE + 2)
            time.sleep(0.2)
            child.mark()
        finally:
            child.stop()
        first, last = self.load(out)["marks"][:2]
        frames = last["frames"] - first["frames"]
        delivered = last["delivered"] - first["delivered"]
        cpu = (last["cpu_ns"] - first["cpu_ns"]) / 1e9
        return {"per_frame": cpu / sent["frames"] * 1e6, "per_value": cpu / delivered * 1e6 if delivered else None,
                "lost": sent["frames"] - frames, "sent": sent["frames"], "delivered": delivered}

    def group_cpu(self):
        results = {"node": [], "loop": []}
        for _ in range(self.runs):
            for kind in results:
                results[kind].append(self.paced_once(kind))
        node = [r["per_frame"] for r in results["node"]]
        loop = [r["per_frame"] for r in results["loop"]]
        lost = {kind: [r["lost"] / r["sent"] for r in runs] for kind, runs in results.items()}
        self.goal("cpu", "CPU per million frames sent, 1-frame datagrams at %d k frames/s (s of CPU, all threads; "
                  "share of the frames lost)" % (PACED_RATE // 1000), "%s; lost %s" % (spread(node, sec),
                                                                                     spread(lost["node"], pct)),
                  "blocking recv loop %s; lost %s" % (spread(loop, sec), spread(lost["loop"], pct)),
                  spread(ratios(node, loop), f2), "node / recv loop", "≤ 1.3 without loss",
                  judge(ratios(node, loop), lambda v: v <= 1.3) + ("" if max(lost["node"] + lost["loop"]) == 0
                                                                   else "; frames were lost"))
        self.row("cpu", "same, CPU per million values delivered to callbacks (recv loop: frames read)",
                 spread([r["per_value"] for r in results["node"]], sec),
                 "blocking recv loop " + spread([r["per_value"] for r in results["loop"]], sec),
                 spread(ratios([r["per_value"] for r in results["node"]], [r["per_value"] for r in results["loop"]]),
                        f2), "node / recv loop")
        self.row("cpu", "same, frames lost (not taken in) of those sent",
                 ", ".join("%d of %d" % (r["lost"], r["sent"]) for r in results["node"]),
                 "blocking recv loop " + ", ".join("%d of %d" % (r["lost"], r["sent"]) for r in results["loop"]))

    # ---- send: back-to-back sends from C++ and from Python --------------------------------------
    def send_once(self, command, port):
        tag = self.tag("send")
        sink = Child("sink", [self.program("bench_limit_reader"), "--wait", "block", "--port", str(port),
                              "--out", self.path(tag + "-sink.json")], self.env, self.path(tag + "-sink.log"))
        try:
            sink.wait_line("READY")
            result = self.run_program(tag, command, 120)
            time.sleep(0.2)
        finally:
            sink.stop()
        result["sink_share"] = self.load(self.path(tag + "-sink.json"))["datagrams"] / result["sends"]
        return result

    def group_send(self):
        cpp = {"tarvex": [], "raw": [], "raw-node": []}
        py = {"tarvex": [], "python-can": [], "raw": [], "raw-node": []}
        for _ in range(self.runs):
            for mode in cpp:
                cpp[mode].append(self.send_once([self.program("bench_send"), "--mode", mode, "--count",
                                                 str(SEND_COUNT_CPP), "--seconds", str(SEND_SECONDS)],
                                                benchwire.PORT))
            for lib in py:
                py[lib].append(self.send_once([PYTHON, self.script("py_send.py"), "--lib", lib, "--count",
                                               str(SEND_COUNT_PY), "--seconds", str(SEND_SECONDS)],
                                              benchwire.PYTHON_CAN_PORT if lib == "python-can" else benchwire.PORT))
        rate_cpp = {m: [r["sends"] / r["seconds"] for r in runs] for m, runs in cpp.items()}
        rate_py = {m: [r["sends"] / r["seconds"] for r in runs] for m, runs in py.items()}
        cpu_cpp = {m: [r["cpu_ns"] / r["sends"] / 1e3 for r in runs] for m, runs in cpp.items()}
        self.goal("send", "sends from C++: Receiver::sendData(id, float) back to back vs raw sendto on a socket like "
                  "the library's (sends/s)", spread(rate_cpp["tarvex"], kilo),
                  "raw sendto " + spread(rate_cpp["raw"], kilo), spread(ratios(rate_cpp["tarvex"], rate_cpp["raw"]), f2),
                  "libtarvex / raw", "≥ 0.5", judge(ratios(rate_cpp["tarvex"], rate_cpp["raw"]), lambda v: v >= 0.5))
        self.row("send", "sends from C++: CPU per send, whole process after a 0.2 s drain (µs)",
                 spread(cpu_cpp["tarvex"], us), "raw sendto " + spread(cpu_cpp["raw"], us),
                 spread(ratios(cpu_cpp["tarvex"], cpu_cpp["raw"]), f2), "libtarvex / raw")
        self.row("send", "sends from C++: raw sendto beside an idle libtarvex node in the same process (its receive "
                 "socket in the group) vs raw sendto alone (sends/s)", spread(rate_cpp["raw-node"], kilo),
                 "raw sendto alone " + spread(rate_cpp["raw"], kilo),
                 spread(ratios(rate_cpp["raw-node"], rate_cpp["raw"]), f2), "beside node / alone")
        self.row("send", "sends from C++: CPU per send, raw sendto beside an idle libtarvex node (µs)",
                 spread(cpu_cpp["raw-node"], us), "raw sendto alone " + spread(cpu_cpp["raw"], us),
                 spread(ratios(cpu_cpp["raw-node"], cpu_cpp["raw"]), f2), "beside node / alone")
        threads = [r["thread_cpu_ns"] for r in cpp["tarvex"]]
        names = ("calling thread", "send thread", "receive thread")
        per_thread = []
        for i, name in enumerate(names):
            values = [t[i] / r["sends"] / 1e3 for t, r in zip(threads, cpp["tarvex"]) if len(t) > i]
            per_thread.append("%s %s" % (name, spread(values, us)))
        self.row("send", "sends from C++, libtarvex: CPU per send by thread (µs; threads in the order made)",
                 "; ".join(per_thread))
        self.goal("send", "sends from Python: Receiver.sendDataF back to back vs python-can 4.1 Bus.send on its "
                  "udp_multicast bus (sends/s)", spread(rate_py["tarvex"], kilo),
                  "python-can " + spread(rate_py["python-can"], kilo),
                  spread(ratios(rate_py["tarvex"], rate_py["python-can"]), f2), "libtarvex / python-can", "≥ 1.0",
                  judge(ratios(rate_py["tarvex"], rate_py["python-can"]), lambda v: v >= 1.0))
        cpu_py = {m: [r["cpu_seconds"] / r["sends"] * 1e6 for r in runs] for m, runs in py.items()}
        self.row("send", "sends from Python: CPU per send, whole process, loop only (µs)",
                 spread(cpu_py["tarvex"], us), "python-can " + spread(cpu_py["python-can"], us),
                 spread(ratios(cpu_py["tarvex"], cpu_py["python-can"]), f2), "libtarvex / python-can")
        self.row("send", "sends from Python: socket.sendto of the same frames beside an idle libtarvex node in the "
                 "same process (its receive socket in the group) vs socket.sendto alone (sends/s)",
                 spread(rate_py["raw-node"], kilo), "socket.sendto alone " + spread(rate_py["raw"], kilo),
                 spread(ratios(rate_py["raw-node"], rate_py["raw"]), f2), "beside node / alone")
        self.row("send", "sends from Python: Receiver.sendDataF vs socket.sendto of the same frames beside an idle "
                 "libtarvex node (sends/s)", spread(rate_py["tarvex"], kilo),
                 "socket.sendto beside node " + spread(rate_py["raw-node"], kilo),
                 spread(ratios(rate_py["tarvex"], rate_py["raw-node"]), f2), "libtarvex / beside node")
        self.row("send", "sends from Python: python-can vs socket.sendto alone (sends/s)",
                 spread(rate_py["python-can"], kilo), "socket.sendto alone " + spread(rate_py["raw"], kilo),
                 spread(ratios(rate_py["python-can"], rate_py["raw"]), f2), "python-can / alone")
        shares = ["%s %s" % (m, spread([r["sink_share"] for r in runs], pct))
                  for m, runs in (("C++ libtarvex", cpp["tarvex"]), ("C++ raw", cpp["raw"]),
                                  ("C++ raw beside a node", cpp["raw-node"]),
                                  ("Python libtarvex", py["tarvex"]), ("python-can", py["python-can"]),
                                  ("Python socket.sendto", py["raw"]),
                                  ("Python socket.sendto beside a node", py["raw-node"]))]
        self.notes.append("Sends: share of the sent datagrams that a blocking reader in another process received "
                          "(a check that the sends went out): " + "; ".join(shares) + ".")

    # ---- latency: one-way latency added by the send path ----------------------------------------
    def group_latency(self):
        runs = {"tarvex": [], "raw": [], "raw-node": []}
        for _ in range(self.runs):
            for mode in runs:
                runs[mode].append(self.run_program(self.tag("latency-" + mode), [
                    self.program("bench_send"), "--latency", "--mode", mode, "--count", str(LATENCY_COUNT),
                    "--rate", str(LATENCY_RATE)], 120))
        for stat, label in (("median_ns", "median"), ("p99_ns", "p99")):
            ours = [r[stat] / 1e3 for r in runs["tarvex"]]
            raw = [r[stat] / 1e3 for r in runs["raw"]]
            added = [a - b for a, b in zip(ours, raw)]
            self.goal("latency", "one-way latency added by the send path, %s (sendData vs raw sendto, send call to "
                      "arrival at a blocking reader thread; %d sends at %d/s)" % (label, LATENCY_COUNT, LATENCY_RATE),
                      "added " + spread(added, us1), "libtarvex %s; raw %s" % (spread(ours, us1), spread(raw, us1)),
                      "", "", "≤ 5 µs", judge(added, lambda v: v <= 5))
            beside = [r[stat] / 1e3 for r in runs["raw-node"]]
            self.row("latency", "one-way latency, %s: raw sendto beside an idle libtarvex node in the same process "
                     "vs raw sendto alone" % label, spread(beside, us1), "raw sendto alone " + spread(raw, us1),
                     "added " + spread([a - b for a, b in zip(beside, raw)], us1))
        for stat, label in (("to_system_call_median_ns", "from the send call to the system call"),
                            ("from_system_call_median_ns", "from the system call to the arrival")):
            ours = [r[stat] / 1e3 for r in runs["tarvex"]]
            raw = [r[stat] / 1e3 for r in runs["raw"]]
            self.row("latency", "one-way latency split at the send system call: %s, median" % label,
                     spread(ours, us1), "raw sendto " + spread(raw, us1))
        self.notes.append("Latency: datagrams received of %d sent per run: libtarvex %s, raw %s; libtarvex sends "
                          "whose system call ran on another thread than the caller's: %s." % (
            LATENCY_COUNT, ", ".join(str(r["received"]) for r in runs["tarvex"]),
            ", ".join(str(r["received"]) for r in runs["raw"]),
            ", ".join(str(r["system_call_on_other_thread"]) for r in runs["tarvex"])))

    # ---- memory under flood ----------------------------------------------------------------------
    def flood_once(self, extra):
        tag = self.tag("flood")
        child, out = self.receiver("node", tag, extra)
        try:
            time.sleep(IDLE_SECONDS)
            child.mark()
            sent = self.blast(["--ingest", "90", "--threads", str(SENDER_THREADS), "--count", str(FLOOD_COUNT)],
                              FLOOD_SECONDS)
            time.sleep(DRAIN_SECONDS)
            child.mark()
        finally:
            child.stop()
        idle, flooded = self.load(out)["marks"][:2]
        return {"idle": idle["vm_hwm_kb"], "flood": flooded["vm_hwm_kb"], "rss": flooded["vm_rss_kb"],
                "share": (flooded["frames"] - idle["frames"]) / sent["frames"],
                "log_lines": count_lines(self.path(tag + ".log"))}

    def group_memory(self):
        variants = (("run() once a second", ["--period-us", "1000000"]), ("no run()", ["--no-run"]),
                    ("run() every 1 ms", ["--period-us", "1000"]))
        results = {name: [] for name, _ in variants}
        for _ in range(self.runs):
            for name, extra in variants:
                results[name].append(self.flood_once(extra))
        for name, _ in variants:
            r = results[name]
            flood, idle = [x["flood"] for x in r], [x["idle"] for x in r]
            self.row("memory", "peak RSS of a node (118 subscriptions) after a %.0f s flood of 90-frame datagrams, "
                     "%s" % (FLOOD_SECONDS, name), spread(flood, mb), "idle before " + spread(idle, mb),
                     spread(ratios(flood, idle), f2), "flood / idle")
            self.notes.append("Flood, %s: RSS after the flood %s; share of the offered frames taken in %s; log lines "
                              "written per run %s." % (name, spread([x["rss"] for x in r], mb),
                                                       spread([x["share"] for x in r], pct),
                                                       ", ".join(str(x["log_lines"]) for x in r)))

    # ---- e2e: into Python, each library's own send path -------------------------------------------
    def e2e_identifiers(self):
        rows = [r for r in benchwire.constant_rows(self.root) if r[3] in ("float", "double")]
        return rows[:E2E_IDENTIFIERS]

    def e2e_once(self, side, phase, ids):
        tag = self.tag("e2e-%s-%s" % (phase, side))
        total = E2E_FIXED_COUNT if phase == "fixed" else E2E_MAX_COUNT
        rate = E2E_RATE if phase == "fixed" else 0
        times = self.path(tag + ".sent")
        if side == "python-can":
            command = [PYTHON, self.script("e2e_pythoncan.py"), "--out", self.path(tag)]
            sender = [PYTHON, self.script("py_send.py"), "--lib", "python-can", "--ids", ids, "--count", str(total),
                      "--rate", str(rate), "--seconds", str(E2E_SECONDS), "--times", times]
        else:
            command = [PYTHON, self.script("e2e_tarvex.py"), "--ids", ids, "--loop", side.split("-")[1],
                       "--out", self.path(tag)]
            sender = [self.program("bench_blaster"), "--values", ids, "--via", "tarvex", "--count", str(total),
                      "--rate", str(rate), "--seconds", str(E2E_SECONDS), "--times", times]
        receiver = Child(side, command, self.env, self.path(tag + ".log"))
        try:
            receiver.wait_line("READY")
            sent = self.run_program(tag + "-sender", sender, E2E_SECONDS + 60)
            time.sleep(DRAIN_SECONDS)
        finally:
            receiver.stop()
        return analyse_e2e(self.path(tag), times, sent, E2E_IDENTIFIERS)

    def group_e2e(self):
        rows = self.e2e_identifiers()
        ids = ",".join("%d:%d" % (r[1], 29 if r[2] else 11) for r in rows)
        sides = ("tarvex-busy", "tarvex-paced", "python-can")
        phases = (("fixed", "%d ids at %d k frames/s" % (E2E_IDENTIFIERS, E2E_RATE // 1000)),
                  ("max", "%d ids, as fast as the sender goes" % E2E_IDENTIFIERS))
        results = {(p, s): [] for p, _ in phases for s in sides}
        for _ in range(self.runs):
            for phase, _ in phases:
                for side in sides:
                    results[(phase, side)].append(self.e2e_once(side, phase, ids))
        loops = {"tarvex-busy": "run() back to back", "tarvex-paced": "run() every 1 ms"}
        for phase, label in phases:
            can_ = results[(phase, "python-can")]

            def s(runs, key):
                return [r[key] for r in runs]
            for side in ("tarvex-busy", "tarvex-paced"):
                ours = results[(phase, side)]
                for key, what, fmt in (
                        ("value_median_ms", "latency per delivered value, median", ms),
                        ("value_p99_ms", "latency per delivered value, p99", ms),
                        ("frame_median_ms", "latency per sent frame (until its value or a newer one arrived), "
                         "median", ms),
                        ("frame_p99_ms", "latency per sent frame, p99", ms),
                        ("cpu_per_million_sent", "receiving script's CPU per million frames sent", sec),
                        ("cpu_per_million_delivered", "receiving script's CPU per million values delivered", sec),
                        ("unique_share", "values reaching Python (share of frames sent)", pct)):
                    self.row("e2e", "%s, %s: %s" % (label, loops[side], what), spread(s(ours, key), fmt),
                             "python-can " + spread(s(can_, key), fmt), spread(ratios(s(ours, key), s(can_, key)), f2),
                             "libtarvex / python-can")
            ours = results[(phase, "tarvex-busy")]
            self.row("e2e", "%s: peak RSS of the receiving script (run() back to back)" % label,
                     spread(s(ours, "max_rss_kb"), mb), "python-can " + spread(s(can_, "max_rss_kb"), mb),
                     spread(ratios(s(ours, "max_rss_kb"), s(can_, "max_rss_kb")), f2), "libtarvex / python-can")
            self.notes.append("End to end, %s: frames sent per run (each library's own sender) libtarvex %s at %s "
                              "frames/s, python-can %s at %s frames/s; sent frames never followed by a delivery of "
                              "their identifier: libtarvex busy %s, paced %s, python-can %s." % (
                                  label, spread(s(results[(phase, "tarvex-busy")], "sent"), count),
                                  spread(s(results[(phase, "tarvex-busy")], "send_rate"), kilo),
                                  spread(s(can_, "sent"), count), spread(s(can_, "send_rate"), kilo),
                                  spread(s(results[(phase, "tarvex-busy")], "never"), count),
                                  spread(s(results[(phase, "tarvex-paced")], "never"), count),
                                  spread(s(can_, "never"), count)))

    # ---- the tables --------------------------------------------------------------------------------
    def markdown(self, header):
        lines = list(header)
        lines.append("")
        lines.append("### Goal rows")
        lines.append("")
        lines.append("| group | goal row | libtarvex | compared with | ratio | ratio of | goal | met |")
        lines.append("|---|---|---|---|---|---|---|---|")
        for r in self.goal_rows:
            met = r.met or ""
            lines.append("| %s | %s | %s | %s | %s | %s | %s | %s |" % (
                r.group, r.measurement, r.ours, r.theirs, r.ratio, r.of, r.goal, met))
        lines.append("")
        lines.append("### Other rows")
        lines.append("")
        lines.append("| group | measurement | libtarvex | compared with | ratio | ratio of |")
        lines.append("|---|---|---|---|---|---|")
        for r in self.rows:
            lines.append("| %s | %s | %s | %s | %s | %s |" % (r.group, r.measurement, r.ours, r.theirs, r.ratio,
                                                              r.of))
        lines.append("")
        for note in self.notes:
            lines.append("- " + note)
        return "\n".join(lines) + "\n"


def analyse_e2e(prefix, sent_path, sent, identifiers):
    """Latency per delivered value and per sent frame, CPU per frame sent and per value
    delivered. Value n (1, 2, ...) is datagram n, of identifier (n - 1) % identifiers."""
    sent_times = array.array("q")
    with open(sent_path, "rb") as f:
        sent_times.frombytes(f.read())
    values = array.array("d")
    times = array.array("q")
    with open(prefix + ".values", "rb") as f:
        values.frombytes(f.read())
    with open(prefix + ".times", "rb") as f:
        times.frombytes(f.read())
    with open(prefix + ".json") as f:
        info = json.load(f)
    frames = len(sent_times)
    per_value = []
    seen = set()
    by_id = [[] for _ in range(identifiers)]
    for value, when in zip(values, times):
        n = int(value)
        if 1 <= n <= frames and n == value:
            per_value.append(when - sent_times[n - 1])
            seen.add(n)
            by_id[(n - 1) % identifiers].append((n, when))
    # Per sent frame: the first time a value at least as new of its identifier arrived.
    per_frame = []
    never = 0
    for i, deliveries in enumerate(by_id):
        deliveries.sort()
        numbers = [n for n, _ in deliveries]
        earliest = [0] * len(deliveries)
        best = None
        for j in range(len(deliveries) - 1, -1, -1):
            best = deliveries[j][1] if best is None else min(best, deliveries[j][1])
            earliest[j] = best
        for n in range(i + 1, frames + 1, identifiers):
            j = bisect.bisect_left(numbers, n)
            if j == len(numbers):
                never += 1
            else:
                per_frame.append(earliest[j] - sent_times[n - 1])
    per_value.sort()
    per_frame.sort()
    cpu = info["cpu_seconds"]
    return {
        "sent": frames,
        "send_rate": frames / sent["seconds"] if sent["seconds"] > 0 else None,
        "never": never,
        "unique_share": len(seen) / frames if frames else None,
        "value_median_ms": percentile(per_value, 50) / 1e6 if per_value else None,
        "value_p99_ms": percentile(per_value, 99) / 1e6 if per_value else None,
        "frame_median_ms": percentile(per_frame, 50) / 1e6 if per_frame else None,
        "frame_p99_ms": percentile(per_frame, 99) / 1e6 if per_frame else None,
        "cpu_per_million_sent": cpu / frames * 1e6 if cpu is not None and frames else None,
        "cpu_per_million_delivered": cpu / len(values) * 1e6 if cpu is not None and len(values) else None,
        "max_rss_kb": info["max_rss_kb"],
    }


def percentile(ordered, p):
    """Nearest-rank percentile of an ordered list."""
    index = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def commit(root):
    try:
        head = subprocess.run(["git", "-C", root, "rev-parse", "--short", "HEAD"], capture_output=True, text=True,
                              check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", root, "status", "--porcelain", "--untracked-files=no"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return head + (" with uncommitted changes" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def python_can_version():
    try:
        import can
        return can.__version__
    except ImportError:
        return "not installed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--only", help="comma-separated groups: " + ",".join(GROUPS))
    parser.add_argument("--runs", type=int, default=RUNS, help="runs per measurement (default 3)")
    parser.add_argument("--table", help="also write the tables (Markdown) to this file")
    parser.add_argument("--command", default="scripts/bench")
    parser.add_argument("--keep", action="store_true", help="keep the raw results (logs, send times)")
    args = parser.parse_args()
    groups = GROUPS if not args.only else tuple(g.strip() for g in args.only.split(",") if g.strip())
    unknown = [g for g in groups if g not in GROUPS]
    if unknown or not 1 <= args.runs <= 20:
        sys.exit("run.py: unknown group %s (groups: %s); --runs 1 to 20" % (", ".join(unknown), ", ".join(GROUPS)))
    if not benchwire.only_loopback():
        sys.exit("run.py: refusing to run: an interface other than lo is visible (run scripts/bench)")
    work = tempfile.mkdtemp(prefix="bench-run-", dir=args.build)
    root = os.path.abspath(args.root)
    bench = Bench(root, os.path.abspath(args.build), work, args.runs)
    load_before = os.getloadavg()
    started = time.monotonic()
    stamp = time.strftime("%Y-%m-%d %H:%M %Z")
    try:
        for group in GROUPS:
            if group in groups:
                print("== %s" % group, flush=True)
                getattr(bench, "group_" + group)()
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()
    header = [
        "Run of %s: commit %s; command `%s%s`; %d runs per row; groups: %s; took %.0f s." % (
            stamp, commit(root), args.command, (" --only " + ",".join(groups)) if args.only else "",
            args.runs, ", ".join(groups), time.monotonic() - started),
        "",
        "Machine: %d cores (%s), %s, Linux %s, Python %s, python-can %s. Every program ran in a private network "
        "namespace (lo only)." % (os.cpu_count(), cpu_model(), platform.machine(), platform.release(),
                                  platform.python_version(), python_can_version()),
        "",
        "Load average (1, 5, 15 min) before the run %.1f, %.1f, %.1f; after %.1f, %.1f, %.1f (includes the "
        "benchmarks' own load)." % (load_before + load_after),
        "",
        "Figures: median of the runs (min–max). Ratios: taken within each run, then median (min–max). "
        "\"met\" judges the median.",
    ]
    text = bench.markdown(header)
    print()
    print(text)
    if args.keep:
        print("raw results in " + work)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
