"""The models over replicated logs, from Python: three node processes replicate "zuzove/tasks",
"zuzove/memories" and "zuzove/workflow" (persistent, pinned), and each node opens the three
models over the channels its manager already replicates. On every node each model holds exactly
a fold of what its log serves (`read_range`), never more, after appends, after a follower's
restart and after the leader's kill; models elsewhere than a channel's leader refuse writes. A
model whose log parts from its leader's past what it folded stops, and opens again on the shared
part."""

import json
import os
import shutil
import subprocess
import textwrap
import time

import pytest

from test_replication_failures import Node, connect, join, nft, until

# Handlers added to the node of test_replication_failures.
MODELS = textwrap.dedent("""
    import hashlib
    CHANNELS = ("zuzove/tasks", "zuzove/memories", "zuzove/workflow")
    KINDS = (_vyx.TasksAdapter, _vyx.MemoriesAdapter, _vyx.WorkflowAdapter)
    models, files = {}, {}

    def open_models(ids):
        global rezaz
        rezaz = _vyx.Rezaz(directory)
        rezaz.enable_replication(node)
        for ch, kind in zip(CHANNELS, KINDS):
            files[ch] = rezaz.open_file(ch, persistent=True, replication=True, replication_placement="pinned",
                                        replication_pinned_nodes=[int(x) for x in ids], replication_heartbeat_ms=100)
            models[ch] = kind.open(rezaz, node.node_id, persistent=True)
        say("MODELED")

    def view(ch, m):
        if ch == "zuzove/tasks":
            return [(t.id, t.title, t.status, t.created_ns, t.updated_ns) for t in m.list_tasks(order_by="id_asc")]
        if ch == "zuzove/memories":
            return [(x.id, x.content, list(x.tags), x.source, x.created_ns, x.updated_ns, x.pinned)
                    for x in m.list_memories(order_by="id_asc")]
        return [(i, s.step, s.status, s.attempts) for i in range(400) for s in [m.get(i)] if s is not None]

    def writes(ch, m, i):
        if ch == "zuzove/tasks":
            yield lambda: m.create(i, "t%d" % i, i)
            if i % 3 == 0: yield lambda: m.complete(i, i + 1)
            if i % 5 == 0: yield lambda: m.rename(i, "r%d" % i, i + 2)
            if i % 7 == 0: yield lambda: m.delete(i)
        elif ch == "zuzove/memories":
            yield lambda: m.store(i, "m%d" % i, ["a"] if i % 2 else [], "s", i)
            if i % 4 == 0: yield lambda: m.pin(i, i + 1)
        else:
            yield lambda: m.submit(i)
            if i % 2: yield lambda: m.start(i)
            if i % 3 == 0: yield lambda: m.advance(i)

    def mwrite(w):
        # MWRITE <channel index> <first id> <count> [<s> [<ms>]]: the writes, then the
        # read-your-writes wait and the wait of up to <ms> (5000) for a quorum; or the refusal
        # of the first write once this node has not led for <s> (3) seconds.
        ch = CHANNELS[int(w[0])]
        patience, limit = (float(w[3]) if w[3:] else 3), (int(w[4]) if w[4:] else 5000)
        m, end, last = models[ch], time.monotonic() + patience, None
        try:
            for i in range(int(w[1]), int(w[1]) + int(w[2])):
                for op in writes(ch, m, i):
                    while True:
                        try:
                            last = op()
                            break
                        except _vyx.ZuzoveError as e:
                            if last is not None or time.monotonic() > end or "appends go to the leader" not in str(e):
                                raise
                            time.sleep(0.005)
        except _vyx.ZuzoveError as e:
            say("MWROTE", "refused", json.dumps(str(e)))
            return
        if ch == "zuzove/workflow":
            m.wait_for_seq(last)
        else:
            m.wait_for_token(_vyx.WriteToken(node.node_id, last), 5000)
        say("MWROTE", rezaz.wait_replicated(ch, last, limit))

    def mcheck(_):
        # Per channel: what the model had folded, what the log serves, and whether the model,
        # once it has folded that, holds what a fresh fold of those events gives.
        out = {}
        for ch, kind in zip(CHANNELS, KINDS):
            m = models[ch]
            before = m.snapshot()[1]
            served = [e.payload for e in files[ch].read_range(0, 1 << 40)]
            if served:
                m.wait_for_seq(len(served) - 1)
            plain = _vyx.Rezaz()
            log = plain.open_file(ch)
            for p in served:
                log.append(p)
            mine, fresh = view(ch, m), view(ch, kind.open(plain, 0))
            out[ch] = {"before": before, "served": len(served), "folded": m.snapshot()[1], "same": mine == fresh,
                       "view": hashlib.sha256(repr(mine).encode()).hexdigest(), "ids": [r[0] for r in mine]}
        say("MCHECK", json.dumps(out))

    def mstate(_):
        say("MSTATE", json.dumps([rezaz.replication_state(ch) for ch in CHANNELS]))

    def mrun(_):
        say("MRUN", models["zuzove/tasks"].is_running())

    def mreopen(_):
        models["zuzove/tasks"] = _vyx.TasksAdapter.open(rezaz, node.node_id)
        say("MREOPENED")

    MORE.update(MODELS=open_models, MWRITE=mwrite, MCHECK=mcheck, MSTATE=mstate, MRUN=mrun, MREOPEN=mreopen)
""")

CHANNELS = ("zuzove/tasks", "zuzove/memories", "zuzove/workflow")


def states(n):
    n.send("MSTATE")
    return json.loads(n.expect("MSTATE")[len("MSTATE "):])


def check(n):
    n.send("MCHECK")
    return json.loads(n.expect("MCHECK", 30)[len("MCHECK "):])


def leader_of(nodes, ci):
    return until(lambda: (lambda led: led[0] if len(led) == 1 else None)(
        [n for n in nodes if states(n)[ci]["role"] == "leader"]))


def write_on_leader(nodes, ci, command):
    """Sends a model write to the channel's leader; a node that stepped down between being seen
    as leader and taking the write refuses it whole, and the write goes to the leader then."""
    deadline = time.monotonic() + 10
    while True:
        leader = leader_of(nodes, ci)
        assert leader, "channel %s elects one leader" % CHANNELS[ci]
        got = leader.ask(command, "MWROTE")
        if got[:1] != ["refused"] or "appends go to the leader" not in " ".join(got) or time.monotonic() > deadline:
            return leader, got
        time.sleep(0.05)


def write(nodes, first, count):
    """Writes ids first..first+count-1 on every channel through the model on its leader, and
    has a follower's model refuse a write."""
    for ci in range(len(CHANNELS)):
        leader, got = write_on_leader(nodes, ci, "MWRITE %d %d %d" % (ci, first, count))
        assert got == ["True"], (CHANNELS[ci], got)
        other = next(n for n in nodes if n is not leader)
        refused = other.ask("MWRITE %d 399 1 0" % ci, "MWROTE")
        assert refused[0] == "refused" and "appends go to the leader" in json.loads(" ".join(refused[1:])), refused


def settled(nodes):
    """Every node holds every channel's whole log and follows or leads it."""
    def done():
        st = [states(n) for n in nodes]
        for ci in range(len(CHANNELS)):
            per = [s[ci] for s in st]
            if len({s["next_seq"] for s in per}) != 1 or sorted(s["role"] for s in per).count("leader") != 1:
                return False
            if any(s["role"] == "follower" and s["replicated_through"] != s["next_seq"] for s in per):
                return False
        return True
    assert until(done, 15.0), [states(n) for n in nodes]


def models_up(nodes):
    """Joins the nodes, opens the models on each and waits for every channel to settle."""
    join(nodes)
    ids = [n.id for n in nodes]
    for n in nodes:
        n.ask("MODELS " + " ".join(ids), "MODELED")
    settled(nodes)


def agree(nodes, ids):
    """Each model holds a fold of what its log serves, the same on every node; the tasks model
    holds exactly the tasks of `ids` that were not deleted."""
    checks = [check(n) for n in nodes]
    for ch in CHANNELS:
        for n, c in zip(nodes, checks):
            got = c[ch]
            assert got["same"], "node %d: the %s model differs from a fold of its log" % (n.index, ch)
            assert got["folded"] == got["served"] - 1, (n.index, ch, got)
        assert len({c[ch]["view"] for c in checks}) == 1, "the %s models differ between nodes" % ch
    assert checks[0]["zuzove/tasks"]["ids"] == sorted(i for i in ids if i % 7 != 0)
    return checks


def test_models_over_replicated_logs_hold_a_fold_of_them_through_a_restart_and_a_failover(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MODELS) for i in range(3)]
    live, ids = list(nodes), [n.id for n in nodes]
    written = []

    def wrote(first, count):
        write(live, first, count)
        written.extend(range(first, first + count))

    def kill(node):
        node.kill()
        live.remove(node)

    def restart(node):
        again = Node(node.index, node.directory, MODELS)
        nodes.append(again)
        connect(again, live)
        again.ask("START", "STARTED")
        again.ask("MODELS " + " ".join(ids), "MODELED")
        live.append(again)
        return again

    try:
        join(nodes)
        for n in nodes:
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled(live)  # a node that leads before it hears the others may step down at once
        wrote(0, 30)
        settled(live)
        agree(live, written)

        # A follower (the node leading fewest channels) killed while the leaders write, then
        # started again on its directory: its models open at once over the log it holds and fold
        # only what the log serves.
        follower = min(live, key=lambda n: sum(s["role"] == "leader" for s in states(n)))
        kill(follower)
        wrote(100, 20)
        follower = restart(follower)
        for ch, got in check(follower).items():
            assert got["before"] is None or got["before"] < got["served"], (ch, got)
        wrote(200, 20)
        settled(live)
        agree(live, written)

        # The leader of the tasks log killed: the survivors' models go on with the new leaders'
        # writes and lose no confirmed one; started again, its models agree too.
        leader = leader_of(live, 0)
        kill(leader)
        wrote(300, 20)
        settled(live)
        agree(live, written)
        restart(leader)
        settled(live)
        agree(live, written)
    finally:
        for n in nodes:
            n.stop()


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="needs root and nft to cut two loopback ports apart")
def test_a_model_whose_log_parts_from_its_leaders_stops_and_opens_again_on_the_shared_part(tmp_path):
    # Two nodes cut apart: each leads alone and its model writes (no quorum confirms either),
    # the second more. Once the cut heals the first, holding less, follows and finds that its
    # log parts from the other's at seq 9: the events its model folded from there on are no
    # longer served, so the model stops (it cannot unfold them); opened again it holds the
    # shared part, as it does in a process started again on that log.
    a, b = Node(0, str(tmp_path / "a"), MODELS), Node(1, str(tmp_path / "b"), MODELS)
    nodes, ids = [a, b], [a.id, b.id]
    table = "vyx_test_%d" % os.getpid()
    try:
        join([a, b])
        for n in (a, b):
            n.ask("MODELS " + " ".join(ids), "MODELED")
        settled([a, b])  # a node that leads before it hears the other may step down at once
        leader, got = write_on_leader([a, b], 0, "MWRITE 0 0 5")
        assert got == ["True"], got  # 9 events, tasks 1-4 left
        other = b if leader is a else a
        ports = [n.addr.rsplit(":", 1)[1] for n in (leader, other)]
        nft("add", "table", "inet", table)
        nft("add", "chain", "inet", table, "in", "{ type filter hook input priority 0 ; }")
        for x, y in (ports, ports[::-1]):
            nft("add", "rule", "inet", table, "in", "udp", "sport", x, "udp", "dport", y, "drop")
        assert leader.ask("MWRITE 0 50 2 3 0", "MWROTE") == ["False"]  # 4 events
        assert other.ask("MWRITE 0 60 3 5 0", "MWROTE") == ["False"]  # 5 events
        nft("delete", "table", "inet", table)
        assert until(lambda: states(leader)[0]["diverged_at"] == 9), states(leader)
        assert until(lambda: leader.ask("MRUN", "MRUN") == ["False"], 5.0), "the model stops"
        leader.ask("MREOPEN", "MREOPENED")
        got = check(leader)["zuzove/tasks"]
        assert got["served"] == 9 and got["folded"] == 8 and got["same"], got
        assert got["ids"] == [1, 2, 3, 4], "the model holds only the events both logs share"
        assert check(other)["zuzove/tasks"]["ids"] == [1, 2, 3, 4, 60, 61, 62]
        leader.kill()
        leader = Node(leader.index, leader.directory, MODELS)
        nodes.append(leader)
        connect(leader, [other])
        leader.ask("START", "STARTED")
        leader.ask("MODELS " + " ".join(ids), "MODELED")
        assert until(lambda: states(leader)[0]["diverged_at"] == 9), states(leader)
        assert check(leader)["zuzove/tasks"]["ids"] == [1, 2, 3, 4]
    finally:
        subprocess.run(["nft", "delete", "table", "inet", table], capture_output=True)
        for n in nodes:
            n.stop()
