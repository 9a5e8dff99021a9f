"""Several hosts on one machine: one network namespace per host, each joined by a veth
pair to a bridge that lives in a namespace of its own. Multicast is routed to each
host's veth; nothing touches the machine's own interfaces.

    with Lab(3) as lab:
        p = lab.start(1, ["prog", "arg"])
        ...
        out = p.finish(timeout=20)
"""

import os
import signal
import subprocess
import time

SUBNET = "10.250.{}.{}"


def _ip(*args, check=True):
    return subprocess.run(["ip", *args], check=check, capture_output=True, text=True)


def can_make_namespaces():
    """(True, "") when this process may create network namespaces, else (False, why)."""
    if os.geteuid() != 0:
        return False, "multi-host tests need root to create network namespaces"
    probe = f"tvx-probe-{os.getpid()}"
    r = _ip("netns", "add", probe, check=False)
    if r.returncode != 0:
        return False, "cannot create network namespaces: " + r.stderr.strip()
    _ip("netns", "del", probe, check=False)
    return True, ""


class Proc:
    """A program running on one host; its output goes to a file."""

    def __init__(self, lab, host, argv, env, name):
        self.host = host
        self.name = name
        self.path = os.path.join(lab.workdir, f"{name}.out")
        self._out = open(self.path, "wb")
        cmd = ["ip", "netns", "exec", lab.ns(host), *argv]
        self.popen = subprocess.Popen(cmd, stdout=self._out, stderr=subprocess.STDOUT,
                                      stdin=subprocess.DEVNULL, env=env,
                                      start_new_session=True)

    def output(self):
        with open(self.path, "rb") as f:
            return f.read().decode("latin-1")

    def wait_for(self, text, timeout):
        """Waits until `text` appears in the output; returns True if it did."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.popen.poll() is not None:
                return text in self.output()
            time.sleep(0.1)
        return False

    def kill(self, sig=signal.SIGKILL):
        if self.popen.poll() is None:
            try:
                os.killpg(self.popen.pid, sig)
            except ProcessLookupError:
                pass
        self.popen.wait(timeout=10)

    def finish(self, timeout):
        """Waits for the exit (killing it after `timeout` s); returns (exit code, output)."""
        try:
            code = self.popen.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            code = None
        self._out.close()
        return code, self.output()


class Lab:
    def __init__(self, hosts, workdir, env=None):
        self.hosts = hosts
        self.workdir = workdir
        self.env = dict(os.environ if env is None else env)
        self.tag = f"tvx{os.getpid() % 100000}"
        self.procs = []
        self._made = []

    def ns(self, host):
        return f"{self.tag}-h{host}" if host else f"{self.tag}-br"

    @staticmethod
    def veth(host):
        return f"tvx{host}"

    def __enter__(self):
        try:
            self._create()
        except BaseException:
            self._destroy()
            raise
        return self

    def __exit__(self, *exc):
        self._destroy()
        return False

    def _create(self):
        br = self.ns(0)
        _ip("netns", "add", br)
        self._made.append(br)
        _ip("-n", br, "link", "add", "br0", "type", "bridge", "mcast_snooping", "0")
        _ip("-n", br, "link", "set", "br0", "up")
        for h in range(1, self.hosts + 1):
            ns = self.ns(h)
            _ip("netns", "add", ns)
            self._made.append(ns)
            # Both ends are made inside the namespaces: the machine's own never sees them.
            _ip("-n", br, "link", "add", f"tvxb{h}", "type", "veth",
                "peer", "name", self.veth(h), "netns", ns)
            _ip("-n", br, "link", "set", f"tvxb{h}", "master", "br0", "up")
            _ip("-n", ns, "link", "set", "lo", "up")
            _ip("-n", ns, "addr", "add", SUBNET.format(h // 250, h % 250 + 1) + "/16",
                "dev", self.veth(h))
            _ip("-n", ns, "link", "set", self.veth(h), "up", "multicast", "on")
            _ip("-n", ns, "route", "add", "224.0.0.0/4", "dev", self.veth(h))
        for h in range(1, self.hosts + 1):
            names = _ip("-n", self.ns(h), "-o", "link").stdout
            seen = {line.split(":")[1].strip().split("@")[0] for line in names.splitlines()}
            if seen != {"lo", self.veth(h)}:
                raise RuntimeError(f"host {h} sees foreign interfaces: {sorted(seen)}")

    def _destroy(self):
        for p in self.procs:
            try:
                p.kill()
            except Exception:
                pass
        for ns in reversed(self._made):
            _ip("netns", "del", ns, check=False)
        self._made = []

    def start(self, host, argv, name=None, env=None):
        e = dict(self.env)
        if env:
            e.update(env)
        p = Proc(self, host, argv, e, name or f"h{host}-{len(self.procs)}")
        self.procs.append(p)
        return p

    def link(self, host, up):
        _ip("-n", self.ns(host), "link", "set", self.veth(host), "up" if up else "down")
        if up:
            _ip("-n", self.ns(host), "route", "replace", "224.0.0.0/4", "dev", self.veth(host))
