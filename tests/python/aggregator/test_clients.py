"""The registry and fold-query clients against the scripted test server on loopback nodes,
blocking and from asyncio: result shapes, the exception family of every error kind, shared
settings and caches between sibling handles, argument checks before anything is sent."""

import re
import asyncio
import threading
import time

import pytest

import vyx
from scripted_aggregator import Reply, group, replica

SEED = bytes([0, 1, 2, 0xAB, 0xCD, 0xEF, 0x10, 0xFF])


def test_registry_results(agg):
    client = vyx.RegistryClient(agg.caller)
    g = group("g1", seed=SEED, fold_kinds=(7,),
              replicas=[replica(3, True, "warming", 42), replica(2 ** 64 - 1, False, None, None)])
    agg.registry.push(Reply.groups([g, group("g2")]), Reply.spawned(g), Reply.unregistered(True),
                      Reply.unregistered(False), Reply.groups([]))
    groups = client.list(agg.target)
    assert [x["name"] for x in groups] == ["g1", "g2"]
    first = groups[0]
    assert list(first) == ["name", "group_seed_fingerprint_hex", "replicas"]
    assert first["group_seed_fingerprint_hex"] == "000102abcdef10ff"
    assert first["replicas"] == [
        {"generation": 3, "healthy": True, "diagnostic": "warming", "placement_node_id": 42},
        {"generation": 2 ** 64 - 1, "healthy": False, "diagnostic": None, "placement_node_id": None},
    ]
    assert list(first["replicas"][0]) == ["generation", "healthy", "diagnostic", "placement_node_id"]
    assert client.spawn(agg.target, "tmpl", "g1", 0) == first
    assert client.unregister(agg.target, group_name="g1") is True
    assert client.unregister(agg.target, "gone") is False
    assert client.list(target_node_id=agg.target) == []
    assert agg.registry.requests == [("list",), ("spawn", "tmpl", "g1", 0), ("unregister", "g1"),
                                     ("unregister", "gone"), ("list",)]


R = vyx.RegistryClientError
REGISTRY_FAILURES = [
    (Reply.registry_error("SpawnNotSupported"), vyx.SpawnNotSupported, "spawn-not-supported", "daemon is read-only"),
    (Reply.registry_error("Unauthorized"), R, "unauthorized",
     "caller is not an operator of the target daemon's registry"),
    (Reply.registry_error("UnknownTemplate", "no tmpl"), vyx.UnknownTemplate, "unknown-template", "no tmpl"),
    (Reply.registry_error("DuplicateGroupName", "g1 taken"), vyx.DuplicateGroupName, "duplicate-group-name", "g1 taken"),
    (Reply.registry_error("SpawnRejected", "quota"), vyx.SpawnRejected, "spawn-rejected", "quota"),
    (Reply.registry_error("ScaleRejected", "no"), R, "scale-rejected", "no"),
    (Reply.registry_error("ScaleNotSupported"), R, "scale-not-supported", "daemon doesn't accept dynamic scale"),
    (Reply.registry_error("UnknownGroup", ""), R, "unknown-group", ""),
    (Reply.registry_error("DecodeFailed", "bad op"), R, "codec", "server-decode: bad op"),
    (b"\x07", R, "codec", None),  # a reply the client cannot decode
    (Reply.unregistered(True), R, "codec", "unexpected response for Spawn: Unregistered { existed: true }"),
]


@pytest.mark.parametrize("reply, cls, kind, detail", REGISTRY_FAILURES)
def test_registry_error_kinds(agg, reply, cls, kind, detail):
    agg.registry.push(reply)
    with pytest.raises(cls) as info:
        vyx.RegistryClient(agg.caller).spawn(agg.target, "t", "g", 1)
    e = info.value
    assert type(e) is cls and isinstance(e, R) and not isinstance(e, vyx.FoldQueryClientError)
    assert e.kind == kind
    if detail is not None:
        assert e.server_detail == detail
    assert str(e) == f"agg:{kind}: {e.server_detail}"
    assert e.args == (str(e),)


def test_a_deadline_that_passes_is_a_transport_error(agg):
    release = threading.Event()
    agg.registry.push((release, Reply.groups([])))
    client = vyx.RegistryClient(agg.caller).with_deadline(150)
    try:
        with pytest.raises(R) as info:
            client.list(agg.target)
    finally:
        release.set()
    assert info.value.kind == "transport"
    assert info.value.server_detail.startswith("timeout after ")
    assert str(info.value) == "agg:transport: " + info.value.server_detail


def test_unreachable_targets_fail_as_transport(agg):
    with pytest.raises(vyx.FoldQueryClientError) as info:
        vyx.FoldQueryClient(agg.caller).query_summarize_now(0xDEAD, 1)
    assert info.value.kind == "transport"
    assert info.value.server_detail.startswith("no route to target 0xdead")


@pytest.mark.parametrize(
    "call, exc",
    [
        (lambda c, t: c.spawn(t, "t", "g", 256), OverflowError),
        (lambda c, t: c.spawn(t, "t", "g", -1), OverflowError),
        (lambda c, t: c.spawn(t, b"t", "g", 1), TypeError),
        (lambda c, t: c.list(-1), OverflowError),
        (lambda c, t: c.list("1"), TypeError),
        (lambda c, t: c.with_deadline(-5), OverflowError),
    ],
)
def test_registry_arguments_are_checked_before_sending(agg, call, exc):
    with pytest.raises(exc):
        call(vyx.RegistryClient(agg.caller), agg.target)
    assert agg.registry.requests == []


def test_constructors_and_shared_settings(agg):
    sync = vyx.RegistryClient(agg.caller)
    sibling = vyx.AsyncRegistryClient(sync)
    own = vyx.AsyncRegistryClient.from_mesh(agg.caller)
    assert sibling.with_deadline(500) is sibling and sync.with_deadline(500) is sync
    inner = repr(sync)[len("RegistryClient(inner="):-1]
    assert repr(sync) == f"RegistryClient(inner={inner})" and inner.startswith("0x")
    assert repr(sibling) == f"AsyncRegistryClient(inner={inner})"
    assert repr(own) != f"AsyncRegistryClient(inner={inner})"
    # A deadline set through the async sibling is the sync handle's too.
    release = threading.Event()
    agg.registry.push((release, Reply.groups([])))
    sibling.with_deadline(100)
    start = time.monotonic()
    try:
        with pytest.raises(R):
            sync.list(agg.target)
    finally:
        release.set()
    assert time.monotonic() - start < 2.5
    with pytest.raises(TypeError, match="mesh"):
        vyx.RegistryClient(object())
    with pytest.raises(TypeError, match="client"):
        vyx.AsyncRegistryClient(agg.caller)
    fq = vyx.FoldQueryClient(agg.caller)
    assert repr(vyx.AsyncFoldQueryClient(fq)) == repr(fq).replace("FoldQueryClient", "AsyncFoldQueryClient", 1)


def test_a_shut_down_mesh_makes_no_new_clients_but_old_ones_stay():
    m = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
    client = vyx.FoldQueryClient(m)
    m.shutdown()
    for make in (vyx.RegistryClient, vyx.FoldQueryClient, vyx.AsyncRegistryClient.from_mesh,
                 vyx.AsyncFoldQueryClient.from_mesh):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            make(m)
    with pytest.raises(vyx.FoldQueryClientError):
        client.query_latest(1, 1)


def test_async_registry_calls(agg):
    g = group("g1")
    agg.registry.push(Reply.groups([g]), Reply.registry_error("SpawnNotSupported"), Reply.unregistered(False))

    async def main():
        client = vyx.AsyncRegistryClient.from_mesh(agg.caller)
        pending = client.list(agg.target)  # started now, not when awaited
        await asyncio.sleep(0.3)
        assert agg.registry.requests == [("list",)]
        listed = await pending
        with pytest.raises(vyx.SpawnNotSupported) as info:
            await client.spawn(agg.target, "t", "g", 3)
        return listed, info.value, await client.unregister(agg.target, "g")

    listed, err, existed = asyncio.run(main())
    assert [x["name"] for x in listed] == ["g1"]
    assert (str(err), err.kind, err.server_detail) == ("agg:spawn-not-supported: daemon is read-only",
                                                       "spawn-not-supported", "daemon is read-only")
    assert existed is False


def test_async_calls_need_a_running_loop(agg):
    client = vyx.AsyncRegistryClient.from_mesh(agg.caller)
    with pytest.raises(RuntimeError, match="no running event loop"):
        client.list(agg.target)
    with pytest.raises(RuntimeError, match="no running event loop"):
        vyx.AsyncFoldQueryClient.from_mesh(agg.caller).query_latest(agg.target, 1)
    assert agg.registry.requests == [] and agg.fold.requests == []


def test_an_awaited_call_does_not_block_the_loop_and_can_be_cancelled(agg):
    release = threading.Event()
    agg.registry.push((release, Reply.groups([])))

    async def main():
        client = vyx.AsyncRegistryClient.from_mesh(agg.caller).with_deadline(5000)
        call = client.list(agg.target)
        ticks = 0
        for _ in range(10):
            await asyncio.sleep(0.01)
            ticks += 1
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
        return ticks

    try:
        assert asyncio.run(main()) == 10
    finally:
        release.set()


# --- fold query ------------------------------------------------------------------------------

SUMMARY = [(0, 7, 3, [("gpu", 4), ("cpu", 2 ** 64 - 1)]), (0x0A010000, 7, 4, []), (0x0A010203, 7, 5, [])]


def test_fold_query_results_and_cache(agg):
    client = vyx.FoldQueryClient(agg.caller)
    agg.fold.push(Reply.summaries(SUMMARY), Reply.summaries([]), Reply.summaries([(0, 7, 9, [])]))
    rows = client.query_latest(agg.target, 7)
    assert rows[0] == {"fold_kind": 7, "source_subnet": "global", "generation": 3,
                       "buckets": [{"name": "gpu", "count": 4}, {"name": "cpu", "count": 2 ** 64 - 1}]}
    assert list(rows[0]) == ["fold_kind", "source_subnet", "generation", "buckets"]
    assert [r["source_subnet"] for r in rows] == ["global", "10.1", "10.1.2.3"]
    assert client.query_latest(agg.target, 7) == rows  # from the cache
    assert len(agg.fold.requests) == 1
    # SummarizeNow always asks and never refreshes the cache.
    assert client.query_summarize_now(agg.target, 7) == []
    assert client.query_latest(agg.target, 7) == rows
    assert agg.fold.requests == [("latest", 7), ("summarize_now", 7)]
    client.invalidate_target(agg.target + 1)  # another target's entries only
    assert client.query_latest(agg.target, 7) == rows
    client.invalidate_target(agg.target)
    assert client.query_latest(agg.target, 7)[0]["generation"] == 9
    client.invalidate_cache()
    client.query_latest(agg.target, 7)
    assert len(agg.fold.requests) == 4


def test_a_zero_ttl_switches_the_cache_off_and_keeps_old_entries(agg):
    client = vyx.FoldQueryClient(agg.caller)
    agg.fold.push(Reply.summaries([(0, 1, 1, [])]), Reply.summaries([(0, 1, 2, [])]), Reply.summaries([(0, 1, 3, [])]))
    assert client.query_latest(agg.target, 1)[0]["generation"] == 1
    assert client.with_ttl(0) is client
    assert client.query_latest(agg.target, 1)[0]["generation"] == 2
    assert client.query_latest(agg.target, 1)[0]["generation"] == 3
    client.with_ttl(60_000)  # the entry cached before the cache went off is served again
    assert client.query_latest(agg.target, 1)[0]["generation"] == 1


@pytest.mark.parametrize(
    "reply, cls, kind, detail",
    [
        (Reply.unknown_kind(258), vyx.UnknownFoldKind, "unknown-kind", "0x0102"),
        (Reply.unknown_kind(0), vyx.UnknownFoldKind, "unknown-kind", "0x0000"),
        (Reply.fold_decode_failed("T"), vyx.FoldQueryClientError, "codec", "server-decode: T"),
        (b"\x05", vyx.FoldQueryClientError, "codec", None),
    ],
)
def test_fold_query_error_kinds(agg, reply, cls, kind, detail):
    agg.fold.push(reply)
    with pytest.raises(cls) as info:
        vyx.FoldQueryClient(agg.caller).query_summarize_now(agg.target, 258)
    e = info.value
    assert type(e) is cls and not isinstance(e, vyx.RegistryClientError)
    assert e.kind == kind and str(e) == f"agg:{kind}: {e.server_detail}"
    if detail is not None:
        assert e.server_detail == detail


def test_fold_query_arguments(agg):
    client = vyx.FoldQueryClient(agg.caller)
    with pytest.raises(OverflowError):
        client.query_latest(agg.target, 70000)
    with pytest.raises(TypeError):
        client.query_latest(agg.target, "7")
    with pytest.raises(OverflowError):
        client.with_ttl(-1)
    assert client.with_deadline(2 ** 64 - 1) is client  # saturates: no limit, never an error
    assert agg.fold.requests == []


def test_async_fold_siblings_share_cache_and_settings(agg):
    sync = vyx.FoldQueryClient(agg.caller)
    sibling = vyx.AsyncFoldQueryClient(sync)
    own = vyx.AsyncFoldQueryClient.from_mesh(agg.caller)
    agg.fold.push(Reply.summaries([(0, 2, 1, [])]), Reply.summaries([(0, 2, 2, [])]), Reply.summaries([(0, 2, 3, [])]))
    assert sync.query_latest(agg.target, 2)[0]["generation"] == 1

    async def main():
        shared = await sibling.query_latest(agg.target, 2)  # the sync handle's cache entry
        separate = await own.query_latest(agg.target, 2)  # a cache of its own
        fresh = await sibling.query_summarize_now(agg.target, 2)
        return shared, separate, fresh

    shared, separate, fresh = asyncio.run(main())
    assert shared[0]["generation"] == 1 and separate[0]["generation"] == 2 and fresh[0]["generation"] == 3
    assert sibling.with_ttl(0) is sibling
    agg.fold.push(Reply.summaries([(0, 2, 4, [])]))
    assert sync.query_latest(agg.target, 2)[0]["generation"] == 4  # the sibling's ttl holds here too


def test_deadline_extremes(agg):
    """0 ms times out at once; a deadline too far off to add to the clock means no limit."""
    agg.registry.push(Reply.groups([]))
    client = vyx.RegistryClient(agg.caller)
    with pytest.raises(R) as info:
        client.with_deadline(0).list(agg.target)
    # The text gives the time the call took before it gave up: a few ms on a loaded machine.
    assert re.fullmatch(r"agg:transport: timeout after \d{1,2}ms", str(info.value))
    assert client.with_deadline(2 ** 64 - 1).list(agg.target) == []
