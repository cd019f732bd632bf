"""Migrations from Python: a daemon moves from a node in the test process to a target node
running in a process of its own."""

import contextlib
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import _vyx
import pytest
import vyx
from compute_helpers import Echo, connect_pair, event, mesh, started

HERE = os.path.dirname(__file__)
sys.path.insert(0, os.path.join(HERE, "..", "..", "support"))
from process_stop import stop  # noqa: E402
MIB = 1 << 20
# The failure detector of a mesh with these settings declares a silent peer failed after three
# session time-outs, looked at every heartbeat.
FAST = {"heartbeat_interval_ms": 50, "session_timeout_ms": 300}
DETECTOR_BOUND = 3 * 0.3 + 0.05


class Target:
    """The target node's process and its command line."""

    def __init__(self, source, **mesh_kw):
        self.proc = subprocess.Popen([sys.executable, os.path.join(HERE, "target_node.py"), json.dumps(mesh_kw)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["node_id"]
        self.proc.stdin.write(f"{source.node_id}\n")
        self.proc.stdin.flush()
        source.connect(info["addr"], info["key"], self.node_id)
        assert json.loads(self.proc.stdout.readline()) == ["ok", None]

    def __call__(self, *cmd):
        self.proc.stdin.write(json.dumps(list(cmd)) + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def close(self):
        try:
            self("exit")
        except Exception:
            pass
        self.proc.wait(10)


@pytest.fixture
def pair():
    a = mesh()
    target = Target(a)
    a.start()
    rt = started(a)
    yield a, rt, target
    target.close()
    rt.shutdown()
    a.shutdown()


def spawn_with_state(rt, payloads=(b"ab", b"cd"), seed=None):
    ident = vyx.Identity.from_seed(seed) if seed else vyx.Identity.generate()
    h = rt.spawn("echo", ident)
    for p in payloads:
        rt.deliver(h.origin_hash, event(p))
    return ident


def seeds_in_one_table_part():
    """Two identity seeds whose origins' records share one of the 32 parts of the migration
    record table (the part is picked by the origin's 64-bit mix)."""
    def part(origin):
        m = (1 << 64) - 1
        origin ^= origin >> 33
        origin = (origin * 0xff51afd7ed558ccd) & m
        origin ^= origin >> 33
        origin = (origin * 0xc4ceb33fe1a85ec9) & m
        return (origin ^ (origin >> 33)) & 31

    seeds = [bytes([i]) * 32 for i in range(1, 256)]
    first = part(vyx.Identity.from_seed(seeds[0]).origin_hash)
    return seeds[0], next(s for s in seeds[1:] if part(vyx.Identity.from_seed(s).origin_hash) == first)


def test_migration_moves_the_daemon_and_its_state(pair):
    a, rt, target = pair
    ident = spawn_with_state(rt)
    o = ident.origin_hash
    assert rt.migration_phase(o) is None
    assert target("expect", o) == ["ok", None]
    assert target("expect", o)[:2] == ["err", "DaemonError"]
    h = rt.start_migration_with(o, a.node_id, target.node_id, {"unrelated": 1})
    assert (h.origin_hash, h.source_node, h.target_node) == (o, a.node_id, target.node_id)
    assert repr(h) == f"MigrationHandle(origin_hash={hex(o)}, source={hex(a.node_id)}, target={hex(target.node_id)})"
    seen = [rt.migration_phase(o)] + list(h.phases())
    assert set(seen) <= {None, "snapshot", "transfer", "restore", "replay", "cutover", "complete"}
    assert all(x != y for x, y in zip(seen[1:], seen[2:]))
    h.wait()
    h.wait()
    assert list(h.phases()) == [] and h.phase() is None
    assert rt.daemon_count() == 0
    assert target("deliver", o, b"ef".hex()) == ["ok", [b"ef".hex()]]
    assert target("count") == ["ok", 1]


def test_migration_without_identity_envelope(pair):
    a, rt, target = pair
    seed = os.urandom(32)
    ident = spawn_with_state(rt, seed=seed)
    assert target("identity", seed.hex()) == ["ok", None]
    h = rt.start_migration_with(ident.origin_hash, a.node_id, target.node_id, {"transport_identity": False})
    h.wait()
    assert target("deliver", ident.origin_hash, b"x".hex()) == ["ok", [b"x".hex()]]


def test_not_ready_target_with_no_retry_window_fails_both_waits(pair):
    a, rt, target = pair
    ident = spawn_with_state(rt)
    # Nothing expects the daemon on the target: it answers that it is not ready for it.
    h = rt.start_migration_with(ident.origin_hash, a.node_id, target.node_id, {"retry_not_ready_ms": 0})
    kinds = []
    for _ in range(2):
        with pytest.raises(_vyx.MigrationError) as e:
            h.wait()
        kinds.append(vyx.migration_error_kind(e.value))
    assert kinds[0] == kinds[1] and kinds[0] in ("not-ready", "factory-not-found")
    assert rt.daemon_count() == 1


def test_cancel_and_timeout(pair):
    a, rt, target = pair
    ident = spawn_with_state(rt)
    o = ident.origin_hash
    target("expect", o)
    h = rt.start_migration(o, a.node_id, target.node_id)
    with pytest.raises(_vyx.MigrationError) as e:
        rt.start_migration(o, a.node_id, target.node_id)
    if str(e.value) == f"daemon: migration: daemon-not-found: {hex(o)}":
        # On a loaded machine the first migration can hand the daemon over before the second
        # start: the source no longer holds it, and the first ends well.
        h.wait()
        return
    assert str(e.value) == f"daemon: migration: already-migrating: {hex(o)}"
    if h.phase() is None:
        return
    try:
        h.cancel()
    except _vyx.MigrationError as e:
        # A migration that ended between the phase read and the cancel has no record to cancel.
        assert str(e) == f"daemon: migration: daemon-not-found: {hex(o)}"
    else:
        try:
            h.wait()
        except _vyx.MigrationError as e:
            assert str(e) == "daemon: migration: state-failed: cancel requested"
            return
    # The migration completed before the cancel took effect: the target holds the only copy.
    assert rt.daemon_count() == 0
    assert target("deliver", o, b"cd".hex()) == ["ok", [b"cd".hex()]]


def test_wait_with_timeout_zero_aborts_in_flight(pair):
    a, rt, target = pair
    ident = spawn_with_state(rt)
    o = ident.origin_hash
    target("expect", o)
    h = rt.start_migration(o, a.node_id, target.node_id)
    phase = h.phase()
    if phase is None:
        pytest.skip("the migration finished before the wait")
    try:
        h.wait_with_timeout(0)
    except _vyx.MigrationError as e:
        assert str(e).startswith("daemon: migration: state-failed: migration timed out in phase Some(")
        return
    # The migration completed between the phase read and the wait: the target holds the only copy.
    assert rt.daemon_count() == 0
    assert target("deliver", o, b"ef".hex()) == ["ok", [b"ef".hex()]]


@pytest.mark.parametrize("opts, error", [
    ({"transport_identity": 1}, "daemon: transport_identity must be bool: "),
    ({"transport_identity": None}, "daemon: transport_identity must be bool: "),
    ({"retry_not_ready_ms": -1}, "daemon: retry_not_ready_ms must be non-negative int: "),
    ({"retry_not_ready_ms": "10"}, "daemon: retry_not_ready_ms must be non-negative int: "),
    (None, TypeError),
])
def test_start_migration_options_refused(opts, error):
    m = mesh()
    try:
        rt = started(m)
        ident = spawn_with_state(rt)
        with pytest.raises(Exception) as e:
            rt.start_migration_with(ident.origin_hash, m.node_id, 7, opts)
        if isinstance(error, str):
            assert type(e.value) is _vyx.DaemonError and str(e.value).startswith(error)
        else:
            assert type(e.value) is error and "while processing 'opts'" in e.value.__notes__
        assert rt.migration_phase(ident.origin_hash) is None
    finally:
        m.shutdown()


@pytest.mark.parametrize("node_ids, error", [
    ("ab", TypeError),
    (5, TypeError),
    ([1, -1], OverflowError),
    ([1.5], TypeError),
])
def test_allow_orchestrators_takes_only_a_sequence_of_node_ids(node_ids, error):
    m = mesh()
    try:
        rt = vyx.DaemonRuntime(m)
        with pytest.raises(error):
            rt.allow_orchestrators(node_ids)
        rt.allow_orchestrators([])
    finally:
        m.shutdown()


def test_migration_state_gates():
    m = mesh()
    try:
        rt = _vyx.DaemonRuntime(m)
        rt.register_factory("echo", Echo)
        with pytest.raises(_vyx.DaemonError, match="not ready"):
            rt.start_migration(1, 2, 3)
        rt.expect_migration("echo", 5)
        with pytest.raises(_vyx.DaemonError, match="^daemon: no factory registered for kind 'nope'$"):
            rt.expect_migration("nope", 6)
        with pytest.raises(TypeError, match="identity"):
            rt.register_migration_target_identity("echo", b"not an identity")
        rt.shutdown()
        for call in (lambda: rt.start_migration(1, 2, 3), lambda: rt.expect_migration("echo", 9)):
            with pytest.raises(_vyx.DaemonError):
                call()
    finally:
        m.shutdown()


def test_a_second_runtime_keeps_migrating_after_the_first_shuts_down():
    a = mesh()
    target = Target(a)
    a.start()
    try:
        first = started(a)
        second = started(a)  # replaces the first one's handler on the node
        first.shutdown()
        ident = spawn_with_state(second)
        target("expect", ident.origin_hash)
        done = []
        t = threading.Thread(target=lambda: done.append(
            second.start_migration(ident.origin_hash, a.node_id, target.node_id).wait_with_timeout(10000)))
        t.start()
        t.join(15)
        assert done == [None]
        assert target("count") == ["ok", 1]
        second.shutdown()
    finally:
        target.close()
        a.shutdown()


class Feeder:
    """A thread delivering 7-byte events to one daemon as fast as it may, keeping the payloads
    `deliver` acknowledged, in order, and counting the deliveries refused while it migrates."""

    def __init__(self, rt, origin):
        self.rt, self.origin = rt, origin
        self.acked = []
        self.refused = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)

    def _run(self):
        n = 0
        while not self._stop.is_set():
            payload = b"e%08d" % n
            n += 1
            try:
                self.rt.deliver(self.origin, event(payload))
                self.acked.append(payload)
            except _vyx.DaemonError as e:
                self.refused += "is migrating" in str(e)

    def __enter__(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)


def fed_payloads(snapshot):
    """The Feeder's payloads in a daemon's snapshot, in order: exactly its nine bytes each (eight
    digits: a fast feeder passes a million), as the snapshot frames the state with binary fields
    (hashes, clocks) where an "e" and a digit come now and then."""
    return re.findall(rb"e\d{8}", snapshot)


def migrate_while_fed(a, rt, target):
    """Migrates a 1 MiB daemon while a thread delivers to it: (acknowledged payloads, payloads
    on the target in the order its daemon took them, acknowledged after the start)."""
    ident = spawn_with_state(rt, payloads=(bytes(MIB),))
    o = ident.origin_hash
    assert target("expect", o) == ["ok", None]
    with Feeder(rt, o) as feed:
        time.sleep(0.01)
        before = len(feed.acked)
        rt.start_migration(o, a.node_id, target.node_id).wait_with_timeout(20000)
        after_start = len(feed.acked) - before
    state = target("state", o)
    assert state[0] == "ok" and state[1] is not None
    return feed.acked, fed_payloads(bytes.fromhex(state[1])), after_start


@pytest.mark.parametrize("run", range(3))
def test_events_acknowledged_while_a_daemon_migrates_all_reach_the_target(pair, run):
    a, rt, target = pair
    acked, on_target, after_start = migrate_while_fed(a, rt, target)
    assert after_start > 0
    assert on_target == acked
    assert rt.daemon_count() == 0


def waited(h, within):
    """h.wait() on a thread of its own for at most `within` s: [] while it still waits, [None]
    once it succeeded, [text] once it failed with that MigrationError."""
    outcome = []

    def wait():
        try:
            h.wait()
            outcome.append(None)
        except _vyx.MigrationError as e:
            outcome.append(str(e))

    waiter = threading.Thread(target=wait, daemon=True)
    waiter.start()
    waiter.join(within)
    return outcome


def test_a_wait_without_deadline_ends_when_the_target_is_killed():
    a = mesh(**FAST)
    target = Target(a, **FAST)
    a.start()
    rt = started(a)
    try:
        ident = spawn_with_state(rt, payloads=(bytes(MIB),))
        o = ident.origin_hash
        assert target("expect", o) == ["ok", None]
        target.proc.kill()
        target.proc.wait(10)
        killed = time.monotonic()
        h = rt.start_migration(o, a.node_id, target.node_id)
        outcome = waited(h, DETECTOR_BOUND + 5)
        elapsed = time.monotonic() - killed
        assert outcome == [f"daemon: migration: state-failed: target node {hex(target.node_id)} failed in phase Transfer"]
        assert elapsed < DETECTOR_BOUND + 1
        # The daemon never left: one live copy, taking deliveries again.
        assert rt.migration_phase(o) is None and rt.daemon_count() == 1
        assert rt.deliver(o, event(b"after")) == [b"after"]
    finally:
        target.close()
        rt.shutdown()
        a.shutdown()


@pytest.mark.parametrize("stage", ["chunks-sent", "killed-in-restore", "killed-in-replay"])
def test_a_target_killed_mid_migration_leaves_the_daemon_on_its_source_with_all_it_acknowledged(stage):
    """The target dies (SIGKILL) once the chunks of an 8 MiB snapshot are sent, once it restored
    the daemon, or while it replays the events the source took meanwhile: the wait is told within
    the detector's bound of the death and the source holds the one copy, every acknowledged event
    in it."""
    a = mesh(**FAST)
    target = Target(a, **FAST)
    a.start()
    rt = started(a)
    try:
        o = spawn_with_state(rt, payloads=(bytes(8 * MIB),)).origin_hash
        assert target("expect", o, "echo" if stage == "chunks-sent" else stage) == ["ok", None]
        died = []

        def reap():
            died.append((target.proc.wait(), time.monotonic()))
            # The feeding stops with the death: each delivery copies 8 MiB holding the interpreter
            # lock, and this thread's wait would be told when it next gets the lock.
            feed.stop()

        reaper = threading.Thread(target=reap)
        with Feeder(rt, o) as feed:
            reaper.start()
            time.sleep(0.01)
            h = rt.start_migration(o, a.node_id, target.node_id)
            if stage == "chunks-sent":
                target.proc.kill()
            with pytest.raises(_vyx.MigrationError, match=f"target node {hex(target.node_id)} failed in phase"):
                h.wait_with_timeout(60000)
            told = time.monotonic()
        reaper.join(10)
        [(status, at)] = died
        assert status == -signal.SIGKILL
        assert told - at < DETECTOR_BOUND + 1, told - at
        assert rt.migration_phase(o) is None and rt.daemon_count() == 1
        assert fed_payloads(rt.snapshot(o)) == feed.acked and feed.acked
        assert rt.deliver(o, event(b"after")) == [b"after"]
    finally:
        target.close()
        rt.shutdown()
        a.shutdown()


@pytest.mark.parametrize("kind, reason", [
    ("raises-in-restore", "restore raised: ValueError: restore refused"),
    ("raises-in-replay", "replay failed: state operation failed: daemon process failed: process raised: "
                         "ValueError: replay refused"),
])
def test_a_daemon_raising_on_the_target_ends_the_migration_saying_why(pair, kind, reason):
    """The restored daemon raises in its restore, or at an event the source's daemon took while
    its snapshot travelled: a wait without deadline ends with the daemon's error, the target keeps
    no copy and the source the one daemon, every acknowledged event in it, taking events again."""
    a, rt, target = pair
    o = spawn_with_state(rt, payloads=(bytes(MIB),)).origin_hash
    assert target("expect", o, kind) == ["ok", None]
    with Feeder(rt, o) as feed:
        time.sleep(0.01)
        outcome = waited(rt.start_migration(o, a.node_id, target.node_id), 10)
    assert len(outcome) == 1 and reason in outcome[0], outcome
    assert rt.migration_phase(o) is None and rt.daemon_count() == 1
    assert fed_payloads(rt.snapshot(o)) == feed.acked and feed.acked
    assert rt.deliver(o, event(b"after")) == [b"after"]
    assert target("count") == ["ok", 0]


@pytest.mark.parametrize("kind", ["stops-in-restore", "stops-in-replay"])
def test_a_target_frozen_past_the_detector_drops_its_copy_when_it_comes_back(kind):
    """The target stops (SIGSTOP) right after restoring, or at the first event it replays; the
    source's detector declares it failed and the source keeps the daemon with every event it
    acknowledged. Resumed, the target answers a migration that no longer exists: it must drop
    the copy it restored, leaving one live copy."""
    a = mesh(**FAST)
    target = Target(a, **FAST)
    a.start()
    rt = started(a)
    try:
        ident = spawn_with_state(rt, payloads=(bytes(MIB),))
        o = ident.origin_hash
        assert target("expect", o, kind) == ["ok", None]
        with Feeder(rt, o) as feed:
            time.sleep(0.01)
            h = rt.start_migration(o, a.node_id, target.node_id)
            try:
                h.wait_with_timeout(int((DETECTOR_BOUND + 20) * 1000))
            except _vyx.MigrationError as e:
                assert re.search(f"target node {hex(target.node_id)} failed in phase", str(e)), str(e)
            else:
                # On a loaded machine the target's last answer can leave before its restore stops the
                # process: the migration then ends well, and the frozen target holds the only copy.
                assert rt.daemon_count() == 0
                os.kill(target.proc.pid, signal.SIGCONT)
                assert target("count") == ["ok", 1]
                return
            finally:
                feed.stop()
        assert fed_payloads(rt.snapshot(o)) == feed.acked
        assert rt.daemon_count() == 1
        os.kill(target.proc.pid, signal.SIGCONT)
        deadline = time.monotonic() + 10
        while target("count") != ["ok", 0] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert target("count") == ["ok", 0]
        assert target("deliver", o, b"z".hex())[:2] == ["err", "DaemonError"]
        assert rt.deliver(o, event(b"after")) == [b"after"]
    finally:
        try:
            os.kill(target.proc.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        target.close()
        rt.shutdown()
        a.shutdown()


@contextlib.contextmanager
def restoring_from_a_source_process(on_restore):
    """A node here and a source process (source_node.py) that hands its daemon over to it: yields
    (the source's process, its info, the runtime here, the daemon's origin) once the migration is
    under way. `on_restore(source)` runs in the copy's restore here, just before it registers."""
    b = mesh(**FAST)
    src = subprocess.Popen([sys.executable, os.path.join(HERE, "source_node.py"), json.dumps(FAST)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=os.environ.copy())

    class Hooked(Echo):
        def restore(self, state):
            super().restore(state)
            on_restore(src)

    rt = None
    try:
        info = json.loads(src.stdout.readline())
        src.stdin.write(json.dumps({"addr": b.local_addr, "key": b.public_key, "node_id": b.node_id}) + "\n")
        src.stdin.flush()
        b.accept(info["node_id"])
        b.start()
        rt = started(b, {"echo": Hooked})
        o = json.loads(src.stdout.readline())
        rt.expect_migration("echo", o, source=info["node_id"])
        src.stdin.write("go\n")
        src.stdin.flush()
        yield src, info, rt, o
    finally:
        try:
            os.kill(src.pid, signal.SIGCONT)
        except ProcessLookupError:
            pass
        src.kill()
        src.wait(10)
        if rt is not None:
            rt.shutdown()
        b.shutdown()


@pytest.mark.parametrize("resolution", ["activate", "discard"])
def test_a_daemon_orphaned_by_its_source_dying_waits_for_the_host(resolution):
    """The source is SIGKILLed once this node restored its daemon: the migration is orphaned,
    listed, and the host keeps or drops the daemon."""
    with restoring_from_a_source_process(lambda src: src.kill()) as (src, info, rt, o):
        src.wait(30)
        deadline = time.monotonic() + DETECTOR_BOUND + 10
        while not rt.orphaned_migrations() and time.monotonic() < deadline:
            time.sleep(0.05)
        [orphan] = rt.orphaned_migrations()
        assert _vyx.AsyncDaemonRuntime(rt).orphaned_migrations() == [orphan]
        assert (orphan["origin_hash"], orphan["orchestrator_node"], orphan["pending_events"]) == (o, info["node_id"], 0)
        assert rt.daemon_count() == 1
        # Undecided, the copy takes nothing: what it took would be lost with it on a discard.
        with pytest.raises(_vyx.DaemonError, match=f"daemon {hex(o)} is migrating: not yet activated on this node"):
            rt.deliver(o, event(b"early"))
        rt.resolve_orphaned(o, resolution)
        assert rt.orphaned_migrations() == []
        with pytest.raises(_vyx.DaemonError, match=f"daemon {hex(o)} not found"):
            rt.resolve_orphaned(o, resolution)
        if resolution == "activate":
            assert rt.deliver(o, event(b"z")) == [b"z"]
            assert rt.snapshot(o)[89:89 + MIB + 1] == bytes(MIB) + b"z"
        else:
            assert rt.daemon_count() == 0


def test_a_restored_copy_takes_no_deliveries_while_its_source_is_frozen():
    """The source stops (SIGSTOP) once this node restored its daemon, past the detector's bound,
    and then goes on: until the migration activates the copy here, the source holds the daemon
    and the copy refuses deliveries; in the end the copy holds the source's state alone."""
    restored = threading.Event()

    def freeze(src):
        stop(src.pid)
        restored.set()

    with restoring_from_a_source_process(freeze) as (src, info, rt, o):
        assert restored.wait(30)
        # The restore hook ran; the copy is registered just after it returns.
        deadline = time.monotonic() + 10
        while rt.daemon_count() != 1:
            assert time.monotonic() < deadline, "the restored copy never registered"
            time.sleep(0.001)
        refused = f"daemon {hex(o)} is migrating: not yet activated on this node"
        with pytest.raises(_vyx.DaemonError, match=refused):
            rt.deliver(o, event(b"early"))
        time.sleep(DETECTOR_BOUND + 0.5)  # the source is reported failed: the copy is orphaned
        assert [x["origin_hash"] for x in rt.orphaned_migrations()] == [o]
        with pytest.raises(_vyx.DaemonError, match=refused):
            rt.deliver(o, event(b"late"))
        os.kill(src.pid, signal.SIGCONT)
        # Heard from again, the source finishes the hand-over and the copy here is the daemon.
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                assert rt.deliver(o, event(b"z")) == [b"z"]
                break
            except _vyx.DaemonError as e:
                assert refused in str(e)
                time.sleep(0.05)
        assert rt.snapshot(o)[89:89 + MIB + 1] == bytes(MIB) + b"z"
        assert rt.orphaned_migrations() == [] and rt.daemon_count() == 1


def test_ctrl_c_ends_a_wait_on_a_migration_to_a_stopped_target(pair):
    import signal

    a, rt, target = pair
    ident = spawn_with_state(rt)
    stop(target.proc.pid)  # waited for: a target still running a moment would answer
    try:
        h = rt.start_migration_with(ident.origin_hash, a.node_id, target.node_id, {})
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        t0 = time.monotonic()
        with pytest.raises(KeyboardInterrupt):
            h.wait()  # pytest runs tests on the main thread, the one that signals reach
        assert time.monotonic() - t0 < 0.5 + 2
    finally:
        os.kill(target.proc.pid, signal.SIGCONT)
    # Only the wait ended: the migration went on, and ends by itself.
    try:
        h.wait()
    except vyx.DaemonError:
        pass


@pytest.mark.parametrize("shut_down", ["runtime", "mesh"])
def test_a_wait_on_a_migration_to_a_stopped_target_ends_when_its_runtime_or_node_shuts_down(pair, shut_down):
    # Neither the stopped target nor the failure detector (90 s here, and stopped with its node)
    # moves the migration's record any more: the shutdown has to end the wait.
    a, rt, target = pair
    ident = spawn_with_state(rt)
    stop(target.proc.pid)
    try:
        h = rt.start_migration(ident.origin_hash, a.node_id, target.node_id)
        outcome = []

        def wait():
            try:
                h.wait()
                outcome.append("completed")
            except (_vyx.MigrationError, vyx.DaemonError, RuntimeError) as e:
                outcome.append(str(e))

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.3)
        assert waiter.is_alive()
        t0 = time.monotonic()
        (rt if shut_down == "runtime" else a).shutdown()
        waiter.join(5)
        assert not waiter.is_alive() and time.monotonic() - t0 < 2.5
        assert outcome == [{"runtime": "daemon: daemon runtime has been shut down",
                            "mesh": "daemon: migration: state-failed: the node shut down in phase Some(Transfer)"}[shut_down]]
        with pytest.raises(Exception):
            h.wait()  # a later wait is told at once too
        phases = []
        follow = threading.Thread(target=lambda: phases.extend(h.phases()))
        follow.start()
        follow.join(5)
        assert not follow.is_alive() and phases in ([], ["transfer"]), phases
    finally:
        os.kill(target.proc.pid, signal.SIGCONT)


READ_DURING_A_SNAPSHOT = r"""
import sys, threading, time
read, sys.path[:0] = sys.argv[1], sys.argv[2:]
from compute_helpers import Echo, mesh, started
from test_migration import Target, seeds_in_one_table_part, spawn_with_state


class SlowSnapshot(Echo):
    def snapshot(self):
        time.sleep(0.6)  # the interpreter lock released meanwhile
        return self.state


first, second = seeds_in_one_table_part()
a = mesh()
target = Target(a)
a.start()
rt = started(a, {"echo": SlowSnapshot})
earlier = None
if read == "phases":  # of an earlier migration whose record shares a part of the table
    o1 = spawn_with_state(rt, seed=first).origin_hash
    assert target("expect", o1) == ["ok", None]
    earlier = rt.start_migration(o1, a.node_id, target.node_id)
o = spawn_with_state(rt, seed=second).origin_hash
assert target("expect", o) == ["ok", None]
handles = []
threading.Thread(target=lambda: handles.append(rt.start_migration(o, a.node_id, target.node_id))).start()
time.sleep(0.2)  # the start is taking the snapshot
t0 = time.monotonic()
seen = [len(list(earlier.phases()))] if earlier else [rt.migration_phase(o), rt.daemon_count()]
print(*seen, round(time.monotonic() - t0, 2), flush=True)
while not handles:
    time.sleep(0.01)
handles[0].wait()
if earlier:
    earlier.wait()
target.close()
rt.shutdown()
a.shutdown()
"""


def read_during_a_snapshot(read):
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", READ_DURING_A_SNAPSHOT, read, here, os.path.join(here, "..", "mesh")],
                          capture_output=True, text=True, timeout=30, env=os.environ.copy())
    assert done.returncode == 0, done.stderr[-2000:]
    return done.stdout.split()


def test_reads_during_a_snapshot_taken_on_another_thread_do_not_deadlock():
    """A migration started on one thread takes a Python daemon's snapshot under the runtime's own
    locks; the phase and the count read meanwhile from another thread wait for it to end, with
    the interpreter lock released (holding it, they waited for ever)."""
    phase, count, waited = read_during_a_snapshot("phase-and-count")
    assert phase in ("None", "snapshot", "transfer", "restore", "replay", "cutover", "complete") and count in ("0", "1")
    assert float(waited) < 5


def test_phases_of_a_migration_followed_while_another_takes_its_snapshot_do_not_deadlock():
    """Two migrations whose records share a part of the orchestrator's table: the phases of the
    first, followed while the second's start takes a Python daemon's snapshot on another thread,
    are read with the interpreter lock released (the first read held it, and both waited for
    ever)."""
    count, waited = read_during_a_snapshot("phases")
    assert int(count) <= 6 and float(waited) < 10


class SlowToSnapshot(Echo):
    """Echo whose snapshot takes 2 s once it has seen b"slow"."""

    def snapshot(self):
        if b"slow" in self.state:
            time.sleep(2)
        return self.state


def test_a_daemon_slow_to_snapshot_holds_up_no_other_migration():
    """A migration started while another daemon's start takes a slow snapshot, their records in
    one part of the table, completes meanwhile (it waited for the whole snapshot)."""
    a = mesh()
    target = Target(a)
    a.start()
    rt = started(a, {"echo": SlowToSnapshot})
    try:
        quick, slow = seeds_in_one_table_part()
        o1 = spawn_with_state(rt, seed=quick).origin_hash
        o2 = spawn_with_state(rt, payloads=(b"slow",), seed=slow).origin_hash
        assert target("expect", o1) == ["ok", None] and target("expect", o2) == ["ok", None]
        h1 = rt.start_migration(o1, a.node_id, target.node_id)
        slow_start = []
        t = threading.Thread(target=lambda: slow_start.append(rt.start_migration(o2, a.node_id, target.node_id)))
        t0 = time.monotonic()
        t.start()
        h1.wait()
        quick_took = time.monotonic() - t0
        t.join(10)
        slow_start[0].wait()
        assert quick_took < 1.5 and time.monotonic() - t0 >= 2, quick_took
        assert target("deliver", o1, b"ef".hex()) == ["ok", [b"ef".hex()]]
        assert target("deliver", o2, b"gh".hex()) == ["ok", [b"gh".hex()]]
    finally:
        target.close()
        rt.shutdown()
        a.shutdown()


def test_a_slow_restore_on_the_target_holds_up_none_of_its_other_traffic():
    """The target's copy of one daemon takes its time to restore (it waits for the test): a second
    daemon migrates to the same node meanwhile, and once the first restore ends its migration
    completes too. Before, the restore ran on the target node's receive thread, and the second
    migration's chunks waited behind it."""
    a, b = mesh(), mesh()
    connect_pair(b, a)
    a.start()
    b.start()
    entered, release = threading.Event(), threading.Event()

    class SlowToRestore(Echo):
        def restore(self, state):
            entered.set()
            release.wait(20)
            super().restore(state)

    src, dst = started(a), started(b, {"echo": Echo, "slow": SlowToRestore})
    try:
        slow, quick = spawn_with_state(src, payloads=(b"slow",)), spawn_with_state(src)
        dst.expect_migration("slow", slow.origin_hash)
        dst.expect_migration("echo", quick.origin_hash)
        h_slow = src.start_migration(slow.origin_hash, a.node_id, b.node_id)
        assert entered.wait(10)
        t0 = time.monotonic()
        src.start_migration(quick.origin_hash, a.node_id, b.node_id).wait_with_timeout(5000)
        took = time.monotonic() - t0
        assert not release.is_set() and took < 2, took
        assert dst.deliver(quick.origin_hash, event(b"ef")) == [b"ef"]
        release.set()
        h_slow.wait_with_timeout(10000)
        assert dst.deliver(slow.origin_hash, event(b"!")) == [b"!"]
        assert src.daemon_count() == 0 and dst.daemon_count() == 2
    finally:
        release.set()
        dst.shutdown()
        src.shutdown()
        b.shutdown()
        a.shutdown()


WAITS_IN_RESTORE = r"""
import sys
sys.path[:0] = sys.argv[1:]
import vyx
from compute_helpers import Echo, event, mesh, started
from mesh_helpers import connect_pair

tasks = vyx.TasksAdapter.open(vyx.Rezaz(), 1)
seen = []


class WaitsInRestore(Echo):
    def restore(self, state):
        try:
            tasks.wait_for_seq(tasks.create(1, "t", 1))
        except RuntimeError as e:
            seen.append(str(e))
        super().restore(state)


a, b = mesh(), mesh()
connect_pair(b, a)
a.start()
b.start()
source, target = started(a), started(b, {"echo": WaitsInRestore})
ident = vyx.Identity.generate()
source.spawn("echo", ident)
source.deliver(ident.origin_hash, event(b"ab"))
target.expect_migration("echo", ident.origin_hash)
source.start_migration(ident.origin_hash, a.node_id, b.node_id).wait_with_timeout(15000)
print(seen[0], flush=True)
assert target.deliver(ident.origin_hash, event(b"cd")) == [b"cd"]
for x in (source, target, a, b):
    x.shutdown()
"""


def test_a_blocking_call_from_a_restore_on_the_nodes_runtime_is_refused_and_the_migration_completes():
    """A Python daemon restored by a migration runs on a thread of the node's runtime, which may
    not wait: a blocking method of another family called there raises RuntimeError (it ended the
    process: "FATAL: block_on called from inside a runtime context")."""
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", WAITS_IN_RESTORE, here, os.path.join(here, "..", "mesh")],
                          capture_output=True, text=True, timeout=60, env=os.environ.copy())
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == ("a blocking call cannot wait on a thread that runs a runtime's tasks; "
                                   "call it from another thread or use the awaitable form")


class RefusesToSnapshot(Echo):
    """Echo whose snapshot raises while `refusing` is set."""

    refusing = True

    def snapshot(self):
        if RefusesToSnapshot.refusing:
            raise RuntimeError("state not ready")
        return super().snapshot()


def test_a_daemon_whose_snapshot_raises_is_not_migrated_and_keeps_running_with_its_state():
    """The migration is refused before anything moves, naming the daemon and the exception; the
    daemon goes on here with its state, and moves with it once its snapshot answers."""
    a = mesh()
    target = Target(a)
    a.start()
    rt = started(a, {"echo": RefusesToSnapshot})
    RefusesToSnapshot.refusing = True
    try:
        o = spawn_with_state(rt).origin_hash
        assert target("expect", o) == ["ok", None]
        with pytest.raises(_vyx.DaemonError) as e:
            rt.start_migration(o, a.node_id, target.node_id).wait()
        assert f"daemon {hex(o)}: snapshot failed: snapshot of daemon kind 'echo' raised: " \
               "RuntimeError: state not ready" in str(e.value), e.value
        assert rt.migration_phase(o) is None and rt.daemon_count() == 1 and target("count") == ["ok", 0]
        assert rt.deliver(o, event(b"ef")) == [b"ef"]

        RefusesToSnapshot.refusing = False
        rt.start_migration(o, a.node_id, target.node_id).wait()
        assert rt.daemon_count() == 0
        snap = bytes.fromhex(target("state", o)[1])
        assert snap[89:89 + int.from_bytes(snap[85:89], "little")] == b"abcdef"
    finally:
        target.close()
        rt.shutdown()
        a.shutdown()


def test_a_migration_ordered_from_another_node_is_refused_there_when_the_daemons_snapshot_raises():
    """The node ordering the migration (here also its target) is told by the source that the
    snapshot raised, at once; the daemon stays on the source with its state."""
    a, b = mesh(), mesh()
    connect_pair(a, b)
    a.start()
    b.start()
    rt_a, rt_b = started(a), _vyx.DaemonRuntime(b)
    rt_b.register_factory("echo", RefusesToSnapshot)
    rt_b.allow_orchestrators([a.node_id])
    rt_b.start()
    RefusesToSnapshot.refusing = True
    try:
        o = spawn_with_state(rt_b).origin_hash
        rt_a.expect_migration("echo", o)
        t0 = time.monotonic()
        with pytest.raises(_vyx.DaemonError) as e:
            rt_a.start_migration(o, b.node_id, a.node_id).wait()
        assert time.monotonic() - t0 < 2
        assert f"daemon {hex(o)}: snapshot failed: snapshot of daemon kind 'echo' raised: " \
               "RuntimeError: state not ready" in str(e.value), e.value
        assert rt_b.daemon_count() == 1 and rt_a.daemon_count() == 0
        assert rt_b.deliver(o, event(b"ef")) == [b"ef"]
    finally:
        for x in (rt_a, rt_b, a, b):
            x.shutdown()
