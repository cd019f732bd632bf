"""A migration whose source or target goes away mid-way, through the relay at 10 % loss: killed
(SIGKILL), or frozen (SIGSTOP) past the failure detector and resumed, at each step, and a path
that loses the target's answer and the source's MigrationFailed after it. Every case ends with at
most one live copy of the daemon, holding the state the source had committed, a clear outcome
for the caller within its bound, and the surviving nodes shutting down by themselves.

The client is the source and orders the migration (a third node orders it where a test says so);
the server is the target."""

import os
import signal
import time

import pytest

from lossy_lab import BoundExceeded, Pair, PeerFailed, third_orchestrator

LINK = "relay-10%"
# A detector that declares a silent peer failed after three session time-outs of 1 s.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0 + 0.2
SMALL = ["ab", "cd"]
LARGE = [chr(97 + i % 26) * 50_000 for i in range(160)]  # 8 MB: its chunks take a while at 10 %


def migrating(pair, payloads, kind="echo", timeout_ms=40_000, **mesh_kw):
    """The daemon spawned on the client with `payloads`, expected on the server as `kind`, its
    migration started (the client's wait runs in the background); its origin."""
    source, target = pair.client, pair.server
    origin = source("daemon_spawn", 60, seed=os.urandom(32).hex(), payloads=payloads)
    target("daemon_expect", origin=origin, kind=kind)
    source("background", what="daemon_migrate", origin=origin, target=target.node_id, timeout_ms=timeout_ms)
    return origin


def outcome(peer, within):
    """The migration's end as its caller saw it: "done", or the error's first line."""
    try:
        peer("background_result", within + 5, within=within)
        return "done"
    except PeerFailed as e:
        return str(e).splitlines()[0]


def kill(peer):
    os.killpg(peer.proc.pid, signal.SIGKILL)
    peer.proc.wait(10)


def until(check, bound, step=0.05):
    """Waits up to `bound` s for check() to hold; its last value."""
    end = time.monotonic() + bound
    while True:
        got = check()
        if got or time.monotonic() > end:
            return got
        time.sleep(step)


def ends_by_itself(peer):
    """The peer's process shuts down (runtime and mesh) and exits on its own within 5 s."""
    peer.close()
    return peer.proc.returncode == 0


@pytest.fixture
def pair(request):
    p = Pair(LINK, **FAST)
    request.addfinalizer(p.close)
    return p


@pytest.mark.parametrize("step", ["mid-chunks", "in its restore"])
def test_a_target_killed_mid_migration_leaves_the_daemon_on_its_source(pair, step):
    payloads = LARGE if step == "mid-chunks" else SMALL
    origin = migrating(pair, payloads, kind="echo" if step == "mid-chunks" else "slow-restore")
    time.sleep(0.4)
    assert pair.client("daemon_phase", origin=origin) == "transfer"
    kill(pair.server)
    killed = time.monotonic()
    end = outcome(pair.client, DETECTOR_BOUND + 5)
    took = time.monotonic() - killed
    assert f"target node {hex(pair.server.node_id)} failed in phase Transfer" in end, end
    assert took < DETECTOR_BOUND + 2, took
    assert pair.client("daemon_state", origin=origin) == {"count": 1, "state": "".join(payloads)}
    assert ends_by_itself(pair.client)


def hand_over_started(pair, origin):
    """Starts a migration while the source's daemon takes an event every millisecond, the target
    slow to restore, and waits until the source's record is in Replay or Cutover (the hand-over of
    what it took meanwhile); that phase."""
    source, target = pair.client, pair.server
    target("daemon_expect", origin=origin, kind="slow-restore")
    source("background", what="daemon_migrate_feeding", origin=origin, target=target.node_id, timeout_ms=20_000)
    end = time.monotonic() + 10
    while time.monotonic() < end:
        phase = source("daemon_phase", origin=origin)
        if phase in ("replay", "cutover"):
            return phase
        time.sleep(0.001)
    return None


def test_a_target_killed_in_the_hand_over_leaves_at_most_the_source_copy(pair):
    """Killed once the source's record is in Replay or Cutover: before the source gave the daemon
    up it keeps it, with every event it took; once it had, the daemon went with the target."""
    origin = pair.client("daemon_spawn", seed=os.urandom(32).hex(), payloads=SMALL)
    phase = hand_over_started(pair, origin)
    assert phase, "the migration never reached its hand-over"
    kill(pair.server)
    killed = time.monotonic()
    fed = pair.client("background_result", DETECTOR_BOUND + 30, within=DETECTOR_BOUND + 25)
    took = time.monotonic() - killed
    here = pair.client("daemon_state", origin=origin)
    print(f"killed in {phase}: {fed['end'][:110]}; {took:.2f} s; {fed['captured']} taken; source count {here['count']}")
    assert took < DETECTOR_BOUND + 2, took
    if fed["end"] == "done":
        assert here == {"count": 0, "state": None}, (fed["end"], here)
    else:
        assert "failed in phase" in fed["end"], fed["end"]
        assert here == {"count": 1, "state": "abcd" + fed["accepted"]}, (fed["end"], here["count"])
    assert ends_by_itself(pair.client)


def test_a_source_killed_in_the_hand_over_leaves_the_targets_copy_orphaned(pair):
    """Killed in Replay or Cutover, the source leaves the restored copy with what was handed over
    to it: listed as orphaned once the target's detector declared the source failed, holding the
    snapshot's state and events the source took after it, each once and in order."""
    origin = pair.client("daemon_spawn", seed=os.urandom(32).hex(), payloads=SMALL)
    phase = hand_over_started(pair, origin)
    assert phase, "the migration never reached its hand-over"
    kill(pair.client)
    killed = time.monotonic()
    target = pair.server
    orphans = until(lambda: target("daemon_orphans"), DETECTOR_BOUND + 4)
    print(f"killed in {phase}; orphans {orphans} after {time.monotonic() - killed:.2f} s")
    if orphans:
        target("daemon_resolve", origin=origin, how="activate")
    state = target("daemon_state", origin=origin)
    if not orphans:  # the hand-over completed just before the kill: the target holds the daemon
        assert state["count"] == 1
    assert state["state"].startswith("abcd"), state
    events = [state["state"][i:i + 200] for i in range(4, len(state["state"]), 200)]
    numbers = [int(e[1:6]) for e in events]
    assert all(e.startswith("<") and e.endswith(".") for e in events) and numbers == sorted(set(numbers)), numbers[:20]
    assert ends_by_itself(target)


@pytest.mark.parametrize("step", ["mid-chunks", "in the target's restore"])
def test_a_source_killed_mid_migration_leaves_at_most_the_targets_orphan(pair, step):
    """Killed with its chunks on the way, the source leaves nothing on the target; killed while the
    target restores, it leaves the restored copy, whose answer goes nowhere: once the target's
    detector has declared the source failed it is listed as orphaned, with the state the source
    had, for the host to keep (or drop)."""
    payloads = LARGE if step == "mid-chunks" else SMALL
    origin = migrating(pair, payloads, kind="echo" if step == "mid-chunks" else "slow-restore")
    time.sleep(0.4)
    kill(pair.client)
    killed = time.monotonic()
    target = pair.server
    if step == "mid-chunks":
        time.sleep(DETECTOR_BOUND + 1)
        assert target("daemon_orphans") == [] and target("daemon_count") == 0
    else:
        assert until(lambda: target("daemon_orphans"), DETECTOR_BOUND + 4) == [origin]
        assert time.monotonic() - killed < DETECTOR_BOUND + 4
        target("daemon_resolve", origin=origin, how="activate")
        assert target("daemon_state", origin=origin) == {"count": 1, "state": "".join(payloads)}
    assert ends_by_itself(target)


def test_a_target_frozen_in_its_restore_past_the_detector_drops_its_copy_when_resumed(pair):
    origin = migrating(pair, SMALL, kind="stops-in-restore")
    end = outcome(pair.client, DETECTOR_BOUND + 10)
    assert f"target node {hex(pair.server.node_id)} failed in phase" in end, end
    os.kill(pair.server.proc.pid, signal.SIGCONT)
    resumed = time.monotonic()
    assert until(lambda: pair.server("daemon_count") == 0, 15)
    print(f"the resumed target dropped its copy after {time.monotonic() - resumed:.2f} s")
    assert pair.client("daemon_state", origin=origin) == {"count": 1, "state": "abcd"}
    assert pair.server("daemon_orphans") == []
    assert ends_by_itself(pair.server) and ends_by_itself(pair.client)


def test_a_source_frozen_while_the_target_restores_keeps_the_one_copy_when_resumed(pair):
    """Frozen past both detectors: the target, restored, hears nothing back and lists the copy as
    orphaned. Hearing from the source again it asks once more: a source that ended the migration
    meanwhile has it drop its copy, one that did not takes the answer and completes it."""
    origin = migrating(pair, SMALL, kind="slow-restore")
    time.sleep(0.4)
    os.kill(pair.client.proc.pid, signal.SIGSTOP)
    try:
        assert until(lambda: pair.server("daemon_orphans"), DETECTOR_BOUND + 5) == [origin]
    finally:
        os.kill(pair.client.proc.pid, signal.SIGCONT)
    resumed = time.monotonic()
    end = outcome(pair.client, DETECTOR_BOUND + 10)
    # The source's detector may declare the target failed on resuming (it heard nothing while
    # frozen) and keep the daemon, or the migration goes on where it stood and completes.
    live, gone = (pair.server, pair.client) if end == "done" else (pair.client, pair.server)
    assert until(lambda: gone("daemon_count") == 0, DETECTOR_BOUND + 10), end
    print(f"{end}; one copy left {time.monotonic() - resumed:.2f} s after the source resumed")
    assert live("daemon_state", origin=origin) == {"count": 1, "state": "abcd"}
    # A completed migration's copy is listed as orphaned until its activation arrives (resent
    # while lost).
    assert until(lambda: pair.server("daemon_orphans") == [], 10)
    assert ends_by_itself(pair.server) and ends_by_itself(pair.client)


@pytest.mark.short
@pytest.mark.parametrize("how", ["killed", "stopped"])
def test_a_source_gone_before_its_hand_over_ends_a_third_nodes_migration_at_the_detector(pair, how):
    """A third node orders the migration while the source's daemon takes an event every
    millisecond; the source is killed, or stopped past the detector and continued, before its
    snapshot reaches the target. The third node's wait ends at its detector and names the source,
    the target keeps no copy, and a continued source keeps the daemon with every event it took."""
    third = third_orchestrator(pair, **FAST)
    source, target = pair.client, pair.server
    origin = source("daemon_spawn", seed=os.urandom(32).hex(), payloads=SMALL)
    target("daemon_expect", origin=origin, source=source.node_id, kind="slow-restore")
    source("background", what="daemon_deliver_until_gone", origin=origin, within=DETECTOR_BOUND + 6)
    # The link between source and target carries nothing until the third node's wait has ended. A
    # snapshot that got through before the source went would be restored (1.5 s) and answered
    # without the source, moving the migration on to its hand-over before the verdict (3 s): there
    # the source may have given the daemon up, and the migration is left to its deadline.
    pair.relay.cut(True)
    pair.relay.counts_now()  # the relay has read the cut
    third("background", what="daemon_migrate", origin=origin, source=source.node_id, target=target.node_id,
          timeout_ms=20_000)
    assert until(lambda: third("daemon_phase", origin=origin) == "snapshot", 5)
    gone = time.monotonic()
    if how == "killed":
        kill(source)
    else:
        os.kill(source.proc.pid, signal.SIGSTOP)
    try:
        end = outcome(third, DETECTOR_BOUND + 5)
        took = time.monotonic() - gone
    finally:
        pair.relay.cut(False)
        if how == "stopped":
            os.kill(source.proc.pid, signal.SIGCONT)
    assert f"source node {hex(source.node_id)} failed in phase Snapshot" in end, end
    assert took < DETECTOR_BOUND + 2, took
    assert until(lambda: target("daemon_count") == 0, 10)
    assert target("daemon_orphans") == []
    if how == "stopped":
        fed = source("background_result", DETECTOR_BOUND + 15, within=DETECTOR_BOUND + 10)
        kept = {"count": 1, "state": "abcd" + fed["accepted"]}
        assert until(lambda: source("daemon_state", origin=origin) == kept, 10)
        assert ends_by_itself(source)
    assert ends_by_itself(third)


@pytest.mark.short
def test_a_target_whose_answer_and_failure_notices_were_lost_asks_again():
    """The path carries nothing from the target's restore until after the source's 2.5 s deadline
    ended the migration: the target's RestoreComplete and the source's three MigrationFailed are
    lost, and the cut (3.5 s) is shorter than either detector (15 s). The target, hearing no
    outcome, sends its answer again once the path carries; told that the migration ended, it drops
    its copy. It used to keep it beside the source's for good."""
    pair = Pair(LINK, heartbeat_interval_ms=100, session_timeout_ms=5000)
    try:
        origin = migrating(pair, SMALL, kind="slow-restore", timeout_ms=2500)
        time.sleep(0.3)
        pair.relay.cut(True)
        end = outcome(pair.client, 10)
        assert "timed out in phase Some(Transfer)" in end, end
        assert until(lambda: pair.server("daemon_count") == 1, 5)
        time.sleep(0.7)
        pair.relay.cut(False)
        mended = time.monotonic()
        dropped = until(lambda: pair.server("daemon_count") == 0, 15)
        assert dropped, "the target kept its copy beside the source's"
        print(f"the target dropped its copy {time.monotonic() - mended:.2f} s after the path came back")
        assert pair.client("daemon_state", origin=origin) == {"count": 1, "state": "abcd"}
        assert pair.server("daemon_orphans") == []
        assert ends_by_itself(pair.server) and ends_by_itself(pair.client)
    finally:
        pair.close()


@pytest.mark.short
@pytest.mark.parametrize("step", ["in the target's restore", "in the hand-over"])
def test_a_third_node_killed_mid_migration_leaves_one_live_copy(pair, step):
    """A third node orders the migration while the source's daemon takes an event every
    millisecond, and is killed while the target restores or in the hand-over. Once their detectors
    declare it failed, the target's copy asks the source whether it kept the daemon: if it did, the
    copy goes and the source's daemon holds every event it took; if its hand-over had given the
    daemon up, the copy is the one left, orphaned for the host to keep. It used to stay beside
    the source's daemon, both taking deliveries."""
    third = third_orchestrator(pair, **FAST)
    source, target = pair.client, pair.server
    origin = source("daemon_spawn", seed=os.urandom(32).hex(), payloads=SMALL)
    target("daemon_expect", origin=origin, source=source.node_id, kind="slow-restore")
    feeding = DETECTOR_BOUND + 12
    source("background", what="daemon_deliver_until_gone", origin=origin, within=feeding)
    third("background", what="daemon_migrate", origin=origin, source=source.node_id, target=target.node_id,
          timeout_ms=30_000)
    if step == "in the target's restore":
        assert until(lambda: target("daemon_restoring"), 10, step=0.002), "the target never began its restore"
        phase = third("daemon_phase", origin=origin)
    else:
        phase = until(lambda: third("daemon_phase", origin=origin) in ("replay", "cutover")
                      and third("daemon_phase", origin=origin), 10, step=0.002)
        assert phase, "the migration never reached its hand-over"
    kill(third)
    killed = time.monotonic()
    assert until(lambda: target("daemon_count") == 1, 5), "the target restored no copy"
    one_left = until(lambda: target("daemon_count") == 0 or source("daemon_count") == 0, feeding - 1)
    took = time.monotonic() - killed
    fed = source("background_result", feeding + 10, within=feeding + 5)
    here = source("daemon_state", origin=origin)
    if here["count"] == 1:
        # The source kept the daemon: the target's copy is dropped once it asked.
        dropped = until(lambda: target("daemon_count") == 0, 5)
        print(f"killed in {phase}; {fed['captured']} taken; the target's copy dropped: {dropped} ({took:.2f} s)")
        assert dropped, "the target kept its copy beside the source's daemon"
        assert one_left and took < DETECTOR_BOUND + 6, took
        assert target("daemon_orphans") == []
        assert here["state"] == "abcd" + fed["accepted"], (here["state"][:40], fed["refused"])
    else:
        # The hand-over gave the daemon up before the kill: the target's copy is the one.
        print(f"killed in {phase}; the source gave the daemon up; {fed['captured']} taken")
        assert step == "in the hand-over"
        assert until(lambda: target("daemon_orphans") == [origin], 5)
        target("daemon_resolve", origin=origin, how="activate")
        assert target("daemon_state", origin=origin)["state"] == "abcd" + fed["accepted"]
    assert time.monotonic() - killed < feeding + 10
    assert ends_by_itself(source) and ends_by_itself(target)
