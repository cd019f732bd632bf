"""A unary call whose deadline passes while its REQUEST is still leaving: the call ends at its
deadline, the REQUEST leaves all the same, and its CANCEL follows it, so the provider's handler
stops as it begins rather than running on for nobody (a unary handler runs until it returns).
The caller is a process of its own behind a slow path; its REQUEST waits for the stream's turn
behind a REQUEST of 1 MiB still going out in pieces."""

import asyncio
import json
import time

import pytest

import vyx

from slow_caller import caller_behind_slow_path, cancelled_within

PSK = "ab" * 32

# The caller's program, after CALLER_START: on the first line, one call to "hold" for each [body
# size, deadline ms, pause before it in s] of the JSON list, each on a thread of its own; a line
# {"size", "error", "seconds"} as each ends, then "done".
CALLER = """
import json, sys, threading, time
rpc = vyx.MeshRpc(mesh)
saying = threading.Lock()

def call(size, deadline_ms):
    t0 = time.monotonic()
    try:
        rpc.call(provider, "hold", bytes(size), {"deadline_ms": deadline_ms})
        error = None
    except vyx.RpcError as e:
        error = type(e).__name__
    with saying:
        print(json.dumps({"size": size, "error": error, "seconds": time.monotonic() - t0}), flush=True)

calls = json.loads(sys.stdin.readline())
threads = []
for size, deadline_ms, pause in calls:
    time.sleep(pause)
    threads.append(threading.Thread(target=call, args=(size, deadline_ms)))
    threads[-1].start()
for t in threads:
    t.join()
print("done", flush=True)
sys.stdin.readline()
"""


class Provider:
    """Serves "hold", a coroutine that waits for its cancellation; `began` and `cancelled` map a
    request's size to the monotonic time its handler began and learnt that its call ended."""

    def __init__(self):
        self.mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        self.began, self.cancelled = {}, {}

        async def hold(req):
            self.began[len(req)] = time.monotonic()
            try:
                await asyncio.sleep(120)
            except asyncio.CancelledError:
                self.cancelled[len(req)] = time.monotonic()
                raise
            return b"late"

        self.handle = vyx.AsyncMeshRpc(self.mesh).serve("hold", hold, handler_timeout_ms=0)
        self.mesh.start()

    def close(self):
        self.handle.close()
        self.mesh.shutdown()


@pytest.fixture
def provider():
    p = Provider()
    yield p
    p.close()


SMALL, LARGE = 1000, 1 << 20


def test_a_request_that_leaves_after_its_deadline_is_followed_by_its_cancel(provider):
    with caller_behind_slow_path(provider.mesh, CALLER, PSK) as caller:
        # 1 MiB takes some 0.5 s at 16 Mbit/s; the small call's 300 ms pass while it waits behind.
        caller.say(json.dumps([[LARGE, 1500, 0], [SMALL, 300, 0.05]]))
        ended = {}
        for _ in range(2):
            line = json.loads(caller.proc.stdout.readline())
            ended[line["size"]] = line
        assert caller.proc.stdout.readline().strip() == "done"
        assert ended[SMALL]["error"] == "RpcTimeoutError" and ended[SMALL]["seconds"] < 0.5, ended[SMALL]
        assert SMALL in provider.began, "the small call's REQUEST never reached its handler"
        assert cancelled_within(provider, SMALL), "the handler of a call that timed out still runs 2 s after it began"
        print(f"handler cancelled {provider.cancelled[SMALL] - provider.began[SMALL]:.3f} s after it began")


# The caller's program for a shutdown, after CALLER_START: one call of the first line's [body
# size, deadline ms], and `pause` s after it began, the node shut down by the main thread; a line
# {"error", "shutdown_s"} once both are done.
SHUTTING_CALLER = """
import json, sys, threading, time
rpc = vyx.MeshRpc(mesh)
size, deadline_ms, pause, held = json.loads(sys.stdin.readline())
try:  # subscribed to the reply channel, and the stream warm
    rpc.call(provider, "hold", b"w", {"deadline_ms": 300})
except vyx.RpcTimeoutError:
    pass
ended = {}

def call():
    try:
        rpc.call(provider, "hold", bytes(size), {"deadline_ms": deadline_ms})
    except vyx.RpcError as e:
        ended["error"] = type(e).__name__

if held:  # a call without a deadline, its CANCEL owed by the shutdown
    threading.Thread(target=lambda: rpc.call(provider, "hold", b"h"), daemon=True).start()
    time.sleep(0.05)
t = threading.Thread(target=call)
t.start()
time.sleep(pause)
t0 = time.monotonic()
mesh.shutdown()
t.join()
print(json.dumps({"error": ended.get("error"), "shutdown_s": time.monotonic() - t0}), flush=True)
sys.stdin.readline()
"""


# 0.42 s into the call its deadline has passed and its REQUEST (1 MiB, some 0.5 s at 16 Mbit/s)
# is still leaving when the caller's node shuts down: alone, the REQUEST is cut off with the
# node's tasks and never reaches a handler; beside a held call, whose CANCEL the shutdown waits
# for behind it, it leaves whole and its own CANCEL follows.
@pytest.mark.parametrize("held", [False, True], ids=["alone", "beside a held call"])
def test_a_request_given_up_and_still_leaving_as_its_node_shuts_down_is_cancelled_if_it_lands(provider, held):
    pause = 0.42
    with caller_behind_slow_path(provider.mesh, SHUTTING_CALLER, PSK) as caller:
        caller.say(json.dumps([LARGE, 300, pause, held]))
        line = json.loads(caller.proc.stdout.readline())
        assert line["error"] == "RpcTimeoutError" and line["shutdown_s"] < 1.5, line
        # The REQUEST lands (if it left whole) within a round of the relay's queue.
        time.sleep(1.0)
        if LARGE in provider.began:
            assert cancelled_within(provider, LARGE), "the handler of a call given up runs on 2 s after it began"
            print(f"began, cancelled {provider.cancelled[LARGE] - provider.began[LARGE]:.3f} s after")
        else:
            print("never began")
