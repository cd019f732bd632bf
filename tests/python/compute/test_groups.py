"""Replica, fork and standby groups from Python: argument readers, spawns with rollback,
routing past the per-member slot limit, resizing, node failure and standby promotion.

The main node places members on itself and on two workers it has heard announce themselves,
so a spawn of three lands on three different nodes."""

import os
import re
import subprocess
import sys
import time

import pytest

import _vyx
from compute_helpers import Echo, cluster, event


def seed(b):
    return bytes([b]) * 32


@pytest.fixture(scope="module", name="cluster")
def cluster_fixture():
    m, workers, rt = cluster()
    yield m, workers, rt
    rt.shutdown()
    for n in workers + [m]:
        n.shutdown()


@pytest.fixture
def rt(cluster):
    return cluster[2]


def test_no_constructor_and_argument_types(rt):
    for cls in (_vyx.ReplicaGroup, _vyx.ForkGroup, _vyx.StandbyGroup):
        with pytest.raises(TypeError):
            cls()
    cases = [
        (dict(runtime=object()), TypeError, "runtime"),
        (dict(kind=5), TypeError, "kind"),
        (dict(replica_count=256), OverflowError, None),
        (dict(replica_count="3"), TypeError, "replica_count"),
        (dict(group_seed=bytearray(32)), TypeError, "group_seed"),
        (dict(host_config=[]), TypeError, "host_config"),
        (dict(host_config={"max_log_entries": 2**32}), OverflowError, None),
        (dict(host_config={"max_log_entries": -1}), OverflowError, None),
        (dict(host_config={"auto_snapshot_interval": None}), TypeError, None),
    ]
    for change, error, named in cases:
        args = dict(runtime=rt, kind="echo", replica_count=1, group_seed=seed(90), lb_strategy="round-robin")
        args.update(change)
        with pytest.raises(error) as info:
            _vyx.ReplicaGroup.spawn(**args)
        if named:
            assert named in str(info.value), change
    assert rt.daemon_count() == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda rt: _vyx.ReplicaGroup.spawn(rt, "echo", 1, b"x" * 31, "round-robin"),
         "daemon: group: invalid-config: group_seed must be 32 bytes, got 31"),
        (lambda rt: _vyx.StandbyGroup.spawn(rt, "echo", 2, b""),
         "daemon: group: invalid-config: group_seed must be 32 bytes, got 0"),
        (lambda rt: _vyx.ReplicaGroup.spawn(rt, "echo", 1, seed(1), "Round-Robin"),
         "daemon: group: invalid-config: unknown lb strategy 'Round-Robin'"),
        (lambda rt: _vyx.ForkGroup.fork(rt, "echo", 1, 1, 1, ""),
         "daemon: group: invalid-config: unknown lb strategy ''"),
    ],
)
def test_argument_checks_raise_daemon_error(rt, call, message):
    with pytest.raises(_vyx.DaemonError) as info:
        call(rt)
    assert not isinstance(info.value, _vyx.GroupError)
    assert str(info.value) == message


def test_group_errors_in_spawn_order(cluster, rt):
    m = cluster[0]
    idle = _vyx.DaemonRuntime(m)
    idle.register_factory("echo", Echo)
    cases = [
        (lambda: _vyx.ReplicaGroup.spawn(idle, "echo", 1, seed(2), "random"), "daemon: group: not-ready"),
        (lambda: _vyx.ReplicaGroup.spawn(rt, "nope", 1, seed(2), "random"), "daemon: group: factory-not-found: nope"),
        (lambda: _vyx.ReplicaGroup.spawn(rt, "echo", 0, seed(2), "random"),
         "daemon: group: invalid-config: replica_count must be > 0"),
        (lambda: _vyx.ForkGroup.fork(rt, "echo", 1, 1, 0, "random"),
         "daemon: group: invalid-config: fork_count must be > 0"),
        (lambda: _vyx.StandbyGroup.spawn(rt, "echo", 1, seed(2)),
         "daemon: group: invalid-config: standby group requires at least 2 members"),
        # Three capable nodes: a fourth member has nowhere to go, and the three placed go again.
        (lambda: _vyx.ReplicaGroup.spawn(rt, "echo", 4, seed(2), "random"),
         "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"),
        (lambda: _vyx.ForkGroup.fork(rt, "echo", 5, 5, 4, "random"),
         "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"),
        (lambda: _vyx.StandbyGroup.spawn(rt, "echo", 4, seed(2)),
         "daemon: group: placement-failed: all candidate nodes are excluded by spread constraint"),
    ]
    for call, message in cases:
        with pytest.raises(_vyx.GroupError) as info:
            call()
        assert str(info.value) == message
        assert rt.daemon_count() == 0, message


def test_a_raising_factory_fails_the_spawn_and_leaves_nothing(cluster):
    m = cluster[0]
    calls = []

    def flaky():
        calls.append(1)
        if len(calls) > 2:  # the probe and the first member build, then it fails
            raise ValueError("out of daemons")
        return Echo()

    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("flaky", flaky)
    rt.start()
    try:
        with pytest.raises(_vyx.GroupError) as info:
            _vyx.ReplicaGroup.spawn(rt, "flaky", 3, seed(3), "round-robin")
        assert str(info.value).startswith("daemon: group: daemon: factory for kind 'flaky' raised: ValueError")
        assert rt.daemon_count() == 0
    finally:
        rt.shutdown()


@pytest.mark.parametrize("fails", ["probe", "member"])
def test_members_of_a_failed_node_take_no_events_when_the_factory_fails(cluster, fails):
    """A node fails while the kind's factory raises, for the probe that reads the requirements
    or only for the member itself: the members recorded there are not re-created, stay
    unhealthy (routing passes them over), and the call says why; a later call re-creates them.
    (The tree before left them healthy when the probe failed, and when only the member's own
    daemon failed it answered as if nothing were to be done: b"" or None.)"""
    m = cluster[0]
    calls = {"made": 0, "fail_from": None}

    def flaky():
        calls["made"] += 1
        if calls["fail_from"] is not None and calls["made"] >= calls["fail_from"]:
            raise ValueError("out of daemons")
        return Echo()

    def fail_next():
        calls["fail_from"] = calls["made"] + (1 if fails == "probe" else 2)

    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("flaky", flaky)
    rt.start()
    try:
        groups = [_vyx.ReplicaGroup.spawn(rt, "flaky", 3, seed(30), "round-robin"),
                  _vyx.ForkGroup.fork(rt, "flaky", 0x2A, 1, 3, "round-robin"),
                  _vyx.StandbyGroup.spawn(rt, "flaky", 3, seed(31))]
        for g in groups:
            routed = not isinstance(g, _vyx.StandbyGroup)
            members = g.replicas if isinstance(g, _vyx.ReplicaGroup) else g.members
            node, origin = members[1]["node_id"], members[1]["origin_hash"]
            fail_next()
            with pytest.raises(_vyx.GroupError, match="daemon: group: daemon: .*raised: ValueError: out of daemons"):
                g.on_node_failure(node)
            assert g.health == {"status": "degraded", "healthy": 2, "total": 3}, type(g)
            members = g.replicas if isinstance(g, _vyx.ReplicaGroup) else g.members
            assert members[1]["node_id"] == node and not members[1]["healthy"]
            if routed:
                assert origin not in {g.route_event() for _ in range(6)}
            calls["fail_from"] = None
            again = g.on_node_failure(node)  # a later call re-creates it
            assert again == (bytes([1]) if routed else None)
            assert g.health["status"] == "healthy"
    finally:
        rt.shutdown()


def test_replica_group_routes_scales_and_recovers(cluster, rt):
    m, workers, _ = cluster
    g = _vyx.ReplicaGroup.spawn(rt, "echo", 3, seed(4), "round-robin", host_config={"other": 1})
    try:
        assert repr(g) == f"ReplicaGroup(group_id={g.group_id:#x}, replicas=3, healthy=3)"
        nodes = {r["node_id"] for r in g.replicas}
        assert nodes == {m.node_id} | {w.node_id for w in workers}
        assert [list(r) for r in g.replicas][0] == ["index", "origin_hash", "node_id", "entity_id", "healthy"]
        with pytest.raises(_vyx.GroupError, match="registry-failed: daemon process failed: daemon 0x"):
            _vyx.ReplicaGroup.spawn(rt, "echo", 1, seed(4), "round-robin")
        assert rt.daemon_count() == 3

        origins = [r["origin_hash"] for r in g.replicas]
        assert sorted(g.route_event() for _ in range(3)) == sorted(origins)
        # Each routed event's slot goes back when its delivery returns: far past 10,000 each.
        for i in range(31_000):
            rt.deliver(g.route_event(), event(seq=i + 1))

        victim = g.replicas[1]
        assert g.on_node_failure(victim["node_id"]) == bytes([1])
        moved = g.replicas[1]
        assert moved["origin_hash"] == victim["origin_hash"] and moved["healthy"]
        assert moved["node_id"] != victim["node_id"]
        assert g.on_node_failure(12345) == b""
        assert g.health == {"status": "healthy"}

        g.scale_to(1)
        assert g.replica_count == 1 and rt.daemon_count() == 1
        with pytest.raises(_vyx.GroupError, match="invalid-config: replica_count must be > 0"):
            g.scale_to(0)
        g.scale_to(1)
    finally:
        g.scale_to(1)
        rt.stop(g.replicas[0]["origin_hash"])


def test_consistent_hash_keeps_a_key_on_one_member(rt):
    g = _vyx.ReplicaGroup.spawn(rt, "echo", 3, seed(5), "consistent-hash")
    try:
        first = g.route_event({"routing_key": "k"})
        assert all(g.route_event({"routing_key": "k"}) == first for _ in range(5))
        assert g.route_event({"session_id": "k"}) == first
        with pytest.raises(TypeError):
            g.route_event({"routing_key": 5})
        with pytest.raises(TypeError, match="ctx"):
            g.route_event([])
    finally:
        g.scale_to(1)
        rt.stop(g.replicas[0]["origin_hash"])


def test_fork_group_lineage(rt):
    a = _vyx.ForkGroup.fork(rt, "echo", 0x2A, 7, 2, "least-connections")
    b = _vyx.ForkGroup.fork(rt, "echo", 0x2A, 7, 1, "least-load")
    try:
        assert repr(a) == "ForkGroup(parent=0x2a, fork_seq=7, forks=2, healthy=2)"
        records = a.fork_records
        assert [list(r) for r in records][0] == ["original_origin", "forked_origin", "fork_seq", "from_snapshot_seq"]
        assert all(r["original_origin"] == 0x2A and r["fork_seq"] == 7 and r["from_snapshot_seq"] is None for r in records)
        assert [r["forked_origin"] for r in records] == [mm["origin_hash"] for mm in a.members]
        assert records[0]["forked_origin"] != b.fork_records[0]["forked_origin"]
        assert a.verify_lineage() and b.verify_lineage()
        node = a.members[1]["node_id"]
        assert a.on_node_failure(node) == bytes([1])
        assert a.fork_records == records and a.verify_lineage()
        with pytest.raises(OverflowError):
            _vyx.ForkGroup.fork(rt, "echo", -1, 1, 1, "random")
    finally:
        for g in (a, b):
            origins = [mm["origin_hash"] for mm in g.members]
            g.scale_to(1)
            rt.stop(origins[0])


class Stateless(Echo):
    def snapshot(self):
        return None


def test_standby_group_buffers_syncs_and_promotes(cluster, rt):
    # The buffer's bound is keyword-only: the five parameters before it are the group's own.
    with pytest.raises(TypeError, match=r"^spawn\(\) takes 5 positional arguments but 6 were given$"):
        _vyx.StandbyGroup.spawn(rt, "echo", 3, seed(6), None, 3)
    assert _vyx.StandbyGroup.spawn.__text_signature__ == (
        "(runtime, kind, member_count, group_seed, host_config=None, *, max_buffered_events=65536)")
    s = _vyx.StandbyGroup.spawn(rt, "echo", 3, seed(6), max_buffered_events=3)
    try:
        assert (s.active_index, s.standby_count, s.buffered_event_count) == (0, 2, 0)
        assert [s.member_role(i) for i in range(4)] == ["active", "standby", "standby", None]
        assert s.synced_through(1) == 0 and s.synced_through(9) is None
        first = s.active_origin
        for q in range(1, 4):
            rt.deliver(first, event(b"a", seq=q))
        rt.deliver(s.members[1]["origin_hash"], event(seq=1))  # a standby's event is not buffered
        assert s.buffered_event_count == 3
        through = s.sync_standbys()
        assert s.buffered_event_count == 0
        assert s.synced_through(1) == through == s.synced_through(2)
        for q in range(10, 13):
            rt.deliver(first, event(b"b", seq=q))
        for q in range(13, 15):
            with pytest.raises(_vyx.DaemonError) as info:
                rt.deliver(first, event(b"b", seq=q))
            assert str(info.value) == (f"daemon: daemon process failed: standby group {s.group_id:#x}: event buffer "
                                       "full at max_buffered_events 3; sync_standbys frees it")
        assert (s.buffered_event_count, s.dropped_event_count) == (3, 2)
        promoted = s.promote()
        assert s.active_index == 2 and s.active_origin == promoted
        assert s.member_role(0) == "standby" and not s.members[0]["healthy"]
        assert s.health == {"status": "degraded", "healthy": 2, "total": 3}
        assert s.buffered_event_count == 0
        assert rt.snapshot(promoted) is not None
        assert repr(s) == f"StandbyGroup(group_id={s.group_id:#x}, active_index=2, members=3, buffered=0)"

        # The active member's node fails: the healthy standby takes over, and the member that
        # was there is re-created elsewhere and synced from it.
        failed_node = s.members[2]["node_id"]
        assert s.on_node_failure(failed_node) == s.members[1]["origin_hash"]
        assert s.active_index == 1
        assert s.member_role(2) == "standby" and s.synced_through(2) == s.synced_through(1)
        assert s.members[2]["node_id"] != failed_node and s.members[2]["healthy"]
        assert s.on_node_failure(s.members[0]["node_id"]) is None  # a standby's node
    finally:
        for mm in s.members:
            rt.stop(mm["origin_hash"])


def payloads_of(rt, origin):
    """The payloads an Echo daemon took, in order, read from its snapshot."""
    return re.findall(rb"<\w+>", rt.snapshot(origin))


def test_failovers_in_a_row_lose_nothing_acknowledged(rt):
    s = _vyx.StandbyGroup.spawn(rt, "echo", 3, seed(10))
    try:
        acked = []

        def deliver(*names):
            for n in names:
                p = b"<%s>" % n.encode()
                rt.deliver(s.active_origin, event(p))
                acked.append(p)

        deliver("p0", "p1", "p2")
        s.sync_standbys()
        deliver("q1", "q2")
        s.promote()
        assert payloads_of(rt, s.active_origin) == acked
        deliver("r")
        # The new active member's node fails: the next member takes over with q1 and q2 too.
        assert s.on_node_failure(s.members[s.active_index]["node_id"]) == s.active_origin
        assert payloads_of(rt, s.active_origin) == acked
        deliver("t")
        s.promote()
        assert payloads_of(rt, s.active_origin) == acked
        assert all(payloads_of(rt, m["origin_hash"]) == acked for m in s.members)
    finally:
        for mm in s.members:
            rt.stop(mm["origin_hash"])


def test_promotion_needs_a_healthy_standby(rt):
    s = _vyx.StandbyGroup.spawn(rt, "echo", 2, seed(9))
    try:
        s.promote()
        assert s.active_index == 1 and not s.members[0]["healthy"]
        with pytest.raises(_vyx.GroupError) as info:
            s.promote()
        assert str(info.value) == "daemon: group: no-healthy-member"
        assert s.active_index == 1
        s.on_node_recovery(s.members[0]["node_id"])
        assert s.members[0]["healthy"] and s.member_role(0) == "standby"
    finally:
        for mm in s.members:
            rt.stop(mm["origin_hash"])


def test_sync_of_a_stateless_active_member(cluster):
    m = cluster[0]
    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("stateless", Stateless)
    rt.start()
    try:
        s = _vyx.StandbyGroup.spawn(rt, "stateless", 2, seed(7))
        rt.deliver(s.active_origin, event())
        with pytest.raises(_vyx.GroupError) as info:
            s.sync_standbys()
        assert str(info.value) == "daemon: group: registry-failed: active daemon is stateless"
        assert s.buffered_event_count == 1
    finally:
        rt.shutdown()


def test_standby_and_replica_groups_of_one_seed_collide(rt):
    s = _vyx.StandbyGroup.spawn(rt, "echo", 2, seed(8))
    try:
        with pytest.raises(_vyx.GroupError, match="registry-failed"):
            _vyx.ReplicaGroup.spawn(rt, "echo", 2, seed(8), "round-robin")
        assert rt.daemon_count() == 2
    finally:
        for mm in s.members:
            rt.stop(mm["origin_hash"])


def test_routing_while_another_thread_builds_members(cluster):
    """The group lock is held across factory calls, which take the interpreter lock: a caller
    waiting for the group lock must not hold the interpreter lock meanwhile."""
    import threading

    m = cluster[0]

    def slow():
        time.sleep(0.05)
        return Echo()

    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("slow", slow)
    rt.start()
    try:
        g = _vyx.ReplicaGroup.spawn(rt, "slow", 1, seed(10), "round-robin")
        t = threading.Thread(target=g.scale_to, args=(3,))
        t.start()
        routed = [g.route_event() for _ in range(20)]
        t.join(10)
        assert not t.is_alive() and g.replica_count == 3 and routed
    finally:
        rt.shutdown()


def test_held_slots_come_back_through_either_runtime(rt):
    """Routing without delivering holds a slot each: a member is full at 10,000. A delivery to
    it through the async twin gives one back."""
    import asyncio

    g = _vyx.ReplicaGroup.spawn(rt, "echo", 1, seed(11), "round-robin")
    try:
        origin = g.route_event()
        for _ in range(9_999):
            g.route_event()
        with pytest.raises(_vyx.GroupError, match="no-healthy-member"):
            g.route_event()
        rt.deliver(origin, event())
        assert g.route_event() == origin

        async def one():
            await _vyx.AsyncDaemonRuntime(rt).deliver(origin, event())

        asyncio.run(one())
        assert g.route_event() == origin
    finally:
        rt.stop(g.replicas[0]["origin_hash"])


INTERRUPTED_SYNC = r"""
import os, signal, sys, threading, time
sys.path[:0] = sys.argv[1:]
import _vyx
from compute_helpers import Echo, cluster, event


class Holds(Echo):
    def process(self, e):
        if e.payload == b"hold":
            time.sleep(3)
        return super().process(e)


m, workers, rt = cluster(Holds)
s = _vyx.StandbyGroup.spawn(rt, "echo", 3, bytes([12]) * 32)
rt.deliver(s.active_origin, event(b"a"))
holder = threading.Thread(target=lambda: rt.deliver(s.active_origin, event(b"hold")))
holder.start()
time.sleep(0.2)
sent = []
threading.Timer(0.2, lambda: (sent.append(time.monotonic()), os.kill(os.getpid(), signal.SIGINT))).start()
try:
    s.sync_standbys()
    print("returned")
except KeyboardInterrupt:
    print("interrupted", round(time.monotonic() - sent[0], 2))
except _vyx.GroupError as e:
    print("group error:", e)
holder.join(10)
end = time.monotonic() + 10
while True:  # the interrupted sync goes on on the pool and ends; a later one syncs
    try:
        assert s.sync_standbys() >= 0
        break
    except _vyx.GroupError:
        assert time.monotonic() < end
        time.sleep(0.05)
for x in [rt] + workers + [m]:
    x.shutdown()
"""


def test_ctrl_c_ends_a_sync_waiting_for_a_busy_active_member_and_the_group_syncs_later():
    """Ctrl-C while the main thread's sync_standbys waits for an active member another thread's
    delivery holds (3 s): KeyboardInterrupt at once, the sync going on on the runtime's pool. It
    came once the member was free, and as GroupError "active daemon is stateless": the interrupt
    had landed in the member's snapshot, run on the main thread."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", INTERRUPTED_SYNC, here, os.path.join(here, "..", "mesh")],
                          capture_output=True, text=True, timeout=60, env=os.environ.copy())
    assert done.returncode == 0, done.stderr[-2000:]
    word, *took = done.stdout.split()
    assert word == "interrupted" and float(took[0]) < 1.5, done.stdout + done.stderr[-2000:]
