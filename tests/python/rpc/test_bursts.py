"""Bursts of concurrent AsyncMeshRpc calls between two nodes of this process: calls beyond what
the link or the service takes are refused or wait, and the link answers the next call at once
once the burst is over."""

import asyncio
import time

import pytest

import vyx


def run(coro, limit=60):
    return asyncio.run(asyncio.wait_for(coro, limit))


def outcome(r):
    """What one call of a burst ended with; anything but these is a fault."""
    if isinstance(r, bytes):
        return "ok"
    if isinstance(r, vyx.RpcServerError) and "service overloaded" in str(r):
        return "overloaded"
    if isinstance(r, vyx.RpcTimeoutError):
        return "waited"
    return f"{type(r).__name__}: {r}"


async def next_call_answers(caller, target, service):
    started = time.monotonic()
    assert await caller.call(target, service, b"after", {"deadline_ms": 5000}) == b"after"
    return time.monotonic() - started


@pytest.mark.parametrize("calls", [500, 5000])
def test_a_burst_of_calls_leaves_the_link_answering(pair, calls):
    (caller, _), (server, _) = pair
    client, serving = vyx.AsyncMeshRpc(caller), vyx.AsyncMeshRpc(server)

    async def slow_echo(req):
        # Answers come back together, long after the requests left.
        await asyncio.sleep(0.3)
        return req

    handles = [serving.serve("slow", slow_echo), serving.serve("quick", lambda req: req)]

    async def main():
        target = server.node_id
        await client.call(target, "slow", b"warm", {"deadline_ms": 5000})
        await client.call(target, "quick", b"warm", {"deadline_ms": 5000})
        for service in ("slow", "quick"):
            burst = await asyncio.gather(
                *(client.call(target, service, b"x", {"deadline_ms": 20000}) for _ in range(calls)),
                return_exceptions=True,
            )
            seen = {}
            for r in burst:
                seen[outcome(r)] = seen.get(outcome(r), 0) + 1
            # Every call is answered or refused: the answers and refusals of a burst wait for
            # the publisher behind a full response queue instead of being lost. A call may only
            # time out when its deadline passes while its answer waits for room, and draining
            # even 5,000 answers takes about a second (several on a machine loaded by other work) of
            # the 20 s here, so none does.
            assert set(seen) <= {"ok", "overloaded"}, seen
            assert seen.get("ok", 0) > 0, seen
            assert await next_call_answers(client, target, service) < 3

    run(main())
    del handles


def test_concurrent_first_calls_of_a_fresh_client_share_one_subscription(pair):
    (caller, _), (server, _) = pair
    client, serving = vyx.AsyncMeshRpc(caller), vyx.AsyncMeshRpc(server)
    async def echo(req):
        return req

    handle = serving.serve("echo", echo)

    async def main():
        target = server.node_id
        burst = await asyncio.gather(
            *(client.call(target, "echo", bytes([i]), {"deadline_ms": 5000}) for i in range(50)),
            return_exceptions=True,
        )
        assert burst == [bytes([i]) for i in range(50)]
        assert await next_call_answers(client, target, "echo") < 1

    run(main())
    del handle
