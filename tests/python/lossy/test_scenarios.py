"""Every feature between node processes over impaired links: loss, delay with reordering,
duplication, small MTUs and paths that drop IP fragments (the links of lossy_lab). Nothing may be
lost or duplicated, and nothing may outlive its stated bound; a failure names the link and what
it did (the relay's counters, the namespaces' drops).

A scenario that fails on a link today is marked xfail with the reason (KNOWN), so the tier
reports it without failing; the short form inside `make test` holds only scenarios that pass."""

import os
import signal
import time

import pytest

import lossy_lab
from conftest import FULL, needs_link
from lossy_lab import BridgeLab, Pair, Peer, third_orchestrator
from soak import free_port

# Every link of the tier, and the loss sweep of the stream and the calls.
LINKS = ["relay-3%", "fragdrop-1500", "fragdrop-1280", "fragdrop-1500-3%", "narrow-20",
         "veth9000", "veth9000-3%", "veth1500", "veth1500-3%", "veth1280"]
SWEEP = ["relay-1%", "relay-10%", "veth1500-1%"]
# The same over IPv6: ::1 through the relay, a veth pair at 1,500 and at IPv6's minimum of 1,280.
IPV6 = ["relay6-3%", "fragdrop6-1280-1%", "veth6-1500", "veth6-1500-1%", "veth6-1500-3%", "veth6-1280",
        "veth6-1280-1%", "veth6-1280-3%"]

# Scenarios of the short form inside `make test`.
SHORT = {("stream", "relay-3%"), ("stream", "relay6-3%"), ("large_events", "relay-3%"), ("publishes_past_room", "relay-3%"), ("calls_at_once", "relay-3%"), ("big_reply", "relay-3%"), ("reply_after_given_up", "relay-10%"), ("dir", "relay-3%"), ("server_stream", "relay-3%"),
         ("client_stream", "relay-3%"), ("tool_calls", "relay-3%"), ("migration_ordered_by_target", "relay-10%"),
         ("migration_ordered_by_a_third_node", "relay-10%"), ("migration_large_state", "narrow-20")}

# (scenario, link) -> why it fails today.
KNOWN: dict[tuple[str, str], str] = {
}


def links(scenario, names):
    out = []
    for name in names:
        marks = [pytest.mark.short] if (scenario, name) in SHORT else []
        if (scenario, name) in KNOWN:
            marks.append(pytest.mark.xfail(reason=KNOWN[scenario, name], strict=False))
        out.append(pytest.param(name, marks=marks, id=name))
    return out


def said(pair, result):
    return f"{result}; link {pair.name}: {pair.impairment()}"


@pytest.mark.parametrize("link", links("handshake", LINKS + IPV6))
def test_handshake_and_session_setup_with_the_first_datagrams_impaired(link):
    """Four fresh sessions, each with the handshake itself impaired (seeds 1-4); each within 20 s."""
    needs_link(link)
    failures = []
    for seed in range(1, 5):
        try:
            p = Pair(link, seed=seed, impair_handshake=True)
        except AssertionError as e:
            failures.append(f"seed {seed}: {str(e).splitlines()[0]} ({e.__notes__[-1] if e.__notes__ else ''})")
            continue
        try:
            assert p.handshake_s < 20, f"seed {seed}: handshake took {p.handshake_s:.1f} s"
            assert p.server("peer_count") == 1 and p.client("peer_count") == 1
        finally:
            p.close()
    assert not failures, "; ".join(failures)


@pytest.mark.short
@pytest.mark.parametrize("start_after", [0, 6.5])
def test_a_node_started_again_answers_its_survivor_whose_answer_was_lost(start_after):
    """A node killed and started again on its port under its identity; the survivor, still
    holding the old session, dials it anew and the answer to its first message is lost. Its
    repeats of that message get the kept answer once the node reads its socket: started at once,
    or after the connect's first attempt (5 s) ran out."""
    port, identity = free_port(), "5d" * 32
    node = Peer(None, f"127.0.0.1:{port}", "node", identity_seed=identity)
    survivor = Peer(None, "127.0.0.1:0", "survivor")
    relay = lossy_lab.Relay(node.addr, held=True)
    try:
        lossy_lab.connect(node, survivor, f"127.0.0.1:{relay.port}")
        os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait()
        node.close()
        node = Peer(None, f"127.0.0.1:{port}", "node again", identity_seed=identity)
        relay.lose(1)
        node.send("accept", peer=survivor.node_id)
        survivor.send("connect", addr=f"127.0.0.1:{relay.port}", key=node.key, peer=node.node_id)
        node.result(30, "accept")
        time.sleep(start_after)
        node("start")
        took = survivor.result(30, "connect")
        assert relay.counts_now()["to_client"]["dropped"] == 1
        assert start_after <= took < start_after + 2.5
        time.sleep(1.5)  # heartbeats that did not open under the new session would part them
        assert node("peer_count") == 1 and survivor("peer_count") == 1
    finally:
        for p in (survivor, node):
            p.close()
        relay.close()


@pytest.mark.parametrize("link", links("stream", LINKS + SWEEP + IPV6))
def test_reliable_stream_of_100000_events_arrives_once(link, pair):
    count = 100_000 if FULL else 20_000  # the short form sends a fifth
    pair.client.send("stream_recv", count=count, within=120)
    sent = pair.server("stream_send", 130, peer=pair.client.node_id, stream_id=11, count=count, size=100)
    got = pair.client.result(130, "stream_recv")
    assert got["unique"] == count and got["duplicates"] == 0, said(pair, got)
    print(f"{link}: {count} events sent in {sent['seconds']:.1f} s, received in {got['seconds']:.1f} s")


@pytest.mark.parametrize("link", links("push", LINKS))
def test_pushes_on_a_reliable_stream_arrive_once(link, pair):
    """2,000 pushes on a stream 0 the client opened reliable: each one lost on the way is sent
    again, and the stream goes on past its window."""
    count = 2000
    pair.server.send("stream_recv", count=count, within=60, digits=True)
    sent = pair.client("push_send", 70, addr=pair.dial, peer=pair.server.node_id, count=count, size=100)
    got = pair.server.result(70, "stream_recv")
    assert got["unique"] == count and got["duplicates"] == 0, said(pair, got)
    print(f"{link}: {count} pushes in {sent['seconds']:.1f} s ({sent['backpressure_retries']} refused), "
          f"received in {got['seconds']:.1f} s")


LARGE_LINKS = ["relay-3%", "fragdrop-1500", "veth1500", "veth1500-3%", "narrow-20"]


@pytest.mark.parametrize("link", links("large_events", LARGE_LINKS))
@pytest.mark.parametrize("mode", ["stream", "push", "publish"])
def test_events_past_one_packet_arrive_whole_once_and_in_order(mode, link, pair):
    """Small events among events of 8 KiB + 1, 64 KiB and 1 MiB, one per send, on a reliable
    stream, as pushes on a reliable stream 0 and as reliable publishes: each in pieces, bytes
    equal, once. In order where the link loses nothing: after a loss these streams hand events
    on as they complete, small or in pieces."""
    sizes, count = [100, 8 * 1024 + 1, 100, 64 * 1024, 100, 1 << 20], 12
    if mode == "publish":
        pair.server("channel_register", name="lossy/large")
        lossy_lab.subscribe(pair.client, pair.server.node_id, "lossy/large")
    sender, receiver = (pair.client, pair.server) if mode == "push" else (pair.server, pair.client)
    receiver.send("sized_recv", mode=mode, sizes=sizes, count=count, within=90)
    sent = sender("sized_send", 100, mode=mode, sizes=sizes, count=count, peer=receiver.node_id, stream_id=12,
                  addr=pair.dial, channel="lossy/large")
    got = receiver.result(100, "sized_recv")
    lossless = "%" not in link
    assert got == {**got, "unique": count, "wrong_first": [], "duplicates": 0}, said(pair, got)
    assert not lossless or got["out_of_order"] == 0, said(pair, got)
    print(f"{link} {mode}: {count} events ({sum(sizes) * 2 / 2**20:.1f} MiB) sent in {sent['seconds']:.2f} s, "
          f"received in {got['seconds']:.2f} s")


@pytest.mark.parametrize("link", links("publishes_past_room", LARGE_LINKS))
def test_reliable_publishes_past_the_members_room_for_pieces_all_arrive(link, pair):
    """Six reliable publishes of 8 MiB at once, each on a channel of its own: more than the 32 MiB
    of unfinished messages a member holds from one peer. Each publish waits for room before its
    first piece leaves; every one reported delivered arrives whole (none is lost at the member
    while its publish said delivered)."""
    size, names = 8 << 20, [f"lossy/room{i}" for i in range(6)]
    for name in names:
        pair.server("channel_register", name=name)
        lossy_lab.subscribe(pair.client, pair.server.node_id, name)
    pair.client.send("sized_recv", mode="publish", sizes=[size], count=len(names), within=60)
    sent = pair.server("publish_at_once", 90, channels=names, size=size)
    got = pair.client.result(70, "sized_recv")
    assert all(r == {"delivered": 1, "errors": []} for r in sent["reports"]), sent
    assert got == {**got, "unique": len(names), "wrong_first": [], "duplicates": 0}, said(pair, got)
    print(f"{link}: {len(names)} publishes of 8 MiB sent in {sent['seconds']:.2f} s, "
          f"received in {got['seconds']:.2f} s")


@pytest.mark.parametrize("link", links("calls_at_once", LARGE_LINKS))
def test_eight_4_mb_calls_at_once_are_all_answered_within_their_deadline(link, pair):
    """Eight unary calls of 4 MB each way at once, with a 60 s deadline: their requests take
    turns on the caller's request stream, each waiting for the ones ahead while the server takes
    them. Before, a request waited at most 10 s in all, so through 3 % loss half of them failed
    "publish: stream 0x... backpressured" after 10-14 s while the stream was moving."""
    pair.server("serve")
    got = pair.client("unary", 120, peer=pair.server.node_id, count=8, threads=8, deadline_ms=60000,
                      size=4_000_000)
    assert got["ok"] == 8 and not got["errors"], said(pair, got)
    print(f"{link}: 8 calls of 4 MB answered in {got['seconds']:.1f} s, p50 {got['p50_ms']:.0f} ms")


@pytest.mark.parametrize("link", links("largest_event", LARGE_LINKS))
def test_an_event_at_the_limit_of_a_message_in_pieces_arrives_whole(link, pair):
    """One event of 8 MiB, the most a message in pieces carries, between two small ones on a
    reliable stream."""
    sizes = [100, 8 << 20, 100]
    pair.client.send("sized_recv", mode="stream", sizes=sizes, count=3, within=90)
    sent = pair.server("sized_send", 100, mode="stream", sizes=sizes, count=3, peer=pair.client.node_id, stream_id=13)
    got = pair.client.result(100, "sized_recv")
    assert got == {**got, "unique": 3, "wrong_first": [], "duplicates": 0}, said(pair, got)
    print(f"{link}: 8 MiB sent in {sent['seconds']:.2f} s, received in {got['seconds']:.2f} s")


@pytest.mark.parametrize("link", links("unary", LINKS + SWEEP + IPV6))
def test_2000_unary_calls_with_a_5_s_deadline_all_succeed(link, pair):
    pair.server("serve")
    got = pair.client("unary", 200, peer=pair.server.node_id, count=2000, threads=8, deadline_ms=5000)
    print(f"{link}: {got}")
    assert got["ok"] == 2000, said(pair, got)


@pytest.mark.parametrize("link", links("unary_concurrent", ["relay-3%"]))
@pytest.mark.parametrize("permissive", [True, False], ids=["permissive", "configured"])
def test_2000_unary_calls_50_at_a_time_are_answered_not_refused(link, permissive):
    """Answers that wait for room on the caller's stream (its window shrunk by the losses) leave
    their handler's place as they wait, so the 16 places are taken only by requests that came
    in a burst; a server that admits unconfigured channels (answering over the caller's reply
    channel) refused 390-720 of the 2,000 calls as overloaded, one with configured channels
    36-325, while the answers held the places."""
    needs_link(link)
    p = Pair(link, permissive_channels=permissive)
    try:
        p.server("serve")
        got = p.client("unary", 300, peer=p.server.node_id, count=2000, threads=50, deadline_ms=5000)
        print(f"{link}: {got}")
        refused = sum(n for kind, n in got["errors"].items() if "service overloaded" in kind)
        assert refused == sum(got["errors"].values()), said(p, got)  # none timed out or failed otherwise
        assert refused <= 250, said(p, got)
    finally:
        p.close()


@pytest.mark.short
def test_call_setup_recovers_a_lost_identity_announcement():
    """Through the relay at 3% loss, seeds 1-4 (seed 3 loses the caller's announcement sent right
    after connect, so the target refuses the reply-channel subscribe at first): every call of a
    first burst succeeds, well before its deadline."""
    failures = []
    for seed in range(1, 5):
        pair = Pair("relay-3%", seed=seed)
        try:
            pair.server("serve")
            got = pair.client("unary", 30, peer=pair.server.node_id, count=20, threads=4, deadline_ms=5000)
            if got["ok"] != 20 or got["p99_all_ms"] > 2500:
                failures.append(f"seed {seed}: {got}; {pair.impairment()}")
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


def first_ten_calls(pair):
    """The times of a fresh pair's first ten calls, one after another, in ms (a failed one with
    what it took, negative)."""
    pair.server("serve")
    times = []
    for _ in range(10):
        got = pair.client("unary", 30, peer=pair.server.node_id, count=1, threads=1, deadline_ms=5000)
        times.append(got["p99_all_ms"] if got["ok"] else -got["p99_all_ms"])
    return times


@pytest.mark.short
@pytest.mark.parametrize("link,seeds,bound_ms", [
    # no loss, only the delay and its jitter: the caller announces itself before its first
    # subscribe, which takes one round trip, or two when the jitter let it overtake the
    # announcement; then the call's (it took four or five before)
    ("fragdrop-1500-jitter", range(1, 4), None),
    # seed 1 loses the first subscribe (1.2 s before: a 400 ms resend and a 650 ms pause)
    ("relay-3%", range(1, 7), 400),
])
def test_the_first_calls_of_a_fresh_pair_take_a_few_round_trips(link, seeds, bound_ms):
    failures = []
    for seed in seeds:
        pair = Pair(link, seed=seed)
        try:
            times = first_ten_calls(pair)
            later = sorted(abs(t) for t in times[1:])[4]  # the median of the other nine
            slow = any(t < 0 for t in times) or (times[0] > 3.6 * later if bound_ms is None else
                                                  max(times) > bound_ms)
            if slow:
                failures.append(f"seed {seed}: {[round(t, 1) for t in times]} ms; {pair.impairment()}")
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("link", links("big_reply", LINKS + IPV6))
def test_a_1_mib_unary_reply_arrives_whole(link, pair):
    pair.server("serve")
    got = pair.client("big_reply", 40, peer=pair.server.node_id, deadline_ms=30000)
    assert got["equal"], said(pair, got)


# The longest result text and "s" argument a tool call carries: the 4 MiB body less the JSON
# around them as the provider and the gateway write it.
RESULT_EDGE = 4 * 1024 * 1024 - len('{"content":[{"text":"","type":"text"}],"isError":false}')
ARGUMENT_EDGE = 4 * 1024 * 1024 - len('{"s":""}')


@pytest.mark.parametrize("link", links("tool_sizes", LINKS + ["fragdrop-1280-3%"]))
def test_tool_results_and_arguments_up_to_the_body_limit(link, pair):
    """Through the capability gateway: a tool's result and its arguments of nothing, one byte,
    past one packet, 64 KiB, 1 MiB and the longest the body takes arrive equal; a byte more
    fails the invoke naming the limit, and so does 8 MiB. A priced tool's result the same, paid
    once a call but for the one past the limit: its tool ran, and its quote, given back, pays
    for the call after it.
    (A 2 MiB reply through fragdrop-1500-3% never came before: its head's wait for the rest
    of the message ended after 8 s while its pieces still arrived.)"""
    pair.server("tools_publish")
    pair.client("gateway_wait", 60, provider=pair.server.node_id, within=40)
    sizes = [0, 1, 8105, 64 * 1024, 100 * 1024, 1 << 20, RESULT_EDGE, RESULT_EDGE + 1, 8 << 20]
    arguments = [0, 1, 8105, 64 * 1024, 100 * 1024, 1 << 20, ARGUMENT_EDGE, ARGUMENT_EDGE + 1, 8 << 20]
    paid = [100 * 1024, RESULT_EDGE, RESULT_EDGE + 1, 1]
    calls = [["sized", {"n": n, "seed": n}] for n in sizes] + [["digest", {"s": "x" * n}] for n in arguments]
    calls += [["paid", {"n": n, "seed": n}] for n in paid]
    got = pair.client("gateway_invoke", 400, provider=pair.server.node_id, calls=calls)
    for (tool, args), answer in zip(calls, got):
        n = args.get("n", len(args.get("s", "")))
        if n in (RESULT_EDGE + 1, ARGUMENT_EDGE + 1, 8 << 20):
            assert answer["status"] == "error" and "exceeds limit 4194304" in answer["error"], said(pair, (tool, answer))
        else:
            assert answer["status"] == "ok" and answer["equal"], said(pair, (tool, n, answer))
    assert pair.client("gateway_spent", provider=pair.server.node_id) == len(paid) - 1
    print(f"{link}: " + ", ".join(f"{c[0]} {r['seconds']:.2f} s" for c, r in zip(calls, got)))


@pytest.mark.short
def test_published_tools_are_found_within_seconds_when_their_announcement_is_lost():
    """On fragdrop-1280-3% the announcement of newly published tools goes in pieces; with the
    relay's seed 1 it is lost on the way, and the peer's search found the tools only at the
    next re-announcement, after 150 s. The change's broadcast goes once more a second later."""
    failures = []
    for seed in range(1, 5):
        pair = Pair("fragdrop-1280-3%", seed=seed)
        try:
            pair.server("tools_publish")
            try:
                took = pair.client("gateway_wait", 30, provider=pair.server.node_id, within=8)
                print(f"seed {seed}: found after {took:.2f} s")
            except lossy_lab.PeerFailed as e:
                failures.append(f"seed {seed}: {e}; {pair.impairment()}")
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("link", links("tool_calls", ["relay-3%", "fragdrop-1500-3%", "veth1500-3%"]))
@pytest.mark.parametrize("tool", ["echo", "paid"])
def test_500_tool_calls_at_once_under_loss_each_run_once(link, tool, pair):
    """500 invokes, 50 at a time: every one succeeds and the tool ran once for each (a priced
    tool's calls are never sent twice; a free one's could be, on a time-out, which none meets)."""
    pair.server("tools_publish")
    pair.client("gateway_wait", 60, provider=pair.server.node_id, within=40)
    got = pair.client("gateway_invoke", 300, provider=pair.server.node_id,
                      calls=[[tool, {"key": i}] for i in range(500)], concurrency=50)
    failed = [a for a in got if a["status"] != "ok" or not a["equal"]]
    assert not failed, said(pair, f"{len(failed)} failed, the first {failed[0]}")
    runs = pair.server("tool_runs")
    assert sorted(map(int, runs)) == list(range(500)) and set(runs.values()) == {1}, said(pair, runs)


# A reply near the 4 MiB limit takes longer to arrive on these links than a receiver waited for
# a message in pieces (8 s from its first piece): it was dropped whole, and the call timed out.
@pytest.mark.parametrize("link", links("large_reply", ["relay-slow", "fragdrop-1500-3%"]))
def test_a_4_mb_unary_reply_arrives_whole_on_a_slow_path(link, pair):
    pair.server("serve")
    got = pair.client("big_reply", 100, peer=pair.server.node_id, deadline_ms=90000, service="large")
    assert got["equal"], said(pair, got)


# 4 MB each way of a call through a 1,280-byte path at 10 % loss, 20 ms +- 5 ms each way: 3,500
# pieces of 1,152 bytes, the window halved at each loss, about 26 s; each is to arrive within
# the call's 60 s deadline.
@pytest.mark.parametrize("link", links("large_call_at_10", ["fragdrop-1280-10%"]))
@pytest.mark.parametrize("way", ["reply", "request"])
def test_4_mb_of_a_call_through_a_narrow_path_at_10_percent_arrives_within_its_deadline(link, way, pair):
    pair.server("serve")
    if way == "reply":
        got = pair.client("big_reply", 70, peer=pair.server.node_id, deadline_ms=60000, service="large")
    else:
        got = pair.client("big_request", 70, peer=pair.server.node_id, deadline_ms=60000)
    assert got["equal"], said(pair, got)
    print(f"{link} {way}: 4 MB in {got['seconds']:.1f} s")


# Two calls of the 4 MB reply give up after 5 s each, their answers a fifth of the way out;
# their CANCELs end the rest of those answers, so that a call made then is answered as soon as
# its own 4 MB can cross the path (about 26 s), not behind some 40 s of answers nobody waits for.
# The short form through the relay at 10 % loss, full-size packets: the answers given up after
# 1 s each, where one takes about 4 s (behind the rest of theirs, the next one took 10.5 s).
GIVEN_UP = {"fragdrop-1280-10%": dict(service="large", gave_up_ms=[5000] * 2, within=40),
            "relay-10%": dict(service="large", gave_up_ms=[1000] * 2, within=7)}


@pytest.mark.parametrize("link", links("reply_after_given_up", list(GIVEN_UP)))
def test_answers_of_calls_given_up_leave_the_reply_stream_to_the_next_call(link, pair):
    case = GIVEN_UP[link]
    pair.server("serve")
    got = pair.client("big_reply_after_give_ups", 100, peer=pair.server.node_id, gave_up_ms=case["gave_up_ms"],
                      deadline_ms=60000, service=case["service"])
    assert {g["how"] for g in got["given_up"]} == {"RpcTimeoutError"}, said(pair, got)
    assert got["equal"], said(pair, got)
    print(f"{link}: {case['service']} reply after two calls given up in {got['seconds']:.1f} s")
    assert got["seconds"] < case["within"], said(pair, got)


# Through a path that only reorders (20 ms +- 5 ms each way), the receiver's requests name gaps
# whose packets are still on their way: taken for losses, a fifth of the packets went twice and
# each halved the window, and 4 MB took 23-24 s (3 s once such requests wait for the reordering).
@pytest.mark.parametrize("link", links("reordered_reply", ["fragdrop-1500-jitter"]))
def test_a_4_mb_reply_through_a_path_that_reorders_is_not_held_back_by_needless_resends(link, pair):
    pair.server("serve")
    got = pair.client("big_reply", 100, peer=pair.server.node_id, deadline_ms=90000, service="large")
    assert got["equal"], said(pair, got)
    assert got["seconds"] < 12, said(pair, f"4 MB in {got['seconds']:.1f} s")


@pytest.mark.parametrize("link", links("server_stream", LINKS))
def test_server_streaming_call_of_1000_chunks(link, pair):
    # A handler's sink queues at most 1,024 chunks: 1,000 sent at once measure the link, not it.
    pair.server("serve")
    got = pair.client("server_stream", 70, peer=pair.server.node_id, chunks=1000, deadline_ms=60000)
    assert got["chunks"] == 1000 and got["in_order"], said(pair, got)


@pytest.mark.parametrize("link", links("server_stopped_mid_item", ["fragdrop-1280-3%"]))
def test_a_service_whose_server_was_stopped_mid_item_answers_soon_after_it_resumes(link):
    """A server-streaming call of 12 items of 1 MiB; its server is stopped (SIGSTOP) in the middle
    of an item until the caller's detector has declared it failed and withdrawn the call, then
    continued. A call to the same service 1 s after the resume is answered once the item under way
    has left, not behind the old call's queued items (some 40 s of this path), and the server
    publishes none of those."""
    needs_link(link)
    pair = Pair(link, **QUICK)
    try:
        server, client = pair.server, pair.client
        server("serve_streams")
        client("background", what="stream_items", peer=server.node_id, count=12, size=1 << 20, deadline_ms=0)
        time.sleep(2)
        os.killpg(server.proc.pid, signal.SIGSTOP)
        try:
            with pytest.raises(lossy_lab.PeerFailed, match="declared failed"):
                client("background_result", 30, within=25)
            time.sleep(0.5)
        finally:
            os.killpg(server.proc.pid, signal.SIGCONT)
        emitted = server("chunks_emitted", service="st-items")
        time.sleep(1)
        got = client("stream_items", 30, peer=server.node_id, count=1, size=1024, deadline_ms=15000)
        assert got["items"] == 1 and not got["wrong"], said(pair, got)
        assert got["seconds"] < 10, said(pair, f"answered {got['seconds']:.1f} s after the call")
        # The item under way when the cancel came may have been taken by then, and the new call's.
        assert server("chunks_emitted", service="st-items") <= emitted + 2, said(pair, "old items published")
        print(f"{link}: a call 1 s after the resume answered in {got['seconds']:.2f} s")
    finally:
        pair.close()


@pytest.mark.parametrize("link", links("client_stream", LINKS))
def test_client_streaming_call_of_2000_chunks(link, pair):
    pair.server("serve")
    got = pair.client("client_stream", 70, peer=pair.server.node_id, chunks=2000, deadline_ms=60000)
    assert got["answer"] == "2000:1", said(pair, got)


@pytest.mark.parametrize("link", links("blob", LINKS + IPV6))
def test_a_64_mib_blob_fetch_is_bytes_equal_within_120_s(link, pair):
    held = pair.server("blob_hold", 60, size=64 << 20, seed=3)
    got = pair.client("blob_fetch", 120, holder=pair.server.node_id, ref=held["ref"])
    assert got["sha256"] == held["sha256"], said(pair, got)
    print(f"{link}: 64 MiB in {got['seconds']:.1f} s ({64 * 1.048576 / got['seconds']:.2f} MB/s)")


@pytest.mark.parametrize("link", links("blob_beside_calls", ["narrow-20-up1"]))
def test_a_64_mib_fetch_over_a_narrow_uplink_leaves_room_for_calls_beside_it(link, pair):
    """The fetcher's uplink is a twentieth of its downlink: a grant sent back for every packet of
    the fetch would fill it, and the fetch and the calls beside it would wait in its queue. The
    fetch is to take not much longer than over the symmetric narrow-20 (31 s), and every call of
    300 (four at a time, 5 s deadline) is to be answered."""
    pair.server("serve")
    held = pair.server("blob_hold", 60, size=64 << 20, seed=3)
    pair.client("background", 10, what="blob_fetch", holder=pair.server.node_id, ref=held["ref"])
    time.sleep(0.5)
    calls = pair.client("unary", 200, peer=pair.server.node_id, count=300, threads=4, deadline_ms=5000)
    got = pair.client("background_result", 130, within=120)
    assert got["sha256"] == held["sha256"], said(pair, got)
    print(f"{link}: 64 MiB in {got['seconds']:.1f} s beside {calls}")
    assert calls["ok"] == 300, said(pair, calls)
    assert got["seconds"] < 45, said(pair, got)


@pytest.mark.parametrize("link", links("blob_discovered", ["fragdrop-1500-3%"]))
def test_a_64_mib_blob_from_a_discovered_holder_is_bytes_equal(link, pair):
    """The holder found among the connected peers: over this path each of the 16 chunks, all in
    flight at once, takes longer than the 10 s a peer is given to make progress."""
    held = pair.server("blob_hold", 60, size=64 << 20, seed=3)
    got = pair.client("blob_fetch_discovered", 120, ref=held["ref"])
    assert got["sha256"] == held["sha256"], said(pair, got)
    print(f"{link}: 64 MiB in {got['seconds']:.1f} s ({64 * 1.048576 / got['seconds']:.2f} MB/s)")


@pytest.mark.parametrize("link", links("dir", LINKS + IPV6))
def test_a_directory_fetch_is_bytes_equal(link, pair):
    held = pair.server("dir_hold", 60, files=16, size=256 << 10, seed=5)
    got = pair.client("dir_fetch", 60, source=pair.server.node_id, ref=held["ref"])
    assert got["files"] == 16 and got["digest"] == held["digest"], said(pair, got)


@pytest.mark.parametrize("link", links("log", LINKS))
def test_log_replication_catches_up_20000_entries(link, pair):
    pinned = [pair.server.node_id, pair.client.node_id]
    for p in (pair.server, pair.client):
        p("log_open", name="lossy/log", pinned=pinned)
    leader = follower = None
    until = time.monotonic() + 20  # a leader takes appends within a few heartbeats
    while not leader and time.monotonic() < until:
        for p, q in ((pair.server, pair.client), (pair.client, pair.server)):
            if p("log_append", 60, name="lossy/log", count=20_000):
                leader, follower = p, q
                break
        time.sleep(0.1)
    assert leader, said(pair, "no node became the log's leader within 20 s")
    want = leader("log_digest", name="lossy/log", count=20_000, within=1)
    got = follower("log_digest", 70, name="lossy/log", count=20_000, within=60)
    assert want["entries"] == 20_000 and got == {**got, "entries": 20_000, "sha256": want["sha256"]}, said(pair, got)


def log_counter(peer, name):
    """The sum of a replication counter over the peer's channels."""
    return sum(int(float(l.rsplit(" ", 1)[1])) for l in peer("log_metrics") if l.split("{")[0].split(" ")[0] == name)


@pytest.mark.parametrize("link", links("log_large", LARGE_LINKS))
def test_log_entries_past_one_packet_reach_the_follower(link, pair):
    """Entries of 8 KiB + 1, 64 KiB and 1 MiB among small ones: each goes to the follower alone,
    in pieces, and the follower's log equals the leader's. An answer slower than the follower's
    wait is neither asked for nor sent twice, and the leader's heartbeats keep coming meanwhile:
    the leader ships little more than the log, and the follower's leader never times out."""
    sizes = [100, 8 * 1024 + 1, 100, 64 * 1024, 1 << 20, 100, 1 << 20, 100]
    pinned = [pair.server.node_id, pair.client.node_id]
    for p in (pair.server, pair.client):
        p("log_open", name="lossy/large-log", pinned=pinned)
    leader = follower = None
    until = time.monotonic() + 20
    while not leader and time.monotonic() < until:
        for p, q in ((pair.server, pair.client), (pair.client, pair.server)):
            if p("log_append_sized", 30, name="lossy/large-log", sizes=sizes):
                leader, follower = p, q
                break
        time.sleep(0.1)
    assert leader, said(pair, "no node became the log's leader within 20 s")
    timeouts = log_counter(follower, "dorozivod_replication_election_thrash_total")
    want = leader("log_digest", name="lossy/large-log", count=len(sizes), within=1)
    got = follower("log_digest", 70, name="lossy/large-log", count=len(sizes), within=60)
    assert want["entries"] == len(sizes) and got == {**got, "entries": len(sizes), "sha256": want["sha256"]}, \
        said(pair, (got, follower("log_metrics")))
    shipped = log_counter(leader, "dorozivod_replication_sync_bytes_total")
    assert shipped < 1.5 * sum(sizes), said(pair, (shipped, leader("log_metrics")))
    assert log_counter(follower, "dorozivod_replication_election_thrash_total") == timeouts, \
        said(pair, follower("log_metrics"))
    print(f"{link}: {len(sizes)} entries ({sum(sizes) / 2**20:.1f} MiB) on the follower in {got['seconds']:.2f} s, "
          f"{shipped / 2**20:.1f} MiB shipped")


@pytest.mark.parametrize("link", links("migration", LINKS))
def test_a_daemon_migrates_with_its_state_and_one_live_copy(link, pair):
    seed = os.urandom(32).hex()
    origin = pair.client("daemon_spawn", seed=seed, payloads=["ab", "cd", "ef"])
    before = pair.client("daemon_state", origin=origin)
    pair.server("daemon_expect", origin=origin)
    pair.client("daemon_migrate", 40, origin=origin, target=pair.server.node_id, timeout_ms=30000)
    there = pair.server("daemon_state", origin=origin)
    here = pair.client("daemon_state", origin=origin)
    assert before == there == {"count": 1, "state": "abcdef"} and here == {"count": 0, "state": None}, \
        said(pair, (before, there, here))


@pytest.mark.parametrize("link", links("migration_busy", ["relay-3%", "fragdrop-1500-3%", "veth1500-3%"]))
def test_events_that_reach_a_migrating_daemon_are_handed_over_once(link):
    """A migration while the daemon takes an event every millisecond (seeds 1-3): what it accepted
    after the snapshot is handed over to the target through the lossy link, each event replayed
    there once and in order; the daemon then runs on the target alone. A small daemon's migration
    over a clean stretch of a fast link can end within a millisecond, before the first event: such
    a run shows nothing of the hand-over and is made again (up to five times a seed)."""
    needs_link(link)
    failures = []
    for seed in range(1, 4):
        for attempt in range(5):
            pair = Pair(link, seed=seed if attempt == 0 else seed * 10 + attempt)
            try:
                origin = pair.client("daemon_spawn", seed=os.urandom(32).hex(), payloads=["ab", "cd"])
                pair.server("daemon_expect", origin=origin)
                try:
                    got = pair.client("daemon_migrate_delivering", 40, origin=origin, target=pair.server.node_id,
                                      timeout_ms=30000)
                except AssertionError as e:
                    failures.append(f"seed {seed}: {str(e).splitlines()[0]}; {pair.impairment()}")
                    break
                there = pair.server("daemon_state", origin=origin)
                here = pair.client("daemon_state", origin=origin)
                want = "abcd" + got["accepted"]
                outran = got["captured"] == 0 and not got["refused"]
                if there != {"count": 1, "state": want} or here != {"count": 0, "state": None} or (
                        got["captured"] == 0 and (not outran or attempt == 4)):
                    seen = there["state"] or ""
                    failures.append(f"seed {seed}: {got['captured']} captured in {got['seconds']:.4f} s, refused "
                                    f"{got['refused']}; target count {there['count']} state {len(seen)} bytes (want "
                                    f"{len(want)}, equal {seen == want}); source {here}; {pair.impairment()}")
                    break
                if not outran:
                    break
            finally:
                pair.close()
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("ordered_by", ["source", "target"])
@pytest.mark.parametrize("link", links("migration_large_state", ["veth1500-3%", "fragdrop-1500-3%", "relay-3%", "narrow-20"]))
def test_a_daemon_of_16_mb_migrates_within_its_bound(link, ordered_by):
    """A daemon whose state is 16 MB moves within a 60 s time-out: its snapshot crosses in chunks
    fitted to one packet of the path, resent soon after they have left while the target has not
    restored it. Through the fragment-dropping relay at 3 % loss it used to miss a 60 s time-out
    either way: chunks of 7,000 bytes went in pieces, one lost piece lost the chunk until the
    whole snapshot was sent again (by a source that orders, after its size at 1 MB/s), and the
    incomplete pieces filled the target's budget for them. Over the narrow path (a 20 Mbit/s hop
    behind a 64 KiB queue) it never arrived: every round was one burst of the whole state, of
    which the queue took the same first chunks each time; later rounds now start elsewhere in
    the chunks and go paced, slower each round."""
    needs_link(link)
    pair = Pair(link)
    try:
        source, target = pair.client, pair.server
        if ordered_by == "target":
            source("daemon_allow", orchestrators=[target.node_id])
        piece = 50_000
        payloads = [chr(97 + i % 26) * piece for i in range(320)]
        origin = source("daemon_spawn", 60, seed=os.urandom(32).hex(), payloads=payloads)
        target("daemon_expect", origin=origin, **({"source": source.node_id} if ordered_by == "target" else {}))
        orchestrator = target if ordered_by == "target" else source
        took = orchestrator("daemon_migrate", 90, origin=origin, source=source.node_id, target=target.node_id,
                            timeout_ms=60000)["seconds"]
        there = target("daemon_state", 60, origin=origin)
        here = source("daemon_state", origin=origin)
        assert there["count"] == 1 and there["state"] == "".join(payloads) and here == {"count": 0, "state": None}, \
            said(pair, (there["count"], len(there["state"] or ""), here))
        print(f"{link}, ordered by the {ordered_by}: {took:.1f} s")
    finally:
        pair.close()


@pytest.mark.short
def test_migrations_at_10_percent_loss_end_with_one_live_copy():
    """Through the relay at 10% loss (seeds 1-4, each losing other messages of the migration):
    every one completes within its bound, with its state, the daemon live on the target alone."""
    failures = []
    for seed in range(1, 5):
        pair = Pair("relay-10%", seed=seed)
        try:
            origin = pair.client("daemon_spawn", seed=os.urandom(32).hex(), payloads=["ab", "cd"])
            pair.server("daemon_expect", origin=origin)
            try:
                took = pair.client("daemon_migrate", 40, origin=origin, target=pair.server.node_id, timeout_ms=20000)
            except AssertionError as e:
                took = str(e).splitlines()[0]
            there = pair.server("daemon_state", origin=origin)
            here = pair.client("daemon_state", origin=origin)
            if there != {"count": 1, "state": "abcd"} or here != {"count": 0, "state": None}:
                failures.append(f"seed {seed}: {took}; target {there}, source {here}; {pair.impairment()}")
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


def ordered_by_target(pair):
    """The client hosts a daemon whose migration the server may order and expects from it."""
    source, target = pair.client, pair.server
    source("daemon_allow", orchestrators=[target.node_id])
    origin = source("daemon_spawn", seed=os.urandom(32).hex(), payloads=["ab", "cd"])
    target("daemon_expect", origin=origin, source=source.node_id)
    return source, target, origin


@pytest.mark.parametrize("link", links("migration_ordered_by_target", ["relay-3%", "relay-10%"]))
def test_a_migration_the_target_orders_ends_with_one_live_copy(link):
    """The target orders the migration from the source (seeds 13-24, of which several lose one of
    the hand-over's messages at 10%: the target's notice or the source's clean-up): every
    migration completes well within its bound, the daemon live on the target alone with its
    state."""
    needs_link(link)
    failures, took = [], []
    for seed in range(13, 25):
        pair = Pair(link, seed=seed)
        try:
            source, target, origin = ordered_by_target(pair)
            try:
                took.append(target("daemon_migrate", 40, origin=origin, source=source.node_id, target=target.node_id,
                                   timeout_ms=20000)["seconds"])
            except AssertionError as e:
                failures.append(f"seed {seed}: {str(e).splitlines()[0]}; {pair.impairment()}")
                continue
            there = target("daemon_state", origin=origin)
            here = source("daemon_state", origin=origin)
            if there != {"count": 1, "state": "abcd"} or here != {"count": 0, "state": None}:
                failures.append(f"seed {seed}: target {there}, source {here}; {pair.impairment()}")
        finally:
            pair.close()
    assert not failures, "\n".join(failures)
    print(f"{link}: {len(took)} migrations, {min(took):.2f} / {sorted(took)[len(took) // 2]:.2f} / {max(took):.2f} s")


@pytest.mark.parametrize("link", links("migration_ordered_by_target_busy", ["relay-3%", "relay-10%"]))
def test_events_handed_over_by_a_source_the_target_ordered_arrive_once(link):
    """The target orders the migration while the source's daemon takes an event every millisecond
    (seeds 1-4): the hand-over crosses the lossy link in many messages, each of which, and each
    notice the target sends back, may be lost or doubled. Every event the daemon accepted is
    replayed on the target once and in order, and the daemon runs on the target alone."""
    needs_link(link)
    failures = []
    for seed in range(1, 5):
        pair = Pair(link, seed=seed)
        try:
            source, target, origin = ordered_by_target(pair)
            failed = migrate_while_delivering(pair, link, seed, target, source, target, origin)
            if failed:
                failures.append(failed)
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


def migrate_while_delivering(pair, link, seed, orchestrator, source, target, origin):
    """`orchestrator` orders the migration of `origin` from `source` to `target` while the source's
    daemon takes an event every millisecond: what went wrong, or None when every event it accepted
    was replayed on the target once and in order and the daemon runs there alone."""
    source.send("daemon_deliver_until_gone", origin=origin, within=30)
    time.sleep(0.2)  # events are taken before the snapshot too
    try:
        orchestrator("daemon_migrate", 40, origin=origin, source=source.node_id, target=target.node_id,
                     timeout_ms=30000)
    except AssertionError as e:
        return f"seed {seed}: {str(e).splitlines()[0]}; {pair.impairment()}"
    got = source.result(40, "daemon_deliver_until_gone")
    there, here = live_copies(pair, origin)
    want = "abcd" + got["accepted"]
    print(f"{link} seed {seed}: {got['captured']} events accepted on the source, refused {got['refused']}")
    if there != {"count": 1, "state": want} or here != {"count": 0, "state": None}:
        seen = there["state"] or ""
        return (f"seed {seed}: {got['captured']} accepted, refused {got['refused']}; target count {there['count']} "
                f"state {len(seen)} bytes (want {len(want)}, equal {seen == want}); source {here}; "
                f"{pair.impairment()}")
    return None


@pytest.mark.parametrize("link", links("migration_ordered_by_a_third_node", ["relay-3%", "relay-10%"]))
def test_events_handed_over_in_a_migration_a_third_node_orders_arrive_once(link):
    """A third node orders the migration from the client to the server while the client's daemon
    takes an event every millisecond (seeds 1-4; the server names the client as the source in
    seeds 1 and 2, no source in 3 and 4). The client sends its snapshot and its hand-over to the
    server itself, through the lossy link; every event the daemon accepted is replayed on the
    server once and in order, and the daemon runs there alone."""
    needs_link(link)
    failures = []
    for seed in range(1, 5):
        pair = Pair(link, seed=seed)
        try:
            orchestrator = third_orchestrator(pair)
            source, target = pair.client, pair.server
            origin = source("daemon_spawn", seed=os.urandom(32).hex(), payloads=["ab", "cd"])
            target("daemon_expect", origin=origin, source=source.node_id if seed <= 2 else None)
            failed = migrate_while_delivering(pair, link, seed, orchestrator, source, target, origin)
            if failed:
                failures.append(failed)
        finally:
            pair.close()
    assert not failures, "\n".join(failures)


def live_copies(pair, origin, settle_s=15):
    """Where `origin` runs once nothing moves it any more: the states on (target, source). A
    daemon in the middle of its hand-over refuses deliveries; the check waits for that to end."""
    until = time.monotonic() + settle_s
    while True:
        try:
            return pair.server("daemon_state", origin=origin), pair.client("daemon_state", origin=origin)
        except AssertionError as e:
            if "is migrating" not in str(e) or time.monotonic() > until:
                raise
            time.sleep(0.1)


@pytest.mark.parametrize("link", links("migration_cut_short", ["relay-10%"]))
def test_a_migration_its_deadline_cuts_short_leaves_one_live_copy(link):
    """The target orders the migration while the source's daemon takes an event every millisecond,
    with a deadline of 60-225 ms (seeds 1-12), about as long as the migration and its hand-over
    take through the relay at 10% loss: the deadline meets it in any phase, in several runs in the
    middle of the hand-over, where the target cannot know whether the source gave the daemon up.
    Each run ends with the daemon live on one node, with every event it accepted once and in
    order: the target's copy activated or dropped by what the source answers."""
    needs_link(link)
    failures, ends = [], {}
    for seed in range(1, 13):
        pair = Pair(link, seed=seed)
        try:
            source, target, origin = ordered_by_target(pair)
            source.send("daemon_deliver_until_gone", origin=origin, within=4)
            time.sleep(0.2)
            timeout_ms = 60 + 15 * (seed - 1)
            try:
                target("daemon_migrate", 40, origin=origin, source=source.node_id, target=target.node_id,
                       timeout_ms=timeout_ms)
                end = "complete"
            except AssertionError as e:
                text = str(e).splitlines()[0]
                end = text[text.find("phase"):] if "timed out in phase" in text else text
            got = source.result(40, "daemon_deliver_until_gone")
            there, here = live_copies(pair, origin)
            want = {"count": 1, "state": "abcd" + got["accepted"]}
            live = [s for s in (there, here) if s["state"] is not None]
            ends[end] = ends.get(end, 0) + 1
            if len(live) != 1 or live[0] != want or there["count"] + here["count"] != 1:
                failures.append(f"seed {seed} ({timeout_ms} ms, {end}, {got['captured']} accepted): target "
                                f"count {there['count']} state {len(there['state'] or '')} bytes, source count "
                                f"{here['count']} state {len(here['state'] or '')} bytes (want {len(want['state'])}); "
                                f"{pair.impairment()}")
        finally:
            pair.close()
    print(f"{link}: {ends}")
    assert not failures, "\n".join(failures)


@pytest.mark.parametrize("link", links("channel", LINKS))
def test_channel_publish_reaches_the_member_once_and_leaving_ends_it(link, pair):
    pair.server("channel_register", name="lossy/news")
    lossy_lab.subscribe(pair.client, pair.server.node_id, "lossy/news")
    pair.client.send("stream_recv", count=2000, within=60)
    sent = pair.server("channel_publish", 70, name="lossy/news", count=2000)
    got = pair.client.result(70, "stream_recv")
    assert sent["attempted"] == [1] and got["unique"] == 2000 and got["duplicates"] == 0, said(pair, (sent, got))
    pair.client("channel_unsubscribe", 20, publisher=pair.server.node_id, name="lossy/news")
    assert pair.server("channel_publish", name="lossy/news", count=1)["attempted"] == [0]


BRIDGES = {"bridge1500": dict(mtu=1500, loss=0.0), "bridge1500-3%": dict(mtu=1500, loss=0.03),
           "bridge1280-3%": dict(mtu=1280, loss=0.03)}


def five_node_mesh(link, request):
    """Five started node processes on the bridge `link`, every pair connected, then impaired."""
    if not lossy_lab.have_namespaces():
        pytest.skip("network namespaces need root")
    shape = BRIDGES[link]
    lab = BridgeLab(5, mtu=shape["mtu"], loss=0.0)
    request.addfinalizer(lab.close)
    peers = []
    request.addfinalizer(lambda: [p.close() for p in peers])
    for i, ns in enumerate(lab.hosts):
        peers.append(Peer(ns, f"{lab.ips[i]}:0", f"n{i}"))
    for i, a in enumerate(peers):  # every pair: the later node dials the earlier
        for b in peers[i + 1:]:
            a.send("accept", peer=b.node_id)
            b("connect", 30, addr=a.addr, key=a.key, peer=a.node_id)
            a.result(30, "accept")
    for p in peers:
        p("start")
    return lab, peers


def impair_bridge(link, lab):
    if BRIDGES[link]["loss"]:
        for ns in lab.hosts:
            lossy_lab._run(["ip", "netns", "exec", ns, "nft", "-f", "-"], lossy_lab.drop_rules(BRIDGES[link]["loss"]))


@pytest.mark.parametrize("link", links("blob_mesh", ["bridge1500-3%", "bridge1280-3%"]))
def test_five_nodes_fetch_64_mib_from_one_another_at_once(link, request):
    """Each node holds a blob of its own and fetches another's at the same time, naming the
    holder: n0 and n1 from each other, n2 and n3 from each other, n4 from n0; then each fetches,
    again at once, a blob that two others hold, discovering the holder."""
    lab, peers = five_node_mesh(link, request)
    held = [p("blob_hold", 60, size=64 << 20, seed=20 + i) for i, p in enumerate(peers)]
    for i in range(5):  # blob i is held by n(i+1) too
        peers[(i + 1) % 5]("blob_hold", 60, size=64 << 20, seed=20 + i)
    impair_bridge(link, lab)
    for holders, how in ([1, 0, 3, 2, 0], "blob_fetch"), ([3, 4, 0, 1, 2], "blob_fetch_discovered"):
        for p, h in zip(peers, holders):
            p.send(how, ref=held[h]["ref"], **({"holder": peers[h].node_id} if how == "blob_fetch" else {}))
        for p, h in zip(peers, holders):
            got = p.result(120, how)
            assert got["sha256"] == held[h]["sha256"], f"{p.name} {how} of n{h}'s blob: {got} over {link}"
            print(f"{link}: {p.name} {how} of n{h}'s blob, 64 MiB in {got['seconds']:.1f} s")


@pytest.mark.parametrize("link", links("discovery", BRIDGES))
def test_five_nodes_discover_one_anothers_announcements(link, request):
    lab, peers = five_node_mesh(link, request)
    impair_bridge(link, lab)
    for i, p in enumerate(peers):
        p("announce", tags=["lossy-tier", f"n{i}"])
    want = sorted(p.node_id for p in peers)
    for p in peers:
        got = p("find", 40, tags=["lossy-tier"], expect=5, within=30)
        assert got["found"] == want, f"{p.name}: {got} over {link}"


# A publisher and three members, each a process of its own.
FANOUT_LINKS = ["relay-3%", "fragdrop-1280", "fragdrop-1500-3%", "veth1500-3%", "veth1280"]
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}  # a silent peer declared failed in ~3 s


@pytest.fixture
def fanout(request):
    """A publisher and three members over the test's `link`, the members subscribed to "lossy/fan"
    and collecting; the test's `fanout_kw` parametrises it further."""
    name = request.node.callspec.params["link"]
    needs_link(name)
    f = lossy_lab.Fanout(name, 3, **getattr(request, "param", {}))
    request.addfinalizer(f.close)
    f.publisher("channel_register", name="lossy/fan")
    for m in f.members:
        lossy_lab.subscribe(m, f.publisher.node_id, "lossy/fan")
    return f


def members_got_what_was_reported(f, sent, members, published, sizes, within=60):
    """Every member got, whole and once, exactly the published indices its publisher's report did
    not list it for; the failures, by member."""
    problems = []
    for m in members:
        want = sorted(set(published) - set(sent["failed"].get(str(m.node_id), [])))
        got = m("collect_end", within + 10, want=want, within=within)
        if got["wrong"] or got["duplicates"] or sorted(got["seen"]) != want:
            problems.append(f"{m.name}: {len(got['seen'])} of {len(want)} (missing "
                            f"{sorted(set(want) - set(got['seen']))[:5]}, not reported sent "
                            f"{sorted(set(got['seen']) - set(want))[:5]}), wrong {got['wrong'][:5]}, "
                            f"{got['duplicates']} copies")
    assert not problems, f"{problems}; publisher {sent}; link {f.name}: {f.impairment()}"


@pytest.mark.parametrize("link", links("channel_fanout_large", FANOUT_LINKS))
def test_channel_events_past_one_packet_reach_each_member_whole_or_are_reported(link, fanout):
    """Small events among events of 8 KiB + 1, 64 KiB and 1 MiB published to three members: each
    member gets every event its report counts as sent to it, whole and once. A member short of
    credit when a publish starts is listed in that publish's errors as backpressured (never as
    silent or stalled: every member is alive); on a path that loses nothing none is."""
    sizes, count = [100, 8 * 1024 + 1, 100, 64 * 1024, 100, 1 << 20], 12
    for m in fanout.members:
        m("collect_start", sizes=sizes)
    sent = fanout.publisher("channel_fanout", 120, name="lossy/fan", sizes=sizes, count=count)
    members_got_what_was_reported(fanout, sent, fanout.members, range(count), sizes)
    assert all("backpressured" in why for why in sent["why"].values()), sent["why"]
    assert "%" in link or not sent["failed"], sent
    print(f"{link}: {count} events to 3 members in {sent['seconds']:.2f} s, longest publish "
          f"{sent['longest_publish_s']:.2f} s, missed by member {[len(v) for v in sent['failed'].values()]}")


@pytest.mark.parametrize("fanout", [QUICK], indirect=True)
@pytest.mark.parametrize("link", links("channel_member_lost", ["relay-3%", "veth1500-3%"]))
@pytest.mark.parametrize("how", ["SIGKILL", "SIGSTOP"])
def test_a_member_killed_or_stopped_mid_stream_is_dropped_and_the_others_keep_receiving(how, link, fanout):
    """Events of 1 KiB to 64 KiB to three members; one is killed (or stopped) mid-stream. No
    publish waits on it much past the failure detector's verdict (~3 s here), it leaves the
    channel's members within that bound, and the other two get every event their reports count."""
    sizes = [1024, 8 * 1024 + 1, 64 * 1024]
    lost, others = fanout.members[1], [fanout.members[0], fanout.members[2]]
    for m in others:
        m("collect_start", sizes=sizes)
    fanout.publisher("background", what="channel_fanout", name="lossy/fan", sizes=sizes, count=100_000, gap_s=0.005,
                     for_s=8)
    time.sleep(1.5)
    os.killpg(lost.proc.pid, getattr(signal, how))
    try:
        sent = fanout.publisher("background_result", 130, within=120)
    finally:
        if how == "SIGSTOP":
            os.killpg(lost.proc.pid, signal.SIGCONT)
    members_got_what_was_reported(fanout, sent, others, range(sent["end"]), sizes)
    assert sent["longest_publish_s"] < 8, sent
    dropped = [c for c in sent["attempted"] if c[1] == 2]
    assert dropped and dropped[0][2] < 1.5 + 10, sent["attempted"]
    print(f"{link} {how}: longest publish {sent['longest_publish_s']:.2f} s, member dropped "
          f"{dropped[0][2] - 1.5:.1f} s after the signal")


@pytest.mark.parametrize("fanout", [{"member_kw": {1: {"identity_seed": "3c" * 32}}}], indirect=True)
@pytest.mark.parametrize("link", links("channel_member_restarted", ["relay-3%", "veth1500-3%"]))
def test_a_member_started_again_under_its_identity_receives_whole_events_again(link, fanout):
    """One of three members is killed mid-stream of 1 KiB and 64 KiB events and started again
    under the same identity (the publisher dials it anew, it subscribes again): it gets the events
    published after it is back whole and once, with nothing of an event cut short by its death in
    them, and the other two lose and repeat nothing."""
    sizes = [1024, 64 * 1024]
    others = [fanout.members[0], fanout.members[2]]
    for m in others:
        m("collect_start", sizes=sizes)
    fanout.publisher("background", what="channel_fanout", name="lossy/fan", sizes=sizes, count=100_000, gap_s=0.005,
                     for_s=6)
    time.sleep(1.5)
    old = fanout.members[1]
    os.killpg(old.proc.pid, signal.SIGKILL)
    old.proc.wait()
    again = fanout.join(1)
    assert again.node_id == old.node_id
    lossy_lab.subscribe(again, fanout.publisher.node_id, "lossy/fan")
    again("collect_start", sizes=sizes)
    first = fanout.publisher("background_result", 130, within=120)
    then = fanout.publisher("channel_fanout", 120, name="lossy/fan", sizes=sizes, count=40, first=100_000)
    sent = {**then, "failed": {k: first["failed"].get(k, []) + then["failed"].get(k, [])
                               for k in set(first["failed"]) | set(then["failed"])}}
    members_got_what_was_reported(fanout, sent, others, list(range(first["end"])) + list(range(100_000, 100_040)), sizes)
    back = again("collect_end", 70, want=sorted(set(range(100_000, 100_040)) - set(then["failed"].get(str(again.node_id), []))),
                 within=60)
    assert not back["wrong"] and not back["duplicates"], back
    assert set(range(100_000, 100_040)) - set(then["failed"].get(str(again.node_id), [])) <= set(back["seen"]), back
