"""DaemonRuntime on one loopback mesh: lifecycle, factories, spawns, deliveries and snapshots,
and the bridge that runs Python objects as daemons."""

import re
import threading
import time

import _vyx
import pytest
import vyx
from compute_helpers import Echo, event, mesh, started

NOT_READY = re.escape("daemon: daemon runtime is not ready \u2014 call DaemonRuntime::start() first")
SHUT_DOWN = "daemon: daemon runtime has been shut down"


@pytest.fixture
def m():
    node = mesh()
    yield node
    node.shutdown()


def test_lifecycle(m):
    rt = _vyx.DaemonRuntime(m)
    assert (rt.is_ready(), rt.daemon_count(), repr(rt)) == (False, 0, "DaemonRuntime(ready=false, daemons=0)")
    with pytest.raises(_vyx.DaemonError, match=NOT_READY):
        rt.stop(0)
    with pytest.raises(OverflowError) as e:
        rt.stop(-1)
    assert "while processing 'origin_hash'" in e.value.__notes__
    assert rt.start() is None and rt.start() is None and rt.is_ready()
    with pytest.raises(_vyx.DaemonError) as e:
        rt.stop(42)
    assert str(e.value) == "daemon: daemon not found: 0x2a" and type(e.value) is _vyx.DaemonError
    rt.register_factory("echo", Echo)
    rt.spawn("echo", vyx.Identity.generate())
    assert repr(rt) == "DaemonRuntime(ready=true, daemons=1)"
    rt.shutdown()
    rt.shutdown()
    assert (rt.is_ready(), rt.daemon_count()) == (False, 0)
    assert rt.stop(42) is None
    for call in (rt.start, lambda: rt.register_factory("late", Echo)):
        with pytest.raises(_vyx.DaemonError, match=SHUT_DOWN):
            call()
    with pytest.raises(_vyx.DaemonError, match="no factory registered for kind 'echo'"):
        rt.spawn("echo", vyx.Identity.generate())
    assert m.node_id  # the mesh keeps serving


def test_construction_refusals(m):
    with pytest.raises(TypeError):
        _vyx.DaemonRuntime(object())
    other = mesh()
    other.shutdown()
    with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
        _vyx.DaemonRuntime(other)


def test_register_factory_twice_and_from_eight_threads(m):
    rt = started(m)
    with pytest.raises(_vyx.DaemonError, match="factory for kind 'echo' is already registered"):
        rt.register_factory("echo", Echo)
    wins, errors = [], []
    barrier = threading.Barrier(8)

    def register(i):
        barrier.wait()
        try:
            rt.register_factory("raced", Echo)
            wins.append(i)
        except _vyx.DaemonError as e:
            errors.append(str(e))

    threads = [threading.Thread(target=register, args=(i,)) for i in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(wins) == 1 and errors == ["daemon: factory for kind 'raced' is already registered"] * 7
    assert rt.deliver(rt.spawn("echo", vyx.Identity.generate()).origin_hash, event(b"a")) == [b"a"]


def test_event_and_handle_values(m):
    e = _vyx.CausalEvent(0, 0, b"")
    assert (e.payload, repr(e)) == (b"", "CausalEvent(origin_hash=0x0, sequence=0, payload_len=0)")
    top = 2**64 - 1
    assert _vyx.CausalEvent(top, top, [104, 105]).origin_hash == top
    data = bytearray(b"hi")
    e = _vyx.CausalEvent(1, 2, data)
    data[0] = 0
    assert e.payload == b"hi"
    for args, exc, name in [((-1, 0, b""), OverflowError, "origin_hash"), ((0, 2**64, b""), OverflowError, "sequence"),
                            ((0, 0, "hi"), TypeError, "payload"), ((0, 0, [256]), OverflowError, "payload")]:
        with pytest.raises(exc) as raised:
            _vyx.CausalEvent(*args)
        assert f"while processing '{name}'" in raised.value.__notes__
    with pytest.raises(AttributeError):
        e.payload = b"x"
    with pytest.raises(TypeError):
        _vyx.DaemonHandle()
    rt = started(m)
    ident = vyx.Identity.generate()
    h = rt.spawn("echo", ident)
    assert (h.origin_hash, h.entity_id) == (ident.origin_hash, ident.entity_id)
    assert repr(h) == f"DaemonHandle(origin_hash={hex(ident.origin_hash)})"
    with pytest.raises(AttributeError):
        h.origin_hash = 1
    del h
    assert rt.deliver(ident.origin_hash, event(b"still")) == [b"still"]


class Outputs:
    """process returns whatever the test put in `result`."""

    result = None

    def process(self, event):
        return Outputs.result() if callable(Outputs.result) else Outputs.result


def gen():
    yield b"a"
    yield b"b"
    yield bytearray(b"c")


def broken_gen():
    yield b"a"
    raise ValueError("half way")


@pytest.mark.parametrize("result, outcome", [
    ([], []),
    ((), []),
    (lambda: iter(()), []),
    (gen, [b"a", b"b", b"c"]),
    ([b"x", bytearray(b"y"), [122]], [b"x", b"y", b"z"]),
    (b"ab", "daemon: daemon process failed: process output element is not bytes: TypeError: "),
    (None, "daemon: daemon process failed: process must return a list/iterable of bytes; got TypeError: "),
    (["s"], "daemon: daemon process failed: process output element is not bytes: TypeError: Can't extract `str` to `Vec`"),
    (broken_gen, "daemon: daemon process failed: iterating process output: ValueError: half way"),
])
def test_process_results(m, result, outcome):
    rt = started(m, {"out": Outputs})
    h = rt.spawn("out", vyx.Identity.generate())
    Outputs.result = result
    if isinstance(outcome, list):
        assert rt.deliver(h.origin_hash, event()) == outcome
    else:
        with pytest.raises(_vyx.DaemonError) as e:
            rt.deliver(h.origin_hash, event())
        assert str(e.value).startswith(outcome)


class Raises:
    def process(self, event):
        raise ValueError("bad state")


class NoneProcess:
    process = None


class ListCaps(Echo):
    required_capabilities = ["gpu"]


class CapsRaiseAttr(Echo):
    @property
    def required_capabilities(self):
        raise AttributeError("nope")


class CapsRaiseValue(Echo):
    @property
    def optional_capabilities(self):
        raise ValueError("caps broken")


def raising_factory():
    raise RuntimeError("no daemon today")


@pytest.mark.parametrize("factory, error", [
    (raising_factory, "daemon: factory for kind 'k' raised: RuntimeError: no daemon today"),
    (object, "daemon: factory return for kind 'k' has no `process` method: AttributeError: "),
    (5, "daemon: factory for kind 'k' raised: TypeError: "),
    (ListCaps, "daemon: daemon `required_capabilities` must be a dict (CapabilitySet shape)"),
    (CapsRaiseValue, ValueError),
])
def test_factory_failures_leave_nothing_registered(m, factory, error):
    rt = started(m, {"k": factory})
    ident = vyx.Identity.generate()
    with pytest.raises(Exception) as e:
        rt.spawn("k", ident)
    if isinstance(error, str):
        assert type(e.value) is _vyx.DaemonError and str(e.value).startswith(error)
    else:
        assert type(e.value) is error and str(e.value) == "caps broken"
    assert rt.daemon_count() == 0
    # the identity is free again
    rt.register_factory("echo", Echo)
    rt.spawn("echo", ident)


def test_process_failures_and_accepted_shapes(m):
    rt = started(m, {"raises": Raises, "none": NoneProcess, "caps": CapsRaiseAttr})
    h = rt.spawn("raises", vyx.Identity.generate())
    with pytest.raises(_vyx.DaemonError, match="^daemon: daemon process failed: process raised: ValueError: bad state$"):
        rt.deliver(h.origin_hash, event())
    h = rt.spawn("none", vyx.Identity.generate())
    with pytest.raises(_vyx.DaemonError, match="^daemon: daemon process failed: process raised: TypeError: "):
        rt.deliver(h.origin_hash, event())
    h = rt.spawn("caps", vyx.Identity.generate())
    assert rt.deliver(h.origin_hash, event(b"ok")) == [b"ok"]


def test_deliver_passes_the_event_as_given(m):
    seen = []

    class Seen:
        def process(self, e):
            seen.append((e.origin_hash, e.sequence, e.payload))
            return []

    rt = started(m, {"seen": Seen})
    h = rt.spawn("seen", vyx.Identity.generate())
    assert rt.deliver(h.origin_hash, _vyx.CausalEvent(7, 2**64 - 1, b"pl")) == []
    assert seen == [(7, 2**64 - 1, b"pl")]
    with pytest.raises(_vyx.DaemonError, match="^daemon: daemon not found: 0x2a$"):
        rt.deliver(42, event())
    with pytest.raises(TypeError) as e:
        rt.deliver(h.origin_hash, b"not an event")
    assert "while processing 'event'" in e.value.__notes__


@pytest.mark.parametrize("config, error", [
    ({}, None),
    ({"auto_snapshot_interval": 5, "max_log_entries": True, "other": "ignored"}, None),
    ({"max_log_entries": 4294967296}, "daemon: max_log_entries must be int: OverflowError: "),
    ({"auto_snapshot_interval": -1}, "daemon: auto_snapshot_interval must be int: OverflowError: "),
    ({"max_log_entries": 1.5}, "daemon: max_log_entries must be int: TypeError: "),
    ([("max_log_entries", 1)], TypeError),
])
def test_host_config(m, config, error):
    rt = started(m)
    if error is None:
        rt.spawn("echo", vyx.Identity.generate(), config)
        return
    with pytest.raises(Exception) as e:
        rt.spawn("echo", vyx.Identity.generate(), config)
    if isinstance(error, str):
        assert str(e.value).startswith(error)
    else:
        assert type(e.value) is error and "while processing 'config'" in e.value.__notes__
    assert rt.daemon_count() == 0


def test_spawn_refusals(m):
    calls = []

    class Counted(Echo):
        def __init__(self):
            calls.append(1)
            super().__init__()

    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("echo", Counted)
    ident = vyx.Identity.generate()
    with pytest.raises(_vyx.DaemonError, match=NOT_READY):
        rt.spawn("echo", ident)
    assert (len(calls), rt.daemon_count()) == (1, 0)
    with pytest.raises(_vyx.DaemonError, match="^daemon: no factory registered for kind 'nope'$"):
        rt.spawn("nope", ident, {"max_log_entries": -1})
    assert len(calls) == 1
    rt.start()
    h = rt.spawn("echo", ident)
    with pytest.raises(_vyx.DaemonError) as e:
        rt.spawn("echo", ident)
    assert str(e.value) == (f"daemon: daemon process failed: factory for origin_hash {hex(ident.origin_hash)} "
                            "already registered")
    assert rt.deliver(h.origin_hash, event(b"first")) == [b"first"]
    rt.stop(h.origin_hash)
    rt.spawn("echo", ident)


def test_snapshot_stop_and_spawn_from_snapshot(m):
    rt = started(m)
    ident = vyx.Identity.generate()
    h = rt.spawn("echo", ident)
    rt.deliver(h.origin_hash, event(b"ab"))
    rt.deliver(h.origin_hash, event(b"cd"))
    snap = rt.snapshot(h.origin_hash)
    assert snap[:4] == b"CDS1"
    with pytest.raises(_vyx.DaemonError, match="already registered"):
        rt.spawn_from_snapshot("echo", ident, snap)
    rt.stop(h.origin_hash)
    Echo.restored.clear()
    h = rt.spawn_from_snapshot("echo", ident, snap)
    assert Echo.restored == [b"abcd"]
    # The same snapshot again, but for its own creation time (8 bytes at offset 77).
    again = rt.snapshot(h.origin_hash)
    assert again[:77] + again[85:] == snap[:77] + snap[85:]
    rt.stop(h.origin_hash)

    other = vyx.Identity.generate()
    with pytest.raises(_vyx.DaemonError) as e:
        rt.spawn_from_snapshot("echo", other, snap)
    assert str(e.value) == (f"daemon: snapshot/identity mismatch: snapshot origin {hex(ident.origin_hash)} "
                            f"!= identity origin {hex(other.origin_hash)}")
    assert rt.daemon_count() == 0

    bad = [b"", snap[:-1], b"XDS1" + snap[4:], snap[:4] + bytes([3]) + snap[5:]]
    bad += [snap[:i] + bytes([snap[i] ^ 1]) + snap[i + 1:] for i in (5, 20, 36)]
    for data in bad:
        with pytest.raises(_vyx.DaemonError, match="^daemon: snapshot decode failed$"):
            rt.spawn_from_snapshot("echo", ident, data)
    with pytest.raises(TypeError) as e:
        rt.spawn_from_snapshot("echo", ident, bytearray(snap))
    assert "while processing 'snapshot_bytes'" in e.value.__notes__
    assert rt.daemon_count() == 0


class Stateless:
    def process(self, e):
        return []


class NoneSnapshot(Stateless):
    def snapshot(self):
        return None


class StrSnapshot(Stateless):
    def snapshot(self):
        return "text"


class RaisingSnapshot(Stateless):
    def snapshot(self):
        raise ValueError("no")


@pytest.mark.parametrize("factory, error", [
    (Stateless, None),
    (NoneSnapshot, None),
    (StrSnapshot, "daemon: snapshot failed: snapshot of daemon kind 'k' returned a value that is not bytes: "
                  "TypeError: Can't extract `str` to `Vec`"),
    (RaisingSnapshot, "daemon: snapshot failed: snapshot of daemon kind 'k' raised: ValueError: no"),
])
def test_snapshot_without_state_or_failing(m, capfd, factory, error):
    """No snapshot method, or None from it: no state. A snapshot that raises or gives something
    other than bytes is the daemon's failure, raised as such (it used to pass for no state, with
    a line on stderr), and the daemon goes on serving."""
    rt = started(m, {"k": factory})
    h = rt.spawn("k", vyx.Identity.generate())
    if error is None:
        assert rt.snapshot(h.origin_hash) is None
    else:
        with pytest.raises(_vyx.DaemonError) as e:
            rt.snapshot(h.origin_hash)
        assert str(e.value) == error
    assert rt.deliver(h.origin_hash, event()) == []
    assert "PyDaemonBridge" not in capfd.readouterr().err


def test_after_shutdown_deliver_and_snapshot_refuse(m):
    rt = started(m)
    h = rt.spawn("echo", vyx.Identity.generate())
    rt.shutdown()
    for call in (lambda: rt.deliver(h.origin_hash, event()), lambda: rt.snapshot(h.origin_hash)):
        with pytest.raises(_vyx.DaemonError, match=SHUT_DOWN):
            call()


def test_blocking_call_from_a_daemon_callback_is_refused(m):
    rt = started(m)
    caught = []

    class Reenters:
        def process(self, e):
            for call in (lambda: rt.deliver(e.origin_hash, e), lambda: rt.snapshot(e.origin_hash), rt.start):
                try:
                    call()
                except _vyx.DaemonError as err:
                    caught.append(str(err))
            return []

    rt.register_factory("re", Reenters)
    ident = vyx.Identity.generate()
    rt.spawn("re", ident)
    assert rt.deliver(ident.origin_hash, event(origin=ident.origin_hash)) == []
    assert caught == ["daemon: blocking call from a runtime thread would deadlock"] * 3


def test_a_service_handler_delivers_to_a_daemon_snapshots_and_spawns():
    """A synchronous vRPC handler's thread may wait (it calls other nodes from there): it
    delivers to a daemon, also one that another thread's delivery holds, snapshots and spawns,
    where it used to be refused as a runtime thread."""
    import time

    from mesh_helpers import connect_pair

    server, caller = mesh(), mesh()
    connect_pair(caller, server)
    server.start()
    caller.start()

    class Slow(Echo):
        def process(self, event):
            if event.payload == b"slow":
                time.sleep(0.5)
            return super().process(event)

    rt = started(server, {"echo": Slow})
    o = rt.spawn("echo", vyx.Identity.generate()).origin_hash

    def front(request):
        out = rt.deliver(o, event(request))
        spawned = rt.spawn("echo", vyx.Identity.generate()).origin_hash
        return b"".join(out) + b"|%d|%d" % (len(rt.snapshot(o)) > 0, spawned != o)

    served = vyx.MeshRpc(server)
    registration = served.serve("front", front)
    try:
        holder = threading.Thread(target=lambda: rt.deliver(o, event(b"slow")))
        holder.start()
        time.sleep(0.1)  # the slow delivery holds the daemon
        answer = vyx.MeshRpc(caller).call(server.node_id, "front", b"x", {"deadline_ms": 10000})
        holder.join(5)
        assert answer == b"x|1|1"
        assert rt.daemon_count() == 2
    finally:
        del registration
        rt.shutdown()
        server.shutdown()
        caller.shutdown()


def test_other_threads_run_while_a_delivery_waits(m):
    import time

    class Slow:
        def process(self, e):
            time.sleep(0.2)
            return [b"done"]

    rt = started(m, {"slow": Slow})
    h = rt.spawn("slow", vyx.Identity.generate())
    ticks = []
    t = threading.Thread(target=lambda: ticks.append(rt.daemon_count()))
    out = []
    worker = threading.Thread(target=lambda: out.append(rt.deliver(h.origin_hash, event())))
    worker.start()
    t.start()
    t.join(1)
    worker.join(5)
    assert ticks == [1] and out == [[b"done"]]


MESH_GONE = "daemon: the mesh node of this daemon runtime has shut down"


def test_the_mesh_shutting_down_ends_ready_and_fails_the_deliveries_left():
    """A delivery in progress when the mesh shuts down ends as it began; one queued behind it,
    and every call after, fails naming the mesh's shutdown, and the runtime no longer says ready."""
    entered, gate = threading.Event(), threading.Event()

    class Held:
        def process(self, e):
            entered.set()
            gate.wait(10)
            return [e.payload]

    m = mesh()
    m.start()
    rt = started(m, {"held": Held, "echo": Echo})
    h = rt.spawn("held", vyx.Identity.generate())
    results = {}

    def deliver(name, payload):
        try:
            results[name] = rt.deliver(h.origin_hash, event(payload))
        except _vyx.DaemonError as e:
            results[name] = str(e)

    first = threading.Thread(target=deliver, args=("first", b"a"))
    first.start()
    assert entered.wait(5)
    queued = threading.Thread(target=deliver, args=("queued", b"b"))
    queued.start()
    time.sleep(0.2)  # it waits for the daemon the first holds
    m.shutdown()
    gate.set()
    first.join(10)
    queued.join(10)
    assert results["first"] == [b"a"]
    assert results["queued"].startswith(MESH_GONE), results
    assert (rt.is_ready(), repr(rt)) == (False, "DaemonRuntime(ready=false, daemons=1)")
    for call in (lambda: rt.deliver(h.origin_hash, event(b"c")), lambda: rt.snapshot(h.origin_hash),
                 lambda: rt.spawn("echo", vyx.Identity.generate())):
        with pytest.raises(_vyx.DaemonError, match=re.escape(MESH_GONE)):
            call()
    rt.shutdown()
    assert rt.daemon_count() == 0
