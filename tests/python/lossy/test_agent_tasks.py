"""An agent task's result near the status reply's limit, read through a 1,280-byte path that
loses 5 % of its datagrams: the record of a 1 MB result is a 4 MB reply, which takes some 20 s
there, twice the calls' default time-out of 10 s. With the default every look at the task timed
out and its result could never be read; a look given time to arrive reads it whole."""

import json
import os
import subprocess
import sys
import time

import vyx
from lossy_lab import Relay

PSK = "ab" * 32
EXECUTOR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "a2a", "executor_node.py")
MESH = {"path_mtu": 1280, "heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def test_a_result_near_the_reply_limit_is_read_through_a_lossy_1280_byte_path():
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
        size = 1_000_000
        task_id = submitter.submit_task(info["id"], f"bytes {size}", timeout_ms=60_000)
        started = time.monotonic()
        record = json.loads(submitter.task_status(info["id"], task_id, timeout_ms=120_000))
        assert record["state"] == {"state": "completed", "result_ref": "r" * size}
        assert time.monotonic() - started < 120
        assert submitter.cancel_task(info["id"], task_id, timeout_ms=60_000) is False
    finally:
        if executor.poll() is None:
            executor.stdin.close()
            executor.wait(10)
        executor.stdout.close()
        if relay is not None:
            relay.close()
        submitter.shutdown()
