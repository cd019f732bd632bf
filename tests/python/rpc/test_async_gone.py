"""Awaited calls whose server process is killed or stopped, or whose own node is shut down by
another task, in the middle of each shape of call: each ends soon with an error that names the
cause, and the same AsyncMeshRpc then makes new calls that go through. A thousand calls awaited
at once against a server that is killed all end soon after its verdict, and doing that again
and again leaves the process's threads flat."""

import asyncio
import collections
import os
import signal
import sys
import time

import pytest

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402
from test_killed_server import SERVER as KILLED_SERVER  # noqa: E402
from test_killed_callers import thread_names  # noqa: E402

PSK = "ab" * 32
# A failure detector that declares a silent peer failed after three time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}

# The server's handlers, and "aslow": a coroutine, so a thousand of its calls wait at the server
# at once (blocking handlers take 16 at a time and refuse the rest as overloaded).
SERVER = KILLED_SERVER + """
import asyncio

async def aslow(req):
    await asyncio.sleep(60)
    return b""

handles.append(vyx.AsyncMeshRpc(mesh).serve("aslow", aslow))
"""

DEADLINE_MS = 8000


async def unary(rpc, server):
    await rpc.call(server, "slow", b"", {"deadline_ms": DEADLINE_MS})


async def server_stream(rpc, server):
    async for _ in await rpc.call_streaming(server, "chunks", b"", {"deadline_ms": DEADLINE_MS}):
        pass


async def upload(rpc, server):
    call = await rpc.call_client_stream(server, "collect", {"deadline_ms": DEADLINE_MS})
    while True:  # until the sends wait on credit that never comes, or fail
        await call.send(b"u" * 1000)


async def duplex(rpc, server):
    call = await rpc.call_duplex(server, "echo", {"deadline_ms": DEADLINE_MS})
    while True:
        await call.send(b"d" * 1000)


async def works(rpc, server):
    assert await rpc.call(server, "echo_len", b"abc", {"deadline_ms": 5000}) == b"3"
    call = await rpc.call_client_stream(server, "collect", {"deadline_ms": 5000})
    await call.send(b"xy")
    assert await call.finish() == b"2"


def kill(sig):
    def go(mesh, server):
        os.kill(server.proc.pid, sig)
    return go


async def own_node_shut_down(mesh, server):
    await vyx.AsyncVyxMesh(mesh).shutdown()


# How the call's other end goes, the error its awaiting task gets, and how soon after.
GONE = [
    ("killed", kill(signal.SIGKILL), vyx.RpcTransportError, "declared failed", 1.5),
    # Nothing refuses the packets: the verdict comes after three missed time-outs, and a send
    # of an upload waiting for the server's credit is told before it (2 s unheard) that the
    # server went silent.
    ("stopped", kill(signal.SIGSTOP), vyx.RpcTransportError,
     r"declared failed|went silent \(stream send: no packet from peer 0x[0-9a-f]+ for 2 s: it may be stopped",
     3 * 1.0 + 1.5),
    ("own node shut down", own_node_shut_down, vyx.RpcTransportError, "MeshNode has been shut down", 0.5),
]


@pytest.mark.parametrize("shape", [unary, server_stream, upload, duplex])
@pytest.mark.parametrize("how, go, error_type, text, bound_s", GONE, ids=[g[0] for g in GONE])
def test_an_awaited_call_ends_soon_when_its_other_end_goes(shape, how, go, error_type, text, bound_s):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    mesh.start()
    rpc = vyx.AsyncMeshRpc(mesh)
    server = ServerProcess(mesh, SERVER, PSK, **QUICK)

    async def main():
        call = asyncio.ensure_future(shape(rpc, server.node_id))
        await asyncio.sleep(0.3)
        assert not call.done(), call
        gone_at = time.monotonic()
        result = go(mesh, server)
        if result is not None:
            await result
        with pytest.raises(error_type, match=text):
            await asyncio.wait_for(call, DEADLINE_MS / 1000 + 5)
        return time.monotonic() - gone_at

    try:
        took = asyncio.run(main())
        assert took < bound_s, took
    finally:
        os.kill(server.proc.pid, signal.SIGCONT)
        server.close()
        mesh.shutdown()


def test_an_async_rpc_calls_anew_after_its_server_went_and_another_came(caller):
    # The same AsyncMeshRpc, across loops: the calls that the kill ended leave nothing wedged.
    mesh, _ = caller
    rpc = vyx.AsyncMeshRpc(mesh)
    for _ in range(2):
        server = ServerProcess(mesh, SERVER, PSK)

        async def main():
            calls = [asyncio.ensure_future(shape(rpc, server.node_id)) for shape in (unary, server_stream, upload, duplex)]
            await asyncio.sleep(0.3)
            server.kill()
            for call in calls:
                with pytest.raises(vyx.RpcError):
                    await asyncio.wait_for(call, DEADLINE_MS / 1000 + 5)

        try:
            asyncio.run(main())
        finally:
            server.close()
    again = ServerProcess(mesh, SERVER, PSK)
    try:
        asyncio.run(works(rpc, again.node_id))
    finally:
        again.close()


# The async runtime's blocking pool starts its threads as work asks for them, up to 64 kept for
# the process, so a round may still add some of those; any other thread added is a leak.
BLOCKING_POOL_CAP = 64


# The helpers a node starts once, the first time a batch of many packets comes in at once (up
# to three), to open them beside its receive thread: whether and in which round that happens
# depends on how the calls bunch up, so they are counted apart.
OPENING_TEAM = "vyx-open"


def os_threads():
    """(threads outside the async runtime's blocking pool and the node's opening team, threads
    of that pool)"""
    names = thread_names()
    pool = sum(1 for name in names if name.startswith("vyx-py-async-b"))
    return len(names) - pool - names.count(OPENING_TEAM), pool


def test_a_thousand_awaited_calls_end_soon_after_their_server_is_killed():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    mesh.start()
    rpc = vyx.AsyncMeshRpc(mesh)

    async def round_of_calls():
        server = ServerProcess(mesh, SERVER, PSK, **QUICK)
        try:
            calls = [asyncio.ensure_future(rpc.call(server.node_id, "aslow", b"", {"deadline_ms": 5000}))
                     for _ in range(1000)]
            await asyncio.sleep(0.5)
            assert not any(call.done() for call in calls), {str(c.exception()) for c in calls if c.done()}
            server.kill()
            killed = time.monotonic()
            ended = await asyncio.wait_for(asyncio.gather(*calls, return_exceptions=True), 10)
            took = time.monotonic() - killed
        finally:
            server.close()
        assert all(isinstance(e, vyx.RpcTransportError) and "declared failed" in str(e) for e in ended), \
            {str(e) for e in ended}
        assert took < 1.5, took

    try:
        asyncio.run(round_of_calls())
        threads = os_threads()
        names = collections.Counter(thread_names())
        for _ in range(4):
            asyncio.run(round_of_calls())
        others, pool = os_threads()
        now = collections.Counter(thread_names())
        grew = {name: now[name] - names[name] for name in now if now[name] > names[name]}
        assert others <= threads[0] + 2 and pool <= BLOCKING_POOL_CAP, (threads, (others, pool), grew)
        assert now[OPENING_TEAM] <= 3, grew
    finally:
        mesh.shutdown()
