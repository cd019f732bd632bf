"""Watching the approved set through the kernel's file notification, with a second process
writing the store: one change per settled burst, nothing for pending-only or unrelated writes."""

import asyncio
import json
import time

import pytest

import vyx
from vyx import AsyncPinStore, PinStore

QUIET = 0.12


def run(coro):
    return asyncio.run(asyncio.wait_for(coro, 30))


async def next_change(watcher, timeout=5.0):
    return await asyncio.wait_for(watcher.__anext__(), timeout)


async def assert_quiet(watcher, seconds=0.6):
    """Nothing is delivered for a while (the pending step is cancelled: the baseline stays)."""
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(watcher.__anext__(), seconds)


def pins_text(**records):
    return json.dumps({"pins": [{"cap_id": k.replace("__", "/"), "state": v} for k, v in sorted(records.items())]})


def test_an_approval_elsewhere_arrives_once_after_the_quiet_period(store_path, peer):
    async def body():
        store = AsyncPinStore(store_path)
        await store.request("files/read")
        snapshot, watcher = await store.snapshot_and_watch()
        assert snapshot == []
        written, _ = peer.run("approve files/read")
        change = await next_change(watcher)
        latency = time.monotonic() - written
        assert (change.added, change.removed) == (["files/read"], [])
        assert repr(change) == 'PinChange(added=["files/read"], removed=[])'
        assert QUIET <= latency < QUIET + 1.0
        await assert_quiet(watcher)
    run(body())


def test_rejections_remove_approved_ids_and_pending_ones_never_show(store_path, peer):
    async def body():
        PinStore(store_path).approve("a/x")
        PinStore(store_path).request("p/q")
        snapshot, watcher = await AsyncPinStore(store_path).snapshot_and_watch()
        assert snapshot == ["a/x"]
        peer.run("approve b/y")
        assert (await next_change(watcher)).added == ["b/y"]
        peer.run("reject a/x")
        change = await next_change(watcher)
        assert (change.added, change.removed) == ([], ["a/x"])
        peer.run("reject p/q")  # pending: nothing
        peer.run("request n/m")  # a new pending record: nothing
        peer.run("approve b/y")  # rewritten unchanged: nothing
        await assert_quiet(watcher)
    run(body())


def test_a_burst_within_the_quiet_period_yields_its_overall_effect(store_path, peer):
    async def body():
        PinStore(store_path).approve("old/one")
        watcher = await AsyncPinStore(store_path).watch()
        peer.send("approve c/z")
        peer.send("reject c/z")
        peer.finish()
        peer.finish()
        await assert_quiet(watcher)
        # One write that removes one id and approves another: one change with both.
        peer.run("raw " + json.dumps(pins_text(new__two="approved")))
        change = await next_change(watcher)
        assert (change.added, change.removed) == (["new/two"], ["old/one"])
    run(body())


def test_other_files_and_the_lock_wake_nothing(store_path, peer):
    async def body():
        watcher = await AsyncPinStore(store_path).watch()
        peer.run("other mcp-pins.json.bak")
        peer.hold_lock(0.05)
        peer.finish()
        await assert_quiet(watcher)
    run(body())


def test_deleting_the_file_removes_everything(store_path, peer):
    async def body():
        for cap in ("b/y", "a/x"):
            PinStore(store_path).approve(cap)
        _, watcher = await AsyncPinStore(store_path).snapshot_and_watch()
        peer.run("delete")
        change = await next_change(watcher)
        assert (change.added, change.removed) == ([], ["a/x", "b/y"])
    run(body())


def test_a_corrupt_file_is_skipped_and_the_next_valid_one_gives_the_accumulated_difference(store_path, peer):
    async def body():
        PinStore(store_path).approve("a/x")
        watcher = await AsyncPinStore(store_path).watch()
        peer.run("raw " + json.dumps("{ not json"))
        await assert_quiet(watcher)
        peer.run("raw " + json.dumps(pins_text(b__y="approved", c__z="approved")))
        change = await next_change(watcher)
        assert (change.added, change.removed) == (["b/y", "c/z"], ["a/x"])
        assert repr(change) == 'PinChange(added=["b/y", "c/z"], removed=["a/x"])'
    run(body())


def test_a_cancelled_wait_keeps_the_baseline(store_path, peer):
    async def body():
        watcher = await AsyncPinStore(store_path).watch()
        pending = asyncio.ensure_future(watcher.__anext__())
        peer.run("approve a/x")
        await asyncio.sleep(QUIET / 2)  # inside the quiet period: the signal is taken, not yet read
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        peer.run("approve b/y")
        change = await next_change(watcher)
        assert change.added == ["a/x", "b/y"]
    run(body())


def test_watching_a_missing_directory_creates_it(tmp_path):
    path = tmp_path / "new" / "dir" / "mcp-pins.json"

    async def body():
        snapshot, watcher = await AsyncPinStore(path).snapshot_and_watch()
        assert snapshot == [] and path.parent.is_dir()
        await AsyncPinStore(path).approve("a/x")
        assert (await next_change(watcher)).added == ["a/x"]
    run(body())


def test_the_watch_ends_when_its_directory_goes(tmp_path):
    path = tmp_path / "gone" / "mcp-pins.json"

    async def body():
        watcher = await AsyncPinStore(path).watch()
        path.parent.rmdir()
        changes = [c async for c in watcher]
        assert changes == []
        with pytest.raises(StopAsyncIteration):
            await watcher.__anext__()
    run(body())


def test_watchers_are_made_only_by_the_store():
    for cls in (vyx.AsyncPinWatcher, vyx.PinChange):
        with pytest.raises(TypeError):
            cls()
    assert vyx.AsyncPinWatcher.__doc__.startswith("An async iterator over approved-pin changes")
    assert vyx.PinChange.added.__doc__ == "Capabilities newly `approved` (display ids)."
    assert vyx.AsyncPinStore.watch.__doc__ == ("Subscribe to approved-pin changes, discarding the initial snapshot.\n"
                                                "Returns an :class:`AsyncPinWatcher`.")
    assert vyx.AsyncPinStore.list.__doc__ == "Awaitable :meth:`PinStore.list`."
    assert vyx.AsyncPinStore.__text_signature__ == "(path)"


def test_a_corrupt_store_fails_the_subscription(store_path):
    store_path.write_text("nope")

    async def body():
        with pytest.raises(vyx.PinsError, match="is corrupt"):
            await AsyncPinStore(store_path).watch()
    run(body())
