"""Snapshot, status-summary, log, failure and audit streams, sync and async."""

import asyncio
import gc
import json
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest
import vyx
from deck_helpers import FAST, POLL, SEED, audit_events, console, snapshot, wait_for

CLOSED = {
    "snapshots": "snapshot stream was closed",
    "status_summary_stream": "status summary stream was closed",
    "subscribe_logs": "log stream was closed",
    "subscribe_failures": "failure stream was closed",
}


@pytest.mark.parametrize("opener", list(CLOSED))
def test_a_closed_stream_raises_stream_closed_also_in_a_for_loop(client, opener):
    s = getattr(client, opener)()
    assert iter(s) is s
    assert s.close() is None and s.close() is None
    with pytest.raises(vyx.DeckSdkError) as e:
        for _ in s:
            pass
    assert (e.value.kind, e.value.message) == ("stream_closed", CLOSED[opener])
    assert str(e.value) == f"<<deck-sdk-kind:stream_closed>>{CLOSED[opener]}"


def test_snapshot_stream_yields_at_once_then_on_changes(client):
    s = client.snapshots()
    t = time.monotonic()
    first = json.loads(next(s))
    assert time.monotonic() - t < 1.0
    client.admin.cordon(7)
    wait_for(lambda: json.loads(next(s))["admin_audit"])
    assert first["runtime_epoch_id"] == json.loads(next(s))["runtime_epoch_id"]


def test_summary_stream_is_silent_until_something_changes_and_ticks_during_a_freeze(client):
    async def body():
        s = vyx.AsyncDeckClient(client).status_summary_stream()
        first = await s.__anext__()
        assert first["admin_audit_ring_depth"] == 0
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(s.__anext__(), 0.15)  # cancelled: the stream stays usable
        client.admin.cordon(7)
        second = await asyncio.wait_for(s.__anext__(), 5)
        assert second["admin_audit_ring_depth"] == 1
        client.ice.freeze_cluster(60_000).simulate().commit([{"operator_id": 1, "signature": b""}])
        remaining = []
        while len(remaining) < 4:
            item = await asyncio.wait_for(s.__anext__(), 5)
            if item["freeze_remaining_ms"] is not None:
                remaining.append(item["freeze_remaining_ms"])
        assert remaining == sorted(remaining, reverse=True) and len(set(remaining)) == 4

    asyncio.run(body())


def test_async_stream_close_aclose_and_from_sync(client):
    async def body():
        a = vyx.AsyncDeckClient(client)
        s = a.snapshots()
        assert s.__aiter__() is s
        one, two = await asyncio.gather(s.__anext__(), s.__anext__())
        assert json.loads(one) and json.loads(two)
        pending = asyncio.ensure_future(a.status_summary_stream().__anext__())
        await pending
        summaries = a.status_summary_stream()
        await summaries.__anext__()
        waiting = asyncio.ensure_future(summaries.__anext__())
        await asyncio.sleep(0.3)  # time for the pending __anext__ to take the stream's lock
        assert summaries.close() is None  # the pending __anext__ holds it: still open
        closing = asyncio.ensure_future(summaries.aclose())
        client.admin.cordon(1)
        assert (await waiting)["admin_audit_ring_depth"] >= 1
        assert await closing is None
        with pytest.raises(StopAsyncIteration):
            await summaries.__anext__()
        assert await summaries.aclose() is None
        s.close()
        assert [x async for x in s] == []

        sync = client.status_summary_stream()
        last = next(sync)
        moved = vyx.AsyncStatusSummaryStream.from_sync(sync)
        with pytest.raises(vyx.DeckSdkError, match="status summary stream was closed"):
            next(sync)
        with pytest.raises(vyx.DeckSdkError, match="status summary stream was closed"):
            vyx.AsyncStatusSummaryStream.from_sync(sync)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(moved.__anext__(), 0.1)  # the summary already yielded is not repeated
        assert last["admin_audit_ring_depth"] >= 1
        with pytest.raises(TypeError):
            vyx.AsyncSnapshotStream.from_sync(moved)

    asyncio.run(body())


def test_an_async_stream_whose_client_runtime_is_gone_ends_with_stream_closed():
    async def body():
        a = vyx.AsyncDeckClient.from_seed(SEED, FAST, POLL)
        s = a.status_summary_stream()
        await s.__anext__()
        await a.close()
        del a
        gc.collect()
        with pytest.raises(vyx.DeckSdkError) as e:
            await asyncio.wait_for(s.__anext__(), 5)
        assert (e.value.kind, e.value.message) == ("stream_closed", "status summary stream was closed")

    asyncio.run(body())


def test_streams_end_once_their_supervisor_is_gone():
    """Each stream ends after what the stopped supervisor last published: its records first, the
    final snapshot and summary once. They used to wait for ever (a snapshot stream repeated
    the last snapshot at every poll)."""
    sdk = vyx.ZiveVoDaemonSdk.start(FAST)
    attached = vyx.DeckClient.from_zivevo(sdk, vyx.OperatorIdentity.generate(), POLL)
    standalone = console()
    handle = sdk.register_daemon(type("Quiet", (), {"name": "quiet", "process": lambda self, e: None})(),
                                 vyx.Identity.generate())

    def drive(client, stop):
        streams = {"snapshots": client.snapshots(), "summaries": client.status_summary_stream(),
                   "logs": client.subscribe_logs(), "failures": client.subscribe_failures(),
                   "audit": client.audit().stream()}
        seen = {name: [] for name in streams}
        threads = [threading.Thread(target=lambda n=n, st=st: seen[n].extend(st), daemon=True) for n, st in streams.items()]
        for t in threads:
            t.start()
        wait_for(lambda: seen["snapshots"] and seen["summaries"])
        client.admin.cordon(7)
        wait_for(lambda: snapshot(client)["admin_audit"])
        stop()
        for t in threads:
            t.join(5)
        assert not any(t.is_alive() for t in threads)
        assert [json.loads(r)["event"] for r in seen["audit"]] == [{"Cordon": {"node": 7}}]
        assert json.loads(seen["snapshots"][-1])["admin_audit"]
        assert seen["summaries"][-1]["admin_audit_ring_depth"] == 1
        assert len(seen["snapshots"]) < 50
        return seen

    handle.publish_log("info", "last words")
    wait_for(lambda: snapshot(attached)["log_ring"])
    assert [r["message"] for r in drive(attached, sdk.shutdown)["logs"]] == ["last words"]
    drive(standalone, standalone.close)
    # A stream made once the supervisor is gone gives the final snapshot and ends.
    assert len(list(standalone.snapshots())) == 1
    assert list(standalone.subscribe_logs()) == []

    async def body():
        a = vyx.AsyncDeckClient.from_seed(SEED, FAST, POLL)
        s = a.snapshots()
        await s.__anext__()
        await a.close()
        items = [x async for x in s]
        assert len(items) <= 1

    asyncio.run(body())


def test_a_waiting_next_holds_the_stream_and_ctrl_c_ends_it(client):
    logs = client.subscribe_logs()
    errors = []

    def other_thread():
        time.sleep(0.5)  # the main thread is waiting in next() by then
        for call in (logs.close, lambda: next(logs)):
            try:
                call()
            except RuntimeError as e:
                errors.append(str(e))
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    t = threading.Thread(target=other_thread)
    t.start()
    with pytest.raises(KeyboardInterrupt):
        next(logs)  # nothing is ever logged on this node
    t.join()
    assert errors == ["Already borrowed", "Already borrowed"]
    with pytest.raises(vyx.DeckSdkError, match="log stream was closed"):
        logs.close()
        next(logs)


# A Ctrl-C whose look lands as one of next()'s short waits ends on its own: the wait reports the
# interrupt, and its value must not come back beside the KeyboardInterrupt (next() went on
# waiting, with the exception pending, for ever). Run in a process of its own so that a wait
# that misses it fails the test instead of hanging it.
RACING_CTRL_C = textwrap.dedent("""
    import random, signal, threading
    from deck_helpers import console

    client = console()  # held: a stream of a console that is gone ends
    logs = client.subscribe_logs()
    main = threading.main_thread().ident
    for i in range(40):
        timer = threading.Timer(0.1 + random.random() * 0.3, signal.pthread_kill, (main, signal.SIGINT))
        timer.start()
        try:
            next(logs)  # nothing is ever logged on this node
            raise SystemExit("next() returned")
        except KeyboardInterrupt:
            pass
        timer.join()
    print("ended", i + 1)
""")


def test_every_ctrl_c_ends_a_waiting_next_also_as_a_short_wait_ends():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(__file__), os.environ.get("PYTHONPATH", "")]))
    done = subprocess.run([sys.executable, "-c", RACING_CTRL_C], env=env, capture_output=True, text=True, timeout=120)
    assert (done.returncode, done.stdout.strip()) == (0, "ended 40"), done.stderr[-2000:]


@pytest.mark.parametrize(
    "log_filter, kind, message",
    [
        ({"min_level": "Warning"}, "invalid_log_level",
         'log level must be one of trace|debug|info|warn|error; got "Warning"'),
        ({"min_level": None}, "invalid_filter", "min_level must be a string: TypeError"),
        ({"daemon_id": -1}, "invalid_filter", "daemon_id must be int: OverflowError"),
        ({"node_id": "7"}, "invalid_filter", "node_id must be int: TypeError"),
        ({"since_seq": 1.5}, "invalid_filter", "since_seq must be int: "),
    ],
)
def test_bad_log_filters(client, log_filter, kind, message):
    with pytest.raises(vyx.DeckSdkError) as e:
        client.subscribe_logs(log_filter)
    assert e.value.kind == kind
    assert e.value.message.startswith(message)


def test_good_log_filters_and_failure_cursors(client):
    for f in (None, {}, {"min_level": "WARNING", "daemon_id": 5, "node_id": 9, "since_seq": 10, "level": 3}):
        assert isinstance(client.subscribe_logs(f), vyx.LogStream)
    with pytest.raises(TypeError):
        client.subscribe_logs([])
    assert isinstance(client.subscribe_failures(since_seq=10), vyx.FailureStream)
    with pytest.raises(OverflowError):
        client.subscribe_failures(-1)


def test_audit_queries_and_streams(client):
    client.admin.drain(1, 5)
    client.admin.drain(2, 5)
    client.ice.freeze_cluster(10).simulate().commit([{"operator_id": 1, "signature": b""}])
    client.admin.cordon(3)
    client.admin.cordon(4)
    audit_events(client, 5)
    q = client.audit()
    seqs = [json.loads(r)["seq"] for r in q.collect()]
    assert seqs == [5, 4, 3, 2, 1]
    assert q.recent(2) is q
    assert [json.loads(r)["seq"] for r in q.collect()] == [5, 4]
    assert q.recent(0).collect() == []
    assert len(q.recent(10).collect()) == 5
    assert [json.loads(r)["seq"] for r in client.audit().since(3).collect()] == [5, 4]
    forced = client.audit().force_only().collect()
    assert [json.loads(r)["event"] for r in forced] == [{"FreezeCluster": {"ttl": {"secs": 0, "nanos": 10000000}}}]
    assert list(json.loads(forced[0])) == ["seq", "committed_at_ms", "event", "operator_ids", "outcome", "chain_pending"]
    assert json.loads(forced[0])["outcome"] == "Unverified" and json.loads(forced[0])["operator_ids"] == []
    assert client.audit().by_operator(7).by_operator(9).collect() == []  # unsigned: no operator ids
    at = json.loads(q.collect()[0])["committed_at_ms"]
    assert all(json.loads(r)["committed_at_ms"] == at for r in client.audit().between(at, at).collect())
    assert client.audit().between(at + 1, at).collect() == []
    with pytest.raises(OverflowError):
        q.since(-1)
    assert len(q.collect()) == 5, "a failed conversion leaves the builder as it was"

    stream = client.audit().recent(1).stream()  # the limit is for collect only
    assert [json.loads(next(stream))["seq"] for _ in range(5)] == [1, 2, 3, 4, 5]
    later = client.audit().since(5).force_only().stream()
    client.admin.cordon(5)
    client.ice.thaw_cluster().simulate().commit([{"operator_id": 1, "signature": b""}])
    assert json.loads(next(later))["event"] == "ThawCluster"
    assert json.loads(next(stream))["seq"] == 6
    assert stream.close() is None and stream.close() is None
    with pytest.raises(vyx.DeckSdkError) as e:
        next(stream)
    assert (e.value.kind, e.value.message) == ("stream_closed", "audit stream was closed")
