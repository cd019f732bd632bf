"""A take-over that fails says why. The group follows the runtime's failure detector; a worker
process holding a member is killed (SIGKILL); what the group could not do about it (the factory
raising on this node, a re-created standby refusing the active member's state, the new active
member refusing the replay, this runtime stopping) is listed in `take_over_errors` with the member, the failed node and the time, within
the detector's bound; a take-over that succeeds later takes the member off the list."""

import time

import pytest

import _vyx
from compute_helpers import Echo, cluster as local_cluster, event
from test_groups_when_nodes_go import Cluster, on_worker, until


class Brittle(Echo):
    """Echo whose constructor, snapshot, restore or process raises while its name is in `broken`."""

    broken = set()

    def __init__(self):
        if "factory" in Brittle.broken:
            raise RuntimeError("no room for another member")
        super().__init__()

    def process(self, event):
        if "process" in Brittle.broken:
            raise RuntimeError("will not take it")
        return super().process(event)

    def snapshot(self):
        if "snapshot" in Brittle.broken:
            raise RuntimeError("state not given")
        return super().snapshot()

    def restore(self, state):
        if "restore" in Brittle.broken:
            raise RuntimeError("state not taken")
        super().restore(state)


@pytest.fixture
def cluster():
    Brittle.broken = set()
    c = Cluster()
    c.rt.register_factory("brittle", Brittle)
    yield c
    Brittle.broken = set()
    c.close()


def kill_and_wait_for_errors(c, g, doomed):
    went = time.time()
    c.workers[doomed].kill()
    assert until(lambda: g.take_over_errors, 5), "the failed take-over is not reported"
    took = time.time() - went
    # A killed process's host refuses the node's packets: the verdict comes at once.
    assert took < 2, took
    return went


SPAWN = {
    "replica": lambda rt: _vyx.ReplicaGroup.spawn(rt, "brittle", 3, bytes([51]) * 32, "round-robin"),
    "fork": lambda rt: _vyx.ForkGroup.fork(rt, "brittle", 0x51, 4, 3, "round-robin"),
    "standby": lambda rt: _vyx.StandbyGroup.spawn(rt, "brittle", 3, bytes([52]) * 32),
}


@pytest.mark.parametrize("kind", sorted(SPAWN))
def test_a_factory_raising_on_the_taking_node_is_reported_and_a_later_success_clears_it(cluster, kind):
    c = cluster
    g = SPAWN[kind](c.rt)
    g.follow_peers()
    members = g.replicas if kind == "replica" else g.members
    active = g.active_index if kind == "standby" else None
    victim = next(m for m in members if m["node_id"] in c.workers and m["index"] != active)
    doomed = victim["node_id"]
    Brittle.broken = {"factory"}
    went = kill_and_wait_for_errors(c, g, doomed)
    [e] = g.take_over_errors
    assert (e["index"], e["origin_hash"], e["failed_node_id"]) == (victim["index"], victim["origin_hash"], doomed)
    assert e["kind"] == "daemon" and "RuntimeError: no room for another member" in e["message"], e
    assert e["message"].startswith("daemon: group: daemon: ")
    assert went <= e["at"] <= time.time()
    assert g.health["status"] == "degraded"

    # The host retries once the factory gives members again.
    Brittle.broken = set()
    g.on_node_failure(doomed)
    assert g.take_over_errors == []
    members = g.replicas if kind == "replica" else g.members
    moved = members[victim["index"]]
    assert moved["node_id"] != doomed and moved["healthy"] and g.health["status"] == "healthy"


# What breaks, and what the take-over record and a sync say of it. An active member whose
# snapshot raises keeps state it cannot give: not a stateless one, whose sync is no failure.
STATE_NOT_SYNCED = {
    "restore": "state not taken",
    "snapshot": "snapshot failed: snapshot of daemon kind 'brittle' raised: RuntimeError: state not given",
}


@pytest.mark.parametrize("broken", sorted(STATE_NOT_SYNCED))
def test_a_re_created_standby_that_cannot_take_the_active_members_state_is_reported(cluster, broken):
    c = cluster
    s = SPAWN["standby"](c.rt)
    s.follow_peers()
    c.rt.deliver(s.active_origin, event(b"<kept>"))
    victim = next(m for m in s.members if m["node_id"] in c.workers and m["index"] != s.active_index)
    Brittle.broken = {broken}
    kill_and_wait_for_errors(c, s, victim["node_id"])
    [e] = s.take_over_errors
    # Re-created elsewhere, but with no state: a failover to it would lose what the active had.
    assert e["index"] == victim["index"] and e["kind"] == "registry-failed", e
    assert "syncing from the active member" in e["message"] and STATE_NOT_SYNCED[broken] in e["message"], e
    assert s.members[victim["index"]]["node_id"] != victim["node_id"]
    with pytest.raises(_vyx.GroupError, match="^daemon: group: registry-failed: ") as raised:
        s.sync_standbys()
    assert STATE_NOT_SYNCED[broken] in str(raised.value)
    # Synced by hand once the state is taken again; the member stays listed until a take-over
    # succeeds for it.
    Brittle.broken = set()
    s.sync_standbys()
    assert [x["index"] for x in s.take_over_errors] == [victim["index"]]


def test_a_new_active_member_refusing_the_replay_is_reported(cluster):
    c = cluster
    s = SPAWN["standby"](c.rt)
    s.follow_peers()
    doomed = on_worker(s, c)
    old = s.active_index
    for i in range(3):
        c.rt.deliver(s.active_origin, event(b"<b%d>" % i))
    Brittle.broken = {"process"}
    kill_and_wait_for_errors(c, s, doomed)
    [e] = s.take_over_errors
    assert e["index"] == s.active_index != old and e["failed_node_id"] == doomed, e
    assert e["kind"] == "daemon" and "replaying buffered event" in e["message"] and "will not take it" in e["message"]


@pytest.mark.parametrize("stopping", ["runtime", "node"])
def test_a_stopping_runtime_re_creates_nothing_and_says_so(stopping):
    """Nothing is put into a runtime that is shutting down (it would outlive the shutdown
    there); the members that were not re-created say so."""
    m, workers, rt = local_cluster()
    try:
        g = _vyx.ReplicaGroup.spawn(rt, "echo", 3, bytes([53]) * 32, "round-robin")
        victim = next(x for x in g.replicas if x["node_id"] == workers[0].node_id)
        daemons = rt.daemon_count()
        if stopping == "runtime":
            rt.shutdown()
            daemons = 0
        else:
            m.shutdown()
        with pytest.raises(_vyx.GroupError, match="^daemon: group: not-ready$"):
            g.on_node_failure(victim["node_id"])
        assert rt.daemon_count() == daemons
        assert [(e["index"], e["kind"]) for e in g.take_over_errors] == [(victim["index"], "not-ready")]
        assert g.replicas[victim["index"]]["node_id"] == victim["node_id"]
    finally:
        rt.shutdown()
        for n in workers + [m]:
            n.shutdown()
