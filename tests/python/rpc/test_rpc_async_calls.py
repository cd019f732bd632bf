"""AsyncMeshRpc from asyncio: construction, unary calls and their refusals, cancellation,
and the call objects of the streaming shapes, between two nodes of this process."""

import asyncio
import threading
import time

import pytest

import vyx

PSK = "ab" * 32


def run(coro, limit=30):
    return asyncio.run(asyncio.wait_for(coro, limit))


@pytest.fixture
def rpcs(pair):
    (caller, _), (server, _) = pair
    return vyx.AsyncMeshRpc(caller), vyx.AsyncMeshRpc(server), server.node_id


def test_construction_refusals():
    with pytest.raises(TypeError, match="mesh"):
        vyx.AsyncMeshRpc(42)
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    m.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.AsyncMeshRpc(m)


def test_unary_calls_with_plain_and_coroutine_handlers(rpcs):
    caller, server, target = rpcs

    async def aecho(req):
        await asyncio.sleep(0.01)
        return b"a:" + req

    handles = [server.serve("echo", lambda req: b"p:" + req), server.serve("aecho", aecho)]
    assert all(type(h) is vyx.ServeHandle for h in handles)
    assert server.find_service_nodes("echo") == [target]
    assert caller.find_service_nodes("nobody-serves-this") == []

    async def main():
        got = [await caller.call(target, "echo", b"x")]
        for opts in (None, {}, {"cancel": 1, "cancel_token": 2}):
            got.append(await caller.call(target, "aecho", b"y", opts))
        # Concurrent calls run independently, each with its own token.
        got += await asyncio.gather(*(caller.call(target, "aecho", bytes([65 + i])) for i in range(4)))
        return got

    assert run(main()) == [b"p:x", b"a:y", b"a:y", b"a:y", b"a:A", b"a:B", b"a:C", b"a:D"]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        ((1, "echo", bytearray(b"x")), TypeError, "request"),
        ((1, "echo", "x"), TypeError, "request"),
        ((-1, "echo", b"x"), OverflowError, "target_node_id"),
        ((1, 5, b"x"), TypeError, "service"),
        ((1, "echo", b"x", []), TypeError, "opts"),
        ((1, "echo", b"x", {"deadline_ms": "1"}), TypeError, "^deadline_ms must be int: "),
        ((1, "echo", b"x", {"stream_window": 1.5}), TypeError, "^stream_window must be int: "),
        ((1, "echo", b"x", {"request_headers": [("a", 1)]}), TypeError, "^request_headers must be List"),
    ],
)
def test_call_argument_refusals(rpcs, args, exc, text):
    caller, _, _ = rpcs

    async def main():
        with pytest.raises(exc, match=text):
            caller.call(*args)

    run(main())


def test_no_running_loop_is_refused_at_once(rpcs):
    caller, _, target = rpcs
    with pytest.raises(RuntimeError):
        caller.call(target, "echo", b"x")


def test_no_route_and_unknown_service(rpcs):
    caller, _, target = rpcs

    async def main():
        with pytest.raises(vyx.RpcNoRouteError, match="^vrpc:"):
            await caller.call_service("nobody-serves-this", b"x")
        with pytest.raises(vyx.RpcNoRouteError):
            await caller.call_service_streaming("nobody-serves-this", b"x")

    run(main())


def test_call_service_routes_to_an_advertising_node(rpcs):
    caller, server, target = rpcs
    h = server.serve("routed", lambda req: req + b"!")
    deadline = time.monotonic() + 10
    while target not in caller.find_service_nodes("routed") and time.monotonic() < deadline:
        time.sleep(0.05)
    if target not in caller.find_service_nodes("routed"):
        pytest.skip("the service's announcement did not reach the caller")

    hs = server.serve_streaming("routed-stream", three_chunks)
    while target not in caller.find_service_nodes("routed-stream") and time.monotonic() < deadline + 10:
        time.sleep(0.05)

    async def main():
        stream = await caller.call_service_streaming("routed-stream", b"s")
        return await caller.call_service("routed", b"r"), [c async for c in stream]

    assert run(main()) == (b"r!", [b"s0", b"s1", b"s2"])
    h.close(), hs.close()


@pytest.mark.parametrize("how", ["wait_for", "future", "task"])
def test_cancelling_the_awaitable_cancels_the_handler(rpcs, how):
    # "future" and "task" cancel the call's future, or the task awaiting it, and then hold the
    # loop up until the handler saw the cancel: the CANCEL must leave within cancel() itself,
    # not on a later turn of the loop.
    caller, server, target = rpcs
    began, seen = threading.Event(), threading.Event()

    async def slow(req):
        began.set()
        try:
            await asyncio.sleep(10)
        except asyncio.CancelledError:
            seen.set()
            raise
        return b"late"

    h = server.serve("slow", slow)
    h2 = server.serve("fast", lambda req: req)

    async def awaiting(future):
        return await future

    async def main():
        if how == "wait_for":
            with pytest.raises(asyncio.TimeoutError):
                await asyncio.wait_for(caller.call(target, "slow", b""), 0.3)
        else:
            call = caller.call(target, "slow", b"")
            pending = call if how == "future" else asyncio.ensure_future(awaiting(call))
            while not began.is_set():
                await asyncio.sleep(0.01)
            pending.cancel()
            assert seen.wait(5), "the handler saw no cancel while the caller's loop was held up"
            with pytest.raises(asyncio.CancelledError):
                await pending
        return await caller.call(target, "fast", b"still fine")

    assert run(main()) == b"still fine"
    assert seen.wait(5), "the coroutine handler was not cancelled by the caller's cancel"
    h.close(), h2.close()


def test_unawaited_call_still_reaches_the_server(rpcs):
    caller, server, target = rpcs
    got = threading.Event()
    h = server.serve("note", lambda req: got.set() or b"")

    async def main():
        caller.call(target, "note", b"")  # never awaited
        await asyncio.sleep(0)

    run(main())
    assert got.wait(5)
    h.close()


# --- server-streaming ----------------------------------------------------------------------


def three_chunks(req, sink):
    for i in range(3):
        assert sink.send(req + bytes([48 + i])) is True
    return b"never sent"


async def athree_chunks(req, sink):
    for i in range(3):
        sink.send(req + bytes([48 + i]))
        await asyncio.sleep(0)


@pytest.mark.parametrize("handler", [three_chunks, athree_chunks])
def test_stream_yields_chunks_in_order_and_ends(rpcs, handler):
    caller, server, target = rpcs
    h = server.serve_streaming("three", handler)

    async def main():
        stream = await caller.call_streaming(target, "three", b"c")
        assert type(stream) is vyx.AsyncRpcStream
        assert stream.flow_controlled() is False
        stream.grant(0), stream.grant(5)  # no window: no effect
        chunks = [c async for c in stream]
        with pytest.raises(StopAsyncIteration):
            await stream.__anext__()
        windowed = await caller.call_streaming(target, "three", b"w", {"stream_window": 2})
        assert windowed.flow_controlled() is True
        with pytest.raises(OverflowError):
            windowed.grant(-1)
        windowed.grant(3)
        return chunks, [c async for c in windowed]

    assert run(main()) == ([b"c0", b"c1", b"c2"], [b"w0", b"w1", b"w2"])
    h.close()


def test_stream_close_patterns(rpcs):
    caller, server, target = rpcs
    release = threading.Event()

    def paced(req, sink):
        sink.send(b"first")
        release.wait(5)
        sink.send(b"second")

    h = server.serve_streaming("paced", paced)

    async def main():
        s = await caller.call_streaming(target, "paced", b"", {"stream_window_initial": 4})
        assert await s.__anext__() == b"first"
        pending = asyncio.ensure_future(s.__anext__())
        await asyncio.sleep(0.2)
        assert s.flow_controlled() is False  # a pull holds the stream
        s.close()  # the waiting pull still gets its chunk
        release.set()
        assert await pending == b"second"
        with pytest.raises(StopAsyncIteration):
            await s.__anext__()
        assert s.close() is None and await s.aclose() is None

        idle = await caller.call_streaming(target, "three", b"i")
        idle.close()
        with pytest.raises(StopAsyncIteration):
            await idle.__anext__()

    h2 = server.serve_streaming("three", three_chunks)
    run(main())
    h.close(), h2.close()


def test_stream_errors_end_the_stream(rpcs):
    caller, server, target = rpcs

    def boom(req, sink):
        sink.send(b"one")
        raise ValueError("boom")

    def stall(req, sink):
        sink.send(b"one")
        time.sleep(1.5)

    hs = [server.serve_streaming("boom", boom), server.serve_streaming("stall", stall)]

    async def main():
        s = await caller.call_streaming(target, "boom", b"")
        assert await s.__anext__() == b"one"
        with pytest.raises(vyx.RpcServerError, match="Python streaming handler raised: ValueError: boom"):
            await s.__anext__()
        with pytest.raises(StopAsyncIteration):
            await s.__anext__()
        # The deadline holds every pull, not only the opening.
        t = await caller.call_streaming(target, "stall", b"", {"deadline_ms": 500})
        assert await t.__anext__() == b"one"
        with pytest.raises(vyx.RpcTimeoutError):
            await t.__anext__()
        # A stream cut by the caller's cancel reports the cut at its end, never a clean end.
        u = await caller.call_streaming(target, "stall", b"")
        assert await u.__anext__() == b"one"
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(u.__anext__(), 0.2)
        with pytest.raises(vyx.RpcCancelledError):
            await u.__anext__()
        with pytest.raises(StopAsyncIteration):
            await u.__anext__()

    run(main())
    for h in hs:
        h.close()


# --- client-streaming ----------------------------------------------------------------------


def gather_chunks(stream):
    seen = [c for c in stream]
    with pytest.raises(StopIteration):
        next(stream)
    head = stream.headers
    assert head == stream.headers and head is not stream.headers
    return b"|".join(seen) + b"#" + repr((head, stream.deadline_ns)).encode()


def test_client_stream_send_finish_and_refusals(rpcs):
    caller, server, target = rpcs
    h = server.serve_client_stream("gather", gather_chunks)

    async def main():
        c = await caller.call_client_stream(target, "gather", {"request_headers": [("k", b"v")]})
        assert type(c) is vyx.AsyncClientStreamCall
        ident = c.call_id()
        assert c.flow_controlled() is False
        for chunk in (b"a", b"b", b"c"):
            assert await c.send(chunk) is None
        with pytest.raises(TypeError, match="body"):
            c.send(bytearray(b"x"))
        assert await c.finish() == b"a|b|c#([('k', b'v')], 0)"
        for again in (c.send(b"late"), c.finish()):
            with pytest.raises(vyx.RpcError) as e:
                await again
            assert type(e.value) is vyx.RpcError and str(e.value) == "client-stream call already closed"
        assert c.call_id() == ident and c.close() is None and c.close() is None

        empty = await caller.call_client_stream(target, "gather")
        assert await empty.finish() == b"#([], 0)"

        # Under a request window of one, each chunk the handler takes returns one credit.
        w = await caller.call_client_stream(target, "gather", {"request_window": 1})
        assert w.flow_controlled() is True
        for i in range(6):
            await w.send(bytes([48 + i]))
        assert (await w.finish()).startswith(b"0|1|2|3|4|5#")

        closed = await caller.call_client_stream(target, "gather")
        await closed.aclose()
        with pytest.raises(vyx.RpcError, match="^client-stream call already closed$"):
            await closed.send(b"x")

    run(main())
    h.close()


def test_client_stream_cancelled_finish_and_server_errors(rpcs):
    caller, server, target = rpcs

    def slow(stream):
        for _ in stream:
            pass
        time.sleep(2)
        return b"late"

    hs = [server.serve_client_stream("slowsum", slow), server.serve_client_stream("none", lambda s: None)]

    async def main():
        c = await caller.call_client_stream(target, "slowsum")
        await c.send(b"x")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(c.finish(), 0.2)
        with pytest.raises(vyx.RpcError, match="^client-stream call already closed$"):
            await c.finish()
        n = await caller.call_client_stream(target, "none")
        with pytest.raises(vyx.RpcServerError, match="Python client-streaming handler must return bytes: TypeError"):
            await n.finish()
        t = await caller.call_client_stream(target, "slowsum", {"deadline_ms": 300})
        with pytest.raises((vyx.RpcTimeoutError, vyx.RpcServerError)):
            await t.finish()

    run(main())
    for h in hs:
        h.close()


# --- duplex --------------------------------------------------------------------------------


def upper(stream, sink):
    for chunk in stream:
        sink.send(chunk.upper())


def test_duplex_call_sends_receives_and_refuses(rpcs):
    caller, server, target = rpcs
    h = server.serve_duplex("upper", upper)

    async def main():
        d = await caller.call_duplex(target, "upper")
        assert type(d) is vyx.AsyncDuplexCall and d.flow_controlled() is False
        await d.send(b"a")
        await d.send(body=b"b")
        await d.finish_sending()
        with pytest.raises(vyx.RpcCodecError, match="finish_sending\\(\\) called twice"):
            await d.finish_sending()
        assert [c async for c in d] == [b"A", b"B"]  # still usable after the refusal
        with pytest.raises(StopAsyncIteration):
            await d.__anext__()

        e = await caller.call_duplex(target, "upper")
        await e.finish_sending()
        with pytest.raises(vyx.RpcCodecError, match="send\\(\\) called after finish_sending\\(\\)"):
            await e.send(b"x")
        with pytest.raises(StopAsyncIteration):
            await e.__anext__()
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            await e.send(b"x")
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            e.into_split()

    run(main())
    h.close()


def test_duplex_split_halves(rpcs):
    caller, server, target = rpcs
    h = server.serve_duplex("upper", upper)

    async def main():
        d = await caller.call_duplex(target, "upper", {"request_window_initial": 2})
        pending = asyncio.ensure_future(d.__anext__())
        await asyncio.sleep(0.1)
        with pytest.raises(vyx.RpcError, match="^duplex call busy \u2014 split during in-flight call$"):
            d.into_split()
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending

        d = await caller.call_duplex(target, "upper", {"request_window_initial": 2})
        d.close()  # no operation in flight: the call ends
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            d.into_split()

        d = await caller.call_duplex(target, "upper", {"request_window_initial": 2})
        sink, stream = d.into_split()
        assert type(sink) is vyx.AsyncDuplexSink and type(stream) is vyx.AsyncDuplexStream
        assert sink.call_id() == stream.call_id() == d.call_id()
        assert sink.flow_controlled() is d.flow_controlled() is True
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            await d.send(b"x")
        with pytest.raises(StopAsyncIteration):
            await d.__anext__()
        assert d.close() is None
        with pytest.raises(vyx.RpcError, match="^duplex call already closed$"):
            d.into_split()

        async def produce():
            for chunk in (b"x", b"y", b"z"):
                await sink.send(chunk)
            await sink.finish()

        got, _ = await asyncio.gather(collect(stream), produce())
        for again in (sink.send(b"late"), sink.finish()):
            with pytest.raises(vyx.RpcError, match="^duplex sink already closed$"):
                await again
        return got

    async def collect(stream):
        return [c async for c in stream]

    assert run(main()) == [b"X", b"Y", b"Z"]
    h.close()


def test_send_waiting_for_credit_fails_once_the_call_is_cancelled(rpcs):
    caller, server, target = rpcs
    hold = threading.Event()

    def hoard(stream, sink):
        hold.wait(10)  # takes no chunk, so no credit comes back

    h = server.serve_duplex("hoard", hoard)

    async def main():
        d = await caller.call_duplex(target, "hoard", {"request_window": 1})
        sink, stream = d.into_split()
        await sink.send(b"spends the only credit")
        waiting = asyncio.ensure_future(sink.send(b"waits"))
        await asyncio.sleep(0.2)
        assert not waiting.done()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.__anext__(), 0.2)  # fires the call's token
        with pytest.raises(vyx.RpcCancelledError):
            await asyncio.wait_for(waiting, 5)

    try:
        run(main())
    finally:
        hold.set()
        h.close()
