"""AsyncVyxMesh and AsyncVyxStream on real loopback sockets: one node shared by a VyxMesh and an
AsyncVyxMesh, the awaitables' refusals in the call and on await, and an event loop that keeps
running while the node waits."""

import asyncio
import json
import time
from types import SimpleNamespace

import pytest

import vyx
from mesh_helpers import mesh


MAX_PIECED = 8 * 1024 * 1024  # the most an event in pieces carries


def run(coro):
    return asyncio.run(coro)


def named(exc, param):
    return param in str(exc) or any(param in n for n in getattr(exc, "__notes__", []))


async def link(responder, initiator):
    """initiator dials responder; both awaitables run at once on the caller's loop."""
    return await asyncio.gather(
        responder.a.accept(initiator.s.node_id),
        initiator.a.connect(responder.s.local_addr, responder.s.public_key, responder.s.node_id),
    )


def node():
    s = mesh()
    return SimpleNamespace(s=s, a=vyx.AsyncVyxMesh(s))


@pytest.fixture
def pair():
    """Two started nodes with a session; `a` answered, `b` dialled."""
    a, b = node(), node()
    a.accepted, b.connected = run(link(a, b))
    a.a.start()
    b.a.start()
    yield a, b
    a.s.shutdown()
    b.s.shutdown()


async def poll_until(handle, count, limit=100, timeout=5.0):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += await handle.poll(limit)
        await asyncio.sleep(0.005)
    assert all(e.dedup_id is None for e in got)  # only the Redis stream back end stores one
    return got


# --- the handle ------------------------------------------------------------------------------


def test_the_handle_shares_the_node_of_its_vyxmesh():
    s = mesh(identity_seed=bytes(range(32)))
    a = vyx.AsyncVyxMesh(s)
    b = vyx.AsyncVyxMesh(mesh=s)
    assert (a.node_id, a.entity_id, a.public_key) == (s.node_id, s.entity_id, s.public_key)
    assert b.node_id == s.node_id
    assert isinstance(a.entity_id, bytes) and len(a.entity_id) == 32
    assert len(a.public_key) == 64 and a.public_key == a.public_key.lower() and len(bytes.fromhex(a.public_key)) == 32
    assert repr(a) == f"AsyncVyxMesh(addr={s.local_addr}, peers=0, nodes=0)"
    assert (a.peer_count(), a.discovered_nodes()) == (0, 0)
    assert vyx.AsyncVyxMesh.__text_signature__ == "(mesh)"
    node_id = s.node_id
    s.shutdown()
    with pytest.raises(RuntimeError, match="^VyxMesh has been shut down$"):
        vyx.AsyncVyxMesh(s)
    assert a.node_id == node_id  # a handle made earlier keeps its node


def test_the_constructor_takes_only_a_vyxmesh():
    for bad in (None, 1, "mesh", object()):
        with pytest.raises(TypeError) as e:
            vyx.AsyncVyxMesh(bad)
        assert named(e.value, "mesh")
    with pytest.raises(TypeError):
        vyx.AsyncVyxMesh()


def test_awaitables_need_a_running_loop_and_start_nothing_without_one():
    n = node()
    for call in (
        lambda: n.a.connect("127.0.0.1:1", "00" * 32, 1),
        lambda: n.a.accept(1),
        lambda: n.a.poll(10),
        n.a.shutdown,
    ):
        with pytest.raises(RuntimeError, match="no running event loop"):
            call()
    # No accept was left reading the socket, and no shutdown ran: the node still starts and
    # answers a handshake.
    m = node()
    run(link(n, m))
    n.a.start()
    assert n.s.peer_count() == 1
    n.s.shutdown()
    m.s.shutdown()


@pytest.mark.parametrize(
    "addr, key, message",
    [
        ("127.0.0.1", "00" * 32, "invalid address: invalid socket address syntax"),
        ("localhost:9000", "00" * 32, "invalid address: invalid socket address syntax"),
        ("localhost:9000", "0", "invalid address: invalid socket address syntax"),  # the address first
        ("127.0.0.1:9000", "00" * 31, "public key must be 32 bytes"),
        ("127.0.0.1:9000", "0" * 63, "invalid hex: Odd number of digits"),
        ("[::1]:9000", "zz" * 32, "invalid hex: Invalid character 'z' at position 0"),
    ],
)
def test_connect_refuses_bad_arguments_in_the_call(addr, key, message):
    n = node()

    async def main():
        with pytest.raises(ValueError) as e:
            n.a.connect(addr, key, 1)
        assert str(e.value) == message

    run(main())
    n.s.shutdown()


def test_argument_types_and_ranges_are_checked_in_the_call():
    n = node()

    async def main():
        for call, param, exc in (
            (lambda: n.a.connect(1, "00" * 32, 1), "peer_addr", TypeError),
            (lambda: n.a.connect("127.0.0.1:1", b"00", 1), "peer_public_key", TypeError),
            (lambda: n.a.connect("127.0.0.1:1", "00" * 32, -1), "peer_node_id", OverflowError),
            (lambda: n.a.accept(2**64), "peer_node_id", OverflowError),
            (lambda: n.a.poll(None), "limit", TypeError),
        ):
            with pytest.raises(exc) as e:
                call()
            assert named(e.value, param)
        with pytest.raises(TypeError):
            n.a.poll(1, 2)
        with pytest.raises(TypeError):
            n.a.accept(peer=1)

    run(main())
    n.s.shutdown()


def test_two_nodes_connect_through_the_async_handles(pair):
    a, b = pair
    assert a.accepted == b.s.local_addr
    assert b.connected == a.s.node_id and isinstance(b.connected, int)
    for h in (a.a, a.s, b.a, b.s):
        assert h.peer_count() == 1
    assert repr(a.a) == f"AsyncVyxMesh(addr={a.s.local_addr}, peers=1, nodes={a.a.discovered_nodes()})"

    async def main():
        with pytest.raises(RuntimeError, match=r"^accept: fatal error: Veva::accept called after start\(\)"):
            await a.a.accept(b.s.node_id)
        a.a.start()  # a second start, and a start through the other handle, change nothing
        a.s.start()
        assert a.a.peer_count() == 1

    run(main())


def test_a_failed_handshake_raises_on_await():
    n, silent = node(), mesh()  # nobody answers at the silent node's address

    async def main():
        aw = n.a.connect(silent.local_addr, silent.public_key, silent.node_id)
        assert isinstance(aw, asyncio.Future)
        with pytest.raises(RuntimeError, match="^connect: "):
            await aw

    run(main())
    n.s.shutdown()
    silent.shutdown()


def test_waits_leave_the_event_loop_running_and_can_be_cancelled():
    a, b = node(), node()

    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a.a.accept(12345), 0.5)
        assert ticks > 20
        # The cancelled accept no longer reads the socket: the next handshake is answered by
        # the next accept, well inside the first one's 5 s deadline.
        started = time.monotonic()
        addr, peer = await link(a, b)
        assert (addr, peer) == (b.s.local_addr, a.s.node_id)
        assert time.monotonic() - started < 4
        ticker.cancel()
        # Nor does it hold the start back, once its cancellation has reached it: the awaitable
        # ends at once, the accept under it as soon as its task runs again (on a loaded machine
        # that can be after the next handshake).
        deadline = time.monotonic() + 5
        while True:
            try:
                a.a.start()
                break
            except RuntimeError as e:
                assert "an accept is still waiting" in str(e) and time.monotonic() < deadline, e
                await asyncio.sleep(0.01)
        b.a.start()
        await b.a.open_stream(a.s.node_id, 1).send([b"started"])
        assert [e.raw_bytes for e in await poll_until(a.a, 1)] == [b"started"]

    run(main())
    a.s.shutdown()
    b.s.shutdown()


def test_shutdown_is_shared_and_idempotent():
    n = node()
    n.a.start()

    async def main():
        assert await n.a.shutdown() is None
        assert await n.a.shutdown() is None

    run(main())
    # The VyxMesh still holds the node, now shut down; a shutdown through it succeeds too.
    assert n.s.shutdown() is None
    with pytest.raises(RuntimeError, match="^VyxMesh has been shut down$"):
        vyx.AsyncVyxMesh(n.s)
    assert n.a.peer_count() == 0  # the earlier handle still reads its node


def test_the_async_handle_outlives_the_vyxmesh():
    a, b = node(), node()
    run(link(a, b))
    a.a.start()
    b.a.start()
    del a.s  # the node and its runtime live on in the async handle
    import gc

    gc.collect()

    async def main():
        stream = b.a.open_stream(a.a.node_id, 5)
        await stream.send([b"still here"])
        got = await poll_until(a.a, 1)
        assert [e.raw_bytes for e in got] == [b"still here"]
        await a.a.shutdown()

    run(main())
    b.s.shutdown()


# --- polling ---------------------------------------------------------------------------------


def test_polls_share_the_queues_of_both_handles_and_keep_raw_bytes(pair):
    a, b = pair

    async def main():
        assert await a.a.poll(0) == []
        stream = b.a.open_stream(a.s.node_id, 2)
        await stream.send([b"one", b"\xff\xfe", b"three", b"four"])
        await asyncio.sleep(0.2)
        first = a.s.poll(1)  # the sync handle takes one
        rest = await poll_until(a.a, 3)
        assert [e.raw_bytes for e in first + rest] == [b"one", b"\xff\xfe", b"three", b"four"]
        assert rest[0].raw == "" and rest[0].raw_bytes == b"\xff\xfe"
        assert isinstance(rest[0], vyx.StoredEvent) and rest[0].shard_id == 2
        assert await a.a.poll(100) == [] and a.s.poll(100) == []

    run(main())


def test_consecutive_polls_start_at_consecutive_shards(pair):
    a, b = pair

    async def main():
        for stream_id in (0, 1, 2, 3):  # one event on each of the four shards
            await b.a.open_stream(a.s.node_id, stream_id).send([b"s%d" % stream_id])
        await asyncio.sleep(0.3)
        shards = [e.shard_id for _ in range(4) for e in await a.a.poll(1)]
        assert shards == [0, 1, 2, 3]

    run(main())


# --- streams ---------------------------------------------------------------------------------


def test_stream_payloads_of_every_accepted_form_arrive(pair):
    a, b = pair

    async def main():
        stream = b.a.open_stream(a.s.node_id, 255)
        assert repr(stream) == f"AsyncVyxStream(peer_node_id={a.s.node_id:#x}, stream_id=0xff)"
        assert (stream.peer_node_id, stream.stream_id) == (a.s.node_id, 255)
        assert await stream.send([]) is None
        assert await stream.send((b"bytes", bytearray(b"array"), [1, 2, 255], b"x" * 8104)) is None
        assert await stream.send_with_retry([b"retry"]) is None
        assert await stream.send_blocking(events=[b"blocking"]) is None
        got = await poll_until(a.a, 6)
        assert [e.raw_bytes for e in got] == [b"bytes", b"array", b"\x01\x02\xff", b"x" * 8104, b"retry", b"blocking"]
        stats = b.a.stream_stats(a.s.node_id, 255)
        assert isinstance(stats, vyx.VyxStreamStats) and stats.active and stats.tx_window == 65536
        assert b.a.stream_stats(a.s.node_id, 255) is not stats

    run(main())


def test_streams_come_only_from_open_stream():
    with pytest.raises(TypeError):
        vyx.AsyncVyxStream()


def test_stream_refusals_in_the_call(pair):
    a, b = pair
    peer = a.s.node_id

    async def main():
        with pytest.raises(RuntimeError) as e:
            b.a.open_stream(0xFF, 1)
        assert str(e.value) == "open_stream: connection error: open_stream: no session for peer 0xff"
        with pytest.raises(ValueError) as e:
            b.a.open_stream(peer, 1, reliability="Reliable")
        assert str(e.value) == 'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'
        for kw, param, exc in (
            ({"window_bytes": None}, "window_bytes", TypeError),
            ({"fairness_weight": None}, "fairness_weight", TypeError),
            ({"fairness_weight": 256}, "fairness_weight", OverflowError),
            ({"window_bytes": 2**32}, "window_bytes", OverflowError),
            ({"reliability": 1}, "reliability", TypeError),
        ):
            with pytest.raises(exc) as e:
                b.a.open_stream(peer, 1, **kw)
            assert named(e.value, param)
        stream = b.a.open_stream(peer, 1, reliability=None, fairness_weight=0)
        for events in ("text", b"bytes", bytearray(b"x"), [b"ok", "text"], [b"ok", 1], [[256]], None):
            with pytest.raises((TypeError, OverflowError)) as e:
                stream.send(events)
            assert named(e.value, "events")
        with pytest.raises(TypeError) as e:
            stream.send_with_retry([b"x"], max_retries=None)
        assert named(e.value, "max_retries")
        with pytest.raises(OverflowError):
            stream.send_with_retry([b"x"], -1)
        with pytest.raises(TypeError):
            stream.send_blocking([b"x"], 8)

    run(main())


def test_an_oversized_payload_is_refused_and_nothing_of_its_batch_is_sent(pair):
    a, b = pair

    async def main():
        stream = b.a.open_stream(a.s.node_id, 9)
        # Refused in the call, before an awaitable exists, by every send of the stream.
        for send in (stream.send, stream.send_with_retry, stream.send_blocking):
            with pytest.raises(ValueError) as e:
                send([b"first", b"x" * (MAX_PIECED + 1)])
            assert str(e.value) == (f"{send.__name__}: payload of 8388609 bytes exceeds the 8388608-byte limit "
                                    "of a message in pieces")
        await stream.send([b"after"])
        assert [e.raw_bytes for e in await poll_until(a.a, 1)] == [b"after"]

    run(main())


def test_a_stream_is_one_opening_shared_by_both_handles(pair):
    a, b = pair
    peer = a.s.node_id

    async def main():
        sync_stream = b.s.open_stream(peer, 4, reliability="reliable")
        stream = b.a.open_stream(peer, 4)  # the first open's mode stays in force
        again = b.a.open_stream(peer, 4, reliability="reliable", window_bytes=0)
        b.s.send_on_stream(sync_stream, [b"sync"])
        await stream.send([b"async"])
        await again.send([b"again"])
        got = await poll_until(a.a, 3)
        assert [e.raw_bytes for e in got] == [b"sync", b"async", b"again"]
        assert b.s.stream_stats(peer, 4).tx_window == 65536

        assert b.a.close_stream(peer, 4) is None
        assert b.a.close_stream(peer, 4) is None
        assert b.a.close_stream(0xFF, 4) is None
        assert b.a.stream_stats(peer, 4) is None and b.a.stream_stats(0xFF, 4) is None
        b.a.open_stream(peer, 4)  # a new opening: the old handles stay dead
        for h in (stream, again):
            with pytest.raises(vyx.NotConnectedError, match="^stream not connected$"):
                await h.send([b"late"])
        with pytest.raises(vyx.NotConnectedError):
            await stream.send_with_retry([b"late"])  # raised at the first attempt
        with pytest.raises(vyx.NotConnectedError):
            b.s.send_on_stream(sync_stream, [b"late"])

    run(main())


def test_back_pressure_and_the_retry_budget(pair):
    a, b = pair
    peer = a.s.node_id

    async def main():
        stream = b.a.open_stream(peer, 6, window_bytes=100)  # no packet of 200 bytes ever fits
        with pytest.raises(vyx.BackpressureError, match=r"^stream would block \(queue full\)$"):
            await stream.send([b"x" * 200])
        assert b.a.stream_stats(peer, 6).backpressure_events == 1

        started = time.monotonic()
        with pytest.raises(vyx.BackpressureError):
            await stream.send_with_retry([b"x" * 200], max_retries=0)  # one attempt, one 5 ms wait
        assert b.a.stream_stats(peer, 6).backpressure_events == 2
        with pytest.raises(vyx.BackpressureError):
            await stream.send_with_retry([b"x" * 200], 2)  # 5 + 10 + 20 ms
        assert b.a.stream_stats(peer, 6).backpressure_events == 5
        assert 0.035 <= time.monotonic() - started < 1.0

        started = time.monotonic()
        with pytest.raises(vyx.BackpressureError):
            await stream.send_with_retry([b"x" * 200])  # 9 attempts, 915 ms of waiting
        assert 0.9 <= time.monotonic() - started < 3.0
        assert b.a.stream_stats(peer, 6).backpressure_events == 14

        # A send_blocking cancelled by a time-out stops retrying.
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.send_blocking([b"x" * 200]), 0.3)
        before = b.a.stream_stats(peer, 6).backpressure_events
        await asyncio.sleep(0.5)
        assert b.a.stream_stats(peer, 6).backpressure_events == before

    run(main())


# --- publishing and pushes -------------------------------------------------------------------

MAX_EVENT = 8104


def test_publish_and_membership_across_both_handles(pair):
    a, b = pair
    a.s.register_channel("news/eu")  # the publisher's registry belongs to its VyxMesh

    async def main():
        assert await b.a.subscribe_channel(a.s.node_id, "news/eu") is None
        report = await a.a.publish("news/eu", b"hello")
        assert report == {"attempted": 1, "delivered": 1, "errors": []}
        assert list(report) == ["attempted", "delivered", "errors"]
        assert a.s.publish("news/eu", b"sync") == report  # the sync handle sees the same roster
        assert await a.a.publish("news/eu", b"\xff" * MAX_EVENT, reliability="reliable", max_inflight=0) == report
        got = await poll_until(b.a, 3)
        assert [e.raw_bytes for e in got] == [b"hello", b"sync", b"\xff" * MAX_EVENT]
        assert await b.a.unsubscribe_channel(publisher_node_id=a.s.node_id, channel="news/eu") is None
        assert await a.a.publish("news/eu", b"after") == {"attempted": 0, "delivered": 0, "errors": []}

    run(main())


@pytest.mark.parametrize(
    "args, kw, exc, text",
    [
        (("", b"x"), {}, vyx.ChannelError, "channel: invalid name: channel name is empty"),
        (("news", b"x"), {"reliability": "RELIABLE"}, vyx.ChannelError, 'channel: invalid reliability "RELIABLE"'),
        (("news", b"x"), {"on_failure": "retry"}, vyx.ChannelError, 'channel: invalid on_failure "retry"'),
        (("News", b"x"), {"on_failure": "retry"}, vyx.ChannelError, "channel: invalid name: "),
        (("news", b"x" * (MAX_PIECED + 1)), {}, ValueError,
         "publish: payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces"),
        (("news", bytearray(b"x")), {}, TypeError, None),
        (("news", "text"), {}, TypeError, None),
        (("news", b"x", "reliable"), {}, TypeError, None),
        (("news", b"x"), {"max_inflight": -1}, OverflowError, None),
        (("news", b"x"), {"max_inflight": 2**32}, OverflowError, None),
        ((1, b"x"), {}, TypeError, None),
    ],
)
def test_publish_refusals_in_the_call(args, kw, exc, text):
    n = node()

    async def main():
        with pytest.raises(exc) as e:
            n.a.publish(*args, **kw)
        if text is not None:
            assert str(e.value).startswith(text) and (text.endswith(": ") or str(e.value) == text)
        if exc is TypeError and isinstance(args[1], (bytearray, str)):
            assert named(e.value, "payload")

    run(main())
    n.s.shutdown()


def test_a_publish_with_no_subscribers_reports_nothing_in_every_mode():
    n = node()

    async def main():
        for mode in (None, "best_effort", "fail_fast", "collect"):
            assert await n.a.publish("empty", b"x", on_failure=mode, max_inflight=0) == {
                "attempted": 0, "delivered": 0, "errors": []}

    run(main())
    with pytest.raises(RuntimeError, match="no running event loop"):
        n.a.publish("empty", b"x")
    n.s.shutdown()


def test_failed_subscribers_in_each_failure_mode():
    """Two subscribers that stop reading: once their publish windows are used up, every send to
    them is refused for back-pressure."""
    pub, first, second = node(), node(), node()
    run(link(pub, first))
    run(link(pub, second))
    for n in (pub, first, second):
        n.a.start()
    pub.s.register_channel("jobs")

    async def refused(stopped, size):
        r = await pub.a.publish("jobs", b"x" * size, on_failure="collect")
        return any(e["node_id"] == stopped.s.node_id for e in r["errors"])

    async def fill(stopped):
        # Publishes until the stopped subscriber's window is used up: 8 packets of 8192 bytes
        # fill a 65,536-byte window, but grants for packets it read before stopping may still
        # come back after the first refusal (on a loaded machine, well after), so how many it
        # takes varies. The window is full once a refusal still stands after a pause, and then
        # small events use up what a large one could not.
        for size, most in ((MAX_EVENT, 64), (1, 2000)):
            for _ in range(most):
                if await refused(stopped, size):
                    await asyncio.sleep(0.1)
                    if await refused(stopped, size):
                        break
            else:
                raise AssertionError(f"the stopped subscriber's window never filled ({size}-byte events)")

    async def reaching_the_live_one(**kw):
        # The subscriber that still reads does so on its own time: on a loaded machine its grants
        # for what the fill sent it can still be on their way, its window used up for a moment
        # as well. Waits for a publish that reaches it.
        for _ in range(1000):
            try:
                r = await pub.a.publish("jobs", b"y", **kw)
            except vyx.ChannelError:  # best_effort with nothing delivered
                r = None
            if r is not None and r["delivered"] == 1:
                return r
            await asyncio.sleep(0.01)
        raise AssertionError("no publish reached the subscriber that still reads")

    async def main():
        await first.a.subscribe_channel(pub.s.node_id, "jobs")
        await second.a.subscribe_channel(pub.s.node_id, "jobs")
        await first.a.shutdown()
        await fill(first)
        one = await reaching_the_live_one(on_failure="collect")
        assert (one["attempted"], one["delivered"]) == (2, 1)
        assert [e["node_id"] for e in one["errors"]] == [first.s.node_id]
        assert one["errors"][0]["message"].endswith("backpressured")
        partly = await reaching_the_live_one()  # best_effort with one delivery: a report
        assert (partly["attempted"], partly["delivered"], len(partly["errors"])) == (2, 1, 1)

        await second.a.shutdown()
        await fill(second)
        both = await pub.a.publish("jobs", b"y", on_failure="collect")
        assert (both["attempted"], both["delivered"], len(both["errors"])) == (2, 0, 2)
        fast = await pub.a.publish("jobs", b"y", on_failure="fail_fast")
        assert (fast["attempted"], fast["delivered"], len(fast["errors"])) == (2, 0, 1)
        aw = pub.a.publish("jobs", b"y")  # best_effort with nothing delivered fails, on await
        with pytest.raises(vyx.ChannelError, match="^channel: "):
            await aw

    run(main())
    for n in (pub, first, second):
        n.s.shutdown()


def test_push_to_a_direct_peer(pair):
    a, b = pair

    async def main():
        assert await b.a.push_to(a.s.local_addr, '{"n": 1}') is True
        assert await b.a.push_to(peer_addr=a.s.local_addr, json="not json at all") is True
        got = await poll_until(a.a, 2)
        assert [(e.raw, e.shard_id) for e in got] == [('{"n": 1}', 0), ("not json at all", 0)]
        with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
            b.a.push_to("localhost:9000", "{}")
        with pytest.raises(ValueError, match="^push_to: payload of 8388609 bytes exceeds the 8388608-byte limit"):
            b.a.push_to(a.s.local_addr, "x" * (MAX_PIECED + 1))
        with pytest.raises(TypeError) as e:
            b.a.push_to(a.s.local_addr, b"{}")
        assert named(e.value, "json")
        for addr in ("127.0.0.1:1", "[::1]:9000"):
            aw = b.a.push_to(addr, "{}")
            with pytest.raises(RuntimeError) as e:
                await aw
            assert str(e.value) == "send: connection error: unknown peer"

    run(main())


# --- channel membership ----------------------------------------------------------------------


def test_membership_refusals_in_the_call_and_on_await():
    n = node()

    async def main():
        for token in (bytes(168), bytes(170), b""):
            with pytest.raises(vyx.TokenError) as e:
                n.a.subscribe_channel(0x3039, "news", token)
            assert str(e.value) == "token: invalid_format"
        with pytest.raises(vyx.ChannelError, match="^channel: invalid name: "):
            n.a.subscribe_channel(0x3039, "News", token=bytes(3))  # the name before the token
        with pytest.raises(vyx.ChannelError, match="^channel: invalid name: "):
            n.a.unsubscribe_channel(0x3039, "")
        for token in ("x" * 169, list(range(169)), bytearray(169)):
            with pytest.raises(TypeError) as e:
                n.a.subscribe_channel(0x3039, "news", token=token)
            assert named(e.value, "token")
        with pytest.raises(OverflowError):
            n.a.subscribe_channel(-1, "news")
        with pytest.raises(TypeError):
            n.a.unsubscribe_channel(0x3039, "news", None)  # no token here
        # No session: a refusal on await, not in the call; token=None is no token.
        for aw in (n.a.subscribe_channel(0x3039, "news", None), n.a.unsubscribe_channel(0x3039, "news")):
            with pytest.raises(vyx.ChannelError) as e:
                await aw
            assert str(e.value) == "channel: connection error: no session to publisher 0x3039"

    run(main())
    n.s.shutdown()


def test_the_publisher_judges_requests(pair):
    a, b = pair
    a.s.register_channel("locked", token_roots=[bytes(32)])

    async def main():
        with pytest.raises(vyx.ChannelAuthError) as e:
            await b.a.subscribe_channel(a.s.node_id, "locked", token=bytes(range(169)))  # passes the call
        assert str(e.value) == "channel: unauthorized"
        try:
            await b.a.subscribe_channel(a.s.node_id, "locked")
        except vyx.ChannelError as caught:  # an unauthorised refusal is a channel error too
            assert type(caught) is vyx.ChannelAuthError
        with pytest.raises(vyx.ChannelError) as e:
            await b.a.subscribe_channel(a.s.node_id, "unconfigured")
        assert str(e.value) == "channel: unknown channel"

    run(main())


def test_a_full_subscriber_is_refused_by_reason(pair):
    a, b = pair
    for i in range(1025):
        a.s.register_channel(f"c/{i}")

    async def main():
        # Concurrent requests, each answered on its own.
        await asyncio.gather(*(b.a.subscribe_channel(a.s.node_id, f"c/{i}") for i in range(1024)))
        with pytest.raises(vyx.ChannelError) as e:
            await b.a.subscribe_channel(a.s.node_id, "c/1024")
        assert str(e.value) == "channel: too many channels"

    run(main())


def test_a_throttled_subscriber_is_refused_by_reason(pair):
    a, b = pair

    async def main():
        # Concurrent refusals: unknown channels never throttle, failed authorisations do.
        refusals = await asyncio.gather(
            *(b.a.subscribe_channel(a.s.node_id, f"missing-{i}") for i in range(20)), return_exceptions=True)
        assert {str(r) for r in refusals} == {"channel: unknown channel"}
        a.s.register_channel("locked", require_token=False, token_roots=[])
        refusals = await asyncio.gather(
            *(b.a.subscribe_channel(a.s.node_id, "locked") for _ in range(16)), return_exceptions=True)
        assert {str(r) for r in refusals} == {"channel: unauthorized"}
        with pytest.raises(vyx.ChannelError) as e:
            await b.a.subscribe_channel(a.s.node_id, "missing-16")
        assert str(e.value) == "channel: rate limited"

    run(main())


def test_a_silent_publisher_times_out_while_the_loop_runs():
    # The publisher has a session but never starts its receive loop: no acknowledgement comes.
    pub, sub = node(), node()
    run(link(pub, sub))
    sub.a.start()
    pub.s.register_channel("quiet")

    async def main():
        ticks = 0

        async def tick():
            nonlocal ticks
            while True:
                ticks += 1
                await asyncio.sleep(0.01)

        ticker = asyncio.ensure_future(tick())
        with pytest.raises(vyx.ChannelError) as e:
            await sub.a.subscribe_channel(pub.s.node_id, "quiet")
        ticker.cancel()
        assert str(e.value) == "channel: connection error: membership ack timeout (5s) for channel quiet"
        assert ticks > 100

    run(main())
    pub.s.shutdown()
    sub.s.shutdown()


# --- discovery -------------------------------------------------------------------------------


def test_finders_are_plain_calls_over_the_shared_index():
    n = node()
    assert n.a.find_nodes({}) == [] and n.a.find_best_node({}) is None
    n.s._test_inject_synthetic_peer_with_tags(0, ["gpu"])
    n.s._test_inject_synthetic_peer_with_tags(7, ["cpu"])

    async def main():
        await n.a.announce_capabilities({"tags": ["gpu"], "hardware": {"memory_gb": 64}})
        found = n.a.find_nodes({"require_tags": ["gpu"]})
        assert isinstance(found, list) and found == sorted([0, n.s.node_id])
        assert found == n.s.find_nodes({"require_tags": ["gpu"]})
        with pytest.raises(TypeError):
            await n.a.find_nodes({})  # a list is not awaitable
        assert n.a.find_best_node({"filter": {"require_tags": ["cpu"]}}) == 7
        assert n.a.find_best_node({"filter": {"require_tags": ["nothing"]}}) is None
        assert n.a.find_best_node({"filter": {"require_tags": ["gpu"], "min_memory_gb": 65}}) is None
        assert n.a.find_nodes_scoped({"require_tags": ["gpu"]}, {}) == found  # no kind: any
        assert n.a.find_nodes_scoped({}, {"kind": "globalOnly"}) == n.a.find_nodes_scoped({}, {"kind": "global_only"})
        assert n.a.find_best_node_scoped({"filter": {"require_tags": ["cpu"]}}, {"kind": None}) == 7

    run(main())
    n.s.shutdown()


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda a: a.find_nodes([]), TypeError, "filter"),
        (lambda a: a.find_nodes_scoped([], []), TypeError, "filter"),
        (lambda a: a.find_nodes_scoped({}, "any"), TypeError, "scope"),
        (lambda a: a.find_best_node(None), TypeError, "requirement"),
        (lambda a: a.find_best_node_scoped({}, []), TypeError, "scope"),
        (lambda a: a.find_nodes_scoped({}, {"kind": "tenants", "tenants": ["", ""]}), ValueError,
         "scope filter {'kind': 'tenants'} requires a non-empty 'tenants'; refusing to widen the query to the whole mesh"),
        (lambda a: a.find_best_node_scoped({}, {"kind": "tenant"}), ValueError,
         "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'; refusing to widen the query to the whole mesh"),
        (lambda a: a.find_nodes_scoped({"require_tags": ["gpu"]}, {"kind": "planet"}), ValueError,
         'unknown scope filter kind "planet"; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions'),
    ],
)
def test_finder_refusals(call, exc, text):
    n = node()
    with pytest.raises(exc) as e:
        call(n.a)
    if exc is TypeError:
        assert named(e.value, text)
    else:
        assert str(e.value) == text
    n.s.shutdown()


# --- tool watching ---------------------------------------------------------------------------


def test_watch_tools_arguments_and_a_shut_down_mesh():
    s = mesh()
    it = s.watch_tools()
    assert type(it) is vyx.AsyncToolWatchIter and it.__aiter__() is it
    assert type(s.watch_tools(interval_ms=0)) is vyx.AsyncToolWatchIter
    assert type(s.watch_tools(2**64 - 1)) is vyx.AsyncToolWatchIter
    for bad, exc in (("10", TypeError), (1.5, TypeError), (-1, OverflowError), (2**64, OverflowError)):
        with pytest.raises(exc) as e:
            s.watch_tools(bad)
        assert named(e.value, "interval_ms")
    with pytest.raises(TypeError):
        vyx.AsyncToolWatchIter()
    s.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        s.watch_tools()


def test_a_tool_watch_waits_until_closed():
    s = mesh()

    async def main():
        it = s.watch_tools()
        step = asyncio.ensure_future(it.__anext__())
        await asyncio.sleep(0.2)
        assert not step.done()  # an idle fold yields nothing
        it.close()
        with pytest.raises(StopAsyncIteration):
            await step
        it.close()  # idempotent
        with pytest.raises(StopAsyncIteration):
            await it.__anext__()

        timed = s.watch_tools(interval_ms=20)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(timed.__anext__(), 0.2)
        with pytest.raises(StopAsyncIteration):  # the time-out closed it
            await timed.__anext__()

        closed = s.watch_tools()
        assert await closed.aclose() is None
        assert [c async for c in closed] == []

    run(main())
    with pytest.raises(RuntimeError, match="no running event loop"):
        s.watch_tools().__anext__()
    late = s.watch_tools()
    with pytest.raises(RuntimeError, match="no running event loop"):
        late.aclose()  # closes first, then finds no loop

    async def after():
        with pytest.raises(StopAsyncIteration):
            await late.__anext__()

    run(after())
    s.shutdown()


SUM = {"tool_id": "sum", "name": "Sum", "version": "2.0", "requires": ["cpu"], "estimated_time_ms": 7}
SUM_JSON = (
    '{"description":null,"estimated_time_ms":7,"input_schema":null,"name":"Sum","node_count":%d,'
    '"output_schema":null,"requires":["cpu"],"stateless":true,"streaming":false,"tags":[],"tool_id":"sum","version":"2.0"}'
)


def test_tools_appearing_and_disappearing_on_the_node_itself():
    n = node()
    n.a.start()

    async def main():
        it = n.s.watch_tools()
        await n.a.announce_capabilities({"tools": [SUM]})
        assert await asyncio.wait_for(it.__anext__(), 5) == '{"descriptor":%s,"type":"added"}' % (SUM_JSON % 1)
        await n.a.announce_capabilities({})
        assert await asyncio.wait_for(it.__anext__(), 5) == '{"descriptor":%s,"type":"removed"}' % (SUM_JSON % 1)
        # A tool with no keys at all: defaults, and a watch started now does not report it.
        await n.a.announce_capabilities({"tools": [{}]})
        assert json.loads(await asyncio.wait_for(it.__anext__(), 5))["descriptor"] == {
            "description": None, "estimated_time_ms": 0, "input_schema": None, "name": "", "node_count": 1,
            "output_schema": None, "requires": [], "stateless": True, "streaming": False, "tags": [],
            "tool_id": "", "version": "1.0.0"}
        late = n.s.watch_tools()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(late.__anext__(), 0.3)

    run(main())
    n.s.shutdown()


def test_a_second_publisher_of_a_tool_changes_its_node_count(pair):
    a, b = pair

    async def main():
        await a.a.announce_capabilities({"tools": [SUM]})
        it = a.s.watch_tools()  # the tool is in the baseline
        await b.a.announce_capabilities({"tools": [SUM]})
        change = await asyncio.wait_for(it.__anext__(), 5)
        assert change == '{"descriptor":%s,"prev_node_count":1,"type":"node_count_changed"}' % (SUM_JSON % 2)

    run(main())


def test_changes_beyond_the_queue_wait_for_the_reader_and_none_is_lost():
    n = node()
    n.a.start()

    async def main():
        it = n.s.watch_tools()
        expected, previous = [], []
        for round_ in range(4):  # 50 + 3 x 100 changes, more than the 256 the watcher queues
            ids = ["r%d-%02d" % (round_, i) for i in range(50)]
            await n.a.announce_capabilities({"tools": [{"tool_id": t} for t in ids]})
            expected += [("added", t) for t in ids] + [("removed", t) for t in previous]
            previous = ids
            await asyncio.sleep(0.3)  # one fold change at a time
        got = []
        async for text in it:
            change = json.loads(text)
            got.append((change["type"], change["descriptor"]["tool_id"]))
            if len(got) == len(expected):
                break
        assert got == expected

    run(main())
    n.s.shutdown()


# --- announcement ----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "caps, exc, text",
    [
        ({"hardware": []}, TypeError, 'field "hardware" must be a dict'),
        ({"hardware": {"gpu": 1}}, TypeError, 'field "gpu" must be a dict'),
        ({"hardware": {"additional_gpus": [1]}}, TypeError, "additional_gpus items must be dicts"),
        ({"hardware": {"accelerators": ({},)}}, TypeError, 'field "accelerators" must be a list'),
        ({"hardware": {"cpu_cores": -1}}, OverflowError, None),
        ({"hardware": {"cpu_cores": 4.0}}, TypeError, None),
        ({"software": {"runtimes": [["python"], "py"]}}, TypeError, None),
        ({"models": ({},)}, TypeError, 'field "models" must be a list'),
        ({"models": [{"modalities": ["Image", "Smell"]}]}, ValueError,
         "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
        ({"models": [{"loaded": 1}]}, TypeError, None),
        ({"tools": [1]}, TypeError, "tools items must be dicts"),
        ({"tags": "gpu"}, TypeError, None),
        ({"limits": [1]}, TypeError, 'field "limits" must be a dict'),
    ],
)
def test_malformed_capabilities_are_refused_in_the_call(caps, exc, text):
    n = node()

    async def main():
        with pytest.raises(exc) as e:
            n.a.announce_capabilities(caps)
        if text is not None:
            assert str(e.value) == text

    run(main())
    n.s.shutdown()


def test_announce_refusals():
    n = node()

    async def main():
        for bad in ([], None, "caps"):
            with pytest.raises(TypeError) as e:
                n.a.announce_capabilities(bad)
            assert named(e.value, "caps")
        # An announcement past what pieces carry (1 MiB) fails on await, with the node's text.
        with pytest.raises(RuntimeError) as e:
            await n.a.announce_capabilities({"tags": ["x%06d" % i for i in range(120_000)]})
        assert str(e.value).startswith("capability: connection error: announce: the announcement is ")
        assert str(e.value).endswith(" bytes; at most 1048576 can be carried")

    run(main())
    with pytest.raises(RuntimeError, match="no running event loop"):
        n.a.announce_capabilities({})
    n.s.shutdown()



@pytest.mark.parametrize("through", ["AsyncVyxMesh", "VyxMesh"])
def test_waits_on_silent_peers_end_when_the_node_shuts_down(through):
    # A handshake nobody answers, an accept nobody dials, a subscription a vanished publisher
    # never acknowledges, a call whose reply channel it never acknowledges and a stream send
    # waiting for credit it never grants: each would wait out its own bound (the handshake's
    # retries take about 15 s), but the node's shutdown ends them at once, saying so.
    a, b = node(), node()
    run(link(a, b))
    a.a.start()
    publisher = b.s.node_id
    stream = a.a.open_stream(publisher, 3, reliability="reliable")
    b.s.shutdown()  # the publisher goes without a word: its acknowledgement never comes
    silent, waiting = mesh(), node()  # nobody answers at the silent node's address

    async def main():
        pending = {
            "connect": a.a.connect(silent.local_addr, silent.public_key, silent.node_id),
            "subscribe": a.a.subscribe_channel(publisher, "gone/publisher"),
            "accept": waiting.a.accept(12345),
            # A call's first step to a target: its reply channel's subscription there.
            "call": vyx.AsyncMeshRpc(a.s).call(publisher, "echo", b"", {"deadline_ms": 60000}),
            "send_blocking": stream.send_blocking([b"x" * 8000] * 20),  # past the 64 KiB window
        }
        await asyncio.sleep(0.5)
        assert not any(f.done() for f in pending.values())
        started = time.monotonic()
        if through == "AsyncVyxMesh":
            await asyncio.gather(a.a.shutdown(), waiting.a.shutdown())
        else:
            await asyncio.gather(asyncio.to_thread(a.s.shutdown), asyncio.to_thread(waiting.s.shutdown))
        outcomes = await asyncio.gather(*pending.values(), return_exceptions=True)
        ended = time.monotonic() - started
        for name, outcome in zip(pending, outcomes):
            assert isinstance(outcome, Exception) and str(outcome).endswith("MeshNode has been shut down"), (name, outcome)
        assert ended < 2.5, ended  # the shutdown's own bound for its loops is 2 s

    run(main())
    silent.shutdown()


@pytest.mark.parametrize("through", ["AsyncVyxMesh", "VyxMesh"])
def test_the_methods_that_act_on_the_network_refuse_once_the_node_is_shut_down(through):
    # The async handle outlives its node's shutdown (its getters still read the node); what it
    # would send refuses, saying why, rather than resolving to a publish with nobody attempted or
    # a push, an announcement and an island record that went nowhere.
    a, b = node(), node()
    run(link(a, b))
    a.a.start()
    b.a.start()
    b.s.register_channel("still/here")
    stream = a.a.open_stream(b.s.node_id, 9)

    async def main():
        if through == "AsyncVyxMesh":
            await a.a.shutdown()
        else:
            a.s.shutdown()
        refused = {
            "publish": a.a.publish("still/here", b"x"),
            "announce_capabilities": a.a.announce_capabilities({"tags": ["gone"]}),
            "publish_island_topology": a.a.publish_island_topology(1, [1], ["c"], 0.5, 10),
            "release_island": a.a.release_island(1),
            "push_to": a.a.push_to(b.s.local_addr, "{}"),
            "subscribe_channel": a.a.subscribe_channel(b.s.node_id, "still/here"),
            "unsubscribe_channel": a.a.unsubscribe_channel(b.s.node_id, "still/here"),
            "accept": a.a.accept(b.s.node_id),
            "connect": a.a.connect(b.s.local_addr, b.s.public_key, b.s.node_id),
        }
        outcomes = await asyncio.gather(*refused.values(), return_exceptions=True)
        wrong = [(name, outcome) for name, outcome in zip(refused, outcomes)
                 if not (isinstance(outcome, Exception) and str(outcome).endswith("MeshNode has been shut down"))]
        assert wrong == [], "\n".join(map(repr, wrong))
        # The membership requests keep their ChannelError.
        assert isinstance(outcomes[5], vyx.ChannelError) and isinstance(outcomes[6], vyx.ChannelError)
        with pytest.raises(vyx.NotConnectedError):
            await stream.send([b"x"])
        assert await a.a.poll(10) == []  # the queues stay readable, as the node keeps them
        assert await a.a.shutdown() is None

    run(main())
    b.s.shutdown()
