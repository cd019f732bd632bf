"""SIGSTOP, waited for: on a loaded machine a process can still run (and answer) for a moment
after kill() returns, each of its threads until it is stopped itself."""

import os
import signal
import time


def _letter(path):
    with open(path) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def _state(path):
    try:
        return _letter(path)
    except FileNotFoundError:  # a thread that ended meanwhile
        return "T"


def state(pid):
    """The process's state letter (T stopped, Z ended and not waited for), or "gone"."""
    try:
        return _letter(f"/proc/{pid}/stat")
    except FileNotFoundError:
        return "gone"


def stop(pid, within=10.0):
    os.kill(pid, signal.SIGSTOP)
    stopped(pid, within)


def stopped(pid, within=10.0):
    """Waits until every thread of the process is stopped, sending nothing: for a process that
    stops itself. Its own SIGSTOP must be in before a SIGCONT is sent, or that SIGCONT is spent
    on a process still running and the late SIGSTOP stops it for good."""
    deadline = time.monotonic() + within
    while any(_state(f"/proc/{pid}/task/{t}/stat") != "T" for t in os.listdir(f"/proc/{pid}/task")):
        assert time.monotonic() < deadline, f"process {pid} did not stop"
        time.sleep(0.001)
