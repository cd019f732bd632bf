"""Single large things between node processes through a 1,280-byte path that drops fragments,
at 1 % loss with 20 ms +- 5 ms each way (some 400 KB/s for a reliable sender there): an upload
whose server answers (or ends a duplex call) before it has read it all, a log follower that
joins late, and each large transfer with its far end killed (SIGKILL) part-way. The call ends soon, with an error that says why, and the node that
is left works for the next call."""

import hashlib
import os
import signal
import time

import pytest

import lossy_lab
from conftest import needs_link
from lossy_lab import Pair, Peer, PeerFailed, third_orchestrator
from node_peer import edge_payload

LINK = "fragdrop-1280-1%"
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}  # a silent peer declared failed in ~3 s
MiB = 1 << 20
# From the kill to the call's end: the detector's verdict (~3 s) and a second or two of slack.
AFTER_KILL_S = 8


# The partners a case made, closed when the case ends.
PARTNERS = []


def partner(survivor):
    """A new node on loopback, dialled by `survivor` and started: the next call's far end."""
    p = Peer(None, "127.0.0.1:0", "partner", **QUICK)
    PARTNERS.append(p)
    p.send("accept", peer=survivor.node_id)
    survivor("connect", addr=p.addr, key=p.key, peer=p.node_id)
    p.result(30, "accept")
    p("start")
    return p


def killed_during(caller, victim, after, op, **args):
    """`op` on `caller`, `victim` killed `after` s into it: (the op's error text, seconds from the
    kill to the end). An op that succeeds fails the test."""
    caller.send(op, **args)
    time.sleep(after)
    os.killpg(victim.proc.pid, signal.SIGKILL)
    victim.proc.wait()
    killed = time.monotonic()
    with pytest.raises(PeerFailed) as e:
        caller.result(AFTER_KILL_S + 30, op)
    return str(e.value), time.monotonic() - killed


def datagrams_to_server(pair):
    return pair.relay.counts_now()["to_target"]["received"]


# -- an upload answered before its end ---------------------------------------------------------

def upload_past_its_handlers_time(pair):
    """16 x 1 MiB (some 40 s here) to a handler bounded at 2 s: the caller learns of the
    server's refusal with its next send, sends nothing more, and finish raises it. Before, the
    caller sent all 16 MiB and learnt it at the end."""
    pair.server("serve_streams", handler_timeout_ms=2000)
    before, t0 = datagrams_to_server(pair), time.monotonic()
    with pytest.raises(PeerFailed, match="handler did not respond within 2000 ms"):
        pair.client("upload_items", 90, peer=pair.server.node_id, count=16, size=MiB, deadline_ms=120000)
    took, sent = time.monotonic() - t0, datagrams_to_server(pair) - before
    assert took < 10 and sent < 16 * MiB / 1200 / 4, (took, sent)
    got = pair.client("upload_items", 30, peer=pair.server.node_id, count=2, size=1024, deadline_ms=20000)
    assert got["equal"], got


def upload_answered_after_its_first_item(pair):
    """A handler that answers after the first of 16 x 1 MiB: its answer is the call's, at once."""
    pair.server("serve_streams")
    t0 = time.monotonic()
    got = pair.client("upload_items", 90, peer=pair.server.node_id, count=16, size=MiB, deadline_ms=120000,
                      service="st-gather-first")
    assert got["taken"] == 1 and time.monotonic() - t0 < 10, got


def duplex_ended_by_its_server_after_the_first_item(pair):
    """16 x 1 MiB to a duplex handler that echoes the first and returns: the caller's further
    sends go nowhere (before, all 16 MiB went, some 40 s here), and it reads the echo and the end."""
    pair.server("serve_streams")
    before = datagrams_to_server(pair)
    got = pair.client("duplex_one_way_ends", 90, peer=pair.server.node_id, case="server-done", count=16, size=MiB)
    sent = datagrams_to_server(pair) - before
    assert got["send_error"] is None and got["got"] == 1 and got["first_equal"], got
    # What the server's window lets through before the end reaches the caller: up to 3,819 in
    # eight runs here, against some 14,000 for the whole upload.
    assert got["seconds"] < 10 and sent < 16 * MiB / 1200 / 2, (got, sent)


def follower_joining_after_40_entries_of_1_mib(pair):
    """A follower that opens the log after 40 entries of 1 MiB catches up at the path's pace
    (some 8 entries in 20 s here), each entry equal and in order. Before, it asked for 33 at
    once, whose answers in pieces shared the path and had not arrived 30 s later: one entry in
    its first 30 s, and none in 18 minutes after 20 entries of 8 MiB."""
    pinned = [pair.server.node_id, pair.client.node_id]
    pair.server("log_open", name="late/log", pinned=pinned)
    outcomes = None
    for _ in range(100):  # alone, the server leads once its election ends
        outcomes = pair.server("log_append_edges", 60, name="late/log", sizes=[MiB] * 40)
        if outcomes is not None:
            break
        time.sleep(0.1)
    assert outcomes == ["ok"] * 40, outcomes
    pair.client("log_open", name="late/log", pinned=pinned)
    got = pair.client("log_entries", 40, name="late/log", count=40, within=20)
    want = [hashlib.sha256(edge_payload("log", i, MiB)).hexdigest() for i in range(40)]
    assert len(got) >= 5 and got == want[:len(got)], f"{len(got)} entries in 20 s"
    print(f"{len(got)} of 40 entries in 20 s")


# -- a far end killed part-way -----------------------------------------------------------------

def request_of_4_mib_server_killed(pair):
    pair.server("serve_edges")
    err, s = killed_during(pair.client, pair.server, 2, "rpc_edges", peer=pair.server.node_id, shape="request",
                           sizes=[4 * MiB], deadline_ms=60000)
    assert "declared failed" in err and s < AFTER_KILL_S, (err, s)
    p = partner(pair.client)
    p("serve_edges")
    got = pair.client("rpc_edges", 30, peer=p.node_id, shape="request", sizes=[MiB], deadline_ms=20000)
    assert got["outcomes"] == ["ok"], got


def server_stream_of_64_mib_server_killed(pair):
    pair.server("serve_streams")
    err, s = killed_during(pair.client, pair.server, 2, "stream_items", peer=pair.server.node_id, count=64, size=MiB,
                           deadline_ms=60000)
    assert "server's node was declared failed" in err and s < AFTER_KILL_S, (err, s)
    p = partner(pair.client)
    p("serve_streams")
    got = pair.client("stream_items", 30, peer=p.node_id, count=2, size=MiB, deadline_ms=20000)
    assert got["items"] == 2 and not got["wrong"], got


def upload_of_64_mib_server_killed(pair):
    pair.server("serve_streams")
    err, s = killed_during(pair.client, pair.server, 2, "upload_items", peer=pair.server.node_id, count=64, size=MiB,
                           deadline_ms=60000)
    assert "stream lost: the server's node" in err and s < AFTER_KILL_S, (err, s)
    p = partner(pair.client)
    p("serve_streams")
    got = pair.client("upload_items", 30, peer=p.node_id, count=2, size=MiB, deadline_ms=20000)
    assert got["equal"], got


def upload_of_64_mib_caller_killed(pair):
    """The server's handler, reading the upload, is told the caller went (its read raises), and
    the server takes the next caller's upload."""
    pair.server("serve_streams")
    pair.client.send("upload_items", peer=pair.server.node_id, count=64, size=MiB, deadline_ms=60000)
    time.sleep(2)
    os.killpg(pair.client.proc.pid, signal.SIGKILL)
    killed = time.monotonic()
    while not any(e.get("ended") for e in pair.server("served_log")) and time.monotonic() - killed < AFTER_KILL_S:
        time.sleep(0.2)
    ended = [e for e in pair.server("served_log") if e.get("ended")]
    assert ended and ended[-1]["how"] == "RpcCancelledError", pair.server("served_log")[-3:]
    p = partner(pair.server)
    got = p("upload_items", 30, peer=pair.server.node_id, count=2, size=MiB, deadline_ms=20000)
    assert got["equal"], got


def stream_send_of_8_mib_receiver_killed(pair):
    pair.server.send("edge_send", mode="reliable", sizes=[8 * MiB], peer=pair.client.node_id, stream_id=21)
    time.sleep(2)
    os.killpg(pair.client.proc.pid, signal.SIGKILL)
    killed = time.monotonic()
    (err,) = pair.server.result(AFTER_KILL_S + 30, "edge_send")["outcomes"]
    s = time.monotonic() - killed
    # No port-unreachable comes back through the relay: told silent, or declared failed past the verdict.
    told = "the receiver's node was declared failed" in err or "it may be stopped or unreachable" in err
    assert told and s < AFTER_KILL_S, (err, s)
    p = partner(pair.server)
    p.send("edge_recv", mode="reliable", sizes=[MiB], expect=[0], within=20)
    assert pair.server("edge_send", 30, mode="reliable", sizes=[MiB], peer=p.node_id, stream_id=22)["outcomes"] == ["ok"]
    assert p.result(30, "edge_recv")["order"] == [0]


def migration_of_64_mib_target_killed(pair):
    """The daemon stays on its source, which migrates the next one."""
    source, target = pair.client, pair.server  # the dialling side knows its peer's static key
    origin = source("daemon_spawn_sized", 60, seed="22" * 32, size=64 * MiB - 4096)
    target("daemon_expect", origin=origin)
    err, s = killed_during(source, target, 1, "daemon_migrate", origin=origin, target=target.node_id,
                           timeout_ms=100000)
    assert "target node 0x" in err and "failed in phase" in err and s < AFTER_KILL_S, (err, s)
    assert source("daemon_state_digest", origin=origin)["state"][0] == 64 * MiB - 4096
    p = partner(source)
    again = source("daemon_spawn_sized", 60, seed="33" * 32, size=MiB)
    p("daemon_expect", origin=again)
    source("daemon_migrate", 60, origin=again, target=p.node_id, timeout_ms=50000)
    assert p("daemon_state_digest", origin=again)["state"][0] == MiB


def blob_fetch_of_64_mib_holder_killed(pair):
    held = pair.server("blob_hold", 60, size=64 * MiB, seed=3)
    err, s = killed_during(pair.client, pair.server, 2, "blob_fetch", holder=pair.server.node_id, ref=held["ref"])
    assert "blob backend error: blob transfer: lost holder" in err and s < AFTER_KILL_S, (err, s)
    p = partner(pair.client)
    small = p("blob_hold", 60, size=MiB, seed=4)
    assert pair.client("blob_fetch", 30, holder=p.node_id, ref=small["ref"])["sha256"] == small["sha256"]


CASES = [pytest.param(upload_past_its_handlers_time, marks=[pytest.mark.short]), upload_answered_after_its_first_item,
         duplex_ended_by_its_server_after_the_first_item, follower_joining_after_40_entries_of_1_mib,
         request_of_4_mib_server_killed, server_stream_of_64_mib_server_killed, upload_of_64_mib_server_killed,
         upload_of_64_mib_caller_killed, stream_send_of_8_mib_receiver_killed, migration_of_64_mib_target_killed,
         blob_fetch_of_64_mib_holder_killed]


@pytest.mark.parametrize("case", CASES, ids=lambda c: c.__name__)
def test_a_large_transfer_cut_short_ends_soon_and_says_why(case):
    needs_link(LINK)
    pair = Pair(LINK, **QUICK)
    try:
        case(pair)
    except (lossy_lab.PeerFailed, lossy_lab.BoundExceeded, AssertionError) as e:
        raise AssertionError(f"{e}; {pair.impairment()}") from None
    finally:
        while PARTNERS:
            PARTNERS.pop().close()
        pair.close()


@pytest.mark.parametrize("ordered_by", ["source", "third node", "target"])
def test_a_daemon_of_64_mib_migrates_sending_its_state_about_once(ordered_by):
    """Through the 1,280-byte path at 1 % loss, a state of 64 MiB crosses in some 59,000
    one-packet chunks, and the target, asked which it lacks, gets those alone again: asked by the
    source, which orders the migration, sends its chunks to the target for a third node (on
    loopback to both) that orders it, or sends them to the target that orders it. Before, each
    new round sent the whole state again for the few it lacked: 226,000 datagrams, in 8 s (for
    the target that orders it, 236,000 in 11 s). The path's jitter reorders an unpaced burst past
    the transport's replay window: asked early on, the target shows it, and the rest goes paced
    (before, some 90,000 datagrams; now some 64,000). The target's answer comes in some 20
    messages that the jitter reorders: the source read it up to the one naming the chunks not
    sent yet, and when that came first (most often where the target orders the migration) it
    took the path for clean and sent the rest unpaced, some 90,000 datagrams in all."""
    needs_link(LINK)
    pair = Pair(LINK, **QUICK)
    try:
        source, target = pair.client, pair.server
        orders = source
        if ordered_by == "third node":
            orders = third_orchestrator(pair, **QUICK)
        elif ordered_by == "target":
            source("daemon_allow", orchestrators=[target.node_id])
            orders = target
        size = 64 * MiB - 4096
        origin = source("daemon_spawn_sized", 60, seed="44" * 32, size=size)
        target("daemon_expect", origin=origin)
        before, t0 = datagrams_to_server(pair), time.monotonic()
        orders("daemon_migrate", 60, origin=origin, source=source.node_id, target=target.node_id, timeout_ms=50000)
        took, sent = time.monotonic() - t0, datagrams_to_server(pair) - before
        assert target("daemon_state_digest", origin=origin)["state"][0] == size
        # Some 1,130 bytes of state a datagram; 1.3 times that many datagrams at most.
        assert sent < 1.3 * size / 1130, (sent, took, pair.impairment())
        print(f"{ordered_by}: {sent} datagrams in {took:.1f} s")
    finally:
        pair.close()
