"""A follower of a replicated log stopped (SIGSTOP) for 40 s, past the time its peers keep a
peer declared failed (30 session time-outs, 30 s here), then continued: it should hear the
leader again, follow it and fetch what it missed. Its peers have evicted it meanwhile and drop
what it sends on the sessions it still holds: it dials them again, and until it hears a quorum
it may not lead (it used to elect itself and lead beside the leader, with the shorter log)."""

import os
import signal
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replication_failures import Node, join, open_all, until

MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


@pytest.mark.slow
def test_a_follower_stopped_past_its_peers_memory_of_it_follows_once_continued(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), "", MESH) for i in range(3)]
    try:
        join(nodes)
        open_all(nodes, [n.id for n in nodes])
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None))
        assert leader, "a leader is elected and a quorum holds its appends"
        stopped = next(n for n in nodes if n is not leader)
        process_stop.stop(stopped.proc.pid)
        try:
            assert leader.ask("APPEND s 4 5000", "APPENDED") == ["6", "True"]
            time.sleep(40)
        finally:
            os.kill(stopped.proc.pid, signal.SIGCONT)
        assert until(lambda: stopped.state() == ("follower", 7, 7, None), 15), [n.state() for n in nodes]
        assert stopped.dump() == leader.dump()
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, signal.SIGCONT)
            n.stop()
