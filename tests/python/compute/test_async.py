"""AsyncDaemonRuntime and AsyncMigrationHandle: the same runtime through asyncio."""

import asyncio

import _vyx
import pytest
import vyx
from compute_helpers import Echo, event, mesh, started
from test_migration import Target


@pytest.fixture
def m():
    node = mesh()
    yield node
    node.shutdown()


def test_shares_the_sync_runtime(m):
    rt = _vyx.DaemonRuntime(m)
    art = _vyx.AsyncDaemonRuntime(rt)
    assert repr(art) == "AsyncDaemonRuntime(ready=false, daemons=0)"
    art.register_factory("echo", Echo)
    with pytest.raises(_vyx.DaemonError, match="already registered"):
        rt.register_factory("echo", Echo)
    with pytest.raises(TypeError) as e:
        _vyx.AsyncDaemonRuntime(m)
    assert "while processing 'rt'" in e.value.__notes__

    async def body():
        await art.start()
        ident = vyx.Identity.generate()
        h = await art.spawn("echo", ident)
        assert rt.is_ready() and rt.daemon_count() == 1
        assert await art.deliver(h.origin_hash, event(b"ab")) == [b"ab"]
        assert rt.deliver(h.origin_hash, event(b"cd")) == [b"cd"]
        snap = await art.snapshot(h.origin_hash)
        await art.stop(h.origin_hash)
        Echo.restored.clear()
        h = await art.spawn_from_snapshot("echo", ident, snap)
        assert Echo.restored == [b"abcd"]
        with pytest.raises(_vyx.DaemonError, match="^daemon: daemon not found: 0x2a$"):
            await art.deliver(42, event())
        await art.shutdown()
        assert art.daemon_count() == 0
        with pytest.raises(_vyx.DaemonError, match="shut down"):
            await art.start()

    asyncio.run(body())


def test_call_time_errors_raise_from_the_call(m):
    rt = started(m)
    art = _vyx.AsyncDaemonRuntime(rt)

    async def body():
        with pytest.raises(_vyx.DaemonError, match="^daemon: no factory registered for kind 'nope'$"):
            art.spawn("nope", vyx.Identity.generate())
        with pytest.raises(_vyx.DaemonError, match="^daemon: snapshot decode failed$"):
            art.spawn_from_snapshot("echo", vyx.Identity.generate(), b"junk")
        with pytest.raises(_vyx.DaemonError, match="transport_identity must be bool"):
            art.start_migration_with(1, 2, 3, {"transport_identity": 1})
        with pytest.raises(OverflowError):
            art.stop(-1)

    asyncio.run(body())


def test_no_running_loop_leaves_nothing_registered(m):
    calls = []

    class Counted(Echo):
        def __init__(self):
            calls.append(1)
            super().__init__()

    rt = started(m, {"echo": Counted})
    art = _vyx.AsyncDaemonRuntime(rt)
    with pytest.raises(RuntimeError):
        art.spawn("echo", vyx.Identity.generate())
    assert calls == [1] and rt.daemon_count() == 0


def test_async_migration():
    a = mesh()
    target = Target(a)
    a.start()
    rt = started(a)
    art = _vyx.AsyncDaemonRuntime(rt)
    try:
        async def body():
            ident = vyx.Identity.generate()
            h = await art.spawn("echo", ident)
            await art.deliver(h.origin_hash, event(b"ab"))
            target("expect", ident.origin_hash)
            mh = await art.start_migration(ident.origin_hash, a.node_id, target.node_id)
            assert repr(mh).startswith("AsyncMigrationHandle(origin_hash=")
            await mh.wait()
            await mh.wait()
            with pytest.raises(_vyx.MigrationError, match="daemon-not-found"):
                await mh.cancel()
            return ident

        ident = asyncio.run(body())
        assert target("deliver", ident.origin_hash, b"c".hex()) == ["ok", [b"c".hex()]]
    finally:
        target.close()
        rt.shutdown()
        a.shutdown()


async def settles(condition, limit=10.0):
    """Waits until the runtime's worker has caught up with what was handed to it."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + limit
    while not condition():
        assert loop.time() < deadline, "the runtime never reached the expected state"
        await asyncio.sleep(0.02)


def test_cancelled_spawn_and_dropped_stop_still_take_effect(m):
    rt = started(m)
    art = _vyx.AsyncDaemonRuntime(rt)

    async def body():
        futures = [art.spawn("echo", vyx.Identity.generate()) for _ in range(20)]
        for f in futures:
            f.cancel()
        await settles(lambda: rt.daemon_count() == 20)
        assert all(f.cancelled() for f in futures)
        ident = vyx.Identity.generate()
        await art.spawn("echo", ident)
        art.stop(ident.origin_hash)  # never awaited
        await settles(lambda: rt.daemon_count() == 20)

    asyncio.run(body())


def test_a_busy_daemon_does_not_hold_up_the_loop(m):
    """A free daemon's delivery is done within the call; one whose host another thread holds is
    left to the runtime, and the loop runs on meanwhile."""
    import threading

    entered, release = threading.Event(), threading.Event()

    class Gate(Echo):
        def process(self, e):
            if e.payload == b"hold":
                entered.set()
                release.wait(5)
            return [e.payload]

    rt = started(m, {"gate": Gate})
    art = _vyx.AsyncDaemonRuntime(rt)
    origin = rt.spawn("gate", vyx.Identity.generate()).origin_hash

    async def body():
        free = art.deliver(origin, event(b"now"))
        assert free.done() and await free == [b"now"]
        holder = threading.Thread(target=rt.deliver, args=(origin, event(b"hold")))
        holder.start()
        assert entered.wait(5)
        waiting = art.deliver(origin, event(b"later"))
        ticks = 0
        for _ in range(3):
            await asyncio.sleep(0.01)
            ticks += 1
        assert not waiting.done() and ticks == 3
        release.set()
        assert await waiting == [b"later"]
        holder.join(5)
        with pytest.raises(_vyx.DaemonError, match="daemon not found"):
            await art.deliver(12345, event())

    asyncio.run(body())
    rt.shutdown()
