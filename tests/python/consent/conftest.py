"""The pin store's file in a fresh directory, and `peer`: a second Python process that changes
that store (through its own PinStore, or by writing raw files and renaming them in) when told,
and reports the monotonic time at which each command finished."""

import json
import os
import subprocess
import sys
import time

import pytest

PEER = r"""
import fcntl, json, os, sys, time
import vyx
path = sys.argv[1]
store = vyx.PinStore(path)
print("ready", flush=True)
for line in sys.stdin:
    verb, _, arg = line.rstrip("\n").partition(" ")
    if verb in ("approve", "reject", "request"):
        result = getattr(store, verb)(arg)
    elif verb == "raw":  # write `arg` to a temporary file and rename it over the store
        tmp = path + ".incoming"
        with open(tmp, "w") as f:
            f.write(json.loads(arg))
        os.chmod(tmp, 0o600)
        os.rename(tmp, path)
        result = None
    elif verb == "delete":
        os.unlink(path)
        result = None
    elif verb == "lock":  # hold the writers' lock for `arg` seconds
        with open(path + ".lock", "w") as f:
            fcntl.flock(f, fcntl.LOCK_EX)
            print("locked", flush=True)
            time.sleep(float(arg))
        result = None
    elif verb == "other":  # a file beside the store
        with open(os.path.join(os.path.dirname(path), arg), "w") as f:
            f.write("x")
        result = None
    print("done", time.monotonic(), json.dumps(result), flush=True)
"""


class Peer:
    def __init__(self, path):
        self.proc = subprocess.Popen([sys.executable, "-c", PEER, str(path)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, env=dict(os.environ))
        assert self.proc.stdout.readline() == "ready\n"

    def send(self, command):
        self.proc.stdin.write(command + "\n")
        self.proc.stdin.flush()

    def hold_lock(self, seconds):
        """Takes the writers' lock and returns once it is held; finish() tells its release."""
        self.send(f"lock {seconds}")
        assert self.proc.stdout.readline() == "locked\n"

    def finish(self):
        """(monotonic time the command finished, its result)."""
        line = self.proc.stdout.readline()
        word, at, result = line.split(" ", 2)
        assert word == "done", line
        return float(at), json.loads(result)

    def run(self, command):
        self.send(command)
        return self.finish()

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(10)


@pytest.fixture
def store_path(tmp_path):
    return tmp_path / "mcp-pins.json"


@pytest.fixture
def peer(store_path):
    p = Peer(store_path)
    yield p
    p.close()


@pytest.fixture
def now():
    return time.monotonic
