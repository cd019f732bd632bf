"""MeshBlobAdapter and AsyncMeshBlobAdapter over one store: data methods, the overflow settings
and their parser, statistics shared by both handles, and argument refusals before any work."""

import asyncio
import os

import pytest

import _vyx
from blob_helpers import small_ref

DEFAULTS = {"enabled": False, "high_water_ratio": 0.85, "low_water_ratio": 0.7, "max_pushes_per_tick": 16,
            "scope": "mesh", "tick_interval_ms": 30000}


def adapter(**kw):
    return _vyx.MeshBlobAdapter(_vyx.Rezaz(), "m", **kw)


def test_defaults():
    a = adapter()
    assert (a.overflow_enabled, a.overflow_active, a.overflow_config, a.tree_node_cache_stats()) == (
        False, False, DEFAULTS, None)
    assert list(a.overflow_config) == list(DEFAULTS)
    assert adapter(tree_node_cache_bytes=0).tree_node_cache_stats() == (0, 0, 0, 0)
    assert repr(_vyx.MeshBlobAdapter(_vyx.Rezaz(), 'a"b')) == 'MeshBlobAdapter(id="a\\"b")'


def test_store_fetch_range_exists_and_errors():
    a = adapter()
    data = os.urandom(5000)
    ref = small_ref(data)
    assert a.exists(ref) is False
    a.store(ref, data)
    a.store(ref, data)  # the same bytes again: nothing new
    assert a.exists(ref) is True and a.fetch(ref) == data
    assert a.fetch_range(ref, 10, 20) == data[10:20] and a.fetch_range(ref, 3, 3) == b""
    with pytest.raises(_vyx.BlobError, match=r"^mesh blob: range.start \(20\) > range.end \(10\)$|range.start"):
        a.fetch_range(ref, 20, 10)
    with pytest.raises(_vyx.BlobError, match="^blob hash mismatch"):
        a.store(ref, data[:-1] + bytes([data[-1] ^ 0xFF]))  # a last byte that always differs
    missing = small_ref(b"never stored")
    with pytest.raises(_vyx.BlobError, match="^blob not found"):
        a.fetch(missing)


REPLACED = 'dorozivod_blob_chunks_replaced_total{adapter="m"} '


@pytest.mark.parametrize("size", [5000, 300_000])  # below and above the size hashed on the pool
@pytest.mark.parametrize("persistent", [False, True])
def test_a_held_chunk_with_damaged_bytes_is_replaced_by_a_store_of_the_good_ones(tmp_path, size, persistent):
    rezaz = _vyx.Rezaz(str(tmp_path) if persistent else None)
    data = os.urandom(size)
    ref = small_ref(data)
    # Bytes of the right length in the chunk's own file: every fetch fails on them.
    damaged = bytearray(data)
    damaged[size // 2] ^= 1
    rezaz.open_file("dorozivod/blob/" + ref.hash.hex(), persistent=persistent).append(bytes(damaged))
    a = _vyx.MeshBlobAdapter(rezaz, "m", persistent=persistent)
    with pytest.raises(_vyx.BlobError, match="^blob hash mismatch"):
        a.fetch(ref)
    a.store(ref, data)
    assert a.fetch(ref) == data
    assert REPLACED + "1\n" in a.prometheus_text()
    a.store(ref, data)  # intact now: held, nothing replaced
    assert REPLACED + "1\n" in a.prometheus_text()
    if persistent:  # the replacement is what the file holds on disk
        reopened = _vyx.MeshBlobAdapter(_vyx.Rezaz(str(tmp_path)), "m", persistent=True)
        assert reopened.fetch(ref) == data
        assert REPLACED + "0\n" in reopened.prometheus_text()


@pytest.mark.parametrize("call, exc, note", [
    (lambda a, r: a.store(r, bytearray(b"x")), TypeError, "data"),
    (lambda a, r: a.store(b"not a ref", b"x"), TypeError, "blob_ref"),
    (lambda a, r: a.fetch_range(r, -1, 2), OverflowError, "start"),
    (lambda a, r: a.fetch_range(r, 0, 1 << 64), OverflowError, "end"),
    (lambda a, r: a.store_stream_tree_from_bytes(b"x", encoding="rs"), TypeError, "encoding"),
])
def test_argument_refusals_name_the_argument(call, exc, note):
    with pytest.raises(exc) as e:
        call(adapter(), small_ref(b"x"))
    assert e.value.__notes__ == [f"while processing '{note}'"]


def test_constructor_arguments():
    with pytest.raises(TypeError) as e:
        _vyx.MeshBlobAdapter(_vyx.Rezaz(), "m", persistent=None)
    assert e.value.__notes__ == ["while processing 'persistent'"]
    with pytest.raises(TypeError):
        _vyx.MeshBlobAdapter(_vyx.Rezaz(), "m", False)  # keyword-only
    with pytest.raises(TypeError) as e:
        _vyx.MeshBlobAdapter(object(), "m")
    assert e.value.__notes__ == ["while processing 'rezaz'"]
    assert adapter(overflow=None, tree_node_cache_bytes=None).overflow_config == DEFAULTS


@pytest.mark.parametrize("spec, exc, text", [
    ({}, TypeError, "overflow: dict form requires explicit 'enabled' key (True or False); pass overflow=True for "
                    "the simple master-switch case"),
    ({"scope": "node"}, TypeError, "overflow: dict form requires explicit 'enabled' key"),
    ({"enabled": 1}, TypeError, None),
    (1, TypeError, "overflow: expected bool or dict; got a different type"),
    ([("enabled", True)], TypeError, "overflow: expected bool or dict; got a different type"),
    ({"foo": 1, "enabled": True, "bar": 2}, TypeError,
     'overflow: unknown key(s) ["foo", "bar"]; allowed: ["enabled", "high_water_ratio", "low_water_ratio", '
     '"max_pushes_per_tick", "scope", "tick_interval_ms"]'),
    ({"Scope": "mesh"}, TypeError, 'overflow: unknown key(s) ["Scope"]'),
    ({"enabled": True, "scope": "Galaxy"}, ValueError,
     "overflow.scope: expected 'node'|'zone'|'region'|'mesh'; got \"galaxy\""),
    ({"enabled": True, "tick_interval_ms": -1}, OverflowError, None),
])
def test_overflow_spec_refusals(spec, exc, text):
    with pytest.raises(exc) as e:
        adapter(overflow=spec)
    if text:
        assert str(e.value).startswith(text)
    a = adapter(overflow={"enabled": True, "max_pushes_per_tick": 4})
    before = a.overflow_config
    with pytest.raises(exc):
        a.set_overflow_config(spec)
    assert a.overflow_config == before


def test_overflow_spec_values_and_setters():
    assert adapter(overflow=True).overflow_config == {**DEFAULTS, "enabled": True}
    assert adapter(overflow=False).overflow_config == DEFAULTS
    odd = adapter(overflow={"enabled": True, "scope": "REGION", "high_water_ratio": 0.5, "low_water_ratio": 0.9,
                            "max_pushes_per_tick": 0})
    cfg = odd.overflow_config
    assert (cfg["scope"], cfg["high_water_ratio"], cfg["low_water_ratio"], cfg["max_pushes_per_tick"]) == (
        "region", 0.5, 0.9, 0)
    one = adapter(overflow={"enabled": False, "high_water_ratio": 1}).overflow_config["high_water_ratio"]
    assert one == 1.0 and isinstance(one, float)
    a = adapter()
    a.set_overflow_config({"enabled": True, "max_pushes_per_tick": 4})
    assert a.overflow_config["max_pushes_per_tick"] == 4 and a.overflow_enabled
    a.set_overflow_config(True)
    assert a.overflow_config == {**DEFAULTS, "enabled": True}
    a.set_overflow_config({"enabled": True, "max_pushes_per_tick": 4})
    a.set_overflow_enabled(False)
    assert a.overflow_config == {**DEFAULTS, "max_pushes_per_tick": 4}
    with pytest.raises(TypeError) as e:
        a.set_overflow_enabled(0)
    assert e.value.__notes__ == ["while processing 'enabled'"]


def test_trees_replicated_and_reed_solomon():
    a = adapter(tree_node_cache_bytes=1 << 20)
    data = os.urandom(9 * 1024 * 1024)
    plain = a.store_stream_tree_from_bytes(data)
    assert plain == a.store_stream_tree_from_bytes(data, encoding=_vyx.Encoding.replicated())
    assert plain.is_tree and plain.size == len(data)
    assert a.fetch_range(plain, 4194300, 4194310) == data[4194300:4194310]
    with pytest.raises(_vyx.BlobError, match="^blob backend error: mesh blob: fetch"):
        a.fetch(plain)
    rs = a.store_stream_tree_from_bytes(data, encoding=_vyx.Encoding.default_reed_solomon())
    assert rs != plain and a.fetch_range(rs, 0, 100) == data[:100]
    report = a.repair_blob(rs)
    assert list(report) == ["stripes_walked", "stripes_already_healthy", "stripes_repaired", "chunks_restored",
                            "stripes_unrecoverable", "replicated_stripes_skipped", "replicated_leaves_skipped"]
    assert report["stripes_walked"] >= 1 and report["stripes_unrecoverable"] == 0
    assert a.tree_node_cache_stats()[3] >= 1


def test_async_handle_shares_the_store():
    sync = adapter(tree_node_cache_bytes=0)
    aa = _vyx.AsyncMeshBlobAdapter(sync)
    data = b"shared between handles" * 100
    ref = small_ref(data)
    tree = sync.store_stream_tree_from_bytes(os.urandom(300000), encoding=_vyx.Encoding.reed_solomon(2, 1))

    async def main():
        await aa.store(ref, data)
        assert await aa.exists(ref) is True
        assert await aa.fetch(ref) == data
        assert await aa.fetch_range(ref, 0, len(data)) == data
        with pytest.raises(_vyx.BlobError):
            await aa.fetch_range(ref, 5, 1)  # accepted by the call, refused by the store
        return await aa.repair_blob(tree)

    repaired = asyncio.run(main())
    assert repaired == tuple(sync.repair_blob(tree).values())
    assert sync.fetch(ref) == data
    assert aa.prometheus_text() == sync.prometheus_text() and "blob" in sync.prometheus_text()
    assert aa.tree_node_cache_stats() == sync.tree_node_cache_stats()


def test_large_blobs_through_both_handles():
    # Megabytes: the blocking store reads the caller's bytes in place and a fetch fills its
    # result with the interpreter lock released.
    sync = adapter()
    aa = _vyx.AsyncMeshBlobAdapter(sync)
    data = os.urandom(6 << 20)
    ref = small_ref(data)
    sync.store(ref, data)
    for _ in range(2):
        out = sync.fetch(ref)
        assert type(out) is bytes and out == data

    async def fetch():
        return await aa.fetch(ref)

    assert asyncio.run(fetch()) == data
    with pytest.raises(_vyx.BlobError, match="^blob hash mismatch"):
        adapter().store(ref, data[:-1] + bytes([data[-1] ^ 1]))


def test_async_refusals_come_from_the_call():
    aa = _vyx.AsyncMeshBlobAdapter(adapter())
    ref = small_ref(b"x")
    with pytest.raises(RuntimeError):
        aa.fetch(ref)  # no running loop

    async def main():
        with pytest.raises(TypeError):
            aa.store(ref, bytearray(b"x"))
        with pytest.raises(TypeError):
            aa.store(b"raw", b"x")

    asyncio.run(main())
    for bad in (aa, None, 1):
        with pytest.raises(TypeError) as e:
            _vyx.AsyncMeshBlobAdapter(bad)
        assert e.value.__notes__ == ["while processing 'adapter'"]


def test_cancelled_async_fetch_delivers_nothing():
    aa = _vyx.AsyncMeshBlobAdapter(adapter())
    ref = small_ref(b"payload")

    async def main():
        task = asyncio.ensure_future(aa.fetch(ref))
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())


def test_persistent_without_a_directory_fails_on_use():
    a = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "p", persistent=True)
    with pytest.raises(_vyx.BlobError, match="mesh blob: open chunk file: "):
        a.store(small_ref(b"x"), b"x")


def test_a_persistent_store_takes_about_its_bytes_on_disk_while_open(tmp_path):
    # Chunks are written once: no space reserved past them stays taken while the store is open.
    a = _vyx.MeshBlobAdapter(_vyx.Rezaz(str(tmp_path)), "m", persistent=True)
    data = os.urandom(16 << 20)
    ref = a.store_stream_tree_from_bytes(data)
    held = sum(os.lstat(os.path.join(d, f)).st_blocks * 512 for d, _, fs in os.walk(tmp_path) for f in fs)
    assert a.fetch_range(ref, 0, len(data)) == data
    assert held < len(data) * 1.1, f"{held} bytes on disk for {len(data)}"
