"""The synchronous daemon handle: log lines, controls, metadata, capabilities, its graceful
shutdown and the claims that keep two threads from using it at once."""

import json
import threading
import time

import pytest

from _vyx import DeckClient, Identity, OperatorIdentity, ZiveVoDaemonSdk, ZiveVoSdkError


class Daemon:
    def __init__(self, name="worker"):
        self.name = name
        self.controls = []

    def process(self, event):
        return None

    def on_control(self, control):
        self.controls.append(control)


@pytest.fixture
def sdk():
    s = ZiveVoDaemonSdk.start({"this_node": 42, "tick_interval_ms": 10})
    yield s
    if "active=true" in repr(s):
        s.shutdown()


def register(sdk, daemon=None):
    daemon = daemon or Daemon()
    return daemon, sdk.register_daemon(daemon, Identity.generate())


@pytest.mark.parametrize("level", ["trace", "TRACE", "Debug", "info", "WARN", "warning", "WARNING", "Error"])
def test_accepted_log_levels(sdk, level):
    _, h = register(sdk)
    assert h.publish_log(level, "line") is None


@pytest.mark.parametrize("level,shown", [("Warning", '"Warning"'), (" info", '" info"'), ('a"b', '"a\\"b"')])
def test_refused_log_levels_even_on_a_consumed_handle(sdk, level, shown):
    _, h = register(sdk)
    h.graceful_shutdown(0)
    with pytest.raises(ZiveVoSdkError) as e:
        h.publish_log(level, "line")
    assert e.value.kind == "invalid_log_level"
    assert e.value.message == "log level must be one of trace|debug|info|warn|error; got " + shown


def test_controls_metadata_and_capabilities(sdk):
    _, h = register(sdk)
    assert h.try_next_control() is None
    started = time.monotonic()
    assert h.next_control(timeout_ms=0) is None
    assert h.next_control(50) is None
    assert time.monotonic() - started >= 0.05
    meta = h.metadata()
    assert list(meta) == ["node_id", "daemon_id", "daemon_name", "maintenance_state", "peers"]
    assert meta == {"node_id": 42, "daemon_id": h.daemon_id, "daemon_name": "worker",
                    "maintenance_state": {"kind": "Active"}, "peers": {}}
    assert h.refresh_metadata() == meta
    assert h.publish_capabilities() is None
    assert h.publish_capabilities({"tags": ["software.os=linux"]}) is None
    with pytest.raises(ZiveVoSdkError) as e:
        h.publish_capabilities({"tags": 5})
    assert e.value.kind == "invalid_capabilities"
    assert e.value.message.startswith("TypeError: ")
    with pytest.raises(TypeError, match="caps"):
        h.publish_capabilities(["software.os=linux"])
    with pytest.raises(OverflowError, match="timeout_ms"):
        h.next_control(-1)
    with pytest.raises(OverflowError, match="timeout_ms"):
        h.next_control(2**64)
    with pytest.raises(OverflowError, match="grace_ms"):
        h.graceful_shutdown(2**64)
    assert "active=true" in repr(h)  # refused arguments consume nothing


def test_graceful_shutdown_sends_shutdown_with_its_grace(sdk):
    d, h = register(sdk)
    started = time.monotonic()
    h.graceful_shutdown(grace_ms=120)
    took = time.monotonic() - started
    assert 0.12 <= took < 1.5
    assert d.controls == [{"kind": "Shutdown", "grace_period_ms": 120}]
    assert "active=false" in repr(h)
    for call in (h.try_next_control, h.metadata, h.refresh_metadata, lambda: h.next_control(0),
                 lambda: h.publish_log("info", "x"), h.publish_capabilities, h.graceful_shutdown):
        with pytest.raises(ZiveVoSdkError) as e:
            call()
        assert (e.value.kind, e.value.message) == (
            "already_shutdown", "daemon handle was already consumed by graceful_shutdown")
    assert h.daemon_name == "worker"
    assert h.__exit__() is False
    # The origin is free again.
    register(sdk)


class IgnoresShutdown(Daemon):
    """Takes the Shutdown and does not return from on_control until released."""

    def __init__(self):
        super().__init__()
        self.release = threading.Event()

    def on_control(self, control):
        super().on_control(control)
        self.release.wait(30)


def test_a_daemon_that_ignores_its_shutdown_is_stopped_when_the_grace_ends(sdk):
    d, h = register(sdk, IgnoresShutdown())
    other, h2 = register(sdk)
    try:
        started = time.monotonic()
        h.graceful_shutdown(grace_ms=300)
        # The grace, or a second for an on_control that has not returned, then the daemon goes.
        assert time.monotonic() - started < 5
        assert d.controls == [{"kind": "Shutdown", "grace_period_ms": 300}]
        assert "active=false" in repr(h)
        register(sdk, Daemon())  # the supervisor goes on
        h2.graceful_shutdown(0)
        assert other.controls == [{"kind": "Shutdown", "grace_period_ms": 0}]
    finally:
        d.release.set()


@pytest.mark.parametrize("daemon", [Daemon, IgnoresShutdown])
def test_a_graceful_shutdown_in_wait_ends_when_the_supervisor_stops(sdk, daemon):
    d, h = register(sdk, daemon())
    register_before_shutdown = register(sdk)
    ended = []
    waiter = threading.Thread(target=lambda: (h.graceful_shutdown(grace_ms=20_000), ended.append(time.monotonic())))
    try:
        waiter.start()
        deadline = time.monotonic() + 5
        while not d.controls and time.monotonic() < deadline:
            time.sleep(0.01)
        assert d.controls == [{"kind": "Shutdown", "grace_period_ms": 20_000}]
        stopped = time.monotonic()
        sdk.shutdown()
        # It used to wait out the whole 20 s grace.
        waiter.join(5)
        assert ended and ended[0] - stopped < 1.0
        assert "active=false" in repr(h)
        # A handle that outlives its supervisor still gives its daemon the grace.
        late, h2 = register_before_shutdown
        started = time.monotonic()
        h2.graceful_shutdown(grace_ms=150)
        assert time.monotonic() - started >= 0.15
        assert late.controls == [{"kind": "Shutdown", "grace_period_ms": 150}]
    finally:
        if isinstance(d, IgnoresShutdown):
            d.release.set()
        waiter.join(30)


@pytest.mark.parametrize("seen_gone", [True, False], ids=["seen-gone-first", "entered-right-after"])
def test_a_daemon_gone_before_maintenance_does_not_hold_the_node_on_its_way_out(seen_gone):
    # Ticks of the default half second: a command comes well after the tick before it.
    sdk = ZiveVoDaemonSdk.start({"this_node": 42})
    deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate())

    def status():
        return json.loads(deck.status())

    def phase():
        return next(iter(status()["local_maintenance"]))

    def wait_until(ready, what):
        deadline = time.monotonic() + 10
        while not ready():
            assert time.monotonic() < deadline, (what, status())
            time.sleep(0.01)

    def wait_phase(name):
        wait_until(lambda: phase() == name, name)

    try:
        identity = Identity.generate()
        worker = sdk.register_daemon(Daemon(), identity)
        origin = str(worker.daemon_id)
        wait_until(lambda: status()["daemons"].get(origin, {}).get("lifecycle") == "Running", "worker running")
        gone = register(sdk)[1]
        gone_origin = str(gone.daemon_id)
        gone.graceful_shutdown(0)  # unregistered for good
        if seen_gone:
            wait_until(lambda: status()["daemons"].get(gone_origin, {}).get("lifecycle") == "Stopped", "gone seen")
        # Entered right after, the loop has not ticked since the daemon left: the maintenance
        # used to begin at that tick, and the daemon counted as one it had stopped.
        deck.admin.enter_maintenance(42)
        assert worker.next_control(5000)["kind"] == "DrainStart"
        worker.graceful_shutdown(0)  # drained
        wait_phase("Maintenance")
        deck.admin.exit_maintenance(42)
        wait_phase("ExitingMaintenance")
        time.sleep(0.6)
        assert phase() == "ExitingMaintenance"  # the drained daemon is waited for
        back = sdk.register_daemon(Daemon(), identity)
        # Once it runs again the node recovers; the daemon that left before used to hold it in
        # ExitingMaintenance for good.
        wait_phase("Recovery")
        back.graceful_shutdown(0)
    finally:
        deck.close()
        sdk.shutdown()


def test_daemons_that_come_during_a_maintenance(sdk):
    deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate())

    def phase():
        return next(iter(json.loads(deck.status())["local_maintenance"]))

    def wait_phase(name):
        deadline = time.monotonic() + 5
        while phase() != name and time.monotonic() < deadline:
            time.sleep(0.01)
        return phase()

    try:
        identity = Identity.generate()
        first = sdk.register_daemon(Daemon(), identity)
        time.sleep(0.05)  # seen by the supervisor before the maintenance begins
        deck.admin.enter_maintenance(42)  # no drain deadline: the node waits as long as it is busy
        assert first.next_control(5000)["kind"] == "DrainStart"
        # Registered while the node drains, a daemon is told so too; it used to hear nothing,
        # and the node stayed EnteringMaintenance for as long as it ran.
        late = register(sdk)[1]
        told = late.next_control(5000)
        assert told is not None and told["kind"] == "DrainStart" and 0 < told["grace_period_ms"] <= 600_000
        first.graceful_shutdown(0)
        late.graceful_shutdown(0)
        assert wait_phase("Maintenance") == "Maintenance"
        # Ones that came during the maintenance and went again are not waited for on the way
        # out (they used to hold the node in ExitingMaintenance); the one that was there when it
        # began is, until it is back (under another name here: it used to be waited for under
        # the old one for ever).
        visitor = register(sdk)[1]
        assert visitor.next_control(100) is None  # drained already: nothing to tell it
        visitor.graceful_shutdown(0)
        deck.admin.exit_maintenance(42)
        assert wait_phase("ExitingMaintenance") == "ExitingMaintenance"
        time.sleep(0.1)
        assert phase() == "ExitingMaintenance"
        back = sdk.register_daemon(Daemon("worker-v2"), identity)
        assert wait_phase("Recovery") == "Recovery"
        back.graceful_shutdown(0)
    finally:
        deck.close()


def test_a_daemon_that_leaves_while_log_lines_fill_the_inbox_is_seen_to_leave():
    sdk = ZiveVoDaemonSdk.start({"this_node": 42, "tick_interval_ms": 500, "event_queue_capacity": 8})
    deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate())
    try:
        chatty = register(sdk, Daemon("chatty"))[1]
        leaving = register(sdk, Daemon("leaving"))[1]
        origin = str(leaving.daemon_id)
        time.sleep(0.2)
        with pytest.raises(ZiveVoSdkError):
            while True:
                chatty.publish_log("info", "line")  # until the inbox is full
        del leaving  # unregistered at once, the inbox still full
        # Its stop found no room and used to be lost: it showed Running for ever, and a node
        # entering maintenance waited for it.
        deadline = time.monotonic() + 5
        while json.loads(deck.status())["daemons"].get(origin, {}).get("lifecycle") != "Stopped":
            assert time.monotonic() < deadline, json.loads(deck.status())["daemons"]
            time.sleep(0.01)
        chatty.graceful_shutdown(0)
    finally:
        deck.close()
        sdk.shutdown()


def test_a_daemon_stopped_while_its_on_control_still_runs_shows_as_stopped_under_its_name(sdk):
    d = IgnoresShutdown()
    d.name = "stubborn"
    _, h = register(sdk, d)
    origin = h.daemon_id
    deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate())
    try:
        h.graceful_shutdown(grace_ms=0)
        # The registry lets the daemon go while its on_control still holds it. The stop used to
        # reach the supervisor without the daemon's name, as a daemon of its own: the daemon
        # stayed Running, and a nameless one stood Stopped beside it.
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            summary = deck.status_summary()["daemons"]
            if summary["stopped"]:
                break
            time.sleep(0.02)
        assert (summary["running"], summary["stopped"]) == (0, 1)
        shown = json.loads(deck.status())["daemons"][str(origin)]
        assert (shown["name"], shown["lifecycle"]) == ("stubborn", "Stopped")
    finally:
        d.release.set()
        deck.close()


def test_a_with_block_shuts_the_daemon_down_and_lets_its_exception_through(sdk):
    d = Daemon('quote"and\\slash\n')
    _, h = register(sdk, d)
    assert repr(h) == ('ZiveVoDaemonHandle(daemon_id=0x%x, name="quote\\"and\\\\slash\\n", active=true)' % h.daemon_id)
    started = time.monotonic()
    with pytest.raises(ValueError):
        with h:
            raise ValueError("block failed")
    # The default grace is 5 s, waited out in full.
    assert time.monotonic() - started >= 4.9
    assert d.controls == [{"kind": "Shutdown", "grace_period_ms": 5000}]


def test_a_handle_outliving_the_supervisor(sdk):
    _, h = register(sdk)
    sdk.shutdown()
    with pytest.raises(ZiveVoSdkError) as e:
        h.publish_log("info", "late")
    assert (e.value.kind, e.value.message) == ("loop_closed", "ZiveVO loop has exited; daemon log line dropped")
    assert h.next_control(0) is None
    h.graceful_shutdown(0)


def test_a_supervisor_shut_down_from_another_thread_ends_every_wait(sdk):
    _, h = register(sdk)
    got = []
    waiting = threading.Thread(target=lambda: got.append(h.next_control()))  # no time-out
    waiting.start()
    time.sleep(0.1)
    sdk.shutdown()
    waiting.join(5)
    assert not waiting.is_alive() and got == [None]
    # Later waits end at once, with or without a time-out, and the handle is free again.
    started = time.monotonic()
    assert h.next_control() is None
    assert h.next_control(timeout_ms=60_000) is None
    assert time.monotonic() - started < 1
    assert h.try_next_control() is None
    with pytest.raises(ZiveVoSdkError, match="loop_closed"):
        h.publish_log("info", "late")
    h.graceful_shutdown(0)


def test_a_waiting_thread_keeps_its_claim(sdk):
    _, h = register(sdk)
    waiting = threading.Thread(target=lambda: h.next_control(timeout_ms=400))
    waiting.start()
    time.sleep(0.1)
    with pytest.raises(RuntimeError, match="Already mutably borrowed"):
        h.publish_log("info", "x")
    with pytest.raises(RuntimeError, match="Already borrowed"):
        h.try_next_control()
    waiting.join()
    assert h.publish_log("info", "x") is None


class Reentrant(Daemon):
    """Calls a blocking method of another handle from inside its control callback."""

    def __init__(self, other):
        super().__init__()
        self.other = other
        self.refusal = None

    def on_control(self, control):
        try:
            self.other.next_control(0)
        except RuntimeError as e:
            self.refusal = str(e)


def test_a_blocking_call_from_on_control_is_refused(sdk):
    _, other = register(sdk)
    d = Reentrant(other)
    _, h = register(sdk, d)
    h.graceful_shutdown(0)
    assert d.refusal is not None and d.refusal.startswith("ZiveVoDaemonHandle.next_control cannot wait on a thread")


class RaisingControl(Daemon):
    def on_control(self, control):
        raise KeyError("nope")


def test_a_raising_on_control_is_logged_and_ignored(sdk, capfd):
    _, h = register(sdk, RaisingControl())
    h.graceful_shutdown(0)
    assert "ZiveVO daemon on_control raised: KeyError: 'nope'; ignoring\n" in capfd.readouterr().err


class Counting(Daemon):
    def __init__(self):
        super().__init__()
        self.ticks = 0

    def saturation(self):
        self.ticks += 1
        return 0.0


def test_a_flood_of_log_lines_never_blocks_and_ticks_keep_their_period():
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 10, "event_queue_capacity": 8}) as sdk:
        d = Counting()
        h = sdk.register_daemon(d, Identity.generate())
        outcomes = {"ok": 0, "queue_full": 0}
        lock = threading.Lock()

        def flood():
            ok = full = 0
            for _ in range(12_500):
                try:
                    h.publish_log("info", "line")
                    ok += 1
                except ZiveVoSdkError as e:
                    assert e.kind == "queue_full"
                    full += 1
            with lock:
                outcomes["ok"] += ok
                outcomes["queue_full"] += full

        started = time.monotonic()
        ticks_before = d.ticks
        threads = [threading.Thread(target=flood) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        time.sleep(0.2)
        elapsed = time.monotonic() - started
        assert outcomes["ok"] + outcomes["queue_full"] == 100_000
        assert outcomes["queue_full"] > 0
        # One status read per 10 ms tick; a loaded machine may stretch some of them.
        assert d.ticks - ticks_before >= elapsed / 0.010 / 4
        h.graceful_shutdown(0)


def test_long_log_lines_leave_the_ring_within_its_bytes(sdk):
    """The ring keeps its newest lines within 8 MiB of text, fewer than 2,048 when they are
    long: 2,048 lines of 1 MiB held the process at 7 GB and a status read aborted it."""
    _, h = register(sdk)
    deck = DeckClient.from_zivevo(sdk, OperatorIdentity.generate(), {"snapshot_poll_interval_ms": 5})
    logs = deck.subscribe_logs({"daemon_id": h.daemon_id})
    lines = [f"{i:02d}" * (1 << 19) for i in range(24)]  # 1 MiB each
    for line in lines:
        h.publish_log("info", line)
        assert next(logs)["message"] == line  # one at a time: the inbox is not what is tried here
    lines.append("short")
    h.publish_log("info", "short")
    assert next(logs)["message"] == "short"
    ring = [r["message"] for r in json.loads(deck.status())["log_ring"]]
    assert ring == lines[-len(ring):] and sum(map(len, ring)) <= 8 << 20 and len(ring) == 8
    h.publish_log("info", "x" * (9 << 20))  # a line longer than the whole ring is kept alone
    assert len(next(logs)["message"]) == 9 << 20
    assert [len(r["message"]) for r in json.loads(deck.status())["log_ring"]] == [9 << 20]
    deck.close()


def test_long_log_lines_waiting_for_the_loop_are_held_to_a_budget_of_text():
    """Lines wait in the inbox until the loop's next wake, counted by the inbox's capacity: of
    1 MiB lines that let a burst hold a gigabyte. Past 16 MiB of waiting text a line is refused
    as the inbox refuses one when full, and is taken again once the loop has read the others."""
    with ZiveVoDaemonSdk.start({"tick_interval_ms": 400}) as sdk:
        _, h = register(sdk)
        line = "y" * (1 << 20)
        taken = 0
        with pytest.raises(ZiveVoSdkError) as e:
            for _ in range(64):
                h.publish_log("info", line)
                taken += 1
        # 16 lines fill the budget. A tick of the loop within the burst (400 ms apart; the burst
        # lasts a few ms, longer on a loaded machine) takes the k lines waiting then and makes room
        # for k more, so at most 32 are taken before the refusal.
        assert e.value.kind == "queue_full" and 16 <= taken <= 32, taken
        deadline = time.monotonic() + 5
        while True:  # the tick takes the waiting lines, and the lane has room again
            try:
                h.publish_log("info", line)
                break
            except ZiveVoSdkError:
                assert time.monotonic() < deadline
                time.sleep(0.01)
        h.graceful_shutdown(0)
