"""The caller's half of the asyncio cases of test_async_large.py, run inside a node_peer process
(node_peer's "async_probe" command): each takes the process's node and returns what it saw, as
a JSON value. The far end is another node_peer serving "edge-*" and "st-*" (serve_edges,
serve_streams)."""

import asyncio
import hashlib
import json
import time

import vyx
from node_peer import edge_payload

MiB = 1 << 20
LIMIT = 4 * MiB  # a request, reply or stream chunk


def _opts(deadline_ms):
    return {"deadline_ms": deadline_ms}


def _outcome(e):
    return f"{type(e).__name__}: {e}"


async def _timed(start):
    """(outcome, seconds) of awaiting what `start()` gives: "ok" with the value, or the error's
    "<type>: <message>", raised by the call itself or on the await."""
    t0 = time.monotonic()
    try:
        value = await start()
        return ["ok", value], time.monotonic() - t0
    except Exception as e:  # the driver judges it
        return [_outcome(e), None], time.monotonic() - t0


async def unary(node, peer, deadline_ms=60000):
    """A 4 MiB reply, then a request and a reply one byte past the limit."""
    rpc = vyx.AsyncMeshRpc(node.mesh)
    out = {}
    (how, got), s = await _timed(lambda: rpc.call(peer, "edge-sized", str(LIMIT).encode(), _opts(deadline_ms)))
    out["reply"] = [how if how != "ok" else ("ok" if got == edge_payload("rpc", 0, LIMIT) else "wrong"), s]
    (how, _), s = await _timed(lambda: rpc.call(peer, "edge-echo", edge_payload("rpc", 0, LIMIT + 1), _opts(deadline_ms)))
    out["request_past"] = [how, s]
    (how, _), s = await _timed(lambda: rpc.call(peer, "edge-sized", str(LIMIT + 1).encode(), _opts(deadline_ms)))
    out["reply_past"] = [how, s]
    out["after"] = await rpc.call(peer, "edge-echo", b"after", _opts(20000)) == b"after"
    return out


async def server_stream(node, peer, count, size, deadline_ms=60000):
    """`count` items of `size` read with `async for`: how many came, which were wrong, and the
    error that ended the iteration (None when it ended normally)."""
    rpc = vyx.AsyncMeshRpc(node.mesh)
    t0, got, wrong, error = time.monotonic(), 0, [], None
    try:
        stream = await rpc.call_streaming(peer, "st-items", json.dumps({"count": count, "size": size}).encode(),
                                          _opts(deadline_ms))
        async for c in stream:
            if c != edge_payload("rpc", got, size):
                wrong.append(got)
            got += 1
    except Exception as e:
        error = _outcome(e)
    return {"items": got, "wrong": wrong, "error": error, "seconds": time.monotonic() - t0}


async def client_stream(node, peer, count, size, deadline_ms=60000):
    """`count` items of `size` uploaded and finished; then an upload whose first chunk is one
    byte past the limit (a failed send ends its call: the next send says so), and one more."""
    rpc = vyx.AsyncMeshRpc(node.mesh)
    want = [edge_payload("rpc", i, size) for i in range(count)]
    t0 = time.monotonic()
    call = await rpc.call_client_stream(peer, "st-gather", _opts(deadline_ms))
    for c in want:
        await call.send(c)
    answer = json.loads(await call.finish())
    out = {"equal": answer == [[len(c), hashlib.sha256(c).hexdigest()] for c in want],
           "taken": len(answer), "seconds": time.monotonic() - t0}
    call = await rpc.call_client_stream(peer, "st-gather", _opts(deadline_ms))
    (how, _), s = await _timed(lambda: call.send(edge_payload("rpc", 0, LIMIT + 1)))
    out["chunk_past"] = [how, s]
    out["send_after_past"] = (await _timed(lambda: call.send(b"small")))[0][0]
    call = await rpc.call_client_stream(peer, "st-gather", _opts(deadline_ms))
    await call.send(b"small")
    out["after"] = json.loads(await call.finish()) == [[5, hashlib.sha256(b"small").hexdigest()]]
    return out


async def upload(node, peer, count, size, deadline_ms=60000):
    """`count` items of `size` to "st-gather": how many sends returned, and the error that ended
    the upload (None when finish answered)."""
    rpc = vyx.AsyncMeshRpc(node.mesh)
    sent, error = 0, None
    try:
        call = await rpc.call_client_stream(peer, "st-gather", _opts(deadline_ms))
        for i in range(count):
            await call.send(edge_payload("rpc", i, size))
            sent += 1
        await call.finish()
    except Exception as e:
        error = _outcome(e)
    return {"sent": sent, "error": error}


async def stream_send(node, peer, stream_id, sizes):
    """One awaited send_blocking per size on a reliable stream; each outcome and its seconds."""
    stream = vyx.AsyncVyxMesh(node.mesh).open_stream(peer, stream_id, "reliable")
    out = []
    for i, n in enumerate(sizes):
        (how, _), s = await _timed(lambda: stream.send_blocking([edge_payload("reliable", i, n)]))
        out.append([how, s])
    return out


async def unary_then(node, peer, size, deadline_ms=60000):
    """One echo call of `size`: its outcome and seconds (for a server killed under it)."""
    rpc = vyx.AsyncMeshRpc(node.mesh)
    p = edge_payload("rpc", 0, size)
    (how, got), s = await _timed(lambda: rpc.call(peer, "edge-echo", p, _opts(deadline_ms)))
    return [how if how != "ok" else ("ok" if got == p else "wrong"), s]


CASES = {f.__name__: f for f in (unary, server_stream, client_stream, upload, stream_send, unary_then)}


def run(node, case, **args):
    return asyncio.run(CASES[case](node, **args))
