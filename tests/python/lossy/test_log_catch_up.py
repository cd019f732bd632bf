"""A replicated log's entries past one packet (8 KiB to the largest it takes) between three node
processes whose every link passes through the impairing relay at a 1,280-byte MTU and 3 % loss:
a follower killed (SIGKILL) while the leader appends them, started again on its directory, and a
follower stopped (SIGSTOP) past the failure detector's verdict, then continued, each catch up.
Every log ends equal to the leader's, each entry once and whole; the catch-ups are timed."""

import os
import signal
import sys
import time

import pytest

from lossy_lab import Relay

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "rezaz"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
import process_stop  # noqa: E402
from test_large_entries_when_nodes_go import MORE, SIZES, big, catch_up, sums  # noqa: E402
from test_replication_failures import Node, open_all, until  # noqa: E402

MESH = {"path_mtu": 1280, "heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def connect_through_relays(b, others, relays):
    """Connects each of `others` to `b` through a relay of its own in front of `b`."""
    for a in others:
        relay = Relay(b.addr, drop=0.03, max_datagram=1280 - 28, seed=len(relays) + 1, held=True)
        relays.append(relay)
        b.ask("ACCEPT " + a.id, "ACCEPTING")
        a.ask("CONNECT %s 127.0.0.1:%d %s" % (b.id, relay.port, b.key), "CONNECTED")
        relay.impair()
    b.ask("AWAIT", "ACCEPTED")


@pytest.mark.short
def test_large_entries_catch_up_through_a_lossy_1280_byte_path(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MORE, MESH) for i in range(3)]
    live, ids, relays, figures = list(nodes), [n.id for n in nodes], [], {}
    try:
        for j, b in enumerate(nodes):
            connect_through_relays(b, nodes[:j], relays)
        for n in nodes:
            n.ask("START", "STARTED")
        open_all(nodes, ids)
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None),
                       30)
        assert leader, "a leader is elected and a quorum holds its appends"
        followers = [n for n in nodes if n is not leader]

        gone = followers[0]
        gone.kill()
        live.remove(gone)
        began = time.monotonic()
        assert big(leader, "k", 120000) == [str(2 + len(SIZES)), "True"]
        figures["confirmed"] = time.monotonic() - began
        want = sums(leader)
        assert len(want) == 3 + len(SIZES) and len(set(want)) == len(want)
        again = Node(gone.index, gone.directory, MORE, MESH)
        nodes.append(again)
        connect_through_relays(again, live, relays)
        again.ask("START", "STARTED")
        open_all([again], ids)
        live.append(again)
        figures["restarted"] = catch_up(again, want, 120)

        stopped = followers[1]
        process_stop.stop(stopped.proc.pid)
        try:
            assert big(leader, "s", 120000) == [str(2 + 2 * len(SIZES)), "True"]
            time.sleep(3.5)
        finally:
            os.kill(stopped.proc.pid, signal.SIGCONT)
        figures["stopped"] = catch_up(stopped, sums(leader), 120)
        assert sums(again) == sums(leader)
        print("seconds:", {k: round(v, 2) for k, v in figures.items()})
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
        for r in relays:
            r.close()
