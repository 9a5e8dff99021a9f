"""Runs every benchmark of libtarvex inside the private network namespace that
scripts/bench made, and prints one table that sets each measurement next to what it is
compared with, as a ratio. Numbers never fail the run.

    run.py --root ROOT --build BUILD [--table FILE] [--keep]
"""

import argparse
import array
import json
import os
import platform
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

import benchwire

PYTHON = "/usr/bin/python3"

# 2: socket ingest
INGEST_SECONDS = 2.0
INGEST_COUNT = {1: 5_000_000, 90: 1_000_000}
# Senders share the 118 identifiers; leave cores for the node and the two read loops.
SENDER_THREADS = max(1, min(3, (os.cpu_count() or 1) - 5))
# 4: end to end into Python
E2E_IDENTIFIERS = 64
E2E_RATE = 10_000          # frames per second, all identifiers together
E2E_FIXED_COUNT = 30_000   # 3 s at that rate
E2E_MAX_COUNT = 200_000
E2E_SECONDS = 8.0
# 5: memory
FLOOD_SECONDS = 10.0
FLOOD_COUNT = 20_000_000
IDLE_SECONDS = 1.0

DRAIN_SECONDS = 0.5
# Google Benchmark: the median of this many repetitions.
REPETITIONS = 3
LT_PC = "libtarvex / python-can"
READY_TIMEOUT = 30.0


class Child:
    """A program of ours, started with its standard error on a pipe."""

    def __init__(self, name, command, env, log_path):
        self.name = name
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(command, stdout=self.log, stderr=subprocess.PIPE, env=env)
        self.errors = []

    def wait_line(self, text, timeout=READY_TIMEOUT):
        deadline = time.monotonic() + timeout
        buffered = b""
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.proc.stderr], [], [], 0.1)
            if ready:
                chunk = os.read(self.proc.stderr.fileno(), 4096)
                if not chunk:
                    break
                buffered += chunk
                lines = buffered.split(b"\n")
                buffered = lines.pop()
                for line in lines:
                    if line.decode(errors="replace").strip() == text:
                        return
                    self.errors.append(line.decode(errors="replace"))
            elif self.proc.poll() is not None:
                break
        raise RuntimeError("%s did not say %s: %s" % (self.name, text, "\n".join(self.errors)))

    def signal(self, signum):
        if self.proc.poll() is None:
            self.proc.send_signal(signum)

    def stop(self, timeout=20.0):
        self.signal(signal.SIGTERM)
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
    def __init__(self, root, build, work):
        self.root = root
        self.build = build
        self.work = work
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
        self.rows = []  # (item, measurement, libtarvex, compared with, ratio, ratio of)
        self.load_before = os.getloadavg()[0]

    def path(self, name):
        return os.path.join(self.work, name)

    def program(self, name):
        return os.path.join(self.programs, name)

    def load(self, name):
        with open(self.path(name)) as f:
            return json.load(f)

    def blast(self, tag, arguments, seconds):
        out = self.path("blast-%s.json" % tag)
        subprocess.run([self.program("bench_blaster")] + arguments + ["--seconds", str(seconds), "--out", out],
                       check=True, timeout=seconds + 60, env=self.env)
        return self.load("blast-%s.json" % tag)

    def row(self, item, measurement, ours, theirs, ratio, of):
        self.rows.append((item, measurement, ours, theirs, ratio, of))
        print("  %s | %s | %s | %s | %s %s" % (item, measurement, ours, theirs, ratio, of), flush=True)

    # ---- 1 and 3 (native): Google Benchmark, in process --------------------------------
    def in_process(self):
        out = self.path("inprocess.json")
        with open(self.path("inprocess.log"), "w") as log:
            subprocess.run([self.program("bench_inprocess"), "--benchmark_out=" + out,
                            "--benchmark_out_format=json", "--benchmark_repetitions=%d" % REPETITIONS,
                            "--benchmark_report_aggregates_only=true"], check=True, stdout=log, stderr=log,
                           timeout=600, env=self.env)
        with open(out) as f:
            report = json.load(f)
        result = {}
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3}
        for b in report["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            name = b["name"].split("/")
            kind, arg = name[0], int(name[1])
            if kind == "BM_Ingest":
                result[("ingest", arg)] = b["items_per_second"]
            elif kind == "BM_IngestOutOfSequence":
                result[("ingest-gaps", arg)] = b["items_per_second"]
            else:
                result[(kind, arg)] = b["real_time"] * scale[b["time_unit"]]
        return result

    # ---- 3 (Python) --------------------------------------------------------------------
    def python_run_passes(self):
        out = self.path("py_runpass.json")
        with open(self.path("py_runpass.log"), "w") as log:
            subprocess.run([PYTHON, os.path.join(self.root, "bench", "py_runpass.py"), "--root", self.root,
                            "--out", out], check=True, stdout=log, stderr=log, timeout=600, env=self.env)
        with open(out) as f:
            return {r["references"]: r for r in json.load(f)}

    # ---- 2: socket ingest --------------------------------------------------------------
    def socket_ingest(self, frames_per_datagram):
        tag = "ingest%d" % frames_per_datagram
        node = Child("bench_node", [self.program("bench_node"), "--out", self.path(tag + "-node.json")],
                     self.env, self.path(tag + "-node.log"))
        try:
            node.wait_line("READY")
            readers = []
            try:
                for wait in ("spin", "block"):
                    name = "%s-limit-%s" % (tag, wait)
                    readers.append(Child("bench_limit_reader --wait " + wait,
                                         [self.program("bench_limit_reader"), "--wait", wait,
                                          "--out", self.path(name + ".json")], self.env, self.path(name + ".log")))
                    readers[-1].wait_line("READY")
                sent = self.blast(tag, ["--ingest", str(frames_per_datagram), "--threads", str(SENDER_THREADS),
                                        "--count", str(INGEST_COUNT[frames_per_datagram])], INGEST_SECONDS)
                time.sleep(DRAIN_SECONDS)
            finally:
                for reader in readers:
                    reader.stop()
        finally:
            node.stop()
        return sent, self.load(tag + "-node.json"), self.load(tag + "-limit-spin.json"), \
            self.load(tag + "-limit-block.json"), count_lines(self.path(tag + "-node.log"))

    # ---- 5: memory ---------------------------------------------------------------------
    def memory(self):
        node = Child("bench_node", [self.program("bench_node"), "--out", self.path("flood-node.json")],
                     self.env, self.path("flood-node.log"))
        try:
            node.wait_line("READY")
            time.sleep(IDLE_SECONDS)
            node.signal(signal.SIGUSR1)
            node.wait_line("MARKED")
            sent = self.blast("flood", ["--ingest", "90", "--threads", str(SENDER_THREADS),
                                        "--count", str(FLOOD_COUNT)], FLOOD_SECONDS)
            time.sleep(DRAIN_SECONDS)
        finally:
            node.stop()
        return sent, self.load("flood-node.json"), count_lines(self.path("flood-node.log"))

    # ---- 4: end to end into Python -----------------------------------------------------
    def e2e_identifiers(self):
        rows = [r for r in benchwire.constant_rows(self.root) if r[3] in ("float", "double")]
        return rows[:E2E_IDENTIFIERS]

    def python_can_datagrams(self, rows, count):
        """python-can's own framing of the same values the blaster sends libtarvex."""
        import can
        from can.interfaces.udp_multicast.utils import pack_message
        path = self.path("python-can.datagrams")
        pack_float = struct.Struct(">f").pack
        with open(path, "wb") as f:
            for i in range(count):
                _, number, wide, _ = rows[i % len(rows)]
                message = can.Message(arbitration_id=number, is_extended_id=wide,
                                      data=pack_float(float(i + 1)), timestamp=0.0)
                blob = pack_message(message)
                f.write(struct.pack("<I", len(blob)))
                f.write(blob)
        return path

    def e2e(self, side, phase, rows, datagrams_file):
        tag = "e2e-%s-%s" % (phase, side)
        count = E2E_FIXED_COUNT if phase == "fixed" else E2E_MAX_COUNT
        rate = E2E_RATE if phase == "fixed" else 0
        ids = ",".join("%d:%d" % (r[1], 29 if r[2] else 11) for r in rows)
        if side == "python-can":
            command = [PYTHON, os.path.join(self.root, "bench", "e2e_pythoncan.py"), "--out", self.path(tag)]
            source = ["--file", datagrams_file, "--port", str(benchwire.PYTHON_CAN_PORT)]
        else:
            command = [PYTHON, os.path.join(self.root, "bench", "e2e_tarvex.py"), "--ids", ids,
                       "--loop", side.split("-")[1], "--out", self.path(tag)]
            source = ["--values", ids]
        receiver = Child(side, command, self.env, self.path(tag + ".log"))
        try:
            receiver.wait_line("READY")
            sent = self.blast(tag, source + ["--count", str(count), "--rate", str(rate),
                                             "--times", self.path(tag + ".sent")], E2E_SECONDS)
            time.sleep(DRAIN_SECONDS)
        finally:
            receiver.stop()
        return analyse_e2e(self.path(tag), sent)

    # ---- the table -----------------------------------------------------------------------
    def run(self):
        print("== 1, 3: in process (Google Benchmark)", flush=True)
        native = self.in_process()
        print("== 3: run() through the Python module", flush=True)
        python_passes = self.python_run_passes()
        print("== 2: ingest over the socket", flush=True)
        ingest = {k: self.socket_ingest(k) for k in (1, 90)}
        print("== 4: end to end into Python", flush=True)
        rows = self.e2e_identifiers()
        datagrams_file = self.python_can_datagrams(rows, E2E_MAX_COUNT)
        e2e = {}
        for phase in ("fixed", "max"):
            for side in ("tarvex-busy", "tarvex-paced", "python-can"):
                e2e[(phase, side)] = self.e2e(side, phase, rows, datagrams_file)
        print("== 5: memory", flush=True)
        flood = self.memory()
        print("== table", flush=True)
        self.tabulate(native, python_passes, ingest, e2e, flood)

    def tabulate(self, native, python_passes, ingest, e2e, flood):
        for k in (1, 90):
            sent, node, limit, blocking, log_lines = ingest[k]
            limit_fps = rate(limit["frames"], limit["first_ns"], limit["last_ns"])
            self.row("1", "in process: receiveMessage, datagrams of %d frame%s (frames/s)" % (k, "s" if k > 1 else ""),
                     mega(native[("ingest", k)]), "socket limit, same datagrams: " + mega(limit_fps),
                     ratio(native[("ingest", k)], limit_fps), "in process / limit")
        self.row("1", "in process: 90-frame lists, every frame out of sequence (lost-packet notice each)",
                 mega(native[("ingest-gaps", 90)]), "in sequence: " + mega(native[("ingest", 90)]),
                 ratio(native[("ingest-gaps", 90)], native[("ingest", 90)]), "out of / in sequence")
        for k in (1, 90):
            sent, node, limit, blocking, log_lines = ingest[k]
            node_fps = rate(node["frames"], node["first_ns"], node["last_ns"])
            ours = "%s (%s)" % (mega(node_fps), percent(node["frames"], sent["frames"]))
            for reader, label, of in ((limit, "spinning read loop (limit)", "node / limit"),
                                      (blocking, "blocking read loop", "node / blocking loop")):
                reader_fps = rate(reader["frames"], reader["first_ns"], reader["last_ns"])
                self.row("2", "socket, %d-frame datagrams: frames/s taken in (share of %s sent)"
                         % (k, mega(sent["frames"], "frames")), ours,
                         "%s: %s (%s)" % (label, mega(reader_fps), percent(reader["frames"], sent["frames"])),
                         ratio(node_fps, reader_fps), of)
        for n in (1, 118, 1000):
            py = python_passes[n]
            self.row("3", "run() idle, %d reference%s (us/pass)" % (n, "s" if n > 1 else ""),
                     "native %s" % us(native[("BM_RunIdle", n)]), "Python module %s" % us(py["idle_us"]),
                     ratio(py["idle_us"], native[("BM_RunIdle", n)]), "Python / native")
            self.row("3", "run() all %d changed, callbacks (us/pass)" % n,
                     "native %s" % us(native[("BM_RunChanged", n)]),
                     "Python module %s%s" % (us(py["changed_us_median"]), incomplete(py)),
                     ratio(py["changed_us_median"], native[("BM_RunChanged", n)]), "Python / native")
        for phase, label in (("fixed", "%d ids at %d frames/s" % (E2E_IDENTIFIERS, E2E_RATE)),
                             ("max", "%d ids, as fast as possible" % E2E_IDENTIFIERS)):
            can_ = e2e[(phase, "python-can")]
            for side, loop in (("tarvex-busy", "run() back to back"), ("tarvex-paced", "run() every 1 ms")):
                ours = e2e[(phase, side)]
                self.row("4", "%s, %s: CPU s per million frames sent" % (label, loop),
                         seconds(ours["cpu_per_million"]), "python-can " + seconds(can_["cpu_per_million"]),
                         ratio(ours["cpu_per_million"], can_["cpu_per_million"]), LT_PC)
                self.row("4", "%s, %s: latency median" % (label, loop), ms(ours["median_ms"]),
                         "python-can " + ms(can_["median_ms"]), ratio(ours["median_ms"], can_["median_ms"]), LT_PC)
                self.row("4", "%s, %s: latency p99" % (label, loop), ms(ours["p99_ms"]),
                         "python-can " + ms(can_["p99_ms"]), ratio(ours["p99_ms"], can_["p99_ms"]), LT_PC)
                self.row("4", "%s, %s: values reaching Python (share of sent)" % (label, loop),
                         "%d (%s)" % (ours["unique"], percent(ours["unique"], ours["sent"])),
                         "python-can %d (%s)" % (can_["unique"], percent(can_["unique"], can_["sent"])),
                         ratio(ours["unique"], can_["unique"]), LT_PC)
            self.row("4", "%s: peak RSS of the receiving script" % label,
                     kb(e2e[(phase, "tarvex-busy")]["max_rss_kb"]), "python-can " + kb(can_["max_rss_kb"]),
                     ratio(e2e[(phase, "tarvex-busy")]["max_rss_kb"], can_["max_rss_kb"]), LT_PC)
        sent, node, log_lines = flood
        self.row("5", "peak RSS, node with 118 subscriptions: %.0f s flood vs idle" % FLOOD_SECONDS,
                 kb(node["vm_hwm_kb"]), "idle " + kb(node["idle_vm_hwm_kb"]),
                 ratio(node["vm_hwm_kb"], node["idle_vm_hwm_kb"]), "flood / idle")
        self.flood = (sent, node, log_lines)
        self.ingest = ingest

    def markdown(self, command):
        lines = []
        lines.append("Machine: %d cores (%s), %s, Linux %s, Python %s" % (
            os.cpu_count(), cpu_model(), platform.machine(), platform.release(), platform.python_version()))
        lines.append("Command: `%s`; every program ran in a private network namespace (lo only)." % command)
        # After the run the average holds the benchmarks' own load; only the one before
        # tells whether other work shared the machine.
        busy = self.load_before > (os.cpu_count() or 1) / 2.0
        lines.append("Load average (1 min) before the run %.1f, after %.1f (the benchmarks' own load)%s" % (
            self.load_before, os.getloadavg()[0],
            ": the machine was busy with other work, the figures are disturbed." if busy else "."))
        lines.append("")
        lines.append("| # | measurement | libtarvex | compared with | ratio | ratio of |")
        lines.append("|---|---|---|---|---|---|")
        for row in self.rows:
            lines.append("| %s | %s | %s | %s | %s | %s |" % row)
        lines.append("")
        sent, node, log_lines = self.flood
        lines.append("Flood (5): %s frames sent in %.1f s, node took in %s (%s), %d log lines; "
                     "RSS at the end %s." % (mega(sent["frames"], ""), sent["seconds"], mega(node["frames"], ""),
                                             percent(node["frames"], sent["frames"]), log_lines,
                                             kb(node["vm_rss_kb"])))
        for k in (1, 90):
            s, n, l, b, log_lines = self.ingest[k]
            lines.append("Socket ingest (2), %d-frame datagrams: sent %s frames in %.2f s; node log lines "
                         "(lost-packet notices) %d." % (k, mega(s["frames"], ""), s["seconds"], log_lines))
        return "\n".join(lines) + "\n"


def analyse_e2e(prefix, sent):
    with open(prefix + ".sent", "rb") as f:
        sent_times = array.array("q")
        sent_times.frombytes(f.read())
    values = array.array("d")
    times = array.array("q")
    with open(prefix + ".values", "rb") as f:
        values.frombytes(f.read())
    with open(prefix + ".times", "rb") as f:
        times.frombytes(f.read())
    with open(prefix + ".json") as f:
        info = json.load(f)
    latencies = []
    seen = set()
    for value, when in zip(values, times):
        number = int(value)
        if 1 <= number <= len(sent_times) and number == value:
            latencies.append(when - sent_times[number - 1])
            seen.add(number)
    latencies.sort()
    frames = sent["frames"]
    cpu = info["cpu_seconds"]
    return {
        "sent": frames,
        "unique": len(seen),
        "deliveries": len(values),
        "median_ms": percentile(latencies, 50) / 1e6 if latencies else None,
        "p99_ms": percentile(latencies, 99) / 1e6 if latencies else None,
        "cpu_per_million": cpu / frames * 1e6 if cpu is not None and frames else None,
        "max_rss_kb": info["max_rss_kb"],
    }


def percentile(ordered, p):
    """Nearest-rank percentile of an ordered list."""
    index = max(0, min(len(ordered) - 1, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))
    return ordered[index]


def count_lines(path):
    with open(path, "rb") as f:
        return sum(1 for _ in f)


def rate(frames, first_ns, last_ns):
    return frames / ((last_ns - first_ns) / 1e9) if last_ns > first_ns else 0.0


def ratio(a, b):
    if a is None or b is None or b == 0:
        return "n/a"
    return "%.2f" % (a / b)


def mega(value, unit="frames/s"):
    return ("%.2f M %s" % (value / 1e6, unit)).strip()


def percent(part, whole):
    return "%.1f%%" % (100.0 * part / whole) if whole else "n/a"


def us(value):
    return "n/a" if value is None else "%.2f us" % value


def ms(value):
    return "n/a" if value is None else "%.3f ms" % value


def seconds(value):
    return "n/a" if value is None else "%.2f s" % value


def kb(value):
    return "n/a" if value is None or value < 0 else "%.1f MB" % (value / 1024.0)


def incomplete(result):
    return "" if not result["incomplete_passes"] else " (%d passes incomplete)" % result["incomplete_passes"]


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown CPU"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--table", help="also write the table (Markdown) to this file")
    parser.add_argument("--command", default="scripts/bench")
    parser.add_argument("--keep", action="store_true", help="keep the raw results (logs, send times)")
    args = parser.parse_args()
    if not benchwire.only_loopback():
        sys.exit("run.py: refusing to run: an interface other than lo is visible (run scripts/bench)")
    work = tempfile.mkdtemp(prefix="bench-run-", dir=args.build)
    bench = Bench(os.path.abspath(args.root), os.path.abspath(args.build), work)
    started = time.monotonic()
    try:
        bench.run()
    finally:
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)
    text = bench.markdown(args.command)
    print()
    print(text)
    print("(%.0f s%s)" % (time.monotonic() - started, "; raw results in " + work if args.keep else ""))
    if args.table:
        with open(args.table, "w") as f:
            f.write(text)


if __name__ == "__main__":
    main()
