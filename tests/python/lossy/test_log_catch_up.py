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


def connect_through_relays(b, others, relays, delay_ms):
    """Connects each of `others` to `b` through a relay of its own in front of `b`."""
    for a in others:
        relay = Relay(b.addr, drop=0.03, delay_ms=delay_ms, jitter_ms=delay_ms / 4, max_datagram=1280 - 28,
                      seed=len(relays) + 1, held=True)
        relays.append(relay)
        b.ask("ACCEPT " + a.id, "ACCEPTING")
        a.ask("CONNECT %s 127.0.0.1:%d %s" % (b.id, relay.port, b.key), "CONNECTED")
        relay.impair()
    b.ask("AWAIT", "ACCEPTED")


# Without delay, and with 20 ms each way (some 40 s for the 9.4 MB of one round of entries).
@pytest.mark.parametrize("delay_ms", [pytest.param(0, marks=pytest.mark.short), 20])
def test_large_entries_catch_up_through_a_lossy_1280_byte_path(tmp_path, delay_ms):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MORE, MESH) for i in range(3)]
    live, ids, relays, figures = list(nodes), [n.id for n in nodes], [], {}
    try:
        for j, b in enumerate(nodes):
            connect_through_relays(b, nodes[:j], relays, delay_ms)
        for n in nodes:
            n.ask("START", "STARTED")
        open_all(nodes, ids)
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None),
                       30)
        assert leader, "a leader is elected and a quorum holds its appends"
        followers = [n for n in nodes if n is not leader]

        # One follower killed: the other makes the quorum that confirms the entries; the killed
        # one, started again on its directory, fetches them.
        gone = followers[0]
        gone.kill()
        live.remove(gone)
        began = time.monotonic()
        assert big(leader, "k", 300000) == [str(2 + len(SIZES)), "True"]
        figures["confirmed"] = time.monotonic() - began
        want = sums(leader)
        assert len(want) == 3 + len(SIZES) and len(set(want)) == len(want)
        again = Node(gone.index, gone.directory, MORE, MESH)
        nodes.append(again)
        connect_through_relays(again, live, relays, delay_ms)
        again.ask("START", "STARTED")
        open_all([again], ids)
        live.append(again)
        figures["restarted"] = catch_up(again, want, 300)

        # The other follower stopped past the failure detector's verdict (not so long that its
        # peers forget its session) while the leader appends, then continued.
        stopped = followers[1]
        process_stop.stop(stopped.proc.pid)
        try:
            assert big(leader, "s", 0)[0] == str(2 + 2 * len(SIZES))
            time.sleep(3.5)
        finally:
            os.kill(stopped.proc.pid, signal.SIGCONT)
        want = sums(leader)
        figures["stopped"] = catch_up(stopped, want, 300)
        assert catch_up(again, want, 300) is not None
        print("seconds:", {k: round(v, 2) for k, v in figures.items()})
        assert sum(r.counts_now()["to_target"]["dropped"] for r in relays) > 0, "the relays lost datagrams"
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
        for r in relays:
            r.close()
