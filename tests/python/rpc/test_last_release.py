"""The last handle of a node dropped on an event loop's thread while the node's runtime still has
work in flight (a blocking handler in the middle of a call): the drop returns at once and the
loop goes on, while the runtime's shutdown, on a thread of its own, still waits for that work.
The interpreter's exit waits for such shutdowns, a child made by fork() does not wait for its
parent's, and handles made and dropped again and again leave the threads and descriptors flat."""

import asyncio
import gc
import os
import subprocess
import sys
import threading
import time

import pytest

import _vyx
import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from pair_program import PAIR  # noqa: E402

from conftest import PSK, connect  # noqa: E402

BUSY_S = 2.0  # how long the server's handler goes on once the handles are dropped


def busy_server(caller):
    """A server connected to `caller` whose blocking handler is in the middle of a call; returns
    the server's VyxMesh, MeshRpc and ServeHandle, and the event the handler sets when it
    returns."""
    server = vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(server, caller)
    server.start()
    served = vyx.MeshRpc(server)
    started, finished = threading.Event(), threading.Event()

    def slow(_):
        started.set()
        time.sleep(BUSY_S)
        finished.set()
        return b""

    serving = served.serve("slow", slow)
    node_id, rpc = server.node_id, vyx.MeshRpc(caller)

    def call():
        try:
            rpc.call(node_id, "slow", b"", {"deadline_ms": 10_000})
        except vyx.RpcError:
            pass  # the server goes away under the call

    threading.Thread(target=call, daemon=True).start()
    assert started.wait(5)
    return server, served, serving, finished


async def loop_gaps(gaps):
    last = time.monotonic()
    while True:
        await asyncio.sleep(0.01)
        now = time.monotonic()
        gaps.append(now - last)
        last = now


# The handle made from the server's VyxMesh that is dropped last, holding the runtime alone.
LAST = {
    "VyxMesh": lambda mesh: mesh,
    "MeshRpc": vyx.MeshRpc,
    "AsyncMeshRpc": vyx.AsyncMeshRpc,
    "AsyncVyxMesh": vyx.AsyncVyxMesh,
}


@pytest.mark.parametrize("last", LAST, ids=list(LAST))
def test_a_busy_nodes_last_handle_dropped_on_an_event_loop_holds_the_loop_no_longer(caller, last):
    mesh, _ = caller
    server, served, serving, finished = busy_server(mesh)
    handles = [serving, server, served, LAST[last](server)]
    del server, served, serving

    async def main():
        gaps = []
        ticks = asyncio.ensure_future(loop_gaps(gaps))
        await asyncio.sleep(0.1)
        dropped_at = time.monotonic()
        handles.clear()  # the given one last
        gc.collect()
        took = time.monotonic() - dropped_at
        await asyncio.sleep(0.2)
        ticks.cancel()
        return took, max(gaps)

    took, longest_gap = asyncio.run(main())
    assert took < 0.3 and longest_gap < 0.5, (took, longest_gap)
    assert not finished.is_set()
    # The shutdown still waits for the handler, elsewhere.
    assert _vyx._testing.settle_released(BUSY_S + 5)
    assert finished.is_set()


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def test_handles_made_and_dropped_on_an_event_loop_again_and_again_leave_threads_and_fds_flat():
    async def round_of_drops():
        mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        mesh.start()
        handles = [mesh, vyx.MeshRpc(mesh), vyx.AsyncMeshRpc(mesh), vyx.AsyncVyxMesh(mesh)]
        await asyncio.sleep(0.01)
        del mesh
        handles.clear()

    asyncio.run(round_of_drops())
    assert _vyx._testing.settle_released(10)
    before = counts()
    for _ in range(25):
        asyncio.run(round_of_drops())
    assert _vyx._testing.settle_released(10)
    after = counts()
    assert after[0] <= before[0] + 2 and after[1] <= before[1] + 2, (before, after)


# The server's handles dropped on an event loop while its handler is busy (it says when it
# returns), then `rest`.
DROPPED = PAIR + """
import asyncio
started = threading.Event()

def slow(_):
    started.set()
    time.sleep(%(busy)s)
    print("HANDLER RETURNED", flush=True)
    return b""

served = vyx.MeshRpc(server)
handle = served.serve("slow", slow)
rpc, node_id = vyx.MeshRpc(caller), server.node_id
threading.Thread(target=lambda: rpc.call(node_id, "slow", b"", {"deadline_ms": 10000}), daemon=True).start()
assert started.wait(5)

async def drop():
    global server, served, handle
    del server, served, handle
asyncio.run(drop())
print("DROPPED", flush=True)
""" % {"busy": BUSY_S}

EXITS = {
    # The drop's shutdown is still going on when the interpreter exits.
    "dropped, then exit": "",
    # A node that is still busy when the interpreter exits, the other one dropped.
    "busy node at exit": """
busy = vyx.MeshRpc(caller).serve("slow", slow)
threading.Thread(target=lambda: vyx.MeshRpc(caller).call(caller.node_id, "slow", b"", {"deadline_ms": 10000}),
                 daemon=True).start()
""",
}


@pytest.mark.parametrize("rest", EXITS.values(), ids=list(EXITS))
def test_the_interpreter_exit_waits_for_the_shutdowns_of_dropped_handles(rest):
    env = dict(os.environ, VYX_PY_TRACE_ATEXIT="1")
    begun = time.monotonic()
    done = subprocess.run([sys.executable, "-c", DROPPED + rest], capture_output=True, text=True, timeout=60, env=env)
    took = time.monotonic() - begun
    assert done.returncode == 0, done.stderr
    assert "FATAL" not in done.stderr and "terminate called" not in done.stderr, done.stderr
    assert "released runtimes waited for \u2014 settled=yes" in done.stderr, done.stderr
    # The dropped server's handler ran to its end before the process went.
    assert done.stdout.index("DROPPED") < done.stdout.index("HANDLER RETURNED"), done.stdout
    assert took < BUSY_S + 8, took


# The parent forks while the shutdown of a node it dropped still goes on; the child drops a node
# of its own and exits. The child's exit waits for its own shutdown only, and the parent's exit
# for the handler its shutdown still waits for.
FORKED = DROPPED + """
import os
forked = time.monotonic()
pid = os.fork()
if pid == 0:
    fresh = vyx.VyxMesh("127.0.0.1:0", PSK)
    fresh.start()
    del fresh
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("CHILD STATUS %d TOOK %.2f" % (status, time.monotonic() - forked), flush=True)
"""


def test_a_forked_childs_exit_waits_not_for_its_parents_dropped_handles():
    env = dict(os.environ, VYX_PY_TRACE_ATEXIT="1")
    done = subprocess.run([sys.executable, "-c", FORKED], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    line = next(line for line in done.stdout.splitlines() if line.startswith("CHILD STATUS"))
    status, took = int(line.split()[2]), float(line.split()[4])
    assert status == 0 and took < 1.5, (line, done.stderr)
    assert "settled=no" not in done.stderr, done.stderr
    assert done.stdout.index("CHILD STATUS") < done.stdout.index("HANDLER RETURNED"), done.stdout
