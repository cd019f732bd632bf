"""What every Python test area shares: a test that hangs says where.

A test still running after VYX_TEST_HANG_SECONDS (default 600; a test marked `hang_seconds(n)`,
one that runs for minutes on purpose, n if that is more) prints every thread's stack and its
own name, and ends the run, so that a hang shows up as a failure that names the test
instead of as the area waiting out its time limit with nothing said. An area still running
after VYX_TEST_AREA_SECONDS (set a minute under the area's own time limit; unset: no bound)
does the same, and names its slowest tests so far: many slow tests, none hung, end an area as
surely as one hang does."""

import faulthandler
import os
import signal
import sys
import threading
import time

import pytest

_HANG_SECONDS = float(os.environ.get("VYX_TEST_HANG_SECONDS", "600"))
_AREA_SECONDS = float(os.environ.get("VYX_TEST_AREA_SECONDS", "0"))

# A run started with SIGINT ignored (a background job of a script without job control, nohup)
# gets Python's own Ctrl-C handler back: the tests that interrupt a wait with SIGINT need it,
# and the programs they start would inherit the ignore and never see their interrupt.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


class _Watch:
    """One thread for the whole run (tests that count the process's threads see it before
    and after alike), told each test's name and start."""

    def __init__(self, stream):
        self.stream = stream
        self.cond = threading.Condition()
        self.nodeid = None
        self.deadline = None
        self.seconds = _HANG_SECONDS
        self.started = time.monotonic()
        self.area_deadline = self.started + _AREA_SECONDS if _AREA_SECONDS > 0 else None
        self.test_started = None
        self.took = []  # (seconds, nodeid) of each test done
        threading.Thread(target=self._run, name="hang-watch", daemon=True).start()

    def arm(self, nodeid, seconds):
        with self.cond:
            self.test_started = time.monotonic()
            self.nodeid, self.seconds, self.deadline = nodeid, seconds, self.test_started + seconds
            self.cond.notify()

    def disarm(self):
        with self.cond:
            if self.nodeid is not None:
                self.took.append((time.monotonic() - self.test_started, self.nodeid))
            self.nodeid = self.deadline = None

    def _run(self):
        with self.cond:
            while True:
                now = time.monotonic()
                if self.area_deadline is not None and now >= self.area_deadline:
                    self._report_area_and_end()
                due = [d for d in (self.deadline, self.area_deadline) if d is not None]
                if not due:
                    self.cond.wait()
                    continue
                left = min(due) - now
                if left > 0:
                    self.cond.wait(left)
                    continue
                self._report_and_end(self.nodeid)

    def _report_area_and_end(self):
        slowest = sorted(self.took, reverse=True)[:10]
        self.stream.write(f"\n== the area is still running after {_AREA_SECONDS:g} s, {len(self.took)} tests done; "
                          f"running now: {self.nodeid} (for {time.monotonic() - (self.test_started or self.started):.0f} s)\n")
        self.stream.write("== the slowest done: " + "".join(f"\n   {t:7.1f} s  {n}" for t, n in slowest) + "\n")
        self.stream.flush()
        self._report_and_end(self.nodeid, "the area's time")

    def _report_and_end(self, nodeid, what=None):
        what = what or f"{self.seconds:g} s"
        self.stream.write(f"\n== {nodeid} still running after {what}; every thread:\n")
        self.stream.flush()
        faulthandler.dump_traceback(file=self.stream, all_threads=True)
        self.stream.write(f"== hung: {nodeid}\n")
        self.stream.flush()
        os._exit(1)


_watch = None


def _started(config):
    global _watch
    if _watch is not None or _HANG_SECONDS <= 0:
        return _watch
    # The stream pytest's own fault handler writes to: the run's stderr, past output capture.
    try:
        from _pytest.faulthandler import fault_handler_stderr_key
        stream = config.stash[fault_handler_stderr_key]
    except (ImportError, KeyError):
        stream = sys.__stderr__
    _watch = _Watch(stream)
    return _watch


def pytest_configure(config):
    config.addinivalue_line("markers", "hang_seconds(n): the test runs for minutes on purpose; taken for hung only after n s")


def pytest_sessionstart(session):
    _started(session.config)


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    if _started(item.config) is None:
        yield
        return
    # (A watch of the fault handler's own would outlast a hang that holds the interpreter
    # lock, but it starts and ends a thread for each test, which tests counting threads see.)
    own = item.get_closest_marker("hang_seconds")
    _watch.arm(item.nodeid, max(_HANG_SECONDS, float(own.args[0])) if own else _HANG_SECONDS)
    try:
        yield
    finally:
        _watch.disarm()
