"""Daemon threads that are inside a vyx method running Python code (the module's own use of
the json module, say) when the interpreter exits. Once it finalises, the interpreter ends a
thread that takes its lock back; ending one inside the method must not drop the method's
references without the lock. The switch interval is cut to a microsecond so that the threads
let go of the lock inside that Python code often; each program runs 20 times, since where the
threads are at the moment of exit varies from run to run."""

import subprocess
import sys

PRODUCERS = """
import sys, threading, time
import vyx

sys.setswitchinterval(1e-6)
bus = vyx.Vyx(num_shards=2, ring_buffer_capacity=1024)

def produce():
    while True:
        bus.ingest({"n": 1, "text": "x" * 50})

for _ in range(3):
    threading.Thread(target=produce, daemon=True).start()
time.sleep(0.2)
"""


def test_the_interpreter_exits_cleanly_with_producers_inside_a_bus_ingest_of_dicts():
    failures = []
    for _ in range(20):
        run = subprocess.run([sys.executable, "-c", PRODUCERS], capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or "Fatal Python error" in run.stderr:
            failures.append((run.returncode, run.stderr[-500:]))
    assert failures == [], failures
