"""Shared set-up of the Python tests.

TARVEX_PYTHON_PATH names the folder that holds the built libtarvex.so
(default: build/python of the source tree). The tests open sockets, so they
only run inside a private network namespace: start them with tests/python/run.
"""

import faulthandler
import gc
import os
import pathlib
import socket
import sys
import time

import pytest

SOURCE_DIR = pathlib.Path(__file__).resolve().parents[2]
MODULE_DIR = pathlib.Path(os.environ.get("TARVEX_PYTHON_PATH", SOURCE_DIR / "build" / "python")).resolve()
sys.path.insert(0, str(MODULE_DIR))

MIN_CONFIG_REVISION = 3


def foreign_interfaces():
    return [name for _, name in socket.if_nameindex() if name != "lo" and not name.startswith("tvx")]


def pytest_configure(config):
    foreign = foreign_interfaces()
    if foreign:
        pytest.exit("refusing to run: interface(s) %s visible; start the tests with tests/python/run"
                    % ", ".join(foreign), returncode=2)


@pytest.fixture
def libtarvex():
    import libtarvex as module
    return module


@pytest.fixture
def receiver(libtarvex):
    node = libtarvex.Receiver(MIN_CONFIG_REVISION)
    yield node
    # The node's network goes down with the last reference; callbacks may hold one.
    del node
    gc.collect()


@pytest.fixture
def peer():
    from wire import Peer
    bare = Peer()
    yield bare
    bare.close()


def run_until(receiver, done, timeout=5.0):
    """Calls receiver.run() as a script's loop does until done() holds."""
    deadline = time.monotonic() + timeout
    while not done():
        assert time.monotonic() < deadline, "timed out"
        receiver.run()
        time.sleep(0.002)


@pytest.fixture(name="run_until")
def run_until_fixture():
    return run_until


# pytest-timeout cannot stop a test that hangs in native code holding the interpreter
# lock (its alarm is handled only between bytecodes). The faulthandler's own thread
# can: WATCHDOG_MARGIN seconds after the per-test time it prints every thread's stack
# and ends the run with status 1.
WATCHDOG_MARGIN = 30
_watchdog_output = None


def _per_test_timeout(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None and marker.args:
        return float(marker.args[0])
    return float(item.config.getoption("timeout", default=None) or 0)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    global _watchdog_output
    timeout = _per_test_timeout(item)
    if timeout <= 0:
        yield
        return
    if _watchdog_output is None:
        # Between tests standard error is the terminal; during one it is captured.
        _watchdog_output = os.fdopen(os.dup(2), "w")
    faulthandler.dump_traceback_later(timeout + WATCHDOG_MARGIN, exit=True, file=_watchdog_output)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
