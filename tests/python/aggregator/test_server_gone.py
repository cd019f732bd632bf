"""Aggregator clients against a target whose process is killed (SIGKILL) or stopped (SIGSTOP)
while it handles their call: a stopped one ends the call at its deadline, a killed one once the
failure detector declares it failed (with or without a deadline), as a transport error."""

import os
import re
import signal
import sys
import threading
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import ServerProcess  # noqa: E402

PSK = "ab" * 32
# A silent peer is declared failed after three session time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}

# Both services take their call and never answer: the client is left waiting mid-call.
SERVER = """
import json, sys, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
rpc = vyx.MeshRpc(mesh)
handles = [rpc.serve(name, lambda req: time.sleep(60) or b"") for name in ("aggregator.registry", "fold.query")]
"""


def killed(proc):
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait(10)


def stopped(proc):
    stop(proc.pid)


CALLS = [
    pytest.param(lambda mesh, ms: vyx.RegistryClient(mesh).with_deadline(ms), lambda c, t: c.list(t),
                 vyx.RegistryClientError, id="registry"),
    pytest.param(lambda mesh, ms: vyx.FoldQueryClient(mesh).with_deadline(ms), lambda c, t: c.query_latest(t, 2),
                 vyx.FoldQueryClientError, id="fold"),
]


def call_while(make, deadline_ms, call, how):
    """From a node of its own, calls the target with the client `make` gives, kills or stops the
    target 0.3 s into the call; the error and the seconds from the signal to the call's end."""
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    caller.start()
    client = make(caller, deadline_ms)
    server = ServerProcess(caller, SERVER, PSK, **QUICK)
    try:
        threading.Timer(0.3, lambda: how(server.proc)).start()
        started = time.monotonic()
        with pytest.raises((vyx.RegistryClientError, vyx.FoldQueryClientError)) as info:
            call(client, server.node_id)
        return info.value, time.monotonic() - started - 0.3
    finally:
        if server.proc.poll() is None:
            os.kill(server.proc.pid, signal.SIGCONT)
        server.close()
        caller.shutdown()


@pytest.mark.parametrize("make, call, cls", CALLS)
def test_a_call_to_a_stopped_target_ends_at_its_deadline(make, call, cls):
    e, after = call_while(make, 1500, call, stopped)
    assert type(e) is cls and e.kind == "transport"
    # The time told counts from the node's call, which a loaded machine may begin a few ms after
    # the client set the deadline: just under 1,500 ms is the same deadline.
    assert re.fullmatch(r"timeout after 1[45]\d\dms", e.server_detail), str(e)
    assert after < 1.2 + 1.0


@pytest.mark.parametrize("deadline_ms", [10_000, 2 ** 64 - 1], ids=["deadline", "no-deadline"])
@pytest.mark.parametrize("make, call, cls", CALLS)
def test_a_call_to_a_killed_target_ends_once_it_is_declared_failed(make, call, cls, deadline_ms):
    e, after = call_while(make, deadline_ms, call, killed)
    assert type(e) is cls and e.kind == "transport"
    assert "was declared failed" in e.server_detail and "no response will arrive" in e.server_detail, str(e)
    assert after < 3 * 1.0 + 3
