"""A node that was itself stopped (SIGSTOP, as a frozen container or a debugger stops it) past its
peers' failure detectors, then continued. Its peers find it failed while it is stopped and
recovered once it is heard again. It was silent itself: the peers that kept running are not
failed in its eyes when it resumes, and what they sent it meanwhile (an answer waiting in its
socket) still reaches its caller; a peer that went silent while it was stopped is failed within
the detector's bound counted from the resume."""

import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

from mesh_helpers import PSK, connect_pair

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

# A silent peer is failed after three session time-outs of 1 s, checked every 100 ms.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0 + 0.1
PAUSE = 5.0  # past the bound, with room for a loaded machine

# A node in a process of its own, driven one JSON line at a time: its first line gives its
# address, key and id; then {"op": "accept"|"connect"|"start"|"serve"|"call"|"result", ...}. A call
# runs on a thread of its own; "result" waits for it and gives its answer or its error's text.
NODE = """
import json, sys, threading, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
rpc = vyx.MeshRpc(mesh)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
calls, serving = {}, []

def call(name, peer, service, deadline_ms):
    t0 = time.monotonic()
    try:
        out = {"value": rpc.call(peer, service, name.encode(), {"deadline_ms": deadline_ms}).decode()}
    except vyx.RpcError as e:
        out = {"error": str(e)}
    out["ended"] = time.monotonic()
    calls[name]["out"] = out
    calls[name]["done"].set()

for line in sys.stdin:
    cmd = json.loads(line)
    op, answer = cmd["op"], None
    if op == "accept":
        answer = mesh.accept(cmd["peer"])
    elif op == "connect":
        mesh.connect(cmd["addr"], cmd["key"], cmd["peer"])
    elif op == "start":
        mesh.start()
    elif op == "serve":  # a service that answers its request after `after` seconds
        after = cmd["after"]
        serving.append(rpc.serve(cmd["service"], lambda req, after=after: (time.sleep(after), req)[1]))
    elif op == "call":
        calls[cmd["name"]] = {"done": threading.Event()}
        threading.Thread(target=call, args=(cmd["name"], cmd["peer"], cmd["service"], cmd["deadline_ms"]),
                         daemon=True).start()
    elif op == "result":
        assert calls[cmd["name"]]["done"].wait(cmd["within"]), "call still waiting"
        answer = calls[cmd["name"]]["out"]
    print(json.dumps({"value": answer}), flush=True)
"""


class Node:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", NODE, PSK, json.dumps(FAST)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.addr, self.key, self.node_id = info["addr"], info["key"], info["id"]

    def __call__(self, op, **args):
        self.proc.stdin.write(json.dumps({"op": op, **args}) + "\n")
        self.proc.stdin.flush()
        line = self.proc.stdout.readline()
        assert line, f"node ended during {op}"
        return json.loads(line)["value"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)


@pytest.fixture
def nodes():
    made = []

    def make():
        made.append(Node())
        return made[-1]

    yield make
    for n in made:
        n.close()


def dial(node, other):
    """`node` dials `other` (both in processes of their own)."""
    t = threading.Thread(target=lambda: other("accept", peer=node.node_id))
    t.start()
    node("connect", addr=other.addr, key=other.key, peer=other.node_id)
    t.join(10)


class _Dialler:
    """A node process in connect_pair's role of the dialling mesh."""

    def __init__(self, node):
        self.node = node
        self.node_id = node.node_id

    def connect(self, addr, key, peer):
        self.node("connect", addr=addr, key=key, peer=peer)


def test_a_resumed_node_keeps_its_live_peers_and_fails_a_silent_one_within_the_bound(nodes):
    """The paused node has a call out to a live peer, whose answer comes while it is stopped,
    and one to a peer that is frozen for good while it is stopped (its port stays open, so no
    refusal hints that it is gone: the detector alone finds it). The live peer fails its own call
    to the paused node at its detector and is served again once it hears the node."""
    paused = nodes()
    live = vyx.VyxMesh("127.0.0.1:0", PSK, **FAST)
    try:
        silent = nodes()
        entered = threading.Event()
        rpc = vyx.MeshRpc(live)
        served = rpc.serve("late", lambda req: (entered.set(), time.sleep(1.0), req)[2])
        silent("serve", service="late", after=60)
        paused("serve", service="late", after=0)
        connect_pair(live, _Dialler(paused))
        dial(paused, silent)
        for n in (paused, silent):
            n("start")
        live.start()

        paused("call", name="to-live", peer=live.node_id, service="late", deadline_ms=30_000)
        paused("call", name="to-silent", peer=silent.node_id, service="late", deadline_ms=30_000)
        assert entered.wait(5)
        time.sleep(0.2)  # the request to the silent peer left as well
        process_stop.stop(paused.proc.pid)
        stopped = time.monotonic()
        try:
            process_stop.stop(silent.proc.pid)
            # The live peer, hearing nothing, fails the paused node: a call to it ends.
            try:
                rpc.call(paused.node_id, "late", b"x", {"deadline_ms": 20_000})
                raise AssertionError("a call to a stopped node was answered")
            except vyx.RpcError as e:
                assert "declared failed" in str(e), e
            verdict = time.monotonic() - stopped
            assert verdict < DETECTOR_BOUND + 1.5, verdict
            time.sleep(max(0.0, PAUSE - (time.monotonic() - stopped)))
        finally:
            os.kill(paused.proc.pid, signal.SIGCONT)
        resumed = time.monotonic()

        # The answer that waited in the paused node's socket reaches its caller.
        out = paused("result", name="to-live", within=10)
        assert out.get("value") == "to-live", out
        out = paused("result", name="to-silent", within=DETECTOR_BOUND + 5)
        assert "declared failed" in out.get("error", ""), out
        # Not at once either: the silence the paused node could not hear is not held against
        # the peer, which is failed once unheard for the bound after the resume.
        took = out["ended"] - resumed
        assert 1.5 < took < DETECTOR_BOUND + 1.0, took
        print(f"live peer's verdict {verdict:.2f} s into the pause; silent peer failed {took:.2f} s after the resume")
        # The live peer has heard the paused node again.
        assert rpc.call(paused.node_id, "late", b"again", {"deadline_ms": 10_000}) == b"again"
        served.close()
    finally:
        live.shutdown()
