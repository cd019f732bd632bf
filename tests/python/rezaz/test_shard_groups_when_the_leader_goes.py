"""A shard group fanned out over a replicated workflow log on three node processes, its leader
going mid fan out. Stopped (SIGSTOP) past the failure detector's verdict and resumed (SIGCONT),
its fan out ends with an error that names the shard it stopped at and every node holds exactly
the shards before that one; killed (SIGKILL), it leaves the survivors one run of shards from the
first. The caller resumes from there on the new leader: each shard is submitted once on every
node and the join waits for them."""

import json
import os
import signal
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replicated_models import MODELS, leader_of, models_up, settled
from test_replication_failures import Node, until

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


@pytest.mark.parametrize("how", ["stopped", "killed"])
def test_a_fan_out_whose_leader_goes_stops_at_one_shard_and_resumes_there(tmp_path, how):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), FAN, MESH) for i in range(3)]
    live = list(nodes)
    try:
        models_up(nodes)
        leader = leader_of(nodes, 2)
        leader.send("MFAN 0 %d" % N)
        time.sleep(0.3)
        if how == "killed":
            leader.kill()
            live.remove(leader)
        else:
            process_stop.stop(leader.proc.pid)
        others = [n for n in nodes if n is not leader]
        assert leader_of(others, 2), "the others elect a leader"
        if how == "stopped":
            os.kill(leader.proc.pid, signal.SIGCONT)
            word, text = leader.expect("MFANNED", 30).split(" ", 2)[1:]
            assert word == "error", text
            text = json.loads(text)
            shard = int(text.split("(at shard ")[1].split(",")[0])
            assert text == ("fan_out failed: rezaz: replication: appends go to the leader (at shard %d, index %d of "
                            "%d: the shards before it were submitted)" % (shard, shard, N)), text
            # Every node holds the shards before the one named, and no other.
            assert until(lambda: all(shards(n)[:2] == (shard, shard) for n in nodes), 15), [shards(n) for n in nodes]
        else:
            # The survivors hold one run of shards from the first: as many events as shards.
            settled(live)
            shard = shards(live[0])[1]
            assert all(shards(n)[:2] == (shard, shard) for n in live), [shards(n) for n in live]
        assert 0 < shard < N

        new = leader_of(live, 2)
        new.send("MFAN %d %d" % (shard, N - shard))
        assert new.expect("MFANNED", 60).split()[1:] == ["ok", str(N - 1), "True"]
        settled(live)
        # One submit event per shard: none submitted twice, none lost.
        assert all(shards(n) == (N, N, "pending") for n in live), [shards(n) for n in live]
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
