"""Waits and watches of the models over replicated logs while the leader of the tasks log is
killed (SIGKILL) or stopped (SIGSTOP) past the failure detector's verdict, on three node
processes: a follower's wait for a seq not yet written goes on under the new leader, a
read-your-writes wait that cannot be met ends with its timeout within its bound, and a watch
open across the change sees each change once and ends with the new leader's state."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replicated_models import MODELS, agree, leader_of, settled, states, write
from test_replication_failures import Node, join, nft, until

# MWATCH: a watch of every task, each batch recorded. MWATCHED: the batches. MSEQ <seq> and
# MTOKEN <seq> <ms>: a wait_for_seq or wait_for_token (of this node's origin) on a thread of its
# own; MENDED <word>: how it ended and how long it took, or "pending" (kept, as a line of its own
# could be passed over by a test awaiting another answer).
EXTRA = MODELS + textwrap.dedent(r'''
    batches, ended = [], {}

    def _watch(_):
        it = models["zuzove/tasks"].watch_tasks(order_by="id_asc")
        def run():
            try:
                for batch in it:
                    batches.append([(t.id, t.title, t.status) for t in batch])
                ended["MWATCH"] = ["ended"]
            except _vyx.ZuzoveError as e:
                ended["MWATCH"] = ["error", str(e)]
        threading.Thread(target=run, daemon=True).start()
        say("MWATCHING")

    def _watched(_):
        say("MWATCHED", json.dumps(batches))

    def _ended(word, wait):
        began = time.monotonic()
        try:
            wait()
            ended[word] = ["ok", round(time.monotonic() - began, 3)]
        except _vyx.ZuzoveError as e:
            ended[word] = ["error", round(time.monotonic() - began, 3), str(e)]

    def _seq(w):
        m = models["zuzove/tasks"]
        threading.Thread(target=_ended, args=("MSEQED", lambda: m.wait_for_seq(int(w[0]))), daemon=True).start()

    def _token(w):
        m, token = models["zuzove/tasks"], _vyx.WriteToken(node.node_id, int(w[0]))
        threading.Thread(target=_ended, args=("MTOKENED", lambda: m.wait_for_token(token, int(w[1]))), daemon=True).start()

    def _mended(w):
        say("MENDED", json.dumps(ended.get(w[0], "pending")))

    MORE.update(MWATCH=_watch, MWATCHED=_watched, MSEQ=_seq, MTOKEN=_token, MENDED=_mended)
''')

def mended(node, word, limit=10):
    """How the wait answered by `word` ended, once it has (None past `limit` seconds)."""
    def got():
        node.send("MENDED " + word)
        e = json.loads(node.expect("MENDED")[len("MENDED "):])
        return e if e != "pending" else None
    return until(got, limit)


MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_waits_and_a_watch_of_a_follower_outlive_the_leader(tmp_path, how):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), EXTRA, MESH) for i in range(3)]
    live, ids, written = list(nodes), [n.id for n in nodes], []
    try:
        join(nodes)
        for n in nodes:
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled(live)
        write(live, 0, 10)
        written += range(10)
        settled(live)
        leader = leader_of(live, 0)
        follower = next(n for n in live if n is not leader)
        follower.ask("MWATCH", "MWATCHING")
        end = states(leader)[0]["next_seq"]
        follower.send("MSEQ %d" % (end + 2))
        follower.send("MTOKEN %d 1500" % (end + 1000))
        if how == "killed":
            leader.kill()
        else:
            process_stop.stop(leader.proc.pid)
        live.remove(leader)
        gone = time.monotonic()
        token = mended(follower, "MTOKENED")
        assert token[0::2] == ["error", "wait_for_token: read-your-writes wait timed out"], token
        assert 1.5 <= token[1] < 2.5 and time.monotonic() - gone < 2.5, token

        # The survivors elect a leader that takes the next writes; the waiting follower goes on.
        write(live, 10, 5)
        written += range(10, 15)
        assert mended(follower, "MSEQED")[0] == "ok"
        if how == "stopped":
            os.kill(leader.proc.pid, signal.SIGCONT)
            live.append(leader)
        settled(live)
        checks = agree(live, written)

        follower.send("MWATCHED")
        batches = json.loads(follower.expect("MWATCHED")[len("MWATCHED "):])
        assert batches and not {t[0] for t in batches[0]} & set(range(10, 15)), "the watch began before the change"
        assert all(a != b for a, b in zip(batches, batches[1:])), "a change was delivered twice"
        gone_ids, seen = set(), set()
        for batch in batches:
            now = {t[0] for t in batch}
            assert not (now & gone_ids), "a deleted task came back"
            gone_ids |= seen - now
            seen |= now
        final = [t[0] for t in batches[-1]]
        assert final == checks[0]["zuzove/tasks"]["ids"]
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="needs root and nft to cut two loopback ports apart")
def test_a_wait_and_a_watch_of_a_model_that_stops_as_its_log_parts_end(tmp_path):
    # Two nodes cut apart each lead alone and write, the second more; once the cut heals the
    # first follows and its log parts from the other's past what its model folded, so the model
    # stops. A wait for a seq it will never fold and a watch open on it end, saying so.
    a, b = Node(0, str(tmp_path / "a"), EXTRA, MESH), Node(1, str(tmp_path / "b"), EXTRA, MESH)
    nodes, ids = [a, b], [a.id, b.id]
    table = "vyx_test_%d" % os.getpid()
    try:
        join(nodes)
        for n in nodes:
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled(nodes)
        write(nodes, 0, 5)
        leader = leader_of(nodes, 0)
        other = b if leader is a else a
        ports = [n.addr.rsplit(":", 1)[1] for n in (leader, other)]
        nft("add", "table", "inet", table)
        nft("add", "chain", "inet", table, "in", "{ type filter hook input priority 0 ; }")
        for x, y in (ports, ports[::-1]):
            nft("add", "rule", "inet", table, "in", "udp", "sport", x, "udp", "dport", y, "drop")
        assert leader.ask("MWRITE 0 50 2 3 0", "MWROTE") == ["False"]
        assert other.ask("MWRITE 0 60 3 5 0", "MWROTE") == ["False"]
        leader.ask("MWATCH", "MWATCHING")
        leader.send("MSEQ 1000")
        nft("delete", "table", "inet", table)
        assert until(lambda: leader.ask("MRUN", "MRUN") == ["False"], 10.0), "the model stops"
        stopped = time.monotonic()
        seq = mended(leader, "MSEQED", 5)
        assert seq is not None and re.fullmatch(r"wait_for_seq: fold task stopped; folded_through=Some\(\d+\)", seq[2])
        folded = int(seq[2].rsplit("(", 1)[1][:-1])
        # It waited for ever before.
        watch = mended(leader, "MWATCH", 5)
        assert watch == ["error", "watch failed: fold stopped before seq %d; folded through Some(%d)" % (folded + 1, folded)]
        assert time.monotonic() - stopped < 5
    finally:
        subprocess.run(["nft", "delete", "table", "inet", table], capture_output=True)
        for n in nodes:
            n.stop()
