"""The module's reading of the interpreter lock, which a thread coming back from a wait spins on
before it takes the lock: it must see the lock held while another thread runs Python code, and
free while none does, or every blocking call either spins for nothing or never spins. Each case
runs in an interpreter of its own, so that no thread of an earlier test takes the lock meanwhile."""

import subprocess
import sys

import pytest

import _vyx

TRIES = 200

# Counts the tries in which the lock was seen held once the main thread let go of it: with a
# thread spinning in Python code beside it, which writes a byte (holding the lock) each time the
# main thread asks and the main thread reads once that byte came; or with no other thread, read
# at once.
PROGRAM = """
import os, sys, threading
import _vyx
held = _vyx._testing.interpreter_lock_held
signal = _vyx._testing.signal_holding_lock
stop = False
asked = False
r, w = os.pipe()
def spin():
    global asked
    while not stop:
        if asked:
            asked = False
            signal(w)
busy = sys.argv[1] == "busy"
worker = threading.Thread(target=spin) if busy else None
if worker:
    worker.start()
seen = 0
for _ in range({tries}):
    asked = busy
    seen += 1 if held(r if busy else -1) else 0
stop = True
if worker:
    worker.join()
print(seen)
"""


@pytest.mark.skipif(_vyx._testing.interpreter_lock_held(-1) is None, reason="this interpreter's lock cannot be read")
@pytest.mark.parametrize(
    "other_thread, seen_held",
    [
        ("busy", lambda n: n > TRIES // 2),
        ("none", lambda n: n == 0),
    ],
)
def test_the_lock_reads_held_only_while_another_thread_runs_python_code(other_thread, seen_held):
    out = subprocess.run(
        [sys.executable, "-c", PROGRAM.format(tries=TRIES), other_thread],
        capture_output=True,
        text=True,
        timeout=60,
        check=True,
    )
    n = int(out.stdout)
    assert seen_held(n), f"{other_thread}: held in {n} of {TRIES} tries"
