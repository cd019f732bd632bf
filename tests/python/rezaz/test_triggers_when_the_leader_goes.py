"""The trigger engine over a replicated workflow log on three node processes: the leader runs a
chain of tasks, each submitted by the trigger on the completion of the one before, and is killed
(SIGKILL) mid-chain; the node elected next arms the triggers anew from what it folded and runs
the chain on. Every node's log ends with each task submitted exactly once and every task done:
what the killed leader wrote and a quorum held is not done again, what it wrote alone is lost
with it and done once by the next."""

import json
import os
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from test_replicated_models import MODELS, leader_of, settled, states
from test_replication_failures import Node, join, until

N = 1000

# TRUN: runs the chain on this node's workflow model (a thread of its own), arming the triggers
# from what it folded first; answers TRAN done, or TRAN stopped once a write is refused for
# longer than 3 s. TSUBS: the ids of the submit events its log serves, in order.
CHAIN = MODELS + textwrap.dedent(r'''
    def _trun(w):
        wf, log, n = models["zuzove/workflow"], files["zuzove/workflow"], int(w[0])

        def write(op):
            end = time.monotonic() + 3
            while True:
                try:
                    return op()
                except _vyx.ZuzoveError as e:
                    if time.monotonic() > end or "appends go to the leader" not in str(e):
                        raise
                    time.sleep(0.005)

        def run():
            try:
                if len(log):
                    wf.wait_for_seq(len(log) - 1)
                engine = _vyx.TriggerEngine(wf)
                if wf.get(0) is None:
                    wf.wait_for_seq(write(lambda: wf.submit(0)))
                for i in range(n - 1):
                    if wf.get(i + 1) is None:
                        engine.arm_after_task(i, "submit", i + 1)

                def apply(task):
                    for action in engine.on_task_change(task):
                        wf.wait_for_seq(write(lambda: wf.submit(action.id)))

                for i in range(n):
                    if wf.get(i) is None:
                        apply(i - 1)
                    state = wf.get(i)
                    if state.status == "submitted":
                        write(lambda: wf.start(i))
                    if state.status != "done":
                        wf.wait_for_seq(write(lambda: wf.complete(i)))
                    apply(i)
                say("TRAN", "done", engine.armed_count())
            except Exception as e:
                say("TRAN", "stopped", json.dumps(str(e)))
        threading.Thread(target=run, daemon=True).start()

    def _tsubs(_):
        def key(e):
            return bytes(e.payload[:1] + e.payload[24:])
        own = _vyx.Rezaz()
        probe = _vyx.WorkflowAdapter.open(own, 1)
        for i in range(%d):
            probe.submit(i)
        ref = {key(e): i for i, e in enumerate(own.open_file("zuzove/workflow").read_range(0, 1 << 20))}
        wf = models["zuzove/workflow"]
        done = all(wf.get(i) is not None and wf.get(i).status == "done" for i in range(%d))
        say("TSUBS", json.dumps({"ids": [ref[key(e)] for e in files["zuzove/workflow"].read_range(0, 1 << 40)
                                         if key(e) in ref], "done": done}))

    MORE.update(TRUN=_trun, TSUBS=_tsubs)
''' % (N, N))

MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def subs(node):
    node.send("TSUBS")
    return json.loads(node.expect("TSUBS")[len("TSUBS "):])


def test_a_trigger_chain_goes_on_under_the_next_leader_each_task_submitted_once(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), CHAIN, MESH) for i in range(3)]
    live, ids = list(nodes), [n.id for n in nodes]
    try:
        join(nodes)
        for n in nodes:
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled(live)
        leader = leader_of(live, 2)
        leader.send("TRUN %d" % N)
        # Killed mid-chain (each task takes three events), once a follower holds some of it: early
        # in the chain, since a fast disk runs the whole chain within a few of the polls here.
        assert until(lambda: any(states(n)[2]["next_seq"] >= N // 4 for n in live if n is not leader), 30)
        leader.kill()
        live.remove(leader)
        began = time.monotonic()
        new = leader_of(live, 2)
        assert new, [states(n) for n in live]
        held = subs(new)
        assert not held["done"], "the leader was killed mid-chain"
        print("the next leader held %d submissions of %d" % (len(held["ids"]), N))
        new.send("TRUN %d" % N)
        assert new.expect("TRAN", 60).split()[1:] == ["done", "0"]
        print("the chain went on and ended %.2f s after the kill" % (time.monotonic() - began))
        settled(live)
        for n in live:
            got = subs(n)
            assert got["ids"] == list(range(N)) and got["done"], (n.index, got["ids"][:20], len(got["ids"]))
    finally:
        for n in nodes:
            n.stop()
