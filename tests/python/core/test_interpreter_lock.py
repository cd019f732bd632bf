"""The module's reading of the interpreter lock, which a thread coming back from a wait spins on
before it takes the lock: it must see the lock held while another thread runs Python code, and
free while none does, or every blocking call either spins for nothing or never spins. Each case
runs in an interpreter of its own, so that no thread of an earlier test takes the lock meanwhile."""

import subprocess
import sys

import pytest

import _vyx

TRIES = 200

# Counts the tries in which the lock was seen held a moment after the main thread let go of it,
# with a thread spinning in Python code beside it (which holds the lock until the main thread
# asks for it back) or with none.
PROGRAM = """
import sys, threading
import _vyx
held = _vyx._testing.interpreter_lock_held
stop = False
def spin():
    while not stop:
        pass
worker = threading.Thread(target=spin) if sys.argv[1] == "busy" else None
if worker:
    worker.start()
seen = sum(1 for _ in range({tries}) if held(0.001))
stop = True
if worker:
    worker.join()
print(seen)
"""


@pytest.mark.skipif(_vyx._testing.interpreter_lock_held(0) is None, reason="this interpreter's lock cannot be read")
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
