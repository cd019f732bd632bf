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


# Threads that come back from the module while the lock is held queue for it in turn. A thread
# runs Python code all along, so that nearly every return finds the lock held, while six
# threads go in and out of the module as fast as they can (fewer than the processors a machine
# usually has: on processors found contested nobody queues); in "fork",
# the main thread forks six times meanwhile, with threads queued, and each child does the same
# on its own. A turn lost or never passed leaves a thread waiting for good: the program (or the
# child, which the parent then kills) hangs.
QUEUE_PROGRAM = """
import os, sys, threading, time
import _vyx
call = _vyx._testing.settle_released
def hammer(threads, calls):
    stop = []
    def busy():
        while not stop:
            pass
    done = [0] * threads
    def caller(i):
        for _ in range(calls):
            call(0.0)
            done[i] += 1
    started = [threading.Thread(target=busy)]
    started += [threading.Thread(target=caller, args=(i,)) for i in range(threads)]
    for t in started:
        t.start()
    def finish():
        for t in started[1:]:
            t.join()
        stop.append(True)
        started[0].join()
        return sum(done)
    return done, finish
done, finish = hammer(6, 20000)
if sys.argv[1] == "fork":
    exits = []
    for k in range(6):
        while sum(done) < 6 * 20000 * (k + 1) // 8:
            call(0.0)
        # Held a moment first (the threads coming back meanwhile queue for it), then forked.
        until = time.perf_counter() + 0.0005
        while time.perf_counter() < until:
            pass
        pid = os.fork()
        if pid == 0:
            os._exit(0 if hammer(8, 300)[1]() == 8 * 300 else 1)
        deadline = time.monotonic() + 20
        while not (got := os.waitpid(pid, os.WNOHANG))[0] and time.monotonic() < deadline:
            time.sleep(0.01)
        if not got[0]:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
        exits.append(str(os.waitstatus_to_exitcode(got[1])) if got[0] else "hung")
    print("children", *exits)
print("calls", finish())
"""


@pytest.mark.skipif(_vyx._testing.interpreter_lock_held(-1) is None, reason="this interpreter's lock cannot be read")
@pytest.mark.parametrize("mode, expected", [("plain", ["calls 120000"]), ("fork", ["children 0 0 0 0 0 0", "calls 120000"])])
def test_threads_coming_back_to_a_held_lock_all_take_it_in_turn(mode, expected):
    out = subprocess.run(
        [sys.executable, "-c", QUEUE_PROGRAM, mode],
        capture_output=True,
        text=True,
        timeout=120,
        check=True,
    )
    assert out.stdout.split("\n")[:-1] == expected, out.stderr
