"""Bodies at the sizes where a frame changes its form, from asyncio and from plain threads: one
packet's worth and a byte either side, 1 MiB and the 4 MiB limit arrive equal and once as a unary
request and answer, as server-streaming items and as client-streaming items; past the limit and
at 16 MiB the call is refused at once naming the limit, and the next call on the pair works."""

import asyncio
import hashlib
import os

import pytest

import vyx

MiB = 1024 * 1024
LIMIT = 4 * MiB
# Around one packet's event (8,104 bytes), less and more than a frame's own few bytes.
SIZES = [8000, 8103, 8104, 8105, 16 * 1024, MiB, LIMIT]
PAST = [LIMIT + 1, 16 * MiB]


def body(size, seed):
    return (hashlib.sha256(bytes([seed])).digest() * (size // 32 + 1))[:size]


def digest(b):
    return hashlib.sha256(b).hexdigest()[:16].encode()


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


@pytest.fixture
def served(pair):
    """The server answers a unary call with its request's digest and length, streams back the
    item sizes asked for, and answers an upload with each item's digest in order."""
    (caller, rpc), (server, server_rpc) = pair

    def items(req, sink):
        for i, n in enumerate(int(x) for x in req.split(b",")):
            sink.send(body(n, i))

    handles = [
        server_rpc.serve("digest", lambda req: digest(req) + b":" + str(len(req)).encode()),
        server_rpc.serve("echo", lambda req: req),
        server_rpc.serve_streaming("items", items),
        server_rpc.serve_client_stream("upload", lambda stream: b"|".join(digest(c) for c in stream)),
    ]
    yield caller, rpc, server.node_id
    for h in handles:
        h.close()


def test_sync_calls_at_each_size(served):
    _, rpc, target = served
    for i, n in enumerate(SIZES):
        b = body(n, i)
        assert rpc.call(target, "echo", b) == b, n
    got = list(rpc.call_streaming(target, "items", b",".join(str(n).encode() for n in SIZES)))
    assert [len(g) for g in got] == SIZES
    assert got == [body(n, i) for i, n in enumerate(SIZES)]
    up = rpc.call_client_stream(target, "upload")
    for i, n in enumerate(SIZES):
        up.send(body(n, i))
    assert up.finish() == b"|".join(digest(body(n, i)) for i, n in enumerate(SIZES))
    for n in PAST:
        with pytest.raises(vyx.RpcError, match=f"length {n} exceeds limit {LIMIT} for body"):
            rpc.call(target, "echo", b"x" * n)
    assert rpc.call(target, "echo", b"after") == b"after"


def test_async_calls_at_each_size(served):
    caller, _, target = served
    arpc = vyx.AsyncMeshRpc(caller)

    async def main():
        # Unary calls of every size at once, on the one call stream to the server.
        answers = await asyncio.gather(*(arpc.call(target, "digest", body(n, i)) for i, n in enumerate(SIZES)))
        assert answers == [digest(body(n, i)) + b":" + str(n).encode() for i, n in enumerate(SIZES)]
        for i, n in enumerate(SIZES):
            assert await arpc.call(target, "echo", body(n, i)) == body(n, i), n
        stream = await arpc.call_streaming(target, "items", b",".join(str(n).encode() for n in SIZES))
        got = [c async for c in stream]
        assert got == [body(n, i) for i, n in enumerate(SIZES)]
        up = await arpc.call_client_stream(target, "upload")
        for i, n in enumerate(SIZES):
            await up.send(body(n, i))
        assert await up.finish() == b"|".join(digest(body(n, i)) for i, n in enumerate(SIZES))
        for n in PAST:
            with pytest.raises(vyx.RpcError, match=f"length {n} exceeds limit {LIMIT} for body"):
                await arpc.call(target, "echo", b"x" * n)
        assert await arpc.call(target, "echo", b"after") == b"after"

    run(main())
