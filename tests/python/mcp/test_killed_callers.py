"""Callers of a published tool, processes of their own, killed (SIGKILL) while the tool awaits:
once the failure detector declares each caller failed, its tool coroutine is cancelled
(CancelledError where it awaits) instead of awaiting on for as long as the tool takes, and the
provider answers the next caller. Both ways a call runs: answered by the dispatcher loop itself
(small arguments) and by a task of the serving node (arguments past what is read on intake)."""

import asyncio
import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
HERE = os.path.dirname(__file__)
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
# A silent peer is declared failed after three session time-outs, looked at every heartbeat.
DETECTOR_BOUND = 3 * 1.0 + 0.1
KILLED = 4


@pytest.mark.slow
@pytest.mark.parametrize("arguments", ["{}", json.dumps({"pad": "p" * (20 * 1024)})], ids=["loop-answered", "task"])
def test_callers_killed_mid_call_have_their_tool_coroutines_cancelled(tmp_path, arguments):
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider.start()
    lock = threading.Lock()
    awaiting, cancelled, finished = [0], [0], [0]

    async def tool(name, args_json):
        if name == "echo":
            return args_json
        with lock:
            awaiting[0] += 1
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            with lock:
                cancelled[0] += 1
            raise
        finally:
            with lock:
                awaiting[0] -= 1
        with lock:
            finished[0] += 1
        return "late"

    handle = provider.publish_tools([("slow", None, "{}"), ("echo", None, "{}")], tool, allow_any_caller=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    consumers = []
    try:
        for i in range(KILLED):
            c = subprocess.Popen([sys.executable, os.path.join(HERE, "consumer_node.py"), str(provider.node_id),
                                  str(tmp_path / f"pins-{i}.json"), arguments],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            consumers.append(c)
            info = json.loads(c.stdout.readline())
            provider.connect(info["addr"], info["key"], info["id"])
        for c in consumers:
            c.stdin.write("\n")
            c.stdin.flush()
            assert c.stdout.readline().strip() == "invoking"
        deadline = time.monotonic() + 20
        while awaiting[0] < KILLED and time.monotonic() < deadline:
            time.sleep(0.02)
        assert awaiting[0] == KILLED
        for c in consumers:
            c.kill()
        killed_at = time.monotonic()
        for c in consumers:
            c.wait(10)
        deadline = killed_at + DETECTOR_BOUND + 2
        while awaiting[0] and time.monotonic() < deadline:
            time.sleep(0.02)
        with lock:
            assert (awaiting[0], cancelled[0], finished[0]) == (0, KILLED, 0), "tool coroutines still awaiting"
        # The provider still answers: a caller of its own node.
        answer = vyx.MeshRpc(provider).call(provider.node_id, handle.tools[0] if "echo" in handle.tools[0] else
                                            handle.tools[1], b'{"k":1}', {"deadline_ms": 5000})
        assert json.loads(answer)["content"][0]["text"] == '{"k":1}'
    finally:
        for c in consumers:
            if c.poll() is None:
                c.kill()
                c.wait(10)
            c.stdin.close()
            c.stdout.close()
        handle.stop()
        provider.shutdown()
