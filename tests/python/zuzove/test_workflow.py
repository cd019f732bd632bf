"""Workflows from Python: lifecycle writes and the fold's rules, snapshots, shard groups and
joins, the trigger engine, and their refusal texts."""

import pytest

import _vyx

ORIGIN = 7


def workflow(rz=None):
    return _vyx.WorkflowAdapter.open(rz or _vyx.Rezaz(), ORIGIN)


def test_lifecycle_follows_the_fold():
    wf = workflow()
    wf.submit(1)
    wf.start(1)
    wf.advance(1)
    wf.retry(1)
    wf.wait_for_seq(wf.complete(1))
    s = wf.get(1)
    assert (s.step, s.status, s.attempts) == (1, "done", 1)
    # A done task stays done; each refused change still takes a seq.
    seqs = [wf.transition(1, "running"), wf.fail(1), wf.retry(1)]
    assert seqs == sorted(seqs) and len(set(seqs)) == 3
    wf.wait_for_seq(seqs[-1])
    assert wf.get(1).status == "done"
    wf.submit(2)
    wf.fail(2)
    wf.wait_for_seq(wf.retry(2))
    assert (wf.get(2).status, wf.get(2).attempts) == ("running", 1)
    wf.wait_for_seq(wf.complete(99))
    assert wf.get(99) is None
    counts = wf.status_counts()
    assert (counts.done, counts.running, counts.submitted) == (1, 1, 0)


def test_links_cancellation_delete_and_snapshot_restore():
    rz = _vyx.Rezaz()
    wf = workflow(rz)
    for i in (1, 2, 3, 4):
        wf.submit(i)
    wf.link(1, 2)
    wf.link(1, 3)
    wf.link(2, 4)
    wf.link(1, 2)  # idempotent
    wf.request_cancel(50)
    wf.wait_for_seq(wf.request_cancel(3))
    assert wf.subtree(1) == [1, 2, 3, 4] and wf.subtree(77) == [77]
    assert wf.is_cancel_requested(50) and wf.is_cancel_requested(3)
    state, last = wf.snapshot()
    restored = _vyx.WorkflowAdapter.open_from_snapshot(rz, ORIGIN, state, last)
    assert restored.subtree(1) == [1, 2, 3, 4] and restored.is_cancel_requested(3)
    assert restored.get(4).status == "submitted"
    restored.wait_for_seq(last)  # covered by the snapshot: returns at once
    wf.wait_for_seq(wf.submit(50))
    assert not wf.is_cancel_requested(50)
    wf.wait_for_seq(wf.delete(1))
    assert wf.get(1) is None and wf.get(4) is None and wf.subtree(1) == [1]
    assert _vyx.WorkflowAdapter.open(_vyx.Rezaz(), 1).snapshot()[1] is None


@pytest.mark.parametrize("call, exc, message", [
    (lambda wf, rz: wf.transition(1, "Done"), _vyx.ZuzoveError, 'unknown task status "Done"'),
    (lambda wf, rz: wf.transition(1, 'a"\n'), _vyx.ZuzoveError, 'unknown task status "a\\"\\n"'),
    (lambda wf, rz: _vyx.WorkflowAdapter.open(rz, 1, persistent=1), TypeError, None),
    (lambda wf, rz: _vyx.WorkflowAdapter.open_from_snapshot(rz, 1, bytearray()), TypeError, None),
    (lambda wf, rz: _vyx.WorkflowAdapter.open_from_snapshot(rz, 1, wf.snapshot()[0], 2**64 - 1), _vyx.ZuzoveError,
     "WorkflowAdapter open_from_snapshot failed: rezaz: encode failed: snapshot last_seq at u64::MAX; cannot resume"),
    (lambda wf, rz: _vyx.WorkflowAdapter.open_from_snapshot(rz, 1, b""), _vyx.ZuzoveError,
     "WorkflowAdapter open_from_snapshot failed: rezaz: encode failed: workflow snapshot unwrap: "),
    (lambda wf, rz: _vyx.WorkflowAdapter.open(_vyx.Rezaz(), 1, persistent=True), _vyx.ZuzoveError,
     "WorkflowAdapter open failed: rezaz: channel error: config.persistent=true requires"),
    (lambda wf, rz: wf.submit(-1), OverflowError, None),
])
def test_refusals(call, exc, message):
    rz = _vyx.Rezaz()
    wf = workflow(rz)
    before = wf.snapshot()
    with pytest.raises(exc) as err:
        call(wf, rz)
    if message:
        assert str(err.value).startswith(message)
    assert wf.snapshot() == before  # nothing appended


def test_writes_and_joins_on_a_closed_log_are_refused():
    rz = _vyx.Rezaz()
    wf = workflow(rz)
    rz.open_file("zuzove/workflow").close()  # the model's own file, closed under it
    for call, message in [(lambda: wf.try_join(_vyx.ShardGroup([], 10)), "try_join failed: rezaz: file closed"),
                          (lambda: wf.fan_out(_vyx.ShardGroup([4, 1], 2)),
                           "fan_out failed: rezaz: file closed (at shard 4, index 0 of 2: the shards before it were "
                           "submitted)"),
                          (lambda: wf.submit(1), "submit failed: rezaz: file closed")]:
        with pytest.raises(_vyx.ZuzoveError) as err:
            call()
        assert str(err.value) == message
    assert wf.get(1) is None and wf.get(10) is None


def test_shard_groups_and_joins():
    wf = workflow()
    empty = _vyx.ShardGroup([], 10)
    assert wf.fan_out(empty) == 0
    joined = wf.try_join(empty)
    assert (joined.kind, joined.failed) == ("submitted", None) and isinstance(joined.seq, int)
    wf.wait_for_seq(joined.seq)
    again = wf.try_join(empty)
    assert (again.kind, again.seq, again.failed) == ("already_submitted", None, None)

    g = _vyx.ShardGroup(shards=[1, 2, 2], reduce=20)
    last = wf.fan_out(g)
    assert wf.try_join(g).kind == "pending"
    wf.wait_for_seq(last)
    wf.start(1)
    wf.wait_for_seq(wf.fail(2))
    failed = wf.try_join(g)
    assert (failed.kind, failed.failed, failed.seq) == ("failed", [2, 2], None)
    wf.retry(2)
    wf.complete(1)
    wf.wait_for_seq(wf.complete(2))
    done = wf.try_join(g)
    assert done.kind == "submitted"
    wf.wait_for_seq(done.seq)
    assert wf.get(20).status == "submitted"
    with pytest.raises(TypeError):
        _vyx.ShardGroup("12", 1)
    with pytest.raises(OverflowError):
        _vyx.ShardGroup([-1], 1)
    with pytest.raises(AttributeError):
        g.shards
    with pytest.raises(TypeError):
        wf.fan_out([1])


def test_trigger_engine():
    wf = workflow()
    e = _vyx.TriggerEngine(wf)
    assert e.armed_count() == 0
    e.arm_after_task(7, "submit", 8)
    e.arm_after_task(7, "start", 9)
    e.arm_after_terminal(7, "start", 10)
    e.arm_if_result(7, "verdict", "ok", "start", 11)
    e.arm_if_result(7, "verdict", "ok", "start", 12)
    assert e.armed_count() == 5
    wf.submit(7)
    wf.wait_for_seq(wf.start(7))
    assert e.on_task_change(7) == [] and e.armed_count() == 5
    assert e.on_task_change(404, tick=99) == []
    e.record_result(7, "verdict", "ok")
    wf.wait_for_seq(wf.complete(7))
    fired = e.on_task_change(7)
    assert [(a.kind, a.id) for a in fired] == [("submit", 8), ("start", 9), ("start", 10), ("start", 11), ("start", 12)]
    assert e.on_task_change(7) == [] and e.armed_count() == 0

    # A failed task discards AfterTask and IfResult; AfterTerminal fires.
    e.arm_after_task(3, "submit", 1)
    e.arm_if_result(3, "k", "v", "submit", 2)
    e.arm_after_terminal(3, "start", 3)
    wf.submit(3)
    wf.wait_for_seq(wf.fail(3))
    assert [a.id for a in e.on_task_change(3)] == [3] and e.armed_count() == 0
    e.record_result(3, "k", "v")
    assert e.on_task_change(3) == []

    for tick, target in ((7, 70), (3, 30), (5, 50)):
        e.arm_at_tick(tick, "submit", target)
    assert e.on_task_change(3, tick=100) == []  # tick triggers fire only through on_tick
    assert [a.id for a in e.on_tick(5)] == [30, 50] and e.armed_count() == 1
    e.arm_at_tick(2**64 - 1, "submit", 1)
    assert [a.id for a in e.on_tick(2**64 - 1)] == [70] and e.armed_count() == 1
    with pytest.raises(_vyx.ZuzoveError, match='^unknown action kind "Submit"$'):
        e.arm_after_task(1, "Submit", 2)
    assert e.armed_count() == 1
    with pytest.raises(TypeError):
        _vyx.TriggerEngine(object())
    with pytest.raises(TypeError):
        _vyx.TriggerAction()
