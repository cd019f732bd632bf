"""The interpreter exits while threads are still inside vyx: a server-streaming handler that
keeps sending, or Python threads waiting in mesh calls. Each case runs in a process of its own,
several times, since what the threads are doing at the moment of exit varies from run to run."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from pair_program import PAIR as NODES  # noqa: E402

# The handler never returns; the caller pulls its chunks on a daemon thread.
STREAMING = NODES + """
def keeps_sending(req, sink):
    while True:
        sink.send(b"x" * 100)
        time.sleep(0.001)

service = vyx.MeshRpc(server).serve_streaming("s", keeps_sending)
stream = vyx.MeshRpc(caller).call_streaming(server.node_id, "s", b"")
next(stream)

def pull():
    for _ in stream:
        pass

threading.Thread(target=pull, daemon=True).start()
time.sleep(0.05)
"""

# Daemon threads that go in and out of waits on the runtime (the interpreter lock released
# and taken back on every call) while the main thread exits. A poll of the shut-down node
# raises, and the thread ends quietly: a traceback a daemon thread writes while the interpreter
# finalizes can abort it on the lock of a buffered stderr, whatever vyx does.
WAITING = NODES + """
def polls():
    try:
        while True:
            caller.poll(10)
    except RuntimeError as e:
        if "shut down" not in str(e):
            raise

for _ in range(4):
    threading.Thread(target=polls, daemon=True).start()
time.sleep(0.05)
"""

SHUTDOWN = """
caller.shutdown()
server.shutdown()
"""


@pytest.mark.parametrize("script", [STREAMING, WAITING], ids=["streaming handler", "waiting threads"])
@pytest.mark.parametrize("shutdown", [True, False], ids=["after shutdown", "without shutdown"])
def test_the_interpreter_exits_cleanly_with_threads_inside(script, shutdown):
    for _ in range(5):
        done = subprocess.run([sys.executable, "-c", script + (SHUTDOWN if shutdown else "")], capture_output=True,
                              text=True, timeout=60)
        assert done.returncode == 0, done.stderr
        assert "FATAL" not in done.stderr and "terminate called" not in done.stderr, done.stderr
