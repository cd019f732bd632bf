"""A long-lived program that opens and closes vyx objects again and again: nodes (alone, and
pairs that connect and call), buses and persistent logs, in one process (200 cycles each, 50
of the pairs). Its threads and file descriptors stay where they were; a thread or socket left
behind by each cycle would add one per cycle."""

import subprocess
import sys

PROGRAM = """
import os, shutil, tempfile, threading
import _vyx, vyx

PSK = "ab" * 32
LOGS = tempfile.mkdtemp()

def counts():
    # Taken once the runtimes of the handles dropped so far have shut down (on threads of their
    # own, a little after the handles went).
    assert _vyx._testing.settle_released(10)
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))

def node():
    n = vyx.VyxMesh("127.0.0.1:0", PSK)
    n.start()
    n.shutdown()

def pair():
    s, c = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    answer = threading.Thread(target=lambda: s.accept(c.node_id))
    answer.start()
    c.connect(s.local_addr, s.public_key, s.node_id)
    answer.join()
    s.start()
    c.start()
    with vyx.MeshRpc(s).serve("echo", lambda r: r):
        assert vyx.MeshRpc(c).call(s.node_id, "echo", b"x", {"deadline_ms": 5000}) == b"x"
    c.shutdown()
    s.shutdown()

def bus():
    with vyx.Vyx(num_shards=2, ring_buffer_capacity=1024) as b:
        b.ingest({"n": 1})
        b.flush()

def log():
    f = vyx.Rezaz(LOGS).open_file("l", persistent=True)
    f.append(b"x")
    f.sync()
    f.close()

for cycle, times in ((node, 200), (pair, 50), (bus, 200), (log, 200)):
    for _ in range(3):
        cycle()
    threads, fds = counts()
    for _ in range(times):
        cycle()
    after = counts()
    # The runtime's blocking pool grows on demand up to its bound: a few threads may come.
    assert after[0] <= threads + 8 and after[1] <= fds + 2, (cycle.__name__, (threads, fds), after)
shutil.rmtree(LOGS)
print("OK", flush=True)
"""


def test_nodes_buses_and_logs_opened_and_closed_again_and_again_leave_no_threads_or_fds():
    run = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=240)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr
