"""A shard group fanned out over a replicated workflow log on three node processes, its leader
stopped (SIGSTOP) mid fan out past the failure detector's verdict and resumed (SIGCONT): the
fan out ends with an error that names the shard it stopped at, every node holds exactly the
shards before that one, and the caller resumes from it on the new leader: each shard is
submitted once on every node and the join waits for them."""

import json
import os
import signal
import sys
import textwrap
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replicated_models import MODELS, leader_of, settled
from test_replication_failures import Node, join, until

N = 200_000
REDUCE = 10**9
MESH = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}

# MFAN <first> <count>: fans out shards first..first+count-1 (reduce REDUCE) on a thread of its
# own and answers MFANNED ok <seq> <quorum holds it> or MFANNED error <text>. MSHARDS: the
# length of the workflow log this node serves, the count of shards its model holds, and the
# try_join verdict.
FAN = MODELS + textwrap.dedent(r'''
    def _fan(first, count):
        wf = models["zuzove/workflow"]
        try:
            seq = wf.fan_out(_vyx.ShardGroup(list(range(first, first + count)), %d))
            say("MFANNED", "ok", seq, rezaz.wait_replicated("zuzove/workflow", seq, 5000))
        except _vyx.ZuzoveError as e:
            say("MFANNED", "error", json.dumps(str(e)))

    def mfan(w):
        threading.Thread(target=_fan, args=(int(w[0]), int(w[1]))).start()

    def mshards(_):
        wf, log = models["zuzove/workflow"], files["zuzove/workflow"]
        served = len(log)
        if served:
            wf.wait_for_seq(served - 1)
        join = wf.try_join(_vyx.ShardGroup(list(range(%d)), %d)).kind
        say("MSHARDS", served, wf.status_counts().submitted, join)

    MORE.update(MFAN=mfan, MSHARDS=mshards)
''' % (REDUCE, N, REDUCE))


def shards(node):
    served, held, join = node.ask("MSHARDS", "MSHARDS")
    return int(served), int(held), join


def test_a_fan_out_whose_leader_is_deposed_names_the_shard_it_stopped_at_and_resumes_there(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), FAN, MESH) for i in range(3)]
    try:
        join(nodes)
        ids = [n.id for n in nodes]
        for n in nodes:
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled(nodes)
        leader = leader_of(nodes, 2)
        leader.send("MFAN 0 %d" % N)
        time.sleep(0.3)
        process_stop.stop(leader.proc.pid)
        others = [n for n in nodes if n is not leader]
        new = leader_of(others, 2)
        assert new, "the others elect a leader"
        os.kill(leader.proc.pid, signal.SIGCONT)

        word, text = leader.expect("MFANNED", 30).split(" ", 2)[1:]
        assert word == "error", text
        text = json.loads(text)
        shard = int(text.split("(at shard ")[1].split(",")[0])
        assert text == ("fan_out failed: rezaz: replication: appends go to the leader (at shard %d, index %d of %d: "
                        "the shards before it were submitted)" % (shard, shard, N)), text
        assert 0 < shard < N
        # Every node holds the shards before the one named, and no other.
        assert until(lambda: all(shards(n)[:2] == (shard, shard) for n in nodes), 15), [shards(n) for n in nodes]

        new = leader_of(nodes, 2)
        new.send("MFAN %d %d" % (shard, N - shard))
        assert new.expect("MFANNED", 60).split()[1:] == ["ok", str(N - 1), "True"]
        settled(nodes)
        # One submit event per shard: none submitted twice, none lost.
        assert all(shards(n) == (N, N, "pending") for n in nodes), [shards(n) for n in nodes]
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
