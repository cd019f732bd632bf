"""os.fork() after nodes exist: the child's use of the parent's objects fails at once with a
clear RuntimeError (it used to hang, sending on the parent's socket with the parent's session
state, so that the parent's next call to the same peer timed out), new nodes made in the child
work, and the parent's sessions go on answering."""

import os
import subprocess
import sys
import textwrap

import pytest

from pair_program import PAIR

PROGRAM = PAIR + """
import os, sys, threading, time
served, called = vyx.MeshRpc(server), vyx.MeshRpc(caller)
echo = served.serve("echo", lambda r: b"echo " + r)
assert called.call(server.node_id, "echo", b"1", {"deadline_ms": 5000}) == b"echo 1"
exit_child = sys.argv[1]

pid = os.fork()
if pid == 0:
    refusals = []
    for use in (lambda: called.call(server.node_id, "echo", b"2", {"deadline_ms": 3000}),
                lambda: caller.poll(10),
                lambda: caller.publish("c", b"x")):
        try:
            use()
        except RuntimeError as e:
            refusals.append(str(e))
    assert len(refusals) == 3 and all("fork()" in r for r in refusals), refusals
    fresh = vyx.VyxMesh("127.0.0.1:0", PSK)
    fresh.shutdown()
    print("CHILD OK", flush=True)
    sys.exit(0) if exit_child == "sys.exit" else os._exit(0)

deadline = time.monotonic() + 20
while time.monotonic() < deadline and os.waitpid(pid, os.WNOHANG) == (0, 0):
    time.sleep(0.02)
else:
    if time.monotonic() >= deadline:
        os.kill(pid, 9)
        sys.exit("the child hung")
for i in range(20):
    assert called.call(server.node_id, "echo", b"%d" % i, {"deadline_ms": 5000}) == b"echo %d" % i
caller.shutdown()
server.shutdown()
print("PARENT OK", flush=True)
"""


def test_a_forked_child_is_refused_the_parents_nodes_and_the_parent_keeps_its_sessions():
    for exit_child in ("sys.exit", "os._exit"):
        run = subprocess.run([sys.executable, "-c", PROGRAM, exit_child], capture_output=True, text=True, timeout=60)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "CHILD OK" in run.stdout and "PARENT OK" in run.stdout, run.stdout + run.stderr


# A parent that keeps calling from plain threads while it forks (`busy`, stopped by `stop`).
CALLING_PARENT = PAIR + """
import asyncio, os, sys, threading, time
served = vyx.MeshRpc(server)
echo = served.serve("echo", lambda r: r)
stop = threading.Event()

def calls():
    rpc = vyx.MeshRpc(caller)
    while not stop.is_set():
        rpc.call(server.node_id, "echo", b"x", {"deadline_ms": 5000})

busy = [threading.Thread(target=calls) for _ in range(3)]
"""

# The calling parent calls from an event loop on a thread of its own too. In the child every
# awaitable is refused at once (each used to stay pending for ever: nothing runs on the
# parent's shared runtime there), and the child's exit does not wait for the parent's threads
# that were inside the module at the fork (it took 2 s).
BUSY_PARENT = CALLING_PARENT + """
async def async_calls():
    rpc, node = vyx.AsyncMeshRpc(caller), vyx.AsyncVyxMesh(caller)
    async def one():
        while not stop.is_set():
            await rpc.call(server.node_id, "echo", b"x", {"deadline_ms": 5000})
            await node.poll(1)
    await asyncio.gather(*[one() for _ in range(4)])

busy.append(threading.Thread(target=lambda: asyncio.run(async_calls())))
for t in busy:
    t.start()
time.sleep(0.3)
forked = time.monotonic()
pid = os.fork()
if pid == 0:
    async def refusals():
        out = []
        for use in (lambda: vyx.AsyncMeshRpc(caller).call(server.node_id, "echo", b"y", {"deadline_ms": 1000}),
                    lambda: vyx.AsyncVyxMesh(caller).poll(1),
                    lambda: vyx.AsyncVyxMesh(caller).publish("c", b"x")):
            try:
                await asyncio.wait_for(use(), 5)
                out.append("answered")
            except RuntimeError as e:
                out.append(str(e))
            except asyncio.TimeoutError:
                out.append("pending")
        return out
    refused = asyncio.run(refusals())
    assert all("fork()" in r for r in refused), refused
    print("CHILD OK", flush=True)
    sys.exit(0)
_, status = os.waitpid(pid, 0)
took = time.monotonic() - forked
stop.set()
for t in busy:
    t.join(10)
assert status == 0 and took < 1.5, (status, took)
assert vyx.MeshRpc(caller).call(server.node_id, "echo", b"after", {"deadline_ms": 5000}) == b"after"
caller.shutdown()
server.shutdown()
print("PARENT OK", flush=True)
"""


# A persistent log the parent opened, and keeps appending to from a thread, while it forks. The
# child's appends used to go into the parent's files at the sequence numbers the parent was
# about to write, and the log then failed to reopen ("damaged log: ... does not follow ...").
# A log manager the child makes itself over the parent's directory is refused it, as another
# process would be: it used to take the parent's hold of the directory and write there too.

# What the log and model programs' children run: each use is refused, saying why.
REFUSED = """
def refused(uses):
    refusals = []
    for use in uses:
        try:
            use()
            refusals.append("used")
        except RuntimeError as e:
            refusals.append(str(e))
    assert all("fork()" in r for r in refusals), refusals
"""

LOG_OWNER = REFUSED + """
import os, sys, tempfile, threading, time
import vyx

root = tempfile.mkdtemp()
logs = vyx.Rezaz(root)
log = logs.open_file("l", persistent=True)
for i in range(100):
    log.append(b"p")
stop = threading.Event()
written = [100]

def append():
    while not stop.is_set():
        log.append(b"p")
        written[0] += 1

writer = threading.Thread(target=append)
writer.start()
time.sleep(0.05)
pid = os.fork()
if pid == 0:
    refused((lambda: log.append(b"child"), lambda: log.append_batch([b"child"]), log.sync,
             lambda: log.read_range(0, 1), lambda: log.tail(0), lambda: vyx.AsyncRezazFile(log).append(b"child"),
             lambda: logs.open_file("l", persistent=True), log.close))
    try:
        vyx.Rezaz(root).open_file("l", persistent=True).append(b"child")
        own = "appended"
    except vyx.RezazError as e:
        own = str(e)
    assert "is open in another process" in own, own
    print("CHILD OK", flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
stop.set()
writer.join()
log.append(b"last")
log.close()
reopened = vyx.Rezaz(root).open_file("l", persistent=True)
payloads = [e.payload for e in reopened.read_range(0, len(reopened))]
assert status == 0 and payloads == [b"p"] * written[0] + [b"last"], (status, len(payloads), written[0])
print("PARENT OK", flush=True)
"""


# The same for the models over a persistent log (tasks, memories, workflows, and the tasks of a
# database bundle): a child's write took the seq the parent wrote next, and the model's log then
# failed to open ("damaged log: record 2 of .../zuzove/tasks/v0000000001/idx (seq 1): seq 1 does
# not follow seq 1 of record 1"), and a child's read now and then waited for good on a lock that
# the parent's fold held at the fork. Now every use in the child is refused, saying so.
MODEL_OWNER = REFUSED + """
import os, tempfile
import vyx

root = tempfile.mkdtemp()
logs = vyx.Rezaz(root)
tasks = vyx.TasksAdapter.open(logs, 3, persistent=True)
memories = vyx.MemoriesAdapter.open(logs, 3, persistent=True)
flows = vyx.WorkflowAdapter.open(logs, 3, persistent=True)
bundle_root = tempfile.mkdtemp()
bundle = vyx.VyxDb.open(origin_hash=4, persistent_dir=bundle_root, persistent=True, with_tasks=True)
tasks.create(1, "parent's", 1)
pid = os.fork()
if pid == 0:
    refused((lambda: tasks.create(2, "child's", 2), lambda: tasks.rename(1, "child's", 2),
             lambda: tasks.complete(1, 2), lambda: tasks.delete(1), tasks.list_tasks, tasks.count,
             lambda: tasks.wait_for_seq(0), tasks.snapshot, lambda: tasks.watch_tasks(),
             lambda: vyx.AsyncTasksAdapter(tasks).create(2, "child's", 2),
             lambda: memories.store(2, "child's", [], "child", 2), lambda: memories.pin(2, 2),
             memories.list_memories, lambda: flows.submit(2), lambda: flows.link(1, 2), lambda: flows.get(1),
             lambda: bundle.tasks.create(2, "child's", 2), bundle.snapshot, tasks.close, bundle.close))
    print("CHILD OK", flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
tasks.create(2, "parent's", 2)
memories.store(1, "parent's", [], "parent", 1)
flows.submit(1)
bundle.tasks.create(1, "parent's", 1)
for model in (tasks, memories, bundle):
    model.close()
del tasks, memories, flows, bundle, logs
logs = vyx.Rezaz(root)
assert [t.title for t in vyx.TasksAdapter.open(logs, 3, persistent=True).list_tasks()] == ["parent's"] * 2
assert len(vyx.MemoriesAdapter.open(logs, 3, persistent=True).list_memories()) == 1
assert vyx.WorkflowAdapter.open(logs, 3, persistent=True).get(1) is not None
reopened = vyx.VyxDb.open(origin_hash=4, persistent_dir=bundle_root, persistent=True, with_tasks=True)
assert [t.id for t in reopened.tasks.list_tasks()] == [1]
print("PARENT OK", flush=True)
"""

# The calling parent forks again and again; each child makes a pair of nodes of its own (the
# pair's program comes as the first argument) and calls between them, over many services so that
# its sends go over many of the process's send stripes. A child's blocking calls used to take up
# the parent's idle driving contexts, whose wake-ups the parent could take: now and then a child
# hung for good in the constructor of its first node. Then a child's send waited for ever on a
# stripe's lock that a parent thread held at the fork (or, on its turn, until the call's deadline):
# 11 of 60 children failed so, 5 of them hung.
FRESH_CHILDREN = CALLING_PARENT + """
for t in busy:
    t.start()
failed = []
for child in range(60):
    pid = os.fork()
    if pid == 0:
        own = {}
        exec(sys.argv[1], own)
        names = ["echo%d" % i for i in range(64)]
        served, calling = own["vyx"].MeshRpc(own["server"]), own["vyx"].MeshRpc(own["caller"])
        services = [served.serve(name, lambda r: r) for name in names]
        for name in names:
            assert calling.call(own["server"].node_id, name, b"c", {"deadline_ms": 3000}) == b"c"
        for service in services:
            service.close()
        print("CHILD OK", flush=True)
        os._exit(0)
    deadline = time.monotonic() + 10
    while (ended := os.waitpid(pid, os.WNOHANG)) == (0, 0):
        if time.monotonic() > deadline:
            failed.append((child, "hung"))
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            break
        time.sleep(0.005)
    else:
        if ended[1] != 0:
            failed.append((child, ended[1]))
stop.set()
for t in busy:
    t.join(10)
assert not failed, f"children of 60 that failed (exit status or hung): {failed}"
caller.shutdown()
server.shutdown()
print("PARENT OK", flush=True)
"""


# The module's own threads and runtimes, which the parent started before the fork, are the
# parent's too: a child has them anew for the objects it makes. A model made in the child was
# refused as an object made before the fork (the module's runtime for logs and models stayed the
# parent's); a handler of the child's own service that waited for a request sent to that service
# once it had begun waited alone, as the lookout that moves such requests to a thread of their own
# was the parent's thread.
MODULE_THREADS = PAIR + """
import os, threading
import _vyx

def meetings(vyx, server, caller):
    met, outcomes = threading.Event(), []
    rpc = vyx.MeshRpc(caller)
    def meet(r):
        if r == b"second":
            met.set()
            return r
        threading.Thread(target=lambda: rpc.call(server.node_id, "meet", b"second", {"deadline_ms": 8000})).start()
        return b"met" if met.wait(3) else b"alone"
    with vyx.MeshRpc(server).serve("meet", meet):
        for _ in range(3):
            met.clear()
            outcomes.append(rpc.call(server.node_id, "meet", b"first", {"deadline_ms": 8000}))
    return outcomes

assert meetings(vyx, server, caller) == [b"met"] * 3
model = _vyx.TasksAdapter.open(_vyx.Rezaz(), 7)
pid = os.fork()
if pid == 0:
    own = {}
    exec(sys.argv[1], own)
    met = meetings(own["vyx"], own["server"], own["caller"])
    tasks = _vyx.TasksAdapter.open(_vyx.Rezaz(), 7)
    tasks.wait_for_seq(tasks.create(1, "child's", 10))
    assert met == [b"met"] * 3 and [t.title for t in tasks.list_tasks()] == ["child's"], met
    print("CHILD OK", flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
model.wait_for_seq(model.create(1, "parent's", 10))
caller.shutdown()
server.shutdown()
print("PARENT OK", flush=True)
"""


# The dispatcher loop that runs `async def` handlers and the blob stores' runtime are the
# parent's once it has used them: a child's own service of an `async def` handler never ran its
# coroutine (its calls timed out, "vrpc:timeout"), and a blob store the child made was refused as
# one made before the fork.
CHILD_DISPATCHER_AND_BLOBS = PAIR + """
import os
async def aecho(r):
    return b"a " + r

def used(vyx, server, caller, name):
    with vyx.AsyncMeshRpc(server).serve("aecho", aecho):
        answer = vyx.MeshRpc(caller).call(server.node_id, "aecho", name, {"deadline_ms": 3000})
    store = vyx.MeshBlobAdapter(vyx.Rezaz(), name.decode())
    ref = store.store_stream_tree_from_bytes(name * 100000)
    return answer, store.fetch_range(ref, 0, 5 * len(name)) == name * 5

assert used(vyx, server, caller, b"parent") == (b"a parent", True)
pid = os.fork()
if pid == 0:
    own = {}
    exec(sys.argv[1], own)
    got = used(own["vyx"], own["server"], own["caller"], b"child")
    assert got == (b"a child", True), got
    print("CHILD OK", flush=True)
    os._exit(0)
_, status = os.waitpid(pid, 0)
assert status == 0, status
assert used(vyx, server, caller, b"again") == (b"a again", True)
caller.shutdown()
server.shutdown()
print("PARENT OK", flush=True)
"""


# A node of the parent that the child releases, as the interpreter's own exit does: its tasks
# were stopped there, and the wake-up of a runtime thread parked in the parent at the fork waited
# for good, so that the child never exited.
RELEASED_IN_CHILD = """
import os, sys, time
import vyx
node = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
node.start()
time.sleep(0.1)
forked = time.monotonic()
pid = os.fork()
if pid == 0:
    print("CHILD OK", flush=True)
    sys.exit(0)
deadline = forked + 10
while os.waitpid(pid, os.WNOHANG) == (0, 0):
    if time.monotonic() > deadline:
        os.kill(pid, 9)
        sys.exit("the child did not exit")
    time.sleep(0.01)
assert time.monotonic() - forked < 2, time.monotonic() - forked
node.shutdown()
print("PARENT OK", flush=True)
"""


@pytest.mark.parametrize("program", [BUSY_PARENT, LOG_OWNER, MODEL_OWNER, FRESH_CHILDREN, MODULE_THREADS,
                                     CHILD_DISPATCHER_AND_BLOBS, RELEASED_IN_CHILD],
                         ids=["awaitables of a busy parent", "the parent's log", "the parent's models",
                              "nodes of the children's own",
                              "the module's threads of the child's own", "the dispatcher and blob runtime of the child's own",
                              "a parent's node released by the child's exit"])
def test_a_forked_child_is_refused_what_stays_the_parents_and_makes_its_own(program):
    for _ in range(3):
        run = subprocess.run([sys.executable, "-c", program, PAIR], capture_output=True, text=True, timeout=120)
        assert run.returncode == 0, run.stdout + run.stderr
        assert "CHILD OK" in run.stdout and "PARENT OK" in run.stdout, run.stdout + run.stderr
