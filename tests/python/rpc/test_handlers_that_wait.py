"""A synchronous handler's thread belongs to the node's runtime but may wait there, as it waits
for the calls it makes to other nodes: the blocking methods of the other families (a task
model's fold, a log's tail, a watch) wait there too, driven by that thread. They used to end the
whole process ("FATAL: block_on called from inside a runtime context"), and the registry client
refused them. Each case is a program of its own, so that such an end shows as its exit status."""

import os
import subprocess
import sys

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from pair_program import PAIR  # noqa: E402

PROGRAM = PAIR + """
tasks = vyx.TasksAdapter.open(vyx.Rezaz(), 1)
log = vyx.Rezaz().open_file("log")
log.append(b"a")
# The caller answers the registry client as an aggregator with no groups would.
registry = vyx.MeshRpc(caller).serve("aggregator.registry", lambda r: b"\\x00\\x00")


def handler(request):
    return repr({CALL}).encode()


served = vyx.MeshRpc(server).serve("waits", handler)
print(vyx.MeshRpc(caller).call(server.node_id, "waits", b"", {{"deadline_ms": 20000}}).decode(), flush=True)
server.shutdown()
caller.shutdown()
"""

# (what the handler calls, what it answers)
CASES = {
    "a task model's wait for its fold": ('tasks.wait_for_seq(tasks.create(1, "t", 1))', "None"),
    "a task model opened": ("vyx.TasksAdapter.open(vyx.Rezaz(), 2).count()", "0"),
    "a log tail's first event": ("next(iter(log.tail(0))).seq", "0"),
    "a task watch's first list": ("next(tasks.watch_tasks())", "[]"),
    "a registry client's call": ("vyx.RegistryClient(server).with_deadline(5000).list(caller.node_id)", "[]"),
}


@pytest.mark.parametrize("case", CASES)
def test_a_handler_waits_on_another_familys_blocking_method(case):
    call, answer = CASES[case]
    done = subprocess.run([sys.executable, "-c", PROGRAM.replace("{CALL}", call).replace("{{", "{").replace("}}", "}")],
                          capture_output=True, text=True, timeout=60, env=os.environ.copy())
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == answer
