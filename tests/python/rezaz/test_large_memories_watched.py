"""Watches of a follower's memories model, synchronous and asyncio, over memories of 1 MiB (each
entry past one packet) that the leader, another node process, stores: the leader is killed
(SIGKILL) while it stores them, a new leader stores more, and each watch's lists hold only
whole memories, never one the survivors do not hold, and end with the survivors' state. The
follower's adapter closed under the watches ends both with "adapter closed"; a wait_for_seq
pending then ends too."""

import json
import os
import sys
import textwrap

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))

from test_replicated_models import MODELS, leader_of, models_up, settled
from test_replication_failures import Node, until

MIB = 1 << 20
MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}

# MBIG <first> <count>: stores memories first..first+count-1, each of 1 MiB (plus its id) of a
# letter of its own, on a thread; answers MBIGGED with the ids whose store returned. MLWATCH: a
# synchronous and an asyncio watch of every memory; each list is kept as (id, digest of the
# content, length). MLWATCHED: the lists each watch saw, and how each ended ("open" while it
# runs). MLHELD: this node's memories as such triples. MLCLOSE: closes the memories model and
# leaves a wait_for_seq of a seq not written pending on it first; MLCLOSED: how that wait ended.
BIG = MODELS + textwrap.dedent(r'''
    import asyncio

    seen, how, waited = {"sync": [], "async": []}, {"sync": "open", "async": "open"}, {}

    def triple(m):
        return [m.id, hashlib.sha256(m.content.encode()).hexdigest()[:16], len(m.content)]

    def _big(first, count):
        m, done = models["zuzove/memories"], []
        for i in range(first, first + count):
            try:
                m.store(i, chr(97 + i %% 26) * %d + str(i), ["big"], "s", i)
                done.append(i)
            except _vyx.ZuzoveError as e:
                break
        say("MBIGGED", json.dumps(done))

    def mbig(w):
        threading.Thread(target=_big, args=(int(w[0]), int(w[1])), daemon=True).start()

    def mlwatch(_):
        m = models["zuzove/memories"]
        it = m.watch_memories(order_by="id_asc")

        def run_sync():
            try:
                for batch in it:
                    seen["sync"].append([triple(x) for x in batch])
                how["sync"] = "ended"
            except _vyx.ZuzoveError as e:
                how["sync"] = str(e)

        async def run_async():
            ait = await _vyx.AsyncMemoriesAdapter(m).watch_memories(order_by="id_asc")
            started.set()
            try:
                async for batch in ait:
                    seen["async"].append([triple(x) for x in batch])
                how["async"] = "ended"
            except _vyx.ZuzoveError as e:
                how["async"] = str(e)

        started = threading.Event()
        threading.Thread(target=run_sync, daemon=True).start()
        threading.Thread(target=lambda: asyncio.run(run_async()), daemon=True).start()
        started.wait(10)
        say("MLWATCHING")

    def mlwatched(_):
        say("MLWATCHED", json.dumps({"seen": seen, "how": how}))

    def mlheld(_):
        m = models["zuzove/memories"]
        served = len(files["zuzove/memories"])
        if served:
            m.wait_for_seq(served - 1)
        say("MLHELD", json.dumps([triple(x) for x in m.list_memories(order_by="id_asc")]))

    def _wait(m, seq):
        try:
            m.wait_for_seq(seq)
            waited["how"] = "ok"
        except _vyx.ZuzoveError as e:
            waited["how"] = str(e)

    def mlclose(_):
        m = models["zuzove/memories"]
        t = threading.Thread(target=_wait, args=(m, 10**9), daemon=True)
        t.start()
        time.sleep(0.2)
        m.close()
        t.join(10)
        say("MLCLOSED", json.dumps(waited.get("how", "pending")))

    MORE.update(MBIG=mbig, MLWATCH=mlwatch, MLWATCHED=mlwatched, MLHELD=mlheld, MLCLOSE=mlclose)
''' % MIB)


def watched(node):
    node.send("MLWATCHED")
    return json.loads(node.expect("MLWATCHED", 30)[len("MLWATCHED "):])


def held(node):
    node.send("MLHELD")
    return json.loads(node.expect("MLHELD", 30)[len("MLHELD "):])


def whole(t):
    return t[2] == MIB + len(str(t[0]))


def test_watches_of_large_memories_outlive_a_killed_leader_and_end_when_the_model_closes(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), BIG, MESH) for i in range(3)]
    live = list(nodes)
    try:
        models_up(nodes)
        leader = leader_of(nodes, 1)
        follower = next(n for n in nodes if n is not leader)
        follower.ask("MLWATCH", "MLWATCHING")

        leader.send("MBIG 0 4")
        assert json.loads(leader.expect("MBIGGED", 60)[len("MBIGGED "):]) == [0, 1, 2, 3]
        leader.send("MBIG 4 40")
        # Killed while it stores: once the follower's watches have seen some of these.
        assert until(lambda: all(len(b[-1]) > 5 for b in watched(follower)["seen"].values() if b)
                     and all(watched(follower)["seen"].values()), 30)
        leader.kill()
        live.remove(leader)
        leader2 = leader_of(live, 1)
        assert leader2, "the survivors elect a leader"
        leader2.send("MBIG 100 3")
        assert json.loads(leader2.expect("MBIGGED", 60)[len("MBIGGED "):]) == [100, 101, 102]
        settled(live)

        final = held(follower)
        assert final == held(leader2)
        assert all(whole(t) for t in final) and [t[0] for t in final][-3:] == [100, 101, 102]
        kept = {t[0]: t for t in final}
        assert until(lambda: all(b and b[-1] == final for b in watched(follower)["seen"].values()), 15)
        for kind, lists in watched(follower)["seen"].items():
            for batch in lists:
                # Only whole memories, and none that the survivors do not hold.
                assert all(whole(t) and kept.get(t[0]) == t for t in batch), kind
            assert all(a != b for a, b in zip(lists, lists[1:])), "%s: a list was delivered twice" % kind

        follower.send("MLCLOSE")
        assert json.loads(follower.expect("MLCLOSED", 20)[len("MLCLOSED "):]) != "pending"
        assert until(lambda: "open" not in watched(follower)["how"].values(), 10), watched(follower)["how"]
        ended = watched(follower)["how"]
        assert ended == {"sync": "watch failed: adapter closed", "async": "watch failed: adapter closed"}, ended
    finally:
        for n in nodes:
            n.stop()
