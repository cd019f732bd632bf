"""Entries past one packet (8 KiB to the largest a replicated log takes) on three node processes
while nodes go away: a follower killed (SIGKILL) while the leader appends them and started again
on its directory catches up; a follower stopped (SIGSTOP) and continued catches up; the leader
killed after a quorum confirmed them leaves them on both survivors, whose new leader takes more.
Every log ends equal to the leader's, each entry once and whole, and the catch-ups are timed."""

import hashlib
import os
import random
import sys
import textwrap
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

from test_replication_failures import Node, connect, join, open_all, until

LARGEST = 8 * 1024 * 1024 - 63 - 12  # the largest entry a replicated log takes
SIZES = [8 * 1024, 64 * 1024, 1024 * 1024, LARGEST]

# BIG <tag> <wait_ms> <size>...: one entry of each size (retried until this node leads, 5 s at
# most), then the wait for a quorum on the last. SUMS: each entry's size and digest, in order.
MORE = textwrap.dedent(r'''
    import hashlib

    def entry(tag, i, size):
        head = b"%s-%d:" % (tag.encode(), i)
        return (head + hashlib.sha256(head).digest() * (size // 32 + 1))[:size]

    def _big(w):
        last = None
        for i, size in enumerate(int(x) for x in w[2:]):
            end = time.monotonic() + 5
            while True:
                try:
                    last = log.append(entry(w[0], i, size))
                    break
                except _vyx.RezazError:
                    if time.monotonic() > end:
                        say("BIGGED", "refused")
                        return
                    time.sleep(0.005)
        say("BIGGED", last, rezaz.wait_replicated(CHANNEL, last, int(w[1])))

    def _sums(_):
        say("SUMS", *["%d:%s" % (len(e.payload), hashlib.sha256(e.payload).hexdigest()[:16])
                      for e in log.read_range(0, 1 << 40)])

    MORE.update(BIG=_big, SUMS=_sums)
''')

MESH = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def sums(node):
    return node.ask("SUMS", "SUMS")


def catch_up(node, want, limit):
    """Seconds until `node` serves exactly `want` (fails past `limit`)."""
    began = time.monotonic()
    assert until(lambda: sums(node) == want, limit), (len(sums(node)), len(want))
    return time.monotonic() - began


def big(node, tag, wait_ms=30000, sizes=SIZES):
    node.send("BIG %s %d %s" % (tag, wait_ms, " ".join(map(str, sizes))))
    return node.expect("BIGGED", 15 + wait_ms / 1000).split()[1:]


def test_large_entries_reach_a_follower_killed_stopped_or_outliving_its_leader(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MORE, MESH) for i in range(3)]
    live, ids = list(nodes), [n.id for n in nodes]
    figures = {}
    try:
        join(nodes)
        open_all(nodes, ids)
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None))
        assert leader, "a leader is elected and a quorum holds its appends"
        followers = [n for n in nodes if n is not leader]

        # A follower killed while the leader appends: the other follower makes the quorum, and
        # the killed one, started again on its directory, fetches what it missed.
        gone = followers[0]
        gone.kill()
        live.remove(gone)
        assert big(leader, "k") == [str(2 + len(SIZES)), "True"]
        want = sums(leader)
        assert len(want) == 3 + len(SIZES) and len(set(want)) == len(want)
        again = Node(gone.index, gone.directory, MORE, MESH)
        nodes.append(again)
        connect(again, live)
        again.ask("START", "STARTED")
        open_all([again], ids)
        live.append(again)
        figures["restarted"] = catch_up(again, want, 60)
        assert sums(followers[1]) == want

        # A follower stopped while the leader appends, continued after the failure detector's
        # verdict on it.
        stopped = followers[1]
        process_stop.stop(stopped.proc.pid)
        try:
            assert big(leader, "s") == [str(2 + 2 * len(SIZES)), "True"]
            time.sleep(3.5)
        finally:
            os.kill(stopped.proc.pid, 18)  # SIGCONT
        want = sums(leader)
        figures["stopped"] = catch_up(stopped, want, 60)

        # The leader killed once a quorum holds a batch: both survivors keep it, and the one that
        # leads next takes more that reach the other.
        assert big(leader, "l") == [str(2 + 3 * len(SIZES)), "True"]
        want = sums(leader)
        leader.kill()
        live.remove(leader)
        started = time.monotonic()
        got = until(lambda: next((n for n in live if big(n, "n", 30000, SIZES[:2]) [1:] == ["True"]), None), 30)
        assert got, "a survivor leads and a quorum holds its appends"
        figures["failover"] = time.monotonic() - started
        want = sums(got)
        assert len(want) == 3 + 3 * len(SIZES) + 2 and len(set(want)) == len(want)
        other = next(n for n in live if n is not got)
        catch_up(other, want, 30)
        print("catch-up seconds:", {k: round(v, 2) for k, v in figures.items()})
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, 18)
            n.stop()


def expected_sums(tag, sizes):
    """What SUMS reports for the entries BIG <tag> appends."""
    out = []
    for i, size in enumerate(sizes):
        head = b"%s-%d:" % (tag.encode(), i)
        e = (head + hashlib.sha256(head).digest() * (size // 32 + 1))[:size]
        out.append("%d:%s" % (size, hashlib.sha256(e).hexdigest()[:16]))
    return out


@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_leader_gone_while_its_large_entries_stream_leaves_one_log_of_whole_entries(tmp_path, how):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MORE, MESH) for i in range(5)]
    ids = [n.id for n in nodes]
    try:
        join(nodes)
        open_all(nodes, ids)
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None))
        assert leader, "a leader is elected and a quorum holds its appends"
        others = [n for n in nodes if n is not leader]
        # Appended without a wait, the leader goes while the followers fetch them.
        assert big(leader, "old", 0, [LARGEST] * 3)[0] == "5"
        time.sleep(random.uniform(0, 0.6))  # before, between or after the followers' fetches
        if how == "killed":
            leader.kill()
        else:
            process_stop.stop(leader.proc.pid)
        gone = time.monotonic()
        try:
            def elected():
                n = next((n for n in others if n.state()[0] == "leader"), None)
                return n if n is not None and big(n, "new", 30000, SIZES)[1:] == ["True"] else None
            new = until(elected, 30)
            assert new, [n.state() for n in others]
            print("new leader's entries confirmed after %.2f s" % (time.monotonic() - gone))
        finally:
            if how == "stopped":
                os.kill(leader.proc.pid, 18)
        want = sums(new)
        small = want[:3]
        old = expected_sums("old", [LARGEST] * 3)
        # The new leader holds some prefix of the old leader's entries, each whole, then its own.
        kept = len(want) - 3 - len(SIZES)
        print("entries of the old leader kept:", kept)
        assert want[3:3 + kept] == old[:kept] and want[3 + kept:] == expected_sums("new", SIZES), want
        for n in others:
            catch_up(n, want, 60)
        if how == "stopped":
            # Continued, the old leader follows the new one, or says where its log parts.
            def settled():
                st = leader.state()
                return st[0] == "follower" and sums(leader) == want or (st[3] is not None and st[0] != "leader")
            assert until(settled, 30), leader.state()
            got = sums(leader)
            assert got == want[:len(got)] and len(got) >= 3 and got[:3] == small
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, 18)
            n.stop()


def test_a_follower_killed_again_and_again_while_it_fetches_large_entries_ends_with_the_log_once(tmp_path):
    nodes = [Node(i, str(tmp_path / ("node%d" % i)), MORE, MESH) for i in range(3)]
    ids = [n.id for n in nodes]
    try:
        join(nodes)
        open_all(nodes, ids)
        leader = until(lambda: next((n for n in nodes if n.ask("APPEND e 3 5000", "APPENDED") == ["2", "True"]), None))
        assert leader, "a leader is elected and a quorum holds its appends"
        live = [n for n in nodes if n is not leader]
        fetching = live.pop()
        fetching.kill()
        live.append(leader)
        assert big(leader, "k", 30000, [LARGEST] * 4 + SIZES) == [str(2 + 4 + len(SIZES)), "True"]
        want = sums(leader)
        # Started again on its directory and killed while it fetches, at random points.
        for _ in range(4):
            fetching = Node(fetching.index, fetching.directory, MORE, MESH)
            nodes.append(fetching)
            connect(fetching, live)
            fetching.ask("START", "STARTED")
            open_all([fetching], ids)
            time.sleep(random.uniform(0, 0.4))
            fetching.kill()
        fetching = Node(fetching.index, fetching.directory, MORE, MESH)
        nodes.append(fetching)
        connect(fetching, live)
        fetching.ask("START", "STARTED")
        open_all([fetching], ids)
        catch_up(fetching, want, 60)
        # The point replicated through comes with the leader's next word after the entries.
        followed = ("follower", len(want), len(want), None)
        assert until(lambda: fetching.state() == followed, 15), fetching.state()
    finally:
        for n in nodes:
            if n.proc.poll() is None:
                os.kill(n.proc.pid, 18)
            n.stop()
