"""Log replication when nodes die, from Python: node processes on loopback replicate one
persistent pinned channel; the leader is killed with SIGKILL after appends confirmed by
Rezaz.wait_replicated, and every confirmed append is on the survivors. A node that comes back
with appends nobody else holds, after another leader wrote other events at those seqs, reports
where its log parts (replication_state, the metrics text) and serves only the shared part."""

import json
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

CHANNEL = "py/failover"

# One node: commands on stdin, one reply line each (and ACK lines from the writer).
NODE = textwrap.dedent("""
    import json, os, sys, threading, time, _vyx

    CHANNEL = "py/failover"
    seed, directory = bytes([int(sys.argv[1])] * 32), sys.argv[2]
    node = _vyx.VyxMesh("127.0.0.1:0", "ab" * 32, identity_seed=seed, **json.loads(os.environ.get("VYX_TEST_MESH", "{}")))
    lock = threading.Lock()

    def say(*words):
        with lock:
            sys.stdout.write(" ".join(str(w) for w in words) + "\\n")
            sys.stdout.flush()

    say("READY", node.node_id, node.local_addr, node.public_key)
    accepts, rezaz, log, quiet, writer, started = [], None, None, threading.Event(), None, False

    def append(payload):
        # None when this node is not the settled leader within 3 s.
        end = time.monotonic() + 3
        while True:
            try:
                return log.append(payload)
            except _vyx.RezazError:
                if time.monotonic() > end:
                    return None
                time.sleep(0.005)

    def write():
        # Batches of eight appends, each confirmed by one wait for its last seq.
        n = 0
        while not quiet.is_set():
            batch = []
            for _ in range(8):
                payload = b"w%d-%d" % (node.node_id % 1000, n)
                n += 1
                try:
                    batch.append((log.append(payload), payload))
                except _vyx.RezazError:
                    time.sleep(0.005)
                    break
            if batch and rezaz.wait_replicated(CHANNEL, batch[-1][0], 2000):
                for seq, payload in batch:
                    say("ACK", seq, payload.decode())

    def flood():
        # Appends without waiting, as fast as this node takes them.
        n = 0
        while not quiet.is_set():
            try:
                log.append(b"f%d-%d" % (node.node_id % 1000, n))
                n += 1
            except _vyx.RezazError:
                time.sleep(0.005)

    # Commands a test adds (argv[3]: code that fills MORE with handlers of a command's words).
    MORE = {}
    if len(sys.argv) > 3:
        exec(sys.argv[3])

    for line in sys.stdin:
        w = line.split()
        if w[0] in MORE:
            MORE[w[0]](w[1:])
        elif w[0] == "ACCEPT":
            t = threading.Thread(target=node.accept, args=(int(w[1]),))
            t.start()
            accepts.append(t)
            time.sleep(0.05)  # the answer's waiter is in place before the peer dials
            say("ACCEPTING")
        elif w[0] == "AWAIT":
            for t in accepts:
                t.join(10)
            accepts = []
            say("ACCEPTED")
        elif w[0] == "CONNECT":
            node.connect(w[2], w[3], int(w[1]))
            say("CONNECTED")
        elif w[0] == "START":
            if not started:
                node.start()
                started = True
            say("STARTED")
        elif w[0] == "OPEN":
            rezaz = _vyx.Rezaz(directory)
            rezaz.enable_replication(node)
            log = rezaz.open_file(CHANNEL, persistent=True, replication=True, replication_placement="pinned",
                                  replication_pinned_nodes=[int(x) for x in w[1:]], replication_heartbeat_ms=100)
            say("OPENED")
        elif w[0] == "WRITE":
            writer = threading.Thread(target=write)
            writer.start()
        elif w[0] == "FLOOD":
            writer = threading.Thread(target=flood)
            writer.start()
        elif w[0] == "QUIET":
            quiet.set()
            if writer:
                writer.join()
            quiet.clear()
            say("QUIETED")
        elif w[0] == "APPEND":  # APPEND <prefix> <count> <wait_ms>: the last seq and the wait's answer
            last = None
            for i in range(int(w[2])):
                last = append(b"%s%d" % (w[1].encode(), i))
                if last is None:
                    break
            say("APPENDED", last, last is not None and rezaz.wait_replicated(CHANNEL, last, int(w[3])))
        elif w[0] == "STATE":
            s = rezaz.replication_state(CHANNEL)
            say("STATE", s["role"], s["next_seq"], s["replicated_through"], s["diverged_at"])
        elif w[0] == "DUMP":
            say("DUMP", *[e.payload.decode() for e in log.read_range(0, 1 << 40)])
        elif w[0] == "METRICS":
            say("METRICS", json.dumps(rezaz.replication_prometheus_text()))
        elif w[0] == "EXIT":
            break
    quiet.set()
    node.shutdown()
""")


class Node:
    def __init__(self, index, directory, more="", mesh_kw=None):
        # mesh_kw: keywords of the node's VyxMesh (path_mtu, heartbeat_interval_ms, ...).
        self.index, self.directory, self.more, self.mesh_kw = index, directory, more, mesh_kw
        env = dict(os.environ, VYX_TEST_MESH=json.dumps(mesh_kw or {}))
        self.proc = subprocess.Popen([sys.executable, "-c", NODE, str(index + 1), directory] + ([more] if more else []),
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        self.lines, self.acks, self.cv, self.ended = [], [], threading.Condition(), threading.Event()
        threading.Thread(target=self._read, daemon=True).start()
        _, self.id, self.addr, self.key = self.expect("READY").split()

    def _read(self):
        for line in self.proc.stdout:
            with self.cv:
                if line.startswith("ACK "):
                    _, seq, payload = line.split()
                    self.acks.append((int(seq), payload))
                else:
                    self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.ended.set()
            self.cv.notify_all()

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def expect(self, word, limit=15.0):
        end = time.monotonic() + limit
        with self.cv:
            while True:
                while self.lines:
                    line = self.lines.pop(0)
                    if line.split()[0] == word:
                        return line
                left = end - time.monotonic()
                assert left > 0 and not self.ended.is_set(), "node %d gave no %s" % (self.index, word)
                self.cv.wait(left)

    def ask(self, line, word):
        self.send(line)
        return self.expect(word).split()[1:]

    def state(self):
        role, nxt, through, diverged = self.ask("STATE", "STATE")
        return role, int(nxt), int(through), None if diverged == "None" else int(diverged)

    def dump(self):
        return self.ask("DUMP", "DUMP")

    def metrics(self):
        self.send("METRICS")
        return json.loads(self.expect("METRICS")[len("METRICS "):])

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait()
        self.ended.wait(10)  # every line it wrote has been read

    def stop(self):
        if self.proc.poll() is None:
            self.send("EXIT")
            self.proc.wait(10)


def connect(b, others):
    """Connects `b` to each of `others` (b answers)."""
    for a in others:
        b.ask("ACCEPT " + a.id, "ACCEPTING")
        a.ask("CONNECT %s %s %s" % (b.id, b.addr, b.key), "CONNECTED")
    b.ask("AWAIT", "ACCEPTED")


def join(nodes):
    """Connects every pair (the later node answers) and starts the nodes."""
    for j, b in enumerate(nodes):
        connect(b, nodes[:j])
    for n in nodes:
        n.ask("START", "STARTED")


def open_all(nodes, ids):
    for n in nodes:
        n.ask("OPEN " + " ".join(ids), "OPENED")


def until(cond, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.05)
    return cond()


def writing(nodes):
    """Joins the nodes, opens the channel on each and has each write; the leader once it has
    confirmed 40 appends."""
    join(nodes)
    open_all(nodes, [n.id for n in nodes])
    for n in nodes:
        n.send("WRITE")
    leader = until(lambda: next((n for n in nodes if len(n.acks) >= 40), None))
    assert leader, "a leader is elected and its appends are confirmed"
    return leader


def test_appends_confirmed_by_the_wait_survive_a_killed_leader(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i))) for i in range(3)]
    try:
        leader = writing(nodes)
        time.sleep(random.uniform(0, 0.3))
        leader.kill()
        confirmed = list(leader.acks)
        survivors = [n for n in nodes if n is not leader]
        roles = until(lambda: sorted(s.state()[0] for s in survivors) == ["follower", "leader"], 5.0)
        assert roles, "the survivors agree on one leader"
        for s in survivors:
            s.ask("QUIET", "QUIETED")
        # The follower holds the leader's log (its replicated-through seq is its own end).
        def settled():
            st = sorted(s.state() for s in survivors)
            return st[0][0] == "follower" and st[0][1] == st[1][1] == st[0][2]
        assert until(settled, 5.0), [s.state() for s in survivors]
        logs = [s.dump() for s in survivors]
        assert logs[0] == logs[1]
        for seq, payload in confirmed + survivors[0].acks + survivors[1].acks:
            assert seq < len(logs[0]) and logs[0][seq] == payload, "confirmed append at seq %d lost" % seq
    finally:
        for n in nodes:
            n.stop()


def test_a_returning_node_reports_where_its_log_parts_and_serves_only_the_shared_part(tmp_path):
    a, b = Node(0, str(tmp_path / "a")), Node(1, str(tmp_path / "b"))
    nodes, ids = [a, b], [a.id, b.id]
    try:
        join([a, b])
        open_all([a, b], ids)
        # The settled leader takes the appends (a node that led for a moment may step down).
        leader = until(lambda: next((n for n in (a, b) if n.ask("APPEND e 5 5000", "APPENDED") == ["4", "True"]), None))
        assert leader, "one node leads and a quorum holds its appends"
        follower = b if leader is a else a
        follower.kill()
        # Alone, the leader still takes appends (they return once in its own log), but no wait
        # confirms them.
        assert leader.ask("APPEND lost 2 300", "APPENDED") == ["6", "False"]
        leader.kill()
        # The follower comes back alone, leads, and writes other events at those seqs.
        follower = Node(follower.index, follower.directory)
        nodes.append(follower)
        follower.ask("START", "STARTED")
        open_all([follower], ids)
        assert follower.ask("APPEND other 3 0", "APPENDED")[0] == "7"
        assert follower.state()[0] == "leader"
        # The old leader comes back with its two unconfirmed events and finds its log parts at 5.
        leader = Node(leader.index, leader.directory)
        nodes.append(leader)
        join([follower, leader])
        open_all([leader], ids)
        state = until(lambda: (lambda s: s if s[3] is not None else None)(leader.state()))
        # It may already follow the node that leads by the time it reports the parting.
        assert state[0] in ("idle", "follower") and state[1:] == (7, 0, 5), state
        assert leader.dump() == ["e0", "e1", "e2", "e3", "e4"], "only the shared part is served"
        assert leader.metrics().endswith('\ndorozivod_replication_diverged_at_seq{channel="%s"} 5\n' % CHANNEL)
        assert "diverged_at" not in follower.metrics()
        assert follower.dump() == ["e0", "e1", "e2", "e3", "e4", "other0", "other1", "other2"]
        assert follower.state()[3] is None
    finally:
        for n in nodes:
            n.stop()


def nft(*words):
    subprocess.run(["nft", *words], check=True, capture_output=True)


@pytest.mark.skipif(os.geteuid() != 0 or not shutil.which("nft"), reason="needs root and nft to cut two loopback ports apart")
@pytest.mark.parametrize("rival", ["waits", "floods"])
def test_a_leader_cut_off_from_one_follower_and_its_rival_confirm_only_appends_a_majority_holds(tmp_path, rival):
    # The leader and one follower stop hearing each other (the other follower hears both): that
    # follower elects itself, so two leaders take appends, and the follower both can reach
    # reports its log to both. A wait confirms an append only once a majority holds that append.
    # A rival that appends without waiting outgrows the leader, and the follower in between
    # turns to it: that follower never appends one leader's events after the other's, and each
    # node either holds a part of the last leader's log or says where its own parts from it.
    nodes = [Node(i, str(tmp_path / ("node%d" % i))) for i in range(3)]
    table = "vyx_test_%d" % os.getpid()
    try:
        leader = writing(nodes)
        cut = next(n for n in nodes if n is not leader)
        ports = [a.addr.rsplit(":", 1)[1] for a in (leader, cut)]
        nft("add", "table", "inet", table)
        nft("add", "chain", "inet", table, "in", "{ type filter hook input priority 0 ; }")
        for a, b in (ports, ports[::-1]):
            nft("add", "rule", "inet", table, "in", "udp", "sport", a, "udp", "dport", b, "drop")
        assert until(lambda: cut.state()[0] == "leader", 5.0), "the cut-off follower elects itself"
        if rival == "floods":
            cut.ask("QUIET", "QUIETED")
            cut.send("FLOOD")
        time.sleep(2)
        nft("delete", "table", "inet", table)
        for n in nodes:
            n.ask("QUIET", "QUIETED")
        time.sleep(1)
        logs, states = [n.dump() for n in nodes], [n.state() for n in nodes]
        # A node whose log parts from the leader's serves only the shared part and says where
        # it parts; what it holds past that is its own (a confirmed append of the leader cut off
        # may be there, when the rival's longer log won).
        parted = [st[3] for st in states]
        for n in nodes:
            for seq, payload in n.acks:
                holders = sum(1 for log, at, st in zip(logs, parted, states)
                              if (seq < len(log) and log[seq] == payload) or (at is not None and at <= seq < st[1]))
                assert holders >= 2, "node %d confirmed %s at seq %d, held by %d node(s)" % (n.index, payload, seq, holders)
        whole = next(log for log, st in zip(logs, states) if st[0] == "leader")
        for n, log, st in zip(nodes, logs, states):
            assert log == whole[:len(log)], "node %d serves a log that is not the leader's" % n.index
            if len(log) < st[1]:
                assert st[3] == len(log), "node %d hides part of its log without saying where it parts" % n.index
    finally:
        subprocess.run(["nft", "delete", "table", "inet", table], capture_output=True)
        for n in nodes:
            n.stop()
