"""AsyncMeshRpc's serve methods: registration and its refusals, the choice between the plain
and the coroutine adapters, what each adapter answers, and the handler-side request stream
and response sink, between two nodes of this process."""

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


@pytest.fixture
def lone():
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    yield vyx.AsyncMeshRpc(m)
    m.shutdown()


def test_registration_refusals_and_handles(lone):
    h = lone.serve("echo", lambda req: req)
    assert type(h) is vyx.ServeHandle
    with pytest.raises(vyx.RpcError) as e:
        lone.serve_streaming("echo", lambda req, sink: None)
    assert type(e.value) is vyx.RpcError
    assert str(e.value) == "serve failed: already serving service `echo` on this node"
    h.close()
    lone.serve("echo", lambda req: req).close()  # the name is free again
    with pytest.raises(vyx.RpcError, match="^serve failed: invalid service name: "):
        lone.serve("Echo", len)
    dropped = lone.serve_duplex("gone", lambda s, k: None)
    del dropped  # the last reference unregisters
    lone.serve_duplex("gone", lambda s, k: None).close()
    lone.serve_client_stream("int", 42, handler_timeout_ms=0).close()  # not checked for being callable


@pytest.mark.parametrize(
    "kw, exc, param",
    [
        ({"service": 5, "handler": len}, TypeError, "service"),
        ({"service": "s", "handler": len, "handler_timeout_ms": -1}, OverflowError, "handler_timeout_ms"),
        ({"service": "s", "handler": len, "handler_timeout_ms": 1.5}, TypeError, "handler_timeout_ms"),
    ],
)
def test_registration_argument_refusals(lone, kw, exc, param):
    for method in (lone.serve, lone.serve_streaming, lone.serve_client_stream, lone.serve_duplex):
        with pytest.raises(exc) as e:
            method(**kw)
        assert f"while processing '{param}'" in getattr(e.value, "__notes__", [])
    lone.serve("s", len).close()  # nothing was registered


class AsyncCall:
    """A callable whose call returns a coroutine, without being a coroutine function."""

    async def __call__(self, *args):
        return b"never"


async def a_none(req):
    return None


async def a_boom(req):
    raise ValueError("boom")


async def a_two(req, extra):
    return b""


async def a_app(req):
    raise vyx.RpcAppError(0x8000, b"\xff\xfe")


async def a_app_text(req):
    raise vyx.RpcAppError(0x8001, "text body")


def boom(req):
    raise ValueError("boom")


UNARY = [
    (lambda req: bytearray(b"ok"), b"ok"),
    (lambda req: [111, 107], b"ok"),
    (lambda req: "ok", (vyx.RpcServerError, "Python handler must return bytes: TypeError: ")),
    (lambda req: None, (vyx.RpcServerError, "Python handler must return bytes: TypeError")),
    (boom, (vyx.RpcServerError, "message=Python handler raised: ValueError: boom$")),
    (42, (vyx.RpcServerError, "Python handler raised: TypeError: ")),
    (AsyncCall(), (vyx.RpcServerError, "Python handler must return bytes: TypeError")),
    (a_none, (vyx.RpcServerError, "Python handler must return bytes: TypeError")),
    (a_boom, (vyx.RpcServerError, "message=Python async handler raised: ValueError: boom$")),
    (a_two, (vyx.RpcServerError, "message=Python handler raised: TypeError: ")),
    # An application body reaches the caller byte for byte, UTF-8 or not.
    (a_app, (vyx.RpcServerError, "status=0x8000 message=<2 bytes of non-utf8 body>$")),
    (a_app_text, (vyx.RpcServerError, "status=0x8001 message=text body$")),
]


def test_unary_outcomes(rpcs):
    caller, server, target = rpcs
    handles = [server.serve(f"u{i}", h) for i, (h, _) in enumerate(UNARY)]

    async def main():
        for i, (_, want) in enumerate(UNARY):
            if isinstance(want, bytes):
                assert await caller.call(target, f"u{i}", b"") == want
            else:
                with pytest.raises(want[0], match=want[1]):
                    await caller.call(target, f"u{i}", b"")

    run(main())
    for h in handles:
        h.close()


async def s_boom(req, sink):
    raise ValueError("boom")


async def c_boom(stream):
    raise ValueError("boom")


async def d_boom(stream, sink):
    raise ValueError("boom")


async def c_none(stream):
    return None


def test_streaming_coroutine_outcomes(rpcs):
    caller, server, target = rpcs
    handles = [
        server.serve_streaming("sb", s_boom),
        server.serve_client_stream("cb", c_boom),
        server.serve_duplex("db", d_boom),
        server.serve_client_stream("cn", c_none),
        server.serve_streaming("s1", lambda a, b, c: None),  # wrong arity: raised before any chunk
    ]

    async def main():
        s = await caller.call_streaming(target, "sb", b"")
        with pytest.raises(vyx.RpcServerError, match="Python async streaming handler raised: ValueError: boom$"):
            await s.__anext__()
        c = await caller.call_client_stream(target, "cb")
        with pytest.raises(vyx.RpcServerError, match="Python async client-streaming handler raised: ValueError: boom$"):
            await c.finish()
        d = await caller.call_duplex(target, "db")
        await d.finish_sending()
        with pytest.raises(vyx.RpcServerError, match="Python async duplex handler raised: ValueError: boom$"):
            await d.__anext__()
        n = await caller.call_client_stream(target, "cn")
        with pytest.raises(vyx.RpcServerError, match="Python async client-streaming handler must return bytes: TypeError"):
            await n.finish()
        w = await caller.call_streaming(target, "s1", b"")
        with pytest.raises(vyx.RpcServerError, match="Python streaming handler raised: TypeError"):
            await w.__anext__()

    run(main())
    for h in handles:
        h.close()


def test_coroutine_handlers_of_every_shape(rpcs):
    caller, server, target = rpcs

    async def stream3(req, sink):
        for i in range(3):
            sink.send(req + bytes([48 + i]))
            await asyncio.sleep(0)
        return b"not sent"

    async def total(stream):
        parts = []
        while (chunk := await asyncio.to_thread(next, stream, None)) is not None:
            parts.append(chunk)
        return b"+".join(parts) + b"@" + str(stream.call_id > 0).encode()

    async def echo(stream, sink):
        while (chunk := await asyncio.to_thread(next, stream, None)) is not None:
            sink.send(chunk[::-1])

    handles = [server.serve_streaming("as", stream3), server.serve_client_stream("ac", total), server.serve_duplex("ad", echo)]

    async def main():
        s = await caller.call_streaming(target, "as", b"s")
        got = [[c async for c in s]]
        c = await caller.call_client_stream(target, "ac", {"request_window": 1})
        for chunk in (b"1", b"2", b"3"):
            await c.send(chunk)
        got.append(await c.finish())
        d = await caller.call_duplex(target, "ad")
        sink, stream = d.into_split()
        await sink.send(b"ab")
        await sink.send(b"cd")
        await sink.finish()
        got.append([c async for c in stream])
        return got

    assert run(main()) == [[b"s0", b"s1", b"s2"], b"1+2+3@True", [b"ba", b"dc"]]
    for h in handles:
        h.close()


def test_handler_timeouts(rpcs):
    caller, server, target = rpcs
    cancelled = threading.Event()

    async def asleep(req):
        try:
            await asyncio.sleep(2)
        except asyncio.CancelledError:
            cancelled.set()
            raise
        return b""

    def sleep(req):
        time.sleep(1)
        return b""

    async def asleep_stream(req, sink):
        await asyncio.sleep(2)

    handles = [
        server.serve("as", asleep, handler_timeout_ms=500),
        server.serve("ss", sleep, handler_timeout_ms=200),
        server.serve_streaming("ast", asleep_stream, 300),
    ]

    async def main():
        t0 = time.monotonic()
        with pytest.raises(vyx.RpcServerError, match="Python async handler did not respond within 500 ms$"):
            await caller.call(target, "as", b"")
        assert time.monotonic() - t0 < 1.8
        with pytest.raises(vyx.RpcServerError, match="Python handler did not respond within 200 ms$"):
            await caller.call(target, "ss", b"")
        s = await caller.call_streaming(target, "ast", b"")
        with pytest.raises(vyx.RpcServerError, match="Python async streaming handler did not respond within 300 ms$"):
            await s.__anext__()

    run(main())
    assert cancelled.wait(3), "the timed-out coroutine was not cancelled at its await"
    for h in handles:
        h.close()


def test_response_sink_sends_and_discards(rpcs):
    caller, server, target = rpcs
    results = []
    sent = threading.Event()

    def flood(req, sink):
        with pytest.raises(TypeError) as e:
            sink.send("text")
        results.append("while processing 'body'" in getattr(e.value, "__notes__", []))
        results.append(sink.send(b""))
        # The caller grants nothing: past the pump's one credit and the 1024 queued, chunks are lost.
        # The first loss ends the call, and the send after it raises.
        try:
            results.extend(sink.send(b"x") for _ in range(1100))
        except vyx.RpcCancelledError:
            results.append("ended")
        finally:
            sent.set()

    h = server.serve_streaming("flood", flood)

    async def main():
        s = await caller.call_streaming(target, "flood", b"", {"stream_window_initial": 1})
        await asyncio.to_thread(sent.wait, 10)
        s.close()

    run(main())
    assert results[0] is True and results[1] is True
    flags = results[2:]
    assert flags[-1] == "ended"
    flags = flags[:-1]
    assert all(flags[:1000]) and flags[-1] is False
    h.close()
