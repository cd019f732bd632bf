"""User payloads at the sizes where their form changes, between node processes through the
impairing relay: nothing, one byte, one packet's event less one, exactly and one more (on a
1,280-byte path and on loopback's 8 KiB datagrams), 64 KiB and 1 MiB either side, each
operation's limit and a byte past it. What fits arrives with its bytes equal, once, in order
where the operation promises order; what does not fit is refused in the call, with the limit
named, before anything is sent, and the session goes on. One table of cases per family of
operations; the full tier (VYX_LOSSY_TIER=full) adds the lossy links and the longest sizes."""

import hashlib
import json
import os
import socket
import subprocess
import sys
import time

import pytest

import vyx

import lossy_lab
from conftest import FULL, needs_link
from lossy_lab import Fanout, Pair
from test_scenarios import log_counter
from node_peer import edge_payload as sent_payload


def edge_payload(i, size):
    return sent_payload("edge", i, size)


KiB, MiB = 1024, 1024 * 1024
# The largest event one packet carries: on loopback, and on a 1,280-byte path (1,252 bytes of
# UDP payload less the packet's header, tag and the event's length). Past it an event goes in
# pieces of that less the piece's 12-byte head: two of them carry twice that.
LOOPBACK_EVENT, PATH_1280_EVENT = 8104, 1280 - 28 - 68 - 16 - 4
TWO_PIECES_1280, TWO_PIECES_LOOPBACK = 2 * (PATH_1280_EVENT - 12), 2 * (LOOPBACK_EVENT - 12)
AROUND_PACKETS = [PATH_1280_EVENT - 1, PATH_1280_EVENT, PATH_1280_EVENT + 1,
                  TWO_PIECES_1280 - 1, TWO_PIECES_1280, TWO_PIECES_1280 + 1,
                  LOOPBACK_EVENT - 1, LOOPBACK_EVENT, LOOPBACK_EVENT + 1,
                  TWO_PIECES_LOOPBACK - 1, TWO_PIECES_LOOPBACK, TWO_PIECES_LOOPBACK + 1]
AROUND_LARGE = [64 * KiB - 1, 64 * KiB, 64 * KiB + 1, MiB - 1, MiB, MiB + 1]

# relay-clean: loopback's datagrams through the relay; fragdrop-1280: a path that drops every
# datagram past 1,252 bytes. The full tier adds loss, delay and duplication.
SHORT_LINKS = ["relay-clean", "fragdrop-1280"]
LINKS = SHORT_LINKS + (["relay-1%", "fragdrop-1500-3%", "fragdrop-1280-3%", "narrow-20"] if FULL else [])


def links(names=None):
    return [pytest.param(n, marks=[pytest.mark.short], id=n) for n in (names or LINKS)]


def lossless(link):
    return "%" not in link


def table(limit, longest):
    """The sizes of a table: the edges of packets and of 64 KiB and 1 MiB, `longest` (sizes on
    the way to the limit), the limit, a byte past it, 16 MiB, and a small payload after them
    (the session still usable)."""
    return sorted({0, 1, *AROUND_PACKETS, *AROUND_LARGE, *longest, limit, limit + 1, 16 * MiB}) + [5]


def check_outcomes(outcomes, sizes, limit, refusal):
    """Every size up to the limit sent ("ok"); every one past it refused with `refusal`."""
    wrong = [(n, o) for n, o in zip(sizes, outcomes) if (o == "ok") != (n <= limit)
             or (n > limit and refusal not in o)]
    assert not wrong, wrong
    return [i for i, n in enumerate(sizes) if n <= limit]


def check_arrivals(order, sent, link, all_arrive=True):
    """What arrived: only payloads that were sent, each once; all of them where the link loses
    nothing (or `all_arrive`: the mode recovers losses), in the order sent where it loses
    nothing (after a loss, events in pieces are handed on as they complete)."""
    assert -1 not in order, f"bytes that were not sent arrived: {order}"
    assert len(order) == len(set(order)), f"copies: {order}"
    if all_arrive or lossless(link):
        assert sorted(order) == sent, f"missing {sorted(set(sent) - set(order))}"
    else:
        assert set(order) <= set(sent)
    if lossless(link):
        assert order == sorted(order), f"out of order: {order}"


@pytest.fixture
def pair(request):
    name = request.node.callspec.params["link"]
    needs_link(name)
    p = Pair(name)
    request.addfinalizer(p.close)
    return p


STREAM_LIMIT = 8 * MiB
# Through 3 % loss with 20 ms each way on the 1,280-byte path a reliable stream carries about
# 260 KB/s (an 8 MiB event in 31-33 s), what the loss lets any sender that halves its window at
# each loss carry on that round trip; a table's 15 MiB take about a minute there.
SECONDS_PER_MIB = {"fragdrop-1280-3%": 8}


def arrival_bound(link, nbytes):
    """How long the receiver of a table of `nbytes` waits for its last payload on `link`."""
    return max(60, SECONDS_PER_MIB.get(link, 0) * nbytes / MiB)
STREAM_REFUSAL = "exceeds the 8388608-byte limit of a message in pieces"


@pytest.mark.parametrize("link", links())
@pytest.mark.parametrize("mode", ["reliable", "fire_and_forget", "push"])
def test_stream_payloads_at_each_edge(mode, link, pair):
    """Reliable and unreliable stream sends, and pushes on a reliable stream 0."""
    sizes = table(STREAM_LIMIT, [4 * MiB])
    sender, receiver = (pair.client, pair.server) if mode == "push" else (pair.server, pair.client)
    within = arrival_bound(link, sum(n for n in sizes if n <= STREAM_LIMIT))
    receiver.send("edge_recv", mode=mode, sizes=sizes, expect=[len(sizes) - 1], within=within)
    sent = sender("edge_send", within + 30, mode=mode, sizes=sizes, peer=receiver.node_id, stream_id=21, addr=pair.dial)
    got = receiver.result(within + 10, "edge_recv")
    ok = check_outcomes(sent["outcomes"], sizes, STREAM_LIMIT, STREAM_REFUSAL)
    # On a lossy link an unreliable stream may lose any of them; the others arrive whole.
    check_arrivals(got["order"], ok, link, all_arrive=mode != "fire_and_forget")
    print(f"{link} {mode}: " + ", ".join(f"{n}: {s:.2f} s" for n, s in zip(sizes, sent["seconds"]) if s > 0.2))


@pytest.mark.parametrize("link", links(SHORT_LINKS + ["relay-3%"]))
def test_large_sends_on_several_streams_at_once_all_arrive(link, pair):
    """Six reliable sends of 8 MiB at once, each on a stream of its own: more than the receiver
    holds in pieces for one session (32 MiB). The sender holds no more of them in flight than
    that, the others waiting for the first ones to be acknowledged whole: each arrives whole and
    once. Before, on the lossless links a first piece was acknowledged and dropped (three of six
    arrived); then, through 3 % loss, a first piece the receiver had no room for stayed
    unacknowledged past its resends and was given up while every send said ok ([0, 1, 2])."""
    sizes = [STREAM_LIMIT] * 6
    pair.server.send("edge_recv", mode="par", sizes=sizes, expect=list(range(len(sizes))), within=60)
    sent = pair.client("parallel_send", 120, mode="stream", size=STREAM_LIMIT, count=len(sizes), peer=pair.server.node_id)
    assert sent["outcomes"] == ["ok"] * len(sizes)
    order = pair.server.result(70, "edge_recv")["order"]
    assert sorted(order) == list(range(len(sizes))), order


# The full tier: some 40 s.
@pytest.mark.parametrize("link", ["relay-3%"] if FULL else [])
def test_a_reliable_send_whose_piece_is_given_up_says_so(link, pair):
    """Unreliable messages in pieces that lost a piece each hold the receiver's room for the
    session until their time-out (30 s), which the sender cannot know: three of 8 MiB leave too
    little for a reliable one of 8 MiB behind them, whose first pieces go unacknowledged until
    the receiver lets those go. That send either arrives or, its packets given up past their
    resends, fails saying so; it never says ok for a message that does not come."""
    big = [STREAM_LIMIT]
    pair.server.send("edge_recv", mode="reliable", sizes=big, expect=[0], within=80)
    lossy = pair.client("edge_send", 90, mode="fire_and_forget", sizes=big * 4, peer=pair.server.node_id, stream_id=22)
    assert lossy["outcomes"] == ["ok"] * 4, lossy
    sent = pair.client("edge_send", 120, mode="reliable", sizes=big, peer=pair.server.node_id, stream_id=23)
    arrived = 0 in pair.server.result(90, "edge_recv")["order"]
    (outcome,) = sent["outcomes"]
    assert arrived == (outcome == "ok"), (outcome, sent["seconds"])
    if not arrived:
        assert "given up while this send was under way" in outcome, outcome
    print(f"{link}: {outcome} after {sent['seconds'][0]:.1f} s")


@pytest.fixture
def fanout(request):
    name = request.node.callspec.params["link"]
    needs_link(name)
    f = Fanout(name, 3)
    request.addfinalizer(f.close)
    f.publisher("channel_register", name="edge/fan")
    for m in f.members:
        lossy_lab.subscribe(m, f.publisher.node_id, "edge/fan")
    return f


@pytest.mark.parametrize("link", links())
def test_publishes_to_three_members_at_each_edge(link, fanout):
    """Reliable publishes on a channel with three members: each member gets every one, whole and
    once; a publish past the limit is refused in the call and the channel goes on."""
    sizes = table(STREAM_LIMIT, [4 * MiB])
    for m in fanout.members:
        m.send("edge_recv", mode="publish", sizes=sizes, expect=[len(sizes) - 1], within=90)
    sent = fanout.publisher("edge_send", 120, mode="publish", sizes=sizes, channel="edge/fan")
    # Over 3 % loss on the 1,280-byte path an event of 8 MiB takes about 31 s, past a publish's
    # 30 s: it may end at that bound, said as such (a member may have it all the same).
    late = {i for i, (n, o) in enumerate(zip(sizes, sent["outcomes"]))
            if link == "fragdrop-1280-3%" and n > 4 * MiB and "did not complete within 30s" in o}
    sent["outcomes"] = ["ok" if i in late else o for i, o in enumerate(sent["outcomes"])]
    ok = check_outcomes(sent["outcomes"], sizes, STREAM_LIMIT, STREAM_REFUSAL)
    # A member short of credit as a publish starts is listed in its report as backpressured, and
    # does not get it: on a lossy link, or on any link while a loaded machine holds the member's
    # reader back. Nothing is missed for another reason.
    reasons = [why for m in sent["missed"].values() for _, why in m]
    assert all("backpressured" in why for why in reasons), sent["missed"]
    for m in fanout.members:
        missed = {i for i, _ in sent["missed"].get(str(m.node_id), [])}
        order = [i for i in m.result(100, "edge_recv")["order"] if i not in late]
        check_arrivals(order, [i for i in ok if i not in missed | late], link)
    print(f"{link}: " + ", ".join(f"{n}: {s:.2f} s" for n, s in zip(sizes, sent["seconds"]) if s > 0.2)
          + f"; missed {sent['missed']}")


RPC_LIMIT = 4 * MiB  # the body of a request, a reply, an item


@pytest.mark.parametrize("link", links())
@pytest.mark.parametrize("shape", ["request", "reply", "items", "chunks", "duplex"])
def test_call_payloads_at_each_edge(shape, link, pair):
    """A unary request and reply, two server-streamed items, two client-streamed items, two
    items of a duplex call each echoed back before the next goes. Past the
    limit the caller's own request fails in the call naming the limit, a handler's reply or item
    fails the call at once as the server's error; the next call succeeds."""
    pair.server("serve_edges")
    sizes = table(RPC_LIMIT, [2 * MiB])[:-1]
    # Over 3 % loss on the 1,280-byte path 4 MiB takes 15-20 s each way.
    got = pair.client("rpc_edges", 600, peer=pair.server.node_id, shape=shape, sizes=sizes, deadline_ms=90000)
    # The caller's own body is refused in the call; a handler's, by the server.
    refusal = ("RpcCodecError" if shape in ("request", "chunks", "duplex") else "RpcServerError",
               "exceeds limit 4194304 for body")
    wrong = [(n, o) for n, o in zip(sizes, got["outcomes"]) if (o == "ok") != (n <= RPC_LIMIT)
             or (n > RPC_LIMIT and not all(r in o for r in refusal))]
    assert not wrong and got["usable_after"], (wrong, got)
    # Refused before anything is sent (or the server's refusal back at once), not at the deadline.
    slow = [(n, s) for n, s in zip(sizes, got["seconds"]) if n > RPC_LIMIT and s > 5]
    assert not slow, slow
    print(f"{link} {shape}: " + ", ".join(f"{n}: {s:.2f} s" for n, s in zip(sizes, got["seconds"]) if s > 0.2))


# The largest entry of a replicated log: one replication message (8 MiB) less its heads.
LOG_LIMIT = 8 * MiB - 63 - 12


def append_on_the_leader(pair, sizes):
    """Opens "edge/log" replicated on both nodes and appends the edge payloads of `sizes` on the
    one that leads it: (leader, follower, each append's outcome)."""
    pinned = [pair.server.node_id, pair.client.node_id]
    for p in (pair.server, pair.client):
        p("log_open", name="edge/log", pinned=pinned)
    for _ in range(100):
        for p, q in ((pair.server, pair.client), (pair.client, pair.server)):
            outcomes = p("log_append_edges", 120, name="edge/log", sizes=sizes)
            if outcomes is not None:
                return p, q, outcomes
        time.sleep(0.1)
    raise AssertionError("no node became the log's leader within 10 s")


@pytest.mark.parametrize("link", links())
def test_log_entries_at_each_edge_reach_the_follower(link, pair):
    """Appends on the leader of a log replicated to a follower: every entry up to the limit is in
    the follower's log, equal and in order; one past it is refused on the leader, naming the
    limit, and the log goes on."""
    sizes = table(LOG_LIMIT, [4 * MiB])
    leader, follower, outcomes = append_on_the_leader(pair, sizes)
    ok = check_outcomes(outcomes, sizes, LOG_LIMIT, f"(max {LOG_LIMIT} on a replicated log)")
    want = [hashlib.sha256(edge_payload(i, sizes[i])).hexdigest() for i in ok]
    assert leader("log_entries", name="edge/log", count=len(ok), within=1) == want
    # Over 3 % loss on a fragment-dropping path the 4 MiB and 8 MiB entries take 40-70 s.
    assert follower("log_entries", 160, name="edge/log", count=len(ok), within=150) == want
    # Each entry is shipped once: an answer that came ahead of the log, parked until the ones
    # below it are applied, is not asked for again (its 8 MiB entry was shipped twice).
    shipped = log_counter(leader, "dorozivod_replication_sync_bytes_total")
    assert shipped < 1.2 * sum(sizes[i] for i in ok), (shipped, leader("log_metrics"))


@pytest.mark.parametrize("link", ["fragdrop-1500-3%"])  # the full tier only
def test_a_log_answer_slower_than_30_s_is_taken_not_sent_again(link, pair):
    """Entries of 4 MiB and of the limit over a lossy path that drops fragments: their answers
    take 25-40 s to arrive in pieces. The follower takes each when it completes, however long
    after it asked; one dropped as stale was asked for and shipped whole again (20,971,834
    bytes shipped for 12,582,942)."""
    sizes = [100, 4 * MiB, LOG_LIMIT, 5]
    leader, follower, outcomes = append_on_the_leader(pair, sizes)
    assert outcomes == ["ok"] * len(sizes)
    want = [hashlib.sha256(edge_payload(i, n)).hexdigest() for i, n in enumerate(sizes)]
    assert follower("log_entries", 160, name="edge/log", count=len(sizes), within=150) == want
    shipped = log_counter(leader, "dorozivod_replication_sync_bytes_total")
    assert shipped < 1.2 * sum(sizes), (shipped, leader("log_metrics"))


# A migrating daemon's state travels in chunks of 7,000 bytes; the target takes a snapshot of
# 64 MiB, the state and a few hundred bytes beside it.
DAEMON_LIMIT = 64 * MiB


@pytest.mark.parametrize("link", links())
def test_daemon_states_at_each_edge_migrate_equal(link, pair):
    """A daemon of each state size migrates with its state equal and one live copy; one past the
    limit is refused at the start, naming it, and stays where it was."""
    sizes = [0, 1, 6999, 7000, 7001, PATH_1280_EVENT + 1, LOOPBACK_EVENT + 1, 64 * KiB + 1, MiB + 1]
    if FULL:
        sizes += [16 * MiB, DAEMON_LIMIT - 4 * KiB, DAEMON_LIMIT, DAEMON_LIMIT + 1]
    source, target = pair.client, pair.server  # the dialling side knows its peer's static key
    problems = []
    for i, n in enumerate(sizes):
        origin = source("daemon_spawn_sized", 60, seed=f"{i + 1:02x}" * 32, size=n)
        target("daemon_expect", origin=origin)
        want = [n, hashlib.sha256(edge_payload(0, n)).hexdigest()]
        try:
            source("daemon_migrate", 200, origin=origin, target=target.node_id, timeout_ms=180000)
            refused = None
        except lossy_lab.PeerFailed as e:
            refused = str(e)
        here, there = source("daemon_state_digest", 30, origin=origin), target("daemon_state_digest", 30, origin=origin)
        if n >= DAEMON_LIMIT:
            named = refused and "snapshot-too-large" in refused and refused.endswith(f": {DAEMON_LIMIT}")
            if not named or here["state"] != want or there["state"]:
                problems.append((n, refused, here, there))
        elif refused or there["state"] != want or here["state"]:
            problems.append((n, refused, here, there))
    assert not problems, problems


BLOB_SIZES = [1, *AROUND_PACKETS, 64 * KiB + 1, MiB + 1, 4 * MiB - 1, 4 * MiB, 4 * MiB + 1]
BLOB_CHUNK_LIMIT = 16 * MiB  # the largest chunk a fetch takes


@pytest.mark.parametrize("link", links())
def test_blobs_of_each_size_fetch_equal(link, pair):
    """Blobs held as manifests of 4 MiB chunks, one byte to 64 MiB, and as one chunk up to the
    largest a fetch takes, fetched from the holder: bytes equal. A chunk past it is refused
    naming the limit, and the next fetch succeeds."""
    cases = [("blob_hold", n) for n in BLOB_SIZES + ([16 * MiB, 64 * MiB] if FULL else [16 * MiB])]
    cases += [("blob_hold_whole", n) for n in (1, MiB + 1, BLOB_CHUNK_LIMIT, BLOB_CHUNK_LIMIT + 1, 5)]
    problems = []
    for how, n in cases:
        held = pair.server(how, 60, size=n, seed=n)
        got = pair.client("blob_fetch_outcome", 200, holder=pair.server.node_id, ref=held["ref"])
        if how == "blob_hold_whole" and n > BLOB_CHUNK_LIMIT:
            if f"exceeds the {BLOB_CHUNK_LIMIT}-byte limit of one chunk" not in got.get("error", ""):
                problems.append((how, n, got))
        elif got.get("sha256") != held["sha256"]:
            problems.append((how, n, got))
    assert not problems, problems


BUS_PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mtu", "bus_peer.py")
BUS_LIMIT = LOOPBACK_EVENT  # one datagram of the point-to-point link


def bus_link(link, reliability, sizes, tell_mtu=True):
    """A bus here sends a JSON event of each size (its index "i" and filler "p") to a responder
    in a process of its own, through the relay of `link`: each ingest's outcome, and the
    (index, length) of each event the responder got, in order. Without `tell_mtu` neither end
    is given the path's MTU (the kernel sees loopback's)."""
    keys, psk = vyx.generate_vyx_keypair(), os.urandom(32).hex()
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    mtu = lossy_lab.PATH_MTU.get(link, 0) if tell_mtu else 0
    relay = lossy_lab.Relay(f"127.0.0.1:{port}", **lossy_lab.RELAY_LINKS[link])
    far = subprocess.Popen([sys.executable, BUS_PEER, f"127.0.0.1:{port}", "127.0.0.1:0", psk, keys.secret_key,
                            keys.public_key, reliability, str(mtu), str(sum(n <= BUS_LIMIT for n in sizes)), "indices"],
                           stdout=subprocess.PIPE, text=True)
    try:
        assert far.stdout.readline().strip() == "ready"
        time.sleep(0.3)  # its socket bound: a first handshake finding none waits out its time-out
        relay.impair()
        bus = vyx.Vyx(num_shards=1, vyx_bind_addr="127.0.0.1:0", vyx_peer_addr=f"127.0.0.1:{relay.port}", vyx_psk=psk,
                      vyx_role="initiator", vyx_peer_public_key=keys.public_key, vyx_reliability=reliability,
                      vyx_path_mtu=mtu or None)
        outcomes = []
        try:
            for i, n in enumerate(sizes):
                bare = len(json.dumps({"i": i, "p": ""}))
                try:
                    bus.ingest_raw(json.dumps({"i": i, "p": "x" * (n - bare)}))
                    outcomes.append("ok")
                except RuntimeError as e:
                    outcomes.append(str(e))
            bus.flush()
        finally:
            bus.shutdown()
        line = far.stdout.readline()
        assert line, "the responder ended"
        return outcomes, json.loads(line)["order"]
    finally:
        if far.poll() is None:
            far.kill()
        far.wait()
        relay.close()


@pytest.mark.parametrize("link", links())
@pytest.mark.parametrize("reliability", ["full", "none"])
def test_bus_events_at_each_edge(reliability, link):
    """The bus over its point-to-point back end: events up to the back end's limit arrive whole
    and once (in order where the link loses nothing), those past what one datagram of the path
    carries in pieces; one past the limit is refused at ingest naming it, and the link goes on."""
    if reliability == "none" and not lossless(link):
        pytest.skip("an unreliable link loses what the path loses")
    mtu = lossy_lab.PATH_MTU.get(link)
    room = mtu - 28 - 68 - 16 - 4 if mtu else BUS_LIMIT
    sizes = sorted({20, room - 1, room, room + 1, 4 * KiB, BUS_LIMIT - 1, BUS_LIMIT, BUS_LIMIT + 1, 64 * KiB,
                    MiB}) + [30]
    outcomes, order = bus_link(link, reliability, sizes)
    wrong = [(n, o) for n, o in zip(sizes, outcomes) if (o == "ok") != (n <= BUS_LIMIT)
             or (n > BUS_LIMIT and f"at most {BUS_LIMIT} bytes per event" not in o)]
    assert not wrong, wrong
    sent = [[i, n] for i, n in enumerate(sizes) if n <= BUS_LIMIT]
    assert order == sent if reliability == "none" or lossless(link) else sorted(order) == sent, (order, sent)


@pytest.mark.parametrize("link", links([n for n in LINKS if n.startswith("fragdrop")]))
def test_bus_finds_a_path_that_drops_fragments_unannounced(link):
    """The same path with no MTU given to either end: the kernel sees loopback, so the link
    starts with full packets; it finds the path dropping them, falls to datagrams every path
    carries, and every event arrives whole and once."""
    sizes = [20] * 50 + [1100, 1165, 4 * KiB, BUS_LIMIT, 30] + [200] * 100
    outcomes, order = bus_link(link, "full", sizes, tell_mtu=False)
    assert outcomes == ["ok"] * len(sizes)
    assert sorted(order) == [[i, n] for i, n in enumerate(sizes)]
