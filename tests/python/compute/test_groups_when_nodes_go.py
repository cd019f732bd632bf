"""Groups whose members' nodes are worker processes that go: killed (SIGKILL, and perhaps
started again under their own identity), or stopped (SIGSTOP) past the failure detector's
verdict and then resumed (SIGCONT). The groups follow the
runtime's failure detector (`follow_peers`): a standby group has one active member at a time,
hands the role to a standby within the detector's bound, keeps every event its active member
took, and gives the resumed node's member no role back; a replica group losing a member while
events are routed to it keeps routing to the others and puts the member elsewhere; a fork
group puts a fork whose node died elsewhere with its lineage. A group host that is itself stopped
past the bound fails nothing over when it runs again."""

import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import _vyx
import vyx
from compute_helpers import Echo, event

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

PSK = "42" * 32
# Three session time-outs of silence make a verdict: about 3 s with these.
TIMING = dict(heartbeat_interval_ms=200, session_timeout_ms=1000)

# argv: the identity seed's byte, and "back" for a node started again under that identity,
# which the main node (already started) connects to.
WORKER = r"""
import sys, vyx
n = vyx.VyxMesh("127.0.0.1:0", "42" * 32, heartbeat_interval_ms=200, session_timeout_ms=1000,
                identity_seed=bytes([int(sys.argv[1])]) * 32)
print(n.node_id, n.local_addr, n.public_key, flush=True)
main_id = int(sys.stdin.readline())
if sys.argv[2:] == ["back"]:
    n.accept(main_id)
else:
    n.connect(sys.stdin.readline().strip(), sys.stdin.readline().strip(), main_id)
n.start()
n.announce_capabilities({"tags": ["worker"]})
print("up", flush=True)
sys.stdin.read()
n.shutdown()
"""


def payloads_of_state(state):
    """The payloads an Echo daemon took, in order, read from its snapshot."""
    return re.findall(rb"<\w+>", state)


def until(cond, limit):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


class Cluster:
    """This process's node, with a started runtime, and two worker node processes it has heard
    announce themselves: a group of three lands on the three nodes."""

    def __init__(self):
        self.main = vyx.VyxMesh("127.0.0.1:0", PSK, **TIMING)
        self.workers = {}
        self.seeds = {}
        for i in range(2):
            p = subprocess.Popen([sys.executable, "-c", WORKER, str(60 + i)], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE, text=True)
            nid, addr, key = p.stdout.readline().split()
            t = threading.Thread(target=self.main.accept, args=(int(nid),))
            t.start()
            time.sleep(0.05)
            p.stdin.write("%d\n%s\n%s\n" % (self.main.node_id, self.main.local_addr, self.main.public_key))
            p.stdin.flush()
            t.join(10)
            assert p.stdout.readline() == "up\n"
            self.workers[int(nid)] = p
            self.seeds[int(nid)] = 60 + i
        self.main.start()
        assert until(lambda: len(self.main.find_nodes({})) == 2, 5)
        self.rt = _vyx.DaemonRuntime(self.main)
        self.rt.register_factory("echo", Echo)
        self.rt.start()

    def start_again(self, node):
        """Starts the worker `node`, whose process is gone, again under its own identity."""
        self.workers[node].wait()
        p = subprocess.Popen([sys.executable, "-c", WORKER, str(self.seeds[node]), "back"], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
        nid, addr, key = p.stdout.readline().split()
        assert int(nid) == node
        self.workers[node] = p
        p.stdin.write("%d\n" % self.main.node_id)
        p.stdin.flush()
        time.sleep(0.05)
        self.main.connect(addr, key, node)
        assert p.stdout.readline() == "up\n"

    def close(self):
        for p in self.workers.values():
            if p.poll() is None:
                os.kill(p.pid, signal.SIGCONT)
                p.kill()
            p.wait()
        self.rt.shutdown()
        self.main.shutdown()


@pytest.fixture
def cluster():
    c = Cluster()
    yield c
    c.close()


def roles(s):
    return [s.member_role(i) for i in range(s.member_count)]


def on_worker(s, c):
    """Makes the member on the second worker active (a promotion of a synced standby), and
    gives the former active member its health back."""
    s.sync_standbys()
    s.promote()
    s.on_node_recovery(c.main.node_id)
    node = s.members[s.active_index]["node_id"]
    assert node in c.workers and s.health["status"] == "healthy"
    return node


@pytest.mark.parametrize("how", ["kill", "stop"])
def test_the_standby_takes_over_once_and_the_resumed_node_gets_no_role(cluster, how):
    c = cluster
    s = _vyx.StandbyGroup.spawn(c.rt, "echo", 3, bytes([40]) * 32)
    s.follow_peers()
    # An event delivered to the member that was active just as it stopped being so reached a
    # standby, where deliveries are not buffered: it may be kept or not. Every other one must be.
    acked, unsure = [], set()

    def deliver(name):
        p = b"<%s>" % name.encode()
        origin = s.active_origin
        c.rt.deliver(origin, event(p))
        acked.append(p)
        if s.active_origin != origin:
            unsure.add(p)

    def holds_the_acked(origin):
        state = payloads_of_state(c.rt.snapshot(origin))
        kept = set(state)
        return state == [p for p in acked if p not in unsure or p in kept]

    for i in range(5):
        deliver("a%d" % i)
    doomed = on_worker(s, c)
    old = s.active_origin
    # A writer goes on delivering to whichever member is active while the node goes, and the
    # host syncs the standbys every 50 ms, which frees the buffer.
    stop, errors = threading.Event(), []

    def write():
        n = 0
        while not stop.is_set():
            try:
                deliver("w%d" % n)
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                errors.append(repr(e))
            n += 1
            if n % 100 == 0:
                time.sleep(0.001)

    def sync():
        while not stop.wait(0.05):
            try:
                s.sync_standbys()
            except Exception as e:  # noqa: BLE001
                errors.append(repr(e))

    threads = [threading.Thread(target=write), threading.Thread(target=sync)]
    for t in threads:
        t.start()
    try:
        time.sleep(0.2)
        went = time.monotonic()
        if how == "kill":
            c.workers[doomed].kill()
        else:
            process_stop.stop(c.workers[doomed].pid)
        assert until(lambda: s.active_origin != old, 8), "no standby took over"
        took = time.monotonic() - went
        time.sleep(0.2)
    finally:
        stop.set()
        for t in threads:
            t.join(30)
    # A killed process's host refuses the node's packets: the verdict comes at once; a stopped
    # one is silent for three session time-outs.
    assert took < (2 if how == "kill" else 6), took
    assert errors == [] and len(acked) > 1000
    assert roles(s).count("active") == 1
    assert holds_the_acked(s.active_origin) and len(unsure) < 10, unsure
    # The member that was active is put on a live node, as a standby synced from the new one.
    moved = next(m for m in s.members if m["origin_hash"] == old)
    assert moved["node_id"] != doomed and s.member_role(moved["index"]) == "standby"

    if how == "stop":
        os.kill(c.workers[doomed].pid, signal.SIGCONT)
        assert until(lambda: doomed in c.main.find_nodes({}), 10), "the resumed node is heard again"
        time.sleep(0.5)
    active = s.active_origin
    assert roles(s).count("active") == 1 and s.members[s.active_index]["node_id"] != doomed
    for i in range(3):
        deliver("c%d" % i)
    assert s.active_origin == active
    assert holds_the_acked(active)
    s.sync_standbys()
    assert all(holds_the_acked(m["origin_hash"]) for m in s.members)


def test_a_replica_group_losing_a_member_mid_write_routes_to_the_others(cluster):
    c = cluster
    g = _vyx.ReplicaGroup.spawn(c.rt, "echo", 3, bytes([41]) * 32, "round-robin")
    g.follow_peers()
    doomed = next(m["node_id"] for m in g.replicas if m["node_id"] in c.workers)
    errors, routed, stop = [], [], threading.Event()

    def write():
        n = 0
        while not stop.is_set():
            try:
                origin = g.route_event()
                c.rt.deliver(origin, event(b"<w%d>" % n))
                routed.append(origin)
            except Exception as e:  # noqa: BLE001 - every failure is reported below
                errors.append(repr(e))
            n += 1

    t = threading.Thread(target=write)
    t.start()
    try:
        assert until(lambda: len(routed) > 50, 5)
        c.workers[doomed].kill()
        assert until(lambda: all(m["node_id"] != doomed for m in g.replicas), 5), g.replicas
        at = len(routed)
        assert until(lambda: len(routed) > at + 50, 5)
    finally:
        stop.set()
        t.join(10)
    assert errors == []
    # Two nodes are left: the member is put beside another one.
    assert g.health["status"] == "healthy" and {m["node_id"] for m in g.replicas} == set(c.workers) - {doomed} | {
        c.main.node_id}
    # Every member takes events again, the one put elsewhere included.
    assert {g.route_event() for _ in range(3)} == {m["origin_hash"] for m in g.replicas}


def test_a_fork_whose_node_dies_is_put_elsewhere_with_its_lineage(cluster):
    c = cluster
    f = _vyx.ForkGroup.fork(c.rt, "echo", 0x2A, 2, 3, "round-robin")
    f.follow_peers()
    doomed = next(m["node_id"] for m in f.members if m["node_id"] in c.workers)
    before = {m["index"]: m["origin_hash"] for m in f.members}
    c.workers[doomed].kill()
    assert until(lambda: all(m["node_id"] != doomed for m in f.members), 5), f.members
    assert {m["index"]: m["origin_hash"] for m in f.members} == before
    assert f.verify_lineage() and f.health["status"] == "healthy"


def test_a_node_started_again_under_its_own_identity_gets_its_members_back_not_twice(cluster):
    """A worker holding a replica and the active standby member is killed while the standby
    group has no healthy standby (the former active member, promoted away from, is marked
    unhealthy): the replica moves, the standby group is dead. The worker started again as a
    new process under its own identity is heard again: the standby group's active member,
    still recorded there with its state, is healthy again; the replica that moved stays where
    it went. Every member is there once."""
    c = cluster
    g = _vyx.ReplicaGroup.spawn(c.rt, "echo", 3, bytes([43]) * 32, "round-robin")
    s = _vyx.StandbyGroup.spawn(c.rt, "echo", 2, bytes([44]) * 32)
    g.follow_peers()
    s.follow_peers()
    s.sync_standbys()
    s.promote()
    doomed = s.members[s.active_index]["node_id"]
    assert doomed in c.workers and doomed in {m["node_id"] for m in g.replicas}
    for i in range(3):
        c.rt.deliver(s.active_origin, event(b"<a%d>" % i))
    active, daemons = s.active_origin, c.rt.daemon_count()

    c.workers[doomed].kill()
    assert until(lambda: doomed not in {m["node_id"] for m in g.replicas} and not s.active_healthy, 8)
    assert s.health == {"status": "dead"} and s.active_origin == active
    # No standby could take the active role: the group says so on the active member.
    assert [(e["index"], e["kind"], e["failed_node_id"]) for e in s.take_over_errors] == [
        (s.active_index, "no-healthy-member", doomed)]

    c.start_again(doomed)
    assert until(lambda: s.active_healthy, 8), "the node started again is not heard"
    assert s.active_origin == active and s.members[s.active_index]["node_id"] == doomed
    assert payloads_of_state(c.rt.snapshot(active)) == [b"<a0>", b"<a1>", b"<a2>"]
    assert [s.member_role(i) for i in range(2)].count("active") == 1
    assert doomed not in {m["node_id"] for m in g.replicas} and g.health == {"status": "healthy"}
    for group in (g.replicas, s.members):
        origins = [m["origin_hash"] for m in group]
        assert len(set(origins)) == len(origins)
    assert c.rt.daemon_count() == daemons
    assert {g.route_event() for _ in range(3)} == {m["origin_hash"] for m in g.replicas}


HOST = r"""
import sys
sys.path[:0] = sys.argv[1:]
from test_groups_when_nodes_go import Cluster
import _vyx
c = Cluster()
s = _vyx.StandbyGroup.spawn(c.rt, "echo", 3, bytes([42]) * 32)
s.follow_peers()
for line in sys.stdin:
    print(s.active_index, s.health["status"], [m["node_id"] for m in s.members], flush=True)
c.close()
"""


def test_a_group_host_stopped_past_the_bound_fails_nothing_over_when_it_runs_again():
    """The process holding the group is the one stopped (SIGSTOP, 6 s) while its workers run
    on: once continued, its detector does not count the time it was away against them."""
    here = os.path.dirname(os.path.abspath(__file__))
    host = subprocess.Popen([sys.executable, "-c", HOST, here, os.path.join(here, "..", "mesh")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        def state():
            host.stdin.write("?\n")
            host.stdin.flush()
            return host.stdout.readline()

        before = state()
        assert before.startswith("0 healthy "), before
        process_stop.stop(host.pid)
        time.sleep(6)
        os.kill(host.pid, signal.SIGCONT)
        for _ in range(3):
            time.sleep(1)
            assert state() == before
    finally:
        os.kill(host.pid, signal.SIGCONT)
        host.stdin.close()
        host.wait(30)
