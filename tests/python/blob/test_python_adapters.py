"""Python objects as blob adapters, the registry functions and payload publish and resolve:
plain and coroutine methods, what their results may be, an adapter that never returns, the
exact failure texts shared by the blocking and awaitable paths, and the exit hook."""

import asyncio
import os
import resource
import subprocess
import sys
import time
import threading

import pytest

import _vyx
from blob_helpers import DictAdapter, fresh_id


class AsyncDictAdapter(DictAdapter):
    loops = set()

    async def store(self, blob_ref, data):
        AsyncDictAdapter.loops.add(id(asyncio.get_running_loop()))
        await asyncio.sleep(0)
        DictAdapter.store(self, blob_ref, data)
        return "ignored"

    async def fetch(self, blob_ref):
        AsyncDictAdapter.loops.add(id(asyncio.get_running_loop()))
        return DictAdapter.fetch(self, blob_ref)

    async def fetch_range(self, blob_ref, start, end):
        return DictAdapter.fetch_range(self, blob_ref, start, end)

    async def exists(self, blob_ref):
        return DictAdapter.exists(self, blob_ref)


def publish_resolve_sync(ident, uri, data):
    return _vyx.blob_resolve(ident, _vyx.blob_publish(ident, uri, data))


def publish_resolve_async(ident, uri, data):
    async def go():
        wire = await _vyx.async_blob_publish(ident, uri, data)
        return await _vyx.async_blob_resolve(ident, wire)
    return asyncio.run(go())


BOTH = pytest.mark.parametrize("roundtrip", [publish_resolve_sync, publish_resolve_async], ids=["sync", "async"])
# A blocking publish or resolve of a few KiB through a Python adapter calls it on the calling
# thread, a larger one on the adapter pool: both must behave alike.
SIZES = pytest.mark.parametrize("size", [1000, 200_000], ids=["small", "large"])


@BOTH
@SIZES
@pytest.mark.parametrize("cls", [DictAdapter, AsyncDictAdapter], ids=["plain", "coroutine"])
def test_publish_then_resolve(roundtrip, cls, size, adapter_id):
    store = cls()
    _vyx.register_blob_adapter(adapter_id, store)
    data = os.urandom(size)
    assert roundtrip(adapter_id, "any:scheme/or none", data) == data
    assert [c[0] for c in store.calls] == ["store", "fetch"] and store.calls[0][1] == "any:scheme/or none"
    assert _vyx.blob_resolve(adapter_id, b"inline payload") == b"inline payload"


def test_coroutines_share_one_private_loop(adapter_id):
    _vyx.register_blob_adapter(adapter_id, AsyncDictAdapter())
    other = fresh_id()
    _vyx.register_blob_adapter(other, AsyncDictAdapter())
    try:
        AsyncDictAdapter.loops.clear()
        for ident in (adapter_id, other, adapter_id):
            publish_resolve_sync(ident, "u", b"abc")
        assert len(AsyncDictAdapter.loops) == 1
    finally:
        _vyx.unregister_blob_adapter(other)


class Returns(DictAdapter):
    def __init__(self, **values):
        super().__init__()
        self.values = values

    def fetch(self, blob_ref):
        return self.values.get("fetch", super().fetch(blob_ref))

    def exists(self, blob_ref):
        return self.values["exists"]


class Raises(DictAdapter):
    def store(self, blob_ref, data):
        raise ValueError("boom")


class BadStr:
    def __str__(self):
        raise RuntimeError("no text")


class RaisesBadText(DictAdapter):
    def store(self, blob_ref, data):
        raise ValueError(BadStr())


# (adapter, expected text of the BlobError, or None for success). The same table for both paths.
FAILURES = [
    (lambda: Raises(), "blob backend error: store: ValueError: boom"),
    (lambda: RaisesBadText(), "blob backend error: store: ValueError: <exception str() failed>"),
    (lambda: object(), "blob backend error: store: AttributeError: 'object' object has no attribute 'store'"),
]


@BOTH
@pytest.mark.parametrize("make, text", FAILURES)
def test_failure_texts(roundtrip, make, text, adapter_id):
    _vyx.register_blob_adapter(adapter_id, make())
    with pytest.raises(_vyx.BlobError) as e:
        roundtrip(adapter_id, "u", b"data")
    assert str(e.value) == text


class BytesSubclass(bytes):
    pass


# What fetch returns, made from the stored data, and the BlobError text (None: resolves).
FETCH_RESULTS = [
    (bytearray, None),
    (list, None),
    (BytesSubclass, None),
    (lambda d: d.decode("latin-1"), "blob backend error: fetch return: TypeError: Can't extract `str` to `Vec`"),
    (lambda d: None, "blob backend error: fetch return: TypeError: 'NoneType' object cannot be converted to 'Sequence'"),
]


@SIZES
@pytest.mark.parametrize("make, text", FETCH_RESULTS)
def test_fetch_results(make, text, size, adapter_id):
    data = os.urandom(size)
    _vyx.register_blob_adapter(adapter_id, Returns(fetch=make(data)))
    wire = _vyx.blob_publish(adapter_id, "u", data)
    if text is None:
        out = _vyx.blob_resolve(adapter_id, wire)
        assert out == data and type(out) is bytes
    else:
        with pytest.raises(_vyx.BlobError) as e:
            _vyx.blob_resolve(adapter_id, wire)
        assert str(e.value) == text


@SIZES
@pytest.mark.parametrize("returned", [b"other bytes", bytearray(b"other bytes")], ids=["bytes", "bytearray"])
def test_resolve_verifies_what_the_adapter_returned(returned, size, adapter_id):
    _vyx.register_blob_adapter(adapter_id, Returns(fetch=returned))
    wire = _vyx.blob_publish(adapter_id, "u", os.urandom(size))
    with pytest.raises(_vyx.BlobError, match=r"^blob hash mismatch \(expected [0-9a-f]{64}, got [0-9a-f]{64}\)$"):
        _vyx.blob_resolve(adapter_id, wire)


class WrongLength(DictAdapter):
    def fetch_range(self, blob_ref, start, end):
        self.calls.append(("fetch_range", start, end))
        return b"not the asked-for length"


def test_a_hanging_adapter_leaves_other_calls_and_adapters_working(adapter_id):
    release = threading.Event()
    entered = threading.Event()

    class Hangs(DictAdapter):
        def store(self, blob_ref, data):
            entered.set()
            release.wait()

    _vyx.register_blob_adapter(adapter_id, Hangs())
    healthy = fresh_id()
    _vyx.register_blob_adapter(healthy, DictAdapter())
    stuck = [threading.Thread(target=_vyx.blob_publish, args=(adapter_id, "u", b"x"), daemon=True) for _ in range(4)]
    try:
        for t in stuck:
            t.start()
        assert entered.wait(10)
        # The hung calls hold only their own threads: the blocking path, the awaitable path and
        # the mesh store go on.
        assert publish_resolve_sync(healthy, "u", b"fine") == b"fine"
        assert publish_resolve_async(healthy, "u", b"also fine") == b"also fine"
        ms = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "m")
        ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish(healthy, "mesh://a", b"z"))
        ms.store(ref, b"z")
        assert ms.fetch(ref) == b"z"
        assert all(t.is_alive() for t in stuck)
    finally:
        release.set()
        for t in stuck:
            t.join(10)
        _vyx.unregister_blob_adapter(healthy)


def test_unregistering_during_a_fetch_lets_it_finish(adapter_id):
    go = threading.Event()
    entered = threading.Event()

    class Slow(DictAdapter):
        def fetch(self, blob_ref):
            entered.set()
            go.wait(10)
            return super().fetch(blob_ref)

    _vyx.register_blob_adapter(adapter_id, Slow())
    wire = _vyx.blob_publish(adapter_id, "u", b"late")
    out = {}
    t = threading.Thread(target=lambda: out.update(v=_vyx.blob_resolve(adapter_id, wire)))
    t.start()
    assert entered.wait(10)
    assert _vyx.unregister_blob_adapter(adapter_id) is True
    go.set()
    t.join(10)
    assert out["v"] == b"late"
    with pytest.raises(KeyError):
        _vyx.blob_resolve(adapter_id, wire)


def test_registry_functions(adapter_id, tmp_path):
    _vyx.register_blob_adapter(adapter_id, DictAdapter())
    with pytest.raises(_vyx.BlobError) as e:
        _vyx.register_filesystem_blob_adapter(adapter_id, str(tmp_path))
    assert str(e.value) == f"blob adapter id already registered: {adapter_id}"
    assert _vyx.blob_adapter_registered(adapter_id) and adapter_id in _vyx.blob_adapter_ids()
    assert _vyx.unregister_blob_adapter(adapter_id) is True
    assert _vyx.unregister_blob_adapter(adapter_id) is False
    assert not _vyx.blob_adapter_registered(adapter_id)


def test_unknown_ids_are_key_errors_before_anything_else():
    missing = 'no"such\n'
    for call in (lambda: _vyx.blob_resolve(missing, b"inline"), lambda: _vyx.blob_publish(missing, "u", b""),
                 lambda: _vyx.async_blob_publish(missing, "u", b""), lambda: _vyx.async_blob_resolve(missing, b"")):
        with pytest.raises(KeyError) as e:
            call()  # the awaitable forms too, from the call itself and without a loop
        assert e.value.args == ('blob adapter "no\\"such\\n" not registered',)


def test_bytes_only_arguments(adapter_id):
    _vyx.register_blob_adapter(adapter_id, DictAdapter())
    with pytest.raises(TypeError) as e:
        _vyx.blob_publish(adapter_id, "u", bytearray(b"x"))
    assert e.value.__notes__ == ["while processing 'data'"]
    with pytest.raises(TypeError) as e:
        _vyx.blob_resolve(adapter_id, memoryview(b"x"))
    assert e.value.__notes__ == ["while processing 'payload'"]


def test_filesystem_adapter_scheme_rule(tmp_path, adapter_id):
    root = tmp_path / "not-yet"
    _vyx.register_filesystem_blob_adapter(adapter_id, str(root))
    for uri in ("mem://a", "FILE:///x", "no-colon"):
        with pytest.raises(_vyx.BlobError) as e:
            _vyx.blob_publish(adapter_id, uri, b"x")
        assert str(e.value) == f"blob scheme not supported: {uri}"
    assert not root.exists()
    assert publish_resolve_sync(adapter_id, "file:///a", b"on disk") == b"on disk"


def test_a_grown_blob_file_is_refused_without_being_held(tmp_path, adapter_id):
    _vyx.register_filesystem_blob_adapter(adapter_id, str(tmp_path))
    data = os.urandom(300_000)
    ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish(adapter_id, "file:///a", data))
    path = tmp_path / ref.hash.hex()[:2] / ref.hash.hex()
    with open(path, "r+b") as f:
        f.truncate(512 << 20)  # sparse: damage that costs no disk
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(_vyx.BlobError, match=f"^blob hash mismatch \\(expected {ref.hash.hex()}, got "):
        _vyx.blob_resolve(adapter_id, ref.encode())
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 << 10  # KiB
    _vyx.blob_publish(adapter_id, "file:///a", data)  # a store of the right bytes puts it right
    assert _vyx.blob_resolve(adapter_id, ref.encode()) == data


def _plant(path, how):
    os.unlink(path)
    if how == "fifo":
        os.mkfifo(path)
    elif how == "directory":
        os.mkdir(path)
    elif how == "symlink":
        (path.parent / "elsewhere").write_bytes(b"inside the store")
        os.symlink(path.parent / "elsewhere", path)
    elif how == "symlink out":
        os.symlink("/etc/hostname", path)
    else:
        with open(path, "wb") as f:
            f.truncate(64 << 30)  # sparse: no disk, but hashing it whole would take a minute


@pytest.mark.parametrize("how, error", [
    ("fifo", "blob backend error: not a regular file: {path}"),
    ("directory", "blob backend error: not a regular file: {path}"),
    ("symlink", "blob backend error: refusing to follow symbolic link: {path}"),
    ("symlink out", "blob backend error: fs adapter: resolved blob path escapes adapter root: {path}"),
    ("sparse 64 GiB", "blob backend error: {path} is larger than the limit of 17179869184 bytes"),
])
def test_a_blob_file_replaced_by_something_else_fails_at_once_naming_it(tmp_path, adapter_id, how, error):
    _vyx.register_filesystem_blob_adapter(adapter_id, str(tmp_path))
    data = b"content" * 1000
    ref = _vyx.BlobRef.from_encoded(_vyx.blob_publish(adapter_id, "file:///a", data))
    path = tmp_path / ref.hash.hex()[:2] / ref.hash.hex()
    _plant(path, how)
    started = time.monotonic()
    with pytest.raises(_vyx.BlobError) as e:
        _vyx.blob_resolve(adapter_id, ref.encode())
    assert str(e.value) == error.format(path=path)
    assert time.monotonic() - started < 5


def run_python(code, **env):
    e = {k: v for k, v in os.environ.items() if k != "VYX_PY_TRACE_ATEXIT"}
    e.update(env)
    return subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True, timeout=120)


EXIT_CODE = """
import _vyx
class A:
    def __del__(self):
        print("released", flush=True)
_vyx.register_blob_adapter("one", A())
_vyx.register_filesystem_blob_adapter("two", "/nonexistent")
"""


def test_exit_hook_drains_the_registry_while_the_interpreter_lives():
    traced = run_python(EXIT_CODE, VYX_PY_TRACE_ATEXIT="")
    assert traced.returncode == 0, traced.stderr
    assert traced.stderr == "vyx.py: atexit blob-adapter drain \u2014 total=2 drained=2 missing=0\n"
    assert traced.stdout == "released\n"
    silent = run_python(EXIT_CODE)
    assert silent.returncode == 0 and silent.stderr == ""
    # atexit runs last what was registered first: this look comes after the module's drain.
    after = run_python("import atexit, sys\natexit.register(lambda: print(sys.modules['_vyx'].blob_adapter_ids()))\n"
                       "import _vyx\n_vyx.register_blob_adapter('x', object())\n")
    assert after.stdout == "[]\n", after.stderr


# A coroutine method runs on the adapters' private loop; a blocking publish or resolve made
# inside one waits on that loop's thread. Through an adapter whose method is a coroutine it
# waited for good: the coroutine it handed to the loop could never run. It fails at once now,
# small (called on the thread) or large (through the pool) alike, while the awaitable forms and
# a plain adapter go on working there. In a process of its own: a hang is its time-out.
REENTERING = """
import asyncio, _vyx
from blob_helpers import DictAdapter

class Reenters(DictAdapter):
    async def store(self, blob_ref, data):
        DictAdapter.store(self, blob_ref, data)
        if data != b"outer":
            return
        for name, call in CALLS.items():
            try:
                out = call()
                if asyncio.iscoroutine(out) or isinstance(out, asyncio.Future):
                    out = await out
                print(f"{name}: ok", flush=True)
            except _vyx.BlobError as e:
                refused = "the adapter's coroutine cannot run" in str(e)
                print(f"{name}: {'refused' if refused else e}", flush=True)

    async def fetch(self, blob_ref):
        return DictAdapter.fetch(self, blob_ref)

_vyx.register_blob_adapter("coro", Reenters())
_vyx.register_blob_adapter("plain", DictAdapter())
held = _vyx.blob_publish("coro", "u", b"held")
CALLS = {
    "small publish through itself": lambda: _vyx.blob_publish("coro", "u", b"x" * 1000),
    "large publish through itself": lambda: _vyx.blob_publish("coro", "u", b"x" * 200_000),
    "resolve through itself": lambda: _vyx.blob_resolve("coro", held),
    "awaited publish through itself": lambda: _vyx.async_blob_publish("coro", "u", b"x" * 1000),
    "publish through a plain adapter": lambda: _vyx.blob_publish("plain", "u", b"x" * 200_000),
}
_vyx.blob_publish("coro", "u", b"outer")
"""


def test_a_blocking_call_inside_an_adapter_coroutine_that_needs_its_loop_fails_at_once():
    done = subprocess.run([sys.executable, "-c", REENTERING], capture_output=True, text=True, timeout=30,
                          env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr[-2000:]
    assert dict(line.split(": ", 1) for line in done.stdout.splitlines()) == {
        "small publish through itself": "refused",
        "large publish through itself": "refused",
        "resolve through itself": "refused",
        "awaited publish through itself": "ok",
        "publish through a plain adapter": "ok",
    }, done.stdout
