"""The awaitable twins of the SDK and of the daemon handle."""

import asyncio
import gc

import pytest

from _vyx import (AsyncZiveVoDaemonHandle, AsyncZiveVoDaemonSdk, Identity, ZiveVoDaemonSdk,
                  ZiveVoSdkError)


class Daemon:
    name = "async-worker"

    def __init__(self):
        self.controls = []

    def process(self, event):
        return None

    def on_control(self, control):
        self.controls.append(control)


def run(coro):
    return asyncio.run(coro)


def test_from_sync_takes_the_sdk_over_once():
    sync = ZiveVoDaemonSdk.start({"tick_interval_ms": 10})
    a = AsyncZiveVoDaemonSdk.from_sync(sync)
    assert repr(sync) == "ZiveVoDaemonSdk(active=false, dropped_control_events=0)"
    assert repr(a) == "AsyncZiveVoDaemonSdk(active=true)"
    with pytest.raises(ZiveVoSdkError) as e:
        AsyncZiveVoDaemonSdk.from_sync(sync)
    assert (e.value.kind, e.value.message) == ("already_shutdown", "ZiveVoDaemonSdk was already consumed")
    with pytest.raises(TypeError, match="sdk"):
        AsyncZiveVoDaemonSdk.from_sync(object())
    assert a.dropped_control_events() == 0

    async def main():
        await a.shutdown()
        with pytest.raises(ZiveVoSdkError) as e:
            await a.shutdown()
        assert (e.value.kind, e.value.message) == ("already_shutdown", "ZiveVoDaemonSdk was already consumed")

    run(main())
    assert repr(a) == "AsyncZiveVoDaemonSdk(active=false)"
    with pytest.raises(ZiveVoSdkError, match="already_shutdown"):
        a.register_daemon(Daemon(), Identity.generate())


def test_the_supervisor_outlives_the_sync_sdk_it_was_taken_from():
    a = AsyncZiveVoDaemonSdk.from_sync(ZiveVoDaemonSdk.start({"tick_interval_ms": 10}))
    gc.collect()  # the sync object is gone; its runtime used to go with it, cancelling the loop
    h = a.register_daemon(Daemon(), Identity.generate())

    async def main():
        await asyncio.sleep(0.05)
        assert h.publish_log("info", "still supervised") is None
        await h.graceful_shutdown(0)
        await a.shutdown()  # used to fail "runtime shutdown failed: LoopJoinError(task cancelled)"

    run(main())


def test_graceful_shutdown_ends_a_pending_receive_with_none():
    sync = ZiveVoDaemonSdk.start({"tick_interval_ms": 10})
    a = AsyncZiveVoDaemonSdk.from_sync(sync)
    d = Daemon()
    h = a.register_daemon(d, Identity.generate())
    assert isinstance(h, AsyncZiveVoDaemonHandle)

    async def main():
        assert await h.next_control(timeout_ms=0) is None
        pending = asyncio.ensure_future(h.next_control())  # no time-out: waits for ever
        await asyncio.sleep(0.05)
        assert "active=true" in repr(h)  # the lock is held: its state cannot be seen
        with pytest.raises(ZiveVoSdkError) as e:
            h.try_next_control()
        assert (e.value.kind, e.value.message) == ("busy", "another async task holds the handle's lock")
        with pytest.raises(ZiveVoSdkError, match="busy"):
            h.publish_log("info", "x")
        await asyncio.wait_for(h.graceful_shutdown(grace_ms=0), 5)
        assert await asyncio.wait_for(pending, 5) is None
        assert await h.next_control() is None
        assert h.try_next_control() is None
        with pytest.raises(ZiveVoSdkError) as e:
            await h.graceful_shutdown()
        assert (e.value.kind, e.value.message) == ("already_shutdown", "daemon handle was already consumed")
        with pytest.raises(ZiveVoSdkError, match="already_shutdown"):
            h.publish_log("info", "x")
        await a.shutdown()

    run(main())
    assert d.controls == [{"kind": "Shutdown", "grace_period_ms": 0}]
    assert repr(h) == 'AsyncZiveVoDaemonHandle(daemon_id=0x%x, name="async-worker", active=false)' % h.daemon_id


def test_the_sdks_shutdown_ends_a_pending_receive_with_none():
    sync = ZiveVoDaemonSdk.start({"tick_interval_ms": 10})
    a = AsyncZiveVoDaemonSdk.from_sync(sync)
    h = a.register_daemon(Daemon(), Identity.generate())

    async def main():
        pending = asyncio.ensure_future(h.next_control())  # no time-out
        await asyncio.sleep(0.05)
        await a.shutdown()
        assert await asyncio.wait_for(pending, 5) is None
        assert await asyncio.wait_for(h.next_control(), 1) is None
        await h.graceful_shutdown(0)

    run(main())


def test_a_sync_handle_handed_over():
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 10}) as sdk:
        sync = sdk.register_daemon(Daemon(), Identity.generate())
        h = AsyncZiveVoDaemonHandle.from_sync(sync)
        assert h.daemon_id == sync.daemon_id and h.daemon_name == "async-worker"
        assert "active=false" in repr(sync)
        with pytest.raises(ZiveVoSdkError) as e:
            sync.publish_log("info", "x")
        assert e.value.message == "daemon handle was already consumed by graceful_shutdown"
        with pytest.raises(ZiveVoSdkError) as e:
            AsyncZiveVoDaemonHandle.from_sync(sync)
        assert e.value.message == "daemon handle was already consumed"
        assert sync.__exit__() is False
        assert h.publish_log("WARN", "over") is None
        assert h.publish_capabilities({"tags": ["software.os=linux"]}) is None

        async def main():
            await h.graceful_shutdown(0)

        run(main())


def test_awaitables_need_a_running_loop():
    with ZiveVoDaemonSdk.start() as sdk:
        h = AsyncZiveVoDaemonHandle.from_sync(sdk.register_daemon(Daemon(), Identity.generate()))
        with pytest.raises(RuntimeError):
            h.next_control()
        # Nothing changed: the handle still works.
        assert h.try_next_control() is None
