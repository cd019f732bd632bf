"""A published tool's callers that go away while it awaits: killed (SIGKILL, processes of their
own, declared failed by the detector), cancelling their calls, or shutting their nodes down.
Each one's tool coroutine is cancelled (CancelledError where it awaits) instead of awaiting on
for as long as the tool takes, and the provider answers the next caller. Both ways a call runs: answered by the dispatcher
loop itself (small arguments) and by a task of the serving node (arguments past what is read
on intake)."""

import asyncio
import json
import os
import sys
import threading
import time

import pytest

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from server_process import PeerProcess  # noqa: E402

PSK = "ab" * 32
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
# A silent peer is declared failed after three session time-outs, looked at every heartbeat.
DETECTOR_BOUND = 3 * 1.0 + 0.1
CALLS = 4
ARGUMENTS = pytest.mark.parametrize("arguments", ["{}", json.dumps({"pad": "p" * (20 * 1024)})],
                                    ids=["loop-answered", "task"])


class SlowTool:
    """"slow" awaits 60 s, counted as it starts, is cancelled (the time noted) or returns; "echo"
    answers at once."""

    def __init__(self):
        self.lock = threading.Lock()
        self.awaiting = self.cancelled = self.finished = 0
        self.cancelled_at = []

    async def __call__(self, name, args_json):
        if name == "echo":
            return args_json
        with self.lock:
            self.awaiting += 1
        try:
            await asyncio.sleep(60)
        except asyncio.CancelledError:
            with self.lock:
                self.cancelled += 1
                self.cancelled_at.append(time.monotonic())
            raise
        finally:
            with self.lock:
                self.awaiting -= 1
        with self.lock:
            self.finished += 1
        return "late"

    def counts(self):
        with self.lock:
            return self.awaiting, self.cancelled, self.finished

    def wait_for(self, predicate, bound):
        deadline = time.monotonic() + bound
        while not predicate(*self.counts()) and time.monotonic() < deadline:
            time.sleep(0.02)
        return self.counts()


def publish(provider, tool):
    handle = provider.publish_tools([("slow", None, "{}"), ("echo", None, "{}")], tool, allow_any_caller=True)
    ids = {t.split("_")[0]: t for t in handle.tools}
    return handle, ids


def assert_serves(provider, ids):
    answer = vyx.MeshRpc(provider).call(provider.node_id, ids["echo"], b'{"k":1}', {"deadline_ms": 5000})
    assert json.loads(answer)["content"][0]["text"] == '{"k":1}'


class Consumer(PeerProcess):
    """consumer_node.py in a process of its own, connected to by `provider`."""

    def __init__(self, provider, pins, arguments="{}"):
        super().__init__(provider, [sys.executable, os.path.join(HERE, "consumer_node.py"), str(provider.node_id),
                                    str(pins), arguments], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))

    def invoke(self):
        self.say()
        assert self.proc.stdout.readline().strip() == "invoking"


@pytest.mark.slow
@ARGUMENTS
def test_callers_killed_mid_call_have_their_tool_coroutines_cancelled(tmp_path, arguments):
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider.start()
    tool = SlowTool()
    handle, ids = publish(provider, tool)
    consumers = []
    try:
        for i in range(CALLS):
            consumers.append(Consumer(provider, tmp_path / f"pins-{i}.json", arguments))
        for c in consumers:
            c.invoke()
        assert tool.wait_for(lambda awaiting, *_: awaiting == CALLS, 20) == (CALLS, 0, 0)
        for c in consumers:
            c.proc.kill()
        for c in consumers:
            c.proc.wait(10)
        assert tool.wait_for(lambda awaiting, *_: awaiting == 0, DETECTOR_BOUND + 2) == (0, CALLS, 0), \
            "tool coroutines still awaiting after their callers were declared failed"
        assert_serves(provider, ids)
    finally:
        for c in consumers:
            c.close()
        handle.stop()
        provider.shutdown()


@ARGUMENTS
def test_a_caller_that_cancels_has_its_tool_coroutine_cancelled(arguments):
    """The caller lives on: its CANCEL, not the detector, ends the tool, within a second."""
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, **FAST)
    provider.start()
    tool = SlowTool()
    handle, ids = publish(provider, tool)
    try:
        accepting = threading.Thread(target=lambda: caller.accept(provider.node_id))
        accepting.start()
        provider.connect(caller.local_addr, caller.public_key, caller.node_id)
        accepting.join(10)
        caller.start()
        rpc = vyx.AsyncMeshRpc(caller)

        async def main():
            calls = [asyncio.ensure_future(rpc.call(provider.node_id, ids["slow"], arguments.encode(),
                                                    {"deadline_ms": 60000})) for _ in range(CALLS)]
            started = await asyncio.to_thread(tool.wait_for, lambda awaiting, *_: awaiting == CALLS, 20)
            assert started == (CALLS, 0, 0)
            for call in calls:
                call.cancel()
            await asyncio.gather(*calls, return_exceptions=True)

        asyncio.run(main())
        assert tool.wait_for(lambda awaiting, *_: awaiting == 0, 1.0) == (0, CALLS, 0)
        assert_serves(provider, ids)
    finally:
        handle.stop()
        caller.shutdown()
        provider.shutdown()


def test_a_caller_whose_node_shuts_down_has_its_tool_coroutine_cancelled(tmp_path):
    """The provider keeps the default detector (a verdict after about 95 s of silence): the
    caller's shutdown itself tells it, within a second."""
    provider = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True)
    provider.start()
    tool = SlowTool()
    handle, ids = publish(provider, tool)
    c = None
    try:
        c = Consumer(provider, tmp_path / "pins.json")
        c.invoke()
        assert tool.wait_for(lambda awaiting, *_: awaiting == 1, 20) == (1, 0, 0)
        stopping = time.monotonic()
        c.say("shutdown")
        outcome = json.loads(c.proc.stdout.readline())
        assert outcome["error"].startswith("transport"), outcome
        assert c.proc.stdout.readline().strip() == "down"
        assert tool.wait_for(lambda awaiting, *_: awaiting == 0, 1.0) == (0, 1, 0), \
            "the tool coroutine still awaits after its caller's node shut down"
        print(f"tool cancelled {tool.cancelled_at[0] - stopping:.3f} s after the caller's shutdown")
        assert_serves(provider, ids)
    finally:
        if c:
            c.close()
        handle.stop()
        provider.shutdown()
