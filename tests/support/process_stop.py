"""SIGSTOP, waited for: on a loaded machine a process can still run (and answer) for a moment
after kill() returns."""

import os
import signal
import time


def stop(pid, within=10.0):
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + within
    while open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()[0] != "T":
        assert time.monotonic() < deadline, f"process {pid} did not stop"
        time.sleep(0.001)
