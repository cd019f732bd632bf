"""An agent task's result near the status reply's limit, read through a 1,280-byte path that
loses 5 % of its datagrams: the record of a 1 MB result is a 4 MB reply, which takes some 20 s
there, twice the calls' default time-out of 10 s. With the default every look at the task timed
out and its result could never be read; a look given time to arrive reads it whole."""

import json
import os
import subprocess
import sys
import time

import pytest

import vyx
from lossy_lab import Relay

PSK = "ab" * 32
EXECUTOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "a2a", "executor_node.py")
MESH = {"path_mtu": 1280, "heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


@pytest.fixture
def task_over_a_lossy_path():
    """A submitter and an executor process, connected through the lossy 1,280-byte relay."""
    submitter = vyx.VyxMesh("127.0.0.1:0", PSK, **MESH)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    executor = subprocess.Popen([sys.executable, EXECUTOR, "0", str(submitter.node_id), json.dumps(MESH)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    relay = None
    try:
        info = json.loads(executor.stdout.readline())
        relay = Relay(info["addr"], drop=0.05, dup=0.01, delay_ms=20, jitter_ms=5, max_datagram=1280 - 28, held=True)
        submitter.connect(f"127.0.0.1:{relay.port}", info["key"], info["id"])
        assert executor.stdout.readline().strip() == "ready"
        submitter.start()
        relay.impair()
        yield submitter, info["id"]
    finally:
        if executor.poll() is None:
            executor.stdin.close()
            executor.wait(10)
        executor.stdout.close()
        if relay is not None:
            relay.close()
        submitter.shutdown()


SIZE = 1_000_000


def test_a_result_near_the_reply_limit_is_read_through_a_lossy_1280_byte_path(task_over_a_lossy_path):
    submitter, executor = task_over_a_lossy_path
    task_id = submitter.submit_task(executor, f"bytes {SIZE}", timeout_ms=60_000)
    started = time.monotonic()
    record = json.loads(submitter.task_status(executor, task_id, timeout_ms=120_000))
    assert record["state"] == {"state": "completed", "result_ref": "r" * SIZE}
    assert time.monotonic() - started < 120
    assert submitter.cancel_task(executor, task_id, timeout_ms=60_000) is False


def test_looks_that_timed_out_leave_the_reply_stream_to_the_next_look(task_over_a_lossy_path):
    """Two looks with 5 s time-outs give up their 4 MB records part-way; the CANCELs end the rest
    of them, and a look after reads the record in about the time one takes alone (19 s; 46-48 s
    behind the rest of the two)."""
    submitter, executor = task_over_a_lossy_path
    task_id = submitter.submit_task(executor, f"bytes {SIZE}", timeout_ms=60_000)
    for _ in range(2):
        with pytest.raises(RuntimeError, match="timeout"):
            submitter.task_status(executor, task_id, timeout_ms=5000)
    started = time.monotonic()
    record = json.loads(submitter.task_status(executor, task_id, timeout_ms=120_000))
    assert record["state"] == {"state": "completed", "result_ref": "r" * SIZE}
    assert time.monotonic() - started < 32, f"read in {time.monotonic() - started:.1f} s"
