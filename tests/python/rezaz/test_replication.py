"""Log replication from Python: two nodes on loopback replicate a pinned channel; only the leader
takes appends; placements without peers keep appends local; the metrics text and the reopen
rules of a replicated channel."""

import threading
import time

import pytest

import _vyx

PSK = "ab" * 32


def connected_pair():
    a = _vyx.VyxMesh("127.0.0.1:0", PSK)
    b = _vyx.VyxMesh("127.0.0.1:0", PSK)
    answered = {}
    t = threading.Thread(target=lambda: answered.update(addr=a.accept(b.node_id)))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)
    a.start()
    b.start()
    return a, b


def until(cond, limit=10.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        got = cond()
        if got:
            return got
        time.sleep(0.02)
    return cond()


def test_a_pinned_channel_replicates_and_only_its_leader_appends():
    a, b = connected_pair()
    try:
        pinned = [a.node_id, b.node_id]
        files = []
        for node in (a, b):
            r = _vyx.Rezaz()
            r.enable_replication(node)
            r.enable_replication(node)  # the first binding stays
            files.append((r, r.open_file("py/orders", replication=True, replication_placement="pinned",
                                         replication_pinned_nodes=pinned, replication_heartbeat_ms=100)))
            assert r.replication_runtime_count() == 1

        def leader():
            for i, (_, f) in enumerate(files):
                try:
                    f.append(b"first")
                    return i + 1
                except _vyx.RezazError as err:
                    assert str(err) == "append: replication: appends go to the leader"
            return None

        won = until(leader)
        assert won, "a leader takes appends within a few heartbeats"
        lead, follow = files[won - 1][1], files[2 - won][1]
        with pytest.raises(_vyx.RezazError, match="^append: replication: appends go to the leader$"):
            follow.append(b"refused")
        lead.append_batch([b"second", b"third"])
        assert until(lambda: len(follow) == 3)
        assert [e.payload for e in follow.read_range(0, 3)] == [b"first", b"second", b"third"]
        text = files[won - 1][0].replication_prometheus_text()
        assert 'dorozivod_leader_changes_total{channel="py/orders"} 1\n' in text
        assert 'dorozivod_replication_sync_bytes_total{channel="py/orders"} 0\n' not in text
    finally:
        a.shutdown()
        b.shutdown()


def test_placements_without_peers_keep_local_appends_and_reopens_must_match():
    node = _vyx.VyxMesh("127.0.0.1:0", PSK)
    node.start()
    try:
        r = _vyx.Rezaz()
        r.enable_replication(node)
        f = r.open_file("py/local", replication=True, replication_placement="colocation_strict")
        assert f.append(b"x") == 0
        assert r.replication_runtime_count() == 1
        assert 'dorozivod_replication_skip_ahead_total{channel="py/local"} 0\n' in r.replication_prometheus_text()
        for kwargs, message in [
            ({}, "open_file: channel error: reopen of 'py/local' omitted the replication config; the original "
                 "opened with replication"),
            ({"replication": True, "replication_heartbeat_ms": 200},
             "open_file: channel error: reopen of 'py/local' supplied a replication config different from the "
             "original"),
        ]:
            with pytest.raises(_vyx.RezazError) as err:
                r.open_file("py/local", **kwargs)
            assert str(err.value) == message
        assert r.open_file("py/local", replication=True, replication_placement="colocation_strict").__len__() == 1
        r.open_file("py/plain")
        with pytest.raises(_vyx.RezazError) as err:
            r.open_file("py/plain", replication=True)
        assert str(err.value) == ("open_file: channel error: reopen of 'py/plain' specified a replication config; "
                                  "the original opened without replication")
    finally:
        node.shutdown()


def test_entries_past_one_packet_replicate_whole_and_in_order():
    """Entries of 8 KiB + 1, 64 KiB, 1 MiB and the largest a message in pieces carries (8 MiB
    less the answer's 63-byte head and the entry's 12 bytes), among small ones: each goes to the
    follower alone, in pieces, and the follower's log equals the leader's. A larger one is
    refused at append (a log without replication takes it)."""
    a, b = connected_pair()
    try:
        pinned = [a.node_id, b.node_id]
        logs, files = [], []  # the Rezaz objects live as long as their files replicate
        for node in (a, b):
            logs.append(_vyx.Rezaz())
            logs[-1].enable_replication(node)
            files.append(logs[-1].open_file("py/large", replication=True, replication_placement="pinned",
                                            replication_pinned_nodes=pinned, replication_heartbeat_ms=100))

        def leader():
            for i, f in enumerate(files):
                try:
                    f.append(b"first")
                    return i + 1
                except _vyx.RezazError:
                    pass
            return None

        won = until(leader)
        assert won, "a leader takes appends within a few heartbeats"
        lead, follow = files[won - 1], files[2 - won]
        largest = 8 * 1024 * 1024 - 63 - 12
        entries = [b"first"]
        for i, size in enumerate([8 * 1024 + 1, 64 * 1024, 1024 * 1024, largest]):
            entries += [bytes([i]) * size, b"small-%d" % i]
        for e in entries[1:]:
            lead.append(e)
        # One byte more could never reach a follower: append refuses it, alone or in a batch,
        # and the log goes on.
        refused = f"append: payload too large: {largest + 1} bytes (max {largest} on a replicated log)"
        with pytest.raises(_vyx.RezazError) as err:
            lead.append(b"x" * (largest + 1))
        assert str(err.value) == refused
        with pytest.raises(_vyx.RezazError, match=f"max {largest} on a replicated log"):
            lead.append_batch([b"small", b"x" * (largest + 1)])
        entries.append(b"last")
        lead.append(b"last")
        assert until(lambda: len(follow) == len(entries), 20.0), len(follow)
        assert [e.payload for e in follow.read_range(0, len(entries))] == entries
        assert _vyx.Rezaz().open_file("py/plain-large").append(b"x" * (largest + 1)) == 0
    finally:
        a.shutdown()
        b.shutdown()


@pytest.mark.parametrize("role", ["leader", "follower"])
def test_a_node_shut_down_ends_its_waits_and_its_log_takes_no_appends(role):
    """A wait for an event no quorum will hold (on the leader) or not yet held (on the follower),
    on another thread, when that node's mesh shuts down: nothing can raise the seq any more, so
    the wait answers False at once instead of at its limit, and the log reports idle and refuses
    appends, which would never be replicated, saying that its node was shut down."""
    a, b = connected_pair()
    try:
        pinned = [a.node_id, b.node_id]
        nodes = {}
        for node in (a, b):
            r = _vyx.Rezaz()
            r.enable_replication(node)
            nodes[node.node_id] = (node, r, r.open_file("py/ends", replication=True, replication_placement="pinned",
                                                         replication_pinned_nodes=pinned, replication_heartbeat_ms=100))
        lead = until(lambda: next((n for n in nodes.values() if n[1].replication_state("py/ends")["role"] == "leader"),
                                  None))
        assert lead, "a leader is elected"
        lead[2].append(b"e0")
        assert lead[1].wait_replicated("py/ends", 0, 5000)
        node, rezaz, log = lead if role == "leader" else next(n for n in nodes.values() if n is not lead)
        got = {}

        def wait():
            t0 = time.monotonic()
            got["confirmed"] = rezaz.wait_replicated("py/ends", 5, 20_000)
            got["seconds"] = time.monotonic() - t0

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.3)
        node.shutdown()
        waiter.join(25)
        assert got["confirmed"] is False
        assert got["seconds"] < 2, f"the wait ran {got['seconds']:.1f} s of its 20 s after the node shut down"
        assert rezaz.replication_state("py/ends")["role"] == "idle"
        # Not "appends go to the leader": no leader takes them through this node any more.
        for name, append in (("append", lambda: log.append(b"after")),
                             ("append_batch", lambda: log.append_batch([b"after"]))):
            with pytest.raises(_vyx.RezazError, match=f"^{name}: replication: the log's node was shut down; "
                                                      "it takes no more appends$"):
                append()
        assert not rezaz.wait_replicated("py/ends", 5, 10_000)
    finally:
        a.shutdown()
        b.shutdown()
