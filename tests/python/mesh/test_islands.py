"""Islands from Python: publishing records, matching by gang criteria, reservations, claims on
one node, records and claims meeting across two loopback nodes, claims of a node that joined
after the holder's claim or was stopped past its own, and claims across nodes in a line, where
the claimant is no direct peer of the holder."""

import contextlib
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from driven import Driven, full_mesh
from mesh_helpers import PSK, connect_pair, mesh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402
from udp_nat import Nat  # noqa: E402


def minute():
    return int(time.time() * 1e6) + 60_000_000


@pytest.fixture
def node():
    n = mesh()
    n.start()
    n.announce_capabilities({"tags": ["site"]})
    yield n
    n.shutdown()


@pytest.fixture
def islands(node):
    """Islands 1 to 5, loads 0.5, 0.2, 0.5, 0.9, 0.7; island 4 carries "model:x"."""
    for island, load in [(3, 0.5), (1, 0.5), (2, 0.2), (5, 0.7)]:
        assert node.publish_island_topology(island, [], [], load, 0) == 0
    assert node.publish_island_topology(4, [2, 1, 2], ["model:x"], 0.9, 10) == 0
    return node


@pytest.mark.parametrize("kw, order", [
    ({}, [2, 1, 3, 5, 4]),
    ({"selection": "pack"}, [4, 5, 1, 3, 2]),
    ({"selection": "load_band"}, [1, 3, 5, 2, 4]),
    ({"selection": "load_band", "load_band_target": 0.75}, [5, 4, 1, 3, 2]),
    ({"selection": "lowest_id", "load_band_target": 0.75}, [1, 2, 3, 4, 5]),
    ({"prefer_capability": "model:x"}, [4, 2, 1, 3, 5]),
    ({"prefer_capability": "model:none"}, [2, 1, 3, 5, 4]),
    ({"max_load": 0.5, "min_units": 0}, [2, 1, 3]),
    ({"min_units": 2}, [4]),
    ({"max_p50_latency_us": 5}, [2, 1, 3, 5]),
    ({"require_any": ["model:y", "model:x"], "require_all": []}, [4]),
    ({"region": "nowhere"}, []),
])
def test_ranking(islands, kw, order):
    assert islands.match_islands([], **kw) == order


@pytest.mark.parametrize("kw, exc, text", [
    ({"tags_all": "site"}, TypeError, None),
    ({"tags_all": [], "tag_groups_all": ["site"]}, TypeError, None),
    ({"tags_all": [], "min_units": -1}, OverflowError, None),
    ({"tags_all": [], "max_p50_latency_us": 2**32}, OverflowError, None),
    ({"tags_all": [], "selection": "PACK"}, ValueError, 'unknown selection policy "PACK"'),
    ({"tags_all": [], "selection": ' pa"ck\n'}, ValueError, 'unknown selection policy " pa\\"ck\\n"'),
])
def test_criteria_errors(node, kw, exc, text):
    for call in (lambda: node.match_islands(**kw), lambda: node.claim_island(until_unix_us=minute(), **kw)):
        with pytest.raises(exc) as e:
            call()
        if text:
            assert str(e.value) == text


def test_record_errors(node):
    with pytest.raises(ValueError, match="^island: load must be finite$"):
        node.publish_island_topology(9, [], [], float("inf"), 0)
    with pytest.raises(ValueError, match="^island: load must be finite$"):
        node.publish_island_topology(9, [], [], 1e39, 0)
    with pytest.raises(OverflowError):
        node.publish_island_topology(9, [2**32], [], 0.0, 0)
    with pytest.raises(TypeError):
        node.publish_island_topology(9, [], "model:x", 0.0, 0)
    assert node.match_islands([]) == []


def test_reservations(node):
    assert node.release_island(900) == "lost"
    assert node.reserve_island(900, minute()) == "won"
    assert node.reserve_island(island=900, until_unix_us=minute()) == "won"
    assert node.release_island(900) == "won"
    assert node.release_island(900) == "lost"


def test_concurrent_claims_take_different_islands(islands):
    got = []
    threads = [threading.Thread(target=lambda: got.append(islands.claim_island([], minute(), max_load=0.5)))
               for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert sorted(got) == [1, 2, 3]
    assert islands.claim_island([], minute(), max_load=0.5) is None
    assert islands.claim_island(["absent"], minute()) is None
    # a reservation whose end time has passed is no hold
    assert islands.reserve_island(1, 1) == "won"
    assert islands.claim_island([], minute(), max_load=0.5) == 1


def test_after_shutdown():
    n = mesh()
    n.start()
    n.shutdown()
    calls = [
        lambda: n.publish_island_topology(1, [], [], 0.0, 0),
        lambda: n.match_islands([], selection="nonsense"),
        lambda: n.claim_island([], 1, selection="nonsense"),
        lambda: n.reserve_island(1, 1),
        lambda: n.release_island(1),
    ]
    for call in calls:
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def wait_for(pred, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not pred():
        assert time.monotonic() < deadline
        time.sleep(0.02)


@pytest.fixture
def pair():
    """Two started loopback nodes, connected, each announcing the tag "site"."""
    a, b = mesh(), mesh()
    try:
        assert connect_pair(a, b)
        for n in (a, b):
            n.start()
            n.announce_capabilities({"tags": ["site"]})
        yield a, b
    finally:
        a.shutdown()
        b.shutdown()


def test_two_nodes(pair):
    a, b = pair
    assert b.publish_island_topology(7, [0], [], 0.1, 0) == 1
    wait_for(lambda: a.match_islands([]) == [7])
    with pytest.raises(RuntimeError, match="^gang: island 7 is held by another host$"):
        a.publish_island_topology(7, [], [], 0.0, 0)
    assert a.publish_island_topology(8, [], [], 0.3, 0) == 1
    wait_for(lambda: b.match_islands([]) == [7, 8])
    assert b.reserve_island(7, minute()) == "won"
    assert a.reserve_island(7, minute()) == "lost"
    assert a.release_island(7) == "lost"
    assert a.claim_island([], minute()) == 8



def test_a_record_past_one_packet_goes_in_pieces_and_one_past_a_message_is_refused(pair):
    """Past one packet a record travels in pieces and reaches its peer; before, it reached none
    while its publish answered 0 peers, as for a node that has none. One longer than a message
    in pieces carries is refused before it is kept or sent."""
    a, b = pair
    assert b.publish_island_topology(31, [0], ["m" * 4000, "n" * 4200], 0.1, 0) == 1
    wait_for(lambda: 31 in a.match_islands([]))
    with pytest.raises(RuntimeError, match=r"^gang: island 33: its record's payload of \d+ bytes exceeds the "
                                         r"8388608-byte limit of a message in pieces$"):
        b.publish_island_topology(33, [0], ["m" * (8 << 20)], 0.1, 0)
    assert 33 not in b.match_islands([])
    assert b.publish_island_topology(32, [0], ["x"], 0.1, 0) == 1
    wait_for(lambda: 32 in a.match_islands([]))
    assert 33 not in a.match_islands([])


@pytest.mark.parametrize("claim", [lambda n: n.reserve_island(7, minute()), lambda n: n.claim_island([], minute())],
                         ids=["reserve", "claim"])
def test_a_shutdown_inside_the_settle_window_raises(claim):
    a, b = mesh(), mesh()
    try:
        assert connect_pair(a, b)
        a.start()
        b.start()
        a.announce_capabilities({"tags": ["site"]})
        assert a.publish_island_topology(7, [0], [], 0.1, 0) == 1
        got = []

        def call():
            try:
                got.append(claim(a))
            except RuntimeError as e:
                got.append(str(e))

        waiting = threading.Thread(target=call)
        waiting.start()
        time.sleep(0.2)  # the claim went out; its half-second window is running
        a.shutdown()
        waiting.join(5)
        assert got == ["MeshNode has been shut down"]
        # The peer keeps what it was sent until its fold drops it, 30 s after it arrived.
        assert b.reserve_island(7, minute()) == "lost"
    finally:
        a.shutdown()
        b.shutdown()


def test_the_documents_say_what_the_methods_do():
    import vyx

    m = vyx.VyxMesh
    assert m.match_islands.__text_signature__ == (
        "($self, tags_all, tags_any=..., tag_groups_all=..., region=None, min_units=None, max_load=None, "
        "max_p50_latency_us=None, require_all=..., require_any=..., selection=None, load_band_target=None, "
        "prefer_capability=None)")
    assert m.match_islands.__doc__ == (
        "Match islands against the criteria over this node's folds\n(read-only; no claim). Best island first. "
        "`tags_*` filter the\nhost capability match; `require_*` filter the island's\nresident capabilities.")
    # Records and reservations carry no lifetime: every fold drops them 30 s after applying them.
    assert "30 s after applying it" in m.publish_island_topology.__doc__
    assert "30 s after its last renewal, whatever until_unix_us says" in m.reserve_island.__doc__


RANKING = '{"matcher": null, "group_by": {"kind": "publisher"}, "limit": 0}'


def test_the_asyncio_forms_across_two_nodes(pair):
    import asyncio

    import vyx

    async def run(a, b):
        aa, ab = vyx.AsyncVyxMesh(a), vyx.AsyncVyxMesh(b)
        # Arguments are checked in the call, before anything is started.
        with pytest.raises(ValueError, match="^island: load must be finite$"):
            aa.publish_island_topology(9, [], [], float("inf"), 0)
        with pytest.raises(ValueError, match='^unknown selection policy "PACK"$'):
            aa.claim_island([], minute(), selection="PACK")
        with pytest.raises(TypeError, match=r"^AsyncVyxMesh\.reserve_island\(\) missing"):
            aa.reserve_island(7)
        assert await ab.publish_island_topology(7, [0], [], 0.1, 0) == 1
        deadline = time.monotonic() + 5
        while aa.match_islands([]) != [7]:
            assert time.monotonic() < deadline
            await asyncio.sleep(0.02)
        with pytest.raises(RuntimeError, match="^gang: island 7 is held by another host$"):
            await aa.publish_island_topology(7, [], [], 0.0, 0)
        assert await aa.publish_island_topology(8, [], [], 0.3, 0) == 1
        assert await ab.reserve_island(7, minute()) == "won"
        assert await aa.reserve_island(7, minute()) == "lost"
        assert await aa.release_island(7) == "lost"
        # Two claims at once on the one loop take different islands, or none.
        assert sorted(await asyncio.gather(aa.claim_island([], minute()), aa.claim_island([], minute())),
                      key=str) == [8, None]
        # The local reads of the folds answer in the call.
        assert aa.capability_aggregate(None, '{"kind": "class"}', '{"kind": "count"}') == \
            a.capability_aggregate(None, '{"kind": "class"}', '{"kind": "count"}')
        assert aa.capability_capacity_ranking(RANKING) == \
            a.capability_capacity_ranking(RANKING)
        assert aa.register_placement_filter("async-islands", lambda c: True)
        assert aa.has_placement_filter("async-islands") and a.unregister_placement_filter("async-islands")
        # A claim waiting in its settle window when the node shuts down raises on await.
        assert await aa.publish_island_topology(9, [0], [], 0.1, 0) == 1
        waiting = asyncio.ensure_future(aa.reserve_island(9, minute()))
        await asyncio.sleep(0.2)
        await aa.shutdown()
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            await waiting
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            await aa.release_island(9)

    asyncio.run(run(*pair))


def hour():
    return int(time.time() * 1e6) + 3_600_000_000


def test_a_node_that_joins_after_a_claim_does_not_win_the_held_island():
    """The holder's claim reaches a node that joins later only with the holder's next renewal.
    Before, the newcomer's claim of the held island was "won" and both nodes renewed it as
    theirs; the holder now answers a claim its fold keeps out with its own, which the newcomer's
    fold takes inside the newcomer's settle window."""
    holder, newcomer = mesh(), mesh()
    try:
        holder.start()
        holder.announce_capabilities({"tags": ["site"]})
        assert holder.publish_island_topology(7, [0], [], 0.1, 0) == 0
        assert holder.reserve_island(7, hour()) == "won"
        assert connect_pair(newcomer, holder)
        newcomer.start()
        newcomer.announce_capabilities({"tags": ["site"]})
        wait_for(lambda: newcomer.node_id in holder.find_nodes({"require_tags": ["site"]}))
        wait_for(lambda: (holder.publish_island_topology(7, [0], [], 0.1, 0), newcomer.match_islands([]) == [7])[1])
        assert newcomer.claim_island([], hour()) is None
        assert newcomer.reserve_island(7, hour()) == "lost"
        assert holder.reserve_island(7, hour()) == "won"
        assert newcomer.release_island(7) == "lost"
    finally:
        holder.shutdown()
        newcomer.shutdown()


# A claimant in a process of its own, stopped and continued by the test: its first line gives
# its address, key and id; then one JSON command a line, answered with one JSON line. Its node's
# options, in JSON, may follow the key.
CLAIMANT = """
import json, sys
import vyx

options = json.loads(sys.argv[2]) if len(sys.argv) > 2 else {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **options)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
for line in sys.stdin:
    cmd = json.loads(line)
    op, answer = cmd["op"], None
    if op == "accept":
        answer = mesh.accept(cmd["peer"])
    elif op == "start":
        mesh.start()
        mesh.announce_capabilities({"tags": ["site"]})
    elif op == "match":
        answer = mesh.match_islands([])
    elif op == "reserve":
        answer = mesh.reserve_island(cmd["island"], cmd["until"])
    elif op == "release":
        answer = mesh.release_island(cmd["island"])
    print(json.dumps(answer), flush=True)
"""


def claimant_process(**options):
    """A claimant node in a process of its own (CLAIMANT) and the function that asks it."""
    args = [sys.executable, "-c", CLAIMANT, PSK] + ([json.dumps(options)] if options else [])
    proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    proc.claimant = json.loads(proc.stdout.readline())  # its address, key and id

    def ask(op, **kw):
        proc.stdin.write(json.dumps(dict(op=op, **kw)) + "\n")
        proc.stdin.flush()
        return json.loads(proc.stdout.readline())

    return proc, ask


def connect_to_claimant(node, proc, via=None):
    """`node` dials the claimant process (at `via` when given: an address in front of it),
    which accepts it."""
    proc.stdin.write(json.dumps({"op": "accept", "peer": node.node_id}) + "\n")
    proc.stdin.flush()
    node.connect(via or proc.claimant["addr"], proc.claimant["key"], proc.claimant["id"])
    assert json.loads(proc.stdout.readline())


def test_a_claimant_resumed_after_its_claim_lapsed_does_not_win_the_island_back():
    """A claimant stopped past its entry's lifetime (30 s) loses the island to the next claim
    there; continued, its renewal is "lost" and the island stays the other node's. Before, the
    resumed claimant's renewal was "won" and both nodes went on renewing the island as theirs."""
    host = mesh(heartbeat_interval_ms=100, session_timeout_ms=1000)
    proc, ask = claimant_process()
    try:
        connect_to_claimant(host, proc)
        host.start()
        ask("start")
        host.announce_capabilities({"tags": ["site"]})
        assert host.publish_island_topology(7, [0], [], 0.1, 0) == 1
        wait_for(lambda: ask("match") == [7], 10)
        assert ask("reserve", island=7, until=hour()) == "won"
        assert host.reserve_island(7, hour()) == "lost"
        process_stop.stop(proc.pid)
        stopped = time.monotonic()
        wait_for(lambda: host.reserve_island(7, hour()) == "won", 45)
        assert time.monotonic() - stopped > 25, "taken over before the claim's entry lapsed"
        os.kill(proc.pid, signal.SIGCONT)
        assert ask("reserve", island=7, until=hour()) == "lost"
        assert ask("release", island=7) == "lost"
        assert host.reserve_island(7, hour()) == "won"
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        proc.kill()
        proc.wait()
        host.shutdown()


def sited(*nodes):
    for n in nodes:
        n.start()
        n.announce_capabilities({"tags": ["site"]})


def knows(node, *others):
    """Whether `node` has taken in the announcements of `others` (nodes or node ids), relayed or
    not."""
    found = node.find_nodes({"require_tags": ["site"]})
    return all(getattr(o, "node_id", o) in found for o in others)


def shutdown(*nodes):
    for n in nodes:
        n.shutdown()


@pytest.mark.parametrize("holder_announced_since", [False, True], ids=["holder-unknown", "holder-known"])
def test_a_late_claimant_beyond_the_holders_peers_loses_the_held_island(holder_announced_since):
    """A line a - b - c: b hosts island 7 and a holds it; c, which reaches a only through b,
    connects after a's claim and claims the island. b's fold keeps c's claim out and answers
    with a's reservation, which c's fold takes inside c's settle window, whether or not c has
    taken in a's announcement (relayed by b) to check it by. Before, a's claim reached b alone
    and c's claim was "won" beside a's."""
    a, b, c = mesh(), mesh(), mesh()
    try:
        assert connect_pair(b, a)
        sited(a, b)
        assert b.publish_island_topology(7, [0], [], 0.1, 0) == 1
        wait_for(lambda: a.match_islands([]) == [7])
        assert a.claim_island([], hour()) == 7
        assert connect_pair(c, b)
        sited(c)
        wait_for(lambda: knows(b, c) and (b.publish_island_topology(7, [0], [], 0.1, 0), c.match_islands([]) == [7])[1])
        if holder_announced_since:
            a.announce_capabilities({"tags": ["site", "again"]})
            wait_for(lambda: knows(c, a))
        else:
            assert not knows(c, a)
        assert c.claim_island([], hour()) is None
        assert c.reserve_island(7, hour()) == "lost"
        assert a.reserve_island(7, hour()) == "won"
        assert c.release_island(7) == "lost"
    finally:
        shutdown(a, b, c)


def test_claims_across_a_line_of_four_settle_on_one_holder():
    """A line a - b - c - d: a and d claim islands 7 to 9 at once, each the other's peer's peer's
    peer; every island is won by exactly one of them, and a release by the winner frees it for
    the other. Before, each claim reached one node beside its claimant and both won."""
    a, b, c, d = nodes = [mesh() for _ in range(4)]
    try:
        for left, right in zip(nodes, nodes[1:]):
            assert connect_pair(left, right)
        sited(*nodes)
        wait_for(lambda: knows(a, d) and knows(d, a))
        got = {}

        def claim(node, island):
            got[(node.node_id, island)] = node.reserve_island(island, hour())

        threads = [threading.Thread(target=claim, args=(n, i)) for i in (7, 8, 9) for n in (a, d)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        for island in (7, 8, 9):
            results = sorted(got[(n.node_id, island)] for n in (a, d))
            assert results == ["lost", "won"], island
            winner, loser = (a, d) if got[(a.node_id, island)] == "won" else (d, a)
            assert loser.reserve_island(island, hour()) == "lost"
            assert winner.release_island(island) == "won"
            wait_for(lambda: loser.reserve_island(island, hour()) == "won")
    finally:
        shutdown(*nodes)


def test_a_claimant_resumed_after_its_claim_lapsed_beyond_the_holders_peers_loses():
    """The claimant and the node that takes the island over once the claimant's entry lapsed
    are each a peer of a hub alone, and what the hub sends the stopped claimant is lost until the
    island has been taken over. Continued, the claimant's renewal is "lost": the hub answers
    it with the other node's claim. Before, the claimant's claim never reached the other node,
    and its renewal after the lapse was "won" beside the other's."""
    # Sessions outlive the stop, so that the claimant's renewal reaches the hub.
    patient = {"heartbeat_interval_ms": 100, "session_timeout_ms": 60_000}
    hub = mesh(**patient)
    host = mesh()
    proc, ask = claimant_process(**patient)
    nat = Nat(proc.claimant["addr"])
    try:
        connect_to_claimant(hub, proc, via=nat.addr)
        assert connect_pair(hub, host)
        sited(hub, host)
        ask("start")
        assert hub.publish_island_topology(7, [0], [], 0.1, 0) == 2
        wait_for(lambda: ask("match") == [7] and knows(host, proc.claimant["id"]), 10)
        assert ask("reserve", island=7, until=hour()) == "won"
        assert host.reserve_island(7, hour()) == "lost"
        nat.dropping = True
        process_stop.stop(proc.pid)
        stopped = time.monotonic()
        wait_for(lambda: host.reserve_island(7, hour()) == "won", 45)
        assert time.monotonic() - stopped > 25, "taken over before the claim's entry lapsed"
        time.sleep(0.2)  # the hub handed the takeover on, which was lost
        nat.dropping = False
        time.sleep(0.5)  # the hub's heartbeats wait for the claimant
        os.kill(proc.pid, signal.SIGCONT)
        assert ask("reserve", island=7, until=hour()) == "lost"
        assert ask("release", island=7) == "lost"
        assert host.reserve_island(7, hour()) == "won"
    finally:
        os.kill(proc.pid, signal.SIGCONT)
        proc.kill()
        proc.wait()
        shutdown(hub, host)
        nat.close()


@contextlib.contextmanager
def claimed_apart(first):
    """a - b - c, the link between b and c losing everything while a and then c ("near") or c
    and then a ("far") each win island 7 alone; yields a, b, c and the relay in front of c once
    the link is back."""
    a, b, c = mesh(), mesh(), mesh()
    nat = Nat(c.local_addr)
    try:
        assert connect_pair(b, a)
        assert connect_pair(c, b, via=nat.addr)
        sited(a, b, c)
        wait_for(lambda: knows(a, c) and knows(c, a))
        nat.dropping = True
        for claimant in (a, c) if first == "near" else (c, a):
            assert claimant.reserve_island(7, hour()) == "won"
        nat.dropping = False
        time.sleep(0.3)
        yield a, b, c, nat
    finally:
        shutdown(a, b, c)
        nat.close()


def test_claims_made_apart_answer_each_other_once_when_they_meet():
    """a and c claim island 7 while the link between b and c loses everything, then it comes
    back: a's renewal, handed on by b, meets c's claim in c's fold and each side answers the
    other's claim once, not without end."""
    with claimed_apart("near") as (a, _, c, nat):
        before = nat.forwarded
        assert a.reserve_island(7, hour()) == "won"
        time.sleep(2)
        assert nat.forwarded - before < 20, "the claims are answered without end"


@pytest.mark.parametrize("first", ["near", "far"])
def test_claims_made_apart_settle_on_the_earlier_once_the_link_is_back(first):
    """a and c each win island 7 while the link between b and c loses everything (each settles
    alone); once it is back the claim made first stands everywhere and the other claimant's
    renewal is "lost", whichever side claimed first. Before, both went on renewing the island as
    theirs."""
    with claimed_apart(first) as (a, b, c, nat):
        winner, loser = (a, c) if first == "near" else (c, a)
        before = nat.forwarded
        # Renewals carry each claim across; a renewal answers at once, so the loser's first one
        # may still say "won".
        loser.reserve_island(7, hour())
        winner.reserve_island(7, hour())
        time.sleep(0.5)
        for _ in range(3):
            assert loser.reserve_island(7, hour()) == "lost"
            assert winner.reserve_island(7, hour()) == "won"
        assert loser.release_island(7) == "lost"
        assert b.reserve_island(7, hour()) == "lost"
        time.sleep(1)
        assert nat.forwarded - before < 40, "the claims are answered without end"


def test_a_node_that_has_not_heard_the_holder_passes_its_claim_on_once_it_does():
    """A line a - x - b - c, b joining after a's claim: a's renewal reaches b before a's
    announcement does, so b cannot check it yet. b holds it and, once a's identity arrives, takes
    it and hands it on: c's fold knows a's claim and c's own is "lost" at once, with the link
    beyond b down. Before, b dropped the renewal, and c's claim, unanswered, was "won" beside
    a's."""
    a, x, b, c = mesh(), mesh(), mesh(), mesh()
    nat = Nat(b.local_addr)
    try:
        assert connect_pair(x, a)
        sited(a, x, c)
        wait_for(lambda: knows(x, a))
        assert a.reserve_island(7, hour()) == "won"
        time.sleep(1.5)  # a's announcement went out again a second on; b joins after that
        assert connect_pair(b, x, via=nat.addr)
        assert connect_pair(b, c)
        sited(b)
        wait_for(lambda: knows(b, c) and knows(x, b) and knows(c, b))
        assert not knows(b, a)
        assert a.reserve_island(7, hour()) == "won"
        time.sleep(0.3)  # the renewal went on from x to b, which holds it
        a.announce_capabilities({"tags": ["site", "again"]})
        # The second announcement within ten seconds of the first goes out at the ten.
        wait_for(lambda: knows(b, a) and knows(c, a), 15)
        time.sleep(0.3)
        nat.dropping = True  # nothing from beyond b answers c's claim now
        assert c.reserve_island(7, hour()) == "lost"
        assert c.release_island(7) == "lost"
        assert a.reserve_island(7, hour()) == "won"
    finally:
        shutdown(a, x, b, c)
        nat.close()


def test_a_killed_holders_island_goes_to_one_claimant_once_its_entry_lapsed_and_its_restart_sees_that():
    """Four nodes in processes of their own: a claims the host's island 7 and is killed. Two
    claimants asking at once all the while win nothing until a's entry has left their folds (30 s
    after it arrived), then exactly one wins it, and the other and the host go on losing it. a,
    started again under its identity on its port, matches the island and loses it both ways: its
    renewal and its release."""
    nodes = [Driven(PSK, heartbeat_interval_ms=100, session_timeout_ms=1000) for _ in range(4)]
    host, a, b, c = nodes
    again = None
    try:
        full_mesh(nodes)
        for n in nodes:
            n("announce", caps={"tags": ["site"]})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not all(n("match") == [7] for n in (a, b, c)):
            host("island", id=7)
            time.sleep(0.2)
        assert a("reserve", island=7, until=hour()) == "won"
        a.kill()
        killed = time.monotonic()
        while True:
            host("island", id=7)  # the record itself lives 30 s in each fold too
            for n in (b, c):
                n.send("reserve", island=7, until=hour())
            got = {n.node_id: n.reply() for n in (b, c)}
            if "won" in got.values() or time.monotonic() - killed > 45:
                break
            time.sleep(0.2)
        took = time.monotonic() - killed
        assert sorted(got.values()) == ["lost", "won"], (got, took)
        assert 25 < took < 40, took
        winner, loser = (b, c) if got[b.node_id] == "won" else (c, b)
        for _ in range(3):
            assert (winner("reserve", island=7, until=hour()), loser("reserve", island=7, until=hour()),
                    host("reserve", island=7, until=hour())) == ("won", "lost", "lost")
        again = a.again()
        again("start")
        for n in (host, b, c):
            n("connect", addr=again.addr, key=again.key, peer=again.node_id)
        again("announce", caps={"tags": ["site"]})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and again("match") != [7]:
            host("island", id=7)
            time.sleep(0.2)
        assert again("match") == [7]
        assert (again("reserve", island=7, until=hour()), again("release", island=7)) == ("lost", "lost")
        assert winner("reserve", island=7, until=hour()) == "won"
        print(f"the killed holder's island was won again {took:.1f} s after the kill")
    finally:
        for n in nodes:
            n.close()
        if again:
            again.close()
