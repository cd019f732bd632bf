"""Owners that go away while operations are in flight: a node shut down from the main thread
while another thread waits in a call, a stream read, a reliable send to a peer that never polls
or a blob fetch, then the program's own exit. Each case runs in a process of its own, so that a
crash or a hang shows as its exit status or its time: the waiting thread must wake at once with
an error that names the shutdown, and the process must end cleanly and promptly, also when a
log's replication still holds the node after its handle has gone."""

import subprocess
import sys
import time

import pytest

from pair_program import PAIR

SETUP = PAIR + """
import _vyx
served = vyx.MeshRpc(server)
slow = served.serve("slow", lambda r: (time.sleep(20), b"late")[1])

def trickle(req, sink):
    sink.send(b"first")
    time.sleep(20)

streams = served.serve_streaming("trickle", trickle)
"""

# What the waiting thread does until the node is shut down under it.
OPERATIONS = {
    "unary call": """
def op():
    vyx.MeshRpc(caller).call(server.node_id, "slow", b"", {"deadline_ms": 60000})
""",
    "stream read": """
def op():
    stream = vyx.MeshRpc(caller).call_streaming(server.node_id, "trickle", b"", {"deadline_ms": 60000})
    next(stream)
    next(stream)
""",
    "reliable send": """
def op():
    stream = caller.open_stream(server.node_id, 7, "reliable", 65536)
    while True:  # the server never polls: its credit runs out
        caller.send_blocking(stream, [b"x" * (8 << 20)])
""",
    "blob fetch": """
import random
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(server, store)
_vyx.serve_blob_transfer(caller, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
data = random.Random(3).randbytes(16 << 20)

class Discard:  # lets blob_publish compute the reference
    def store(self, blob_ref, data):
        pass

_vyx.register_blob_adapter("hashes", Discard())
ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish("hashes", "mesh://b", data))
store.store(ref, data)

def op():
    while True:
        assert len(_vyx.fetch_blob(caller, server.node_id, ref)) == len(data)
""",
}

CLOSE = """
got = {}

def waiter():
    try:
        op()
    except Exception as e:
        got["error"] = f"{type(e).__name__}: {e}"
    got["at"] = time.monotonic()

t = threading.Thread(target=waiter, daemon=True)
t.start()
time.sleep(0.5)
closed = time.monotonic()
caller.shutdown()
t.join(10)
assert not t.is_alive(), "the waiting thread never woke"
print(round(got["at"] - closed, 3), got["error"], flush=True)
server.shutdown()
"""


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_a_node_shut_down_under_a_waiting_thread_wakes_it_and_the_process_ends_cleanly(operation):
    started = time.monotonic()
    run = subprocess.run([sys.executable, "-c", SETUP + OPERATIONS[operation] + CLOSE], capture_output=True,
                         text=True, timeout=60)
    took = time.monotonic() - started
    assert run.returncode == 0, run.stdout + run.stderr
    woke, error = run.stdout.strip().split(" ", 1)
    assert float(woke) < 1.0, (operation, woke, error)
    assert "shut down" in error, (operation, error)
    assert "terminate called" not in run.stderr and "Traceback" not in run.stderr, run.stderr
    assert took < 8, (operation, took)


# The other owners a waiting thread can lose: a task model or a database bundle closed under a
# wait for a watermark or a watch, a log file or its manager closed under a tail, and the node
# of an asyncio call or stream read shut down from another thread. (owner's setup, the wait,
# the close, what the wait raises)
LOGS = """
logs = vyx.Rezaz()
log = logs.open_file("log")
log.append(b"a")
tasks = vyx.TasksAdapter.open(logs, 7)
db = vyx.VyxDb.open(origin_hash=9, with_tasks=True, with_memories=True)
"""
ASYNC = """
import asyncio
def op():
    async def wait():
        {}
    asyncio.run(wait())
"""
OTHER_OWNERS = {
    "task model's watermark wait, model closed": ("tasks.wait_for_seq(10**6)", "tasks.close()",
                                                   "ZuzoveError: wait_for_seq: fold task stopped"),
    "task model's token wait, model closed": ("tasks.wait_for_token(vyx.WriteToken(7, 10**6), deadline_ms=60000)",
                                              "tasks.close()", "ZuzoveError: wait_for_token: fold task stopped"),
    "task watch, model closed": ("w = tasks.watch_tasks(); next(w); next(w)", "tasks.close()",
                                 "ZuzoveError: watch failed: adapter closed"),
    "task watch, log manager closed": ("w = tasks.watch_tasks(); next(w); next(w)", "logs.close()",
                                       "ZuzoveError: watch failed: fold stopped"),
    "bundle's memory watch, bundle closed": ("w = db.memories.watch_memories(); next(w); next(w)", "db.close()",
                                             "ZuzoveError: watch failed: adapter closed"),
    "bundle's watermark wait, bundle closed": ("db.tasks.wait_for_seq(10**6)", "db.close()",
                                               "ZuzoveError: wait_for_seq: fold task stopped"),
    "log tail, file closed": ("t = log.tail(0); next(t); next(t)", "log.close()", "StopIteration"),
    "log tail, manager closed": ("t = log.tail(0); next(t); next(t)", "logs.close()", "StopIteration"),
    "asyncio call, node shut down": (
        ASYNC.format("await vyx.AsyncMeshRpc(caller).call(server.node_id, 'slow', b'', {'deadline_ms': 60000})"),
        "caller.shutdown()", "RpcTransportError: vrpc:transport: connection error: MeshNode has been shut down"),
    "asyncio stream read, node shut down": (
        ASYNC.format("s = await vyx.AsyncMeshRpc(caller).call_streaming(server.node_id, 'trickle', b'', "
                     "{'deadline_ms': 60000})\n        await s.__anext__()\n        await s.__anext__()"),
        "caller.shutdown()", "RpcTransportError: vrpc:transport: connection error: MeshNode has been shut down"),
}


@pytest.mark.parametrize("case", list(OTHER_OWNERS))
def test_another_owner_closed_under_a_waiting_thread_wakes_it_with_its_error(case):
    wait, close, error = OTHER_OWNERS[case]
    body = wait if wait.startswith("\nimport asyncio") else "def op():\n    " + wait.replace("; ", "\n    ") + "\n"
    program = SETUP + LOGS + body + CLOSE.replace("caller.shutdown()\nt.join", close + "\nt.join")
    run = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    woke, got = run.stdout.strip().split(" ", 1)
    assert float(woke) < 1.0, (case, woke, got)
    assert got.startswith(error), (case, got)
    assert "Traceback" not in run.stderr and "terminate called" not in run.stderr, run.stderr

# A node whose log replication keeps it past its handle: a call made earlier left the node's
# deadline timer armed for that call's deadline, which held the shutdown of the handle's
# runtime for its whole grace (5 s): at exit, or on the thread that released the handle.
REPLICATED = PAIR + """
import _vyx
served = vyx.MeshRpc(server).serve("echo", lambda r: (time.sleep(0.1), r)[1])
logs = vyx.Rezaz()
logs.enable_replication(caller)
assert vyx.MeshRpc(caller).call(server.node_id, "echo", b"x", {"deadline_ms": 60000}) == b"x"
"""


@pytest.mark.parametrize("ending", [
    "del caller\nassert _vyx._testing.settle_released(20)\n",
    "caller.shutdown()\ndel caller\nassert _vyx._testing.settle_released(20)\n",
])
def test_a_node_that_a_log_replication_holds_past_its_handle_lets_its_runtime_stop_after_a_call(ending):
    started = time.monotonic()
    run = subprocess.run([sys.executable, "-c", REPLICATED + ending], capture_output=True, text=True, timeout=60)
    took = time.monotonic() - started
    assert run.returncode == 0, run.stdout + run.stderr
    assert took < 3, took


# An owner shut down from Python code the library runs on a thread of a runtime (here a
# ZiveVO daemon's health read): the shutdown cannot wait there and is refused. It used to close
# the handle first all the same: the node went on running and answering, out of reach of any
# later shutdown; the bus was dropped without its shutdown (what it held never delivered); the
# tool publication stopped without its withdrawal. Refused, the owner must go on as before, and
# a shutdown from the program's own thread must then end it.
FROM_CALLBACK = PAIR + """
import _vyx
server_id = server.node_id
served = vyx.MeshRpc(server).serve("echo", lambda r: r)
bus = vyx.Vyx()


async def tool_call(name, args):
    return "answered"


tools = server.publish_tools([("echo tool", "answers", '{"type": "object"}')], tool_call, allow_any_caller=True)
OWNERS = {
    "node": (server.shutdown,
             lambda: vyx.MeshRpc(caller).call(server_id, "echo", b"x", {"deadline_ms": 1000}) == b"x"),
    "bus": (bus.shutdown, lambda: bus.ingest({"a": 1}).shard_id >= 0),
    "tool publication": (tools.withdraw, lambda: tools.serving),
}
shut, works = OWNERS[OWNER]
refused = []


class Daemon:
    name = "d"

    def process(self, event):
        return []

    def health(self):
        if not refused:
            try:
                shut()
                refused.append("not refused")
            except RuntimeError as e:
                refused.append(str(e))
        return 1.0


sdk = _vyx.ZiveVoDaemonSdk.start({"tick_interval_ms": 10})
handle = sdk.register_daemon(Daemon(), vyx.Identity.generate())
deadline = time.monotonic() + 5
while not refused and time.monotonic() < deadline:
    time.sleep(0.01)
print(refused, flush=True)
print(works(), flush=True)
shut()
try:
    print(works(), flush=True)
except Exception as e:
    print(type(e).__name__, flush=True)
sdk.shutdown()
server.shutdown()
caller.shutdown()
"""


@pytest.mark.parametrize("owner, after", [("node", "RpcTimeoutError"), ("bus", "RuntimeError"),
                                          ("tool publication", "False")])
def test_an_owner_shut_down_from_a_callback_on_a_runtime_thread_is_refused_and_goes_on(owner, after):
    run = subprocess.run([sys.executable, "-c", f"OWNER = {owner!r}\n" + FROM_CALLBACK], capture_output=True,
                         text=True, timeout=60)
    assert run.returncode == 0, run.stdout + run.stderr
    refusal, works, ended = run.stdout.strip().splitlines()
    assert "cannot" in refusal and "thread" in refusal and "not refused" not in refusal, refusal
    assert (works, ended) == ("True", after), (works, ended)
