"""The task and memory models from Python: open, write, wait, query, watch, snapshot and
restore, the async siblings, and every refusal text."""

import asyncio
import threading

import pytest

import _vyx

ORIGIN = 0x1F


def tasks(rz=None, origin=ORIGIN):
    return _vyx.TasksAdapter.open(rz or _vyx.Rezaz(), origin)


def test_open_write_wait_and_list():
    t = tasks()
    assert (t.count(), t.snapshot()[1], t.is_running()) == (0, None, True)
    seq = t.create(1, "Buy milk", 10)
    t.create(2, "walk", 20)
    last = t.complete(2, 30)
    assert t.wait_for_seq(last) is None
    assert [x.id for x in t.list_tasks(order_by="ID_ASC")] == [1, 2]
    milk = t.list_tasks(status="PENDING", title_contains="MILK")
    assert [x.title for x in milk] == ["Buy milk"] and milk[0].status == "pending"
    assert t.list_tasks(limit=0) == [] and len(t.list_tasks(limit=9)) == 2
    assert [x.id for x in t.list_tasks(created_after_ns=20)] == [2]  # bounds are inclusive
    assert t.list_tasks(created_after_ns=30, created_before_ns=10) == []
    assert t.wait_for_token(_vyx.WriteToken(ORIGIN, seq), deadline_ms=0) is None
    t.rename(1, 'say "hi"\n', 40)
    t.wait_for_seq(t.delete(2))
    (only,) = t.list_tasks()
    assert repr(only) == 'Task(id=1, title="say \\"hi\\"\\n", status="pending", created_ns=10, updated_ns=40)'


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"status": ""}, ValueError, "invalid status \"\" (expected 'pending' or 'completed')"),
    ({"status": "Done"}, ValueError, "invalid status \"done\" (expected 'pending' or 'completed')"),
    ({"order_by": "Newest"}, ValueError,
     'invalid order_by "newest" (expected one of id_asc|id_desc|created_asc|created_desc|updated_asc|updated_desc)'),
    ({"status": "x", "order_by": "y"}, ValueError, "invalid status"),
    ({"limit": -1}, OverflowError, "out of range integral type conversion attempted"),
    ({"limit": 2**32}, OverflowError, "out of range integral type conversion attempted"),
    ({"limit": "1"}, TypeError, None),
    ({"title_contains": 3}, TypeError, None),
])
def test_task_query_refusals(kwargs, exc, message):
    t = tasks()
    for call in (t.list_tasks, t.watch_tasks, t.snapshot_and_watch_tasks):
        with pytest.raises(exc) as err:
            call(**kwargs)
        if message:
            assert str(err.value).startswith(message)
    with pytest.raises(TypeError):
        t.list_tasks("pending")  # keyword only


def test_a_limit_beyond_the_signed_64_bit_range_keeps_the_integer_conversion_text():
    t = tasks()
    with pytest.raises(OverflowError) as err:
        t.list_tasks(limit=2**64)
    assert "out of range integral" not in str(err.value)
    assert err.value.__notes__ == ["while processing 'limit'"]


@pytest.mark.parametrize("call, message", [
    (lambda t, m: t.create(1, "a"), "TasksAdapter.create() missing required argument 'now_ns'"),
    (lambda t, m: t.rename(1, "a", 1, 2), "TasksAdapter.rename() takes at most 3 positional arguments (4 given)"),
    (lambda t, m: t.complete(id=1, now=1), "TasksAdapter.complete() got an unexpected keyword argument 'now'"),
    (lambda t, m: t.delete(), "TasksAdapter.delete() missing required argument 'id'"),
    (lambda t, m: t.wait_for_seq(), "TasksAdapter.wait_for_seq() missing required argument 'seq'"),
    (lambda t, m: t.wait_for_token(), "TasksAdapter.wait_for_token() missing required argument 'token'"),
    (lambda t, m: t.list_tasks(1), "TasksAdapter.list_tasks() takes 0 positional arguments but 1 were given"),
    (lambda t, m: t.watch_tasks(colour=1), "TasksAdapter.watch_tasks() got an unexpected keyword argument 'colour'"),
    (lambda t, m: t.snapshot_and_watch_tasks(1),
     "TasksAdapter.snapshot_and_watch_tasks() takes 0 positional arguments but 1 were given"),
    (lambda t, m: m.store(1, "c", [], "s"), "MemoriesAdapter.store() missing required argument 'now_ns'"),
    (lambda t, m: m.pin(1), "MemoriesAdapter.pin() missing required argument 'now_ns'"),
    (lambda t, m: m.list_memories(tags=[]), "MemoriesAdapter.list_memories() got an unexpected keyword argument 'tags'"),
    (lambda t, m: m.watch_memories(1), "MemoriesAdapter.watch_memories() takes 0 positional arguments but 1 were given"),
    (lambda t, m: _vyx.AsyncTasksAdapter(t).create(1), "AsyncTasksAdapter.create() missing required argument 'title'"),
    (lambda t, m: _vyx.AsyncTasksAdapter(t).list_tasks(1),
     "AsyncTasksAdapter.list_tasks() takes 0 positional arguments but 1 were given"),
    (lambda t, m: _vyx.AsyncMemoriesAdapter(m).watch_memories(x=1),
     "AsyncMemoriesAdapter.watch_memories() got an unexpected keyword argument 'x'"),
    (lambda t, m: _vyx.AsyncMemoriesAdapter(m).wait_for_seq(),
     "AsyncMemoriesAdapter.wait_for_seq() missing required argument 'seq'"),
])
def test_argument_errors_name_the_class_and_method(call, message):
    with pytest.raises(TypeError) as err:
        call(tasks(), _vyx.MemoriesAdapter.open(_vyx.Rezaz(), ORIGIN))
    assert str(err.value) == message


@pytest.mark.parametrize("model, write", [
    (_vyx.TasksAdapter, lambda a: a.create(1, "later", 1)),
    (_vyx.MemoriesAdapter, lambda a: a.store(1, "later", [], "s", 1)),
])
def test_releasing_the_last_object_leaves_the_adapter_folding(model, write):
    rz = _vyx.Rezaz()
    watch = model.watch_tasks if model is _vyx.TasksAdapter else model.watch_memories
    it = watch(model.open(rz, ORIGIN))  # the adapter object is released at once
    assert next(it) == []
    writer = model.open(rz, 2)
    write(writer)
    batch = next(it)
    while not batch:
        batch = next(it)
    assert [x.id for x in batch] == [1]
    writer.close()


def test_token_waits_and_their_refusals():
    t = tasks()
    seq = t.create(1, "a", 1)
    t.wait_for_token(_vyx.WriteToken(ORIGIN, seq))
    with pytest.raises(_vyx.ZuzoveError) as err:
        t.wait_for_token(_vyx.WriteToken(0xAB, seq), deadline_ms=5000)
    assert str(err.value) == "wait_for_token: token origin 00000000000000ab != adapter origin 000000000000001f"
    with pytest.raises(_vyx.ZuzoveError, match="^wait_for_token: read-your-writes wait timed out$"):
        t.wait_for_token(_vyx.WriteToken(ORIGIN, 100), deadline_ms=0)
    with pytest.raises(_vyx.ZuzoveError, match="^wait_for_token: read-your-writes wait timed out$"):
        t.wait_for_token(_vyx.WriteToken(ORIGIN, 100), deadline_ms=50)
    with pytest.raises(TypeError, match="'int' object is not an instance of 'WriteToken'"):
        t.wait_for_token(5)
    with pytest.raises(TypeError):
        t.wait_for_token(_vyx.WriteToken(ORIGIN, 0), deadline_ms=None)


def test_close_stops_writes_and_waits():
    t = tasks()
    t.wait_for_seq(t.create(1, "a", 1))
    t.close()
    t.close()
    with pytest.raises(_vyx.ZuzoveError, match="^create failed: adapter closed$"):
        t.create(2, "b", 2)
    with pytest.raises(_vyx.ZuzoveError, match=r"^wait_for_seq: fold task stopped; folded_through=Some\(0\)$"):
        t.wait_for_seq(5)
    with pytest.raises(_vyx.ZuzoveError, match=r"applied through 0\)$"):
        t.wait_for_token(_vyx.WriteToken(ORIGIN, 9), deadline_ms=0)
    assert t.count() == 1 and t.snapshot()[1] == 0
    assert t.wait_for_seq(0) is None  # already folded


def test_a_wait_ends_when_another_thread_closes_the_adapter():
    t = tasks()
    threading.Timer(0.2, t.close).start()
    with pytest.raises(_vyx.ZuzoveError, match="folded_through=None"):
        t.wait_for_seq(10)


def test_snapshot_and_restore_and_persistent_replay(tmp_path):
    rz = _vyx.Rezaz(str(tmp_path))
    t = _vyx.TasksAdapter.open(rz, ORIGIN, persistent=True)
    for i in range(5):
        last = t.create(i, "t%d" % i, i)
    t.wait_for_seq(last)
    state, last_seq = t.snapshot()
    assert last_seq == 4
    restored = _vyx.TasksAdapter.open_from_snapshot(rz, ORIGIN, state, last_seq)
    assert restored.count() == 5 and restored.snapshot()[1] == 4
    t.wait_for_seq(t.create(9, "after", 9))
    restored.wait_for_seq(5)
    assert restored.count() == 6  # events after the snapshot are folded on top
    again = _vyx.TasksAdapter.open(_vyx.Rezaz(str(tmp_path)), ORIGIN, persistent=True)
    assert again.count() == 6  # replayed from disk


@pytest.mark.parametrize("call, exc, message", [
    (lambda rz: _vyx.TasksAdapter.open(rz, ORIGIN, persistent=True), _vyx.ZuzoveError,
     "TasksAdapter open failed: rezaz: channel error: config.persistent=true requires Rezaz::with_persistent_dir(...)"),
    (lambda rz: _vyx.TasksAdapter.open_from_snapshot(rz, ORIGIN, b""), _vyx.ZuzoveError,
     "TasksAdapter open_from_snapshot failed: rezaz: encode failed: tasks snapshot unwrap: "),
    (lambda rz: _vyx.MemoriesAdapter.open_from_snapshot(rz, ORIGIN, b""), _vyx.ZuzoveError,
     "MemoriesAdapter open_from_snapshot failed: rezaz: encode failed: memories snapshot unwrap: "),
    (lambda rz: _vyx.TasksAdapter.open_from_snapshot(rz, ORIGIN, b"\x00\x01\x00", 2**64 - 1), _vyx.ZuzoveError,
     "TasksAdapter open_from_snapshot failed: rezaz: encode failed: snapshot last_seq at u64::MAX; cannot resume"),
    (lambda rz: _vyx.TasksAdapter.open_from_snapshot(rz, ORIGIN, bytearray(b"")), TypeError, None),
    (lambda rz: _vyx.TasksAdapter.open(rz, ORIGIN, persistent=1), TypeError, None),
    (lambda rz: _vyx.TasksAdapter.open(rz, -1), OverflowError, None),
    (lambda rz: _vyx.TasksAdapter.open(object(), 1), TypeError, "'object' object is not an instance of 'Rezaz'"),
])
def test_open_refusals(call, exc, message):
    with pytest.raises(exc) as err:
        call(_vyx.Rezaz())
    if message:
        assert str(err.value).startswith(message)


def test_memories_write_query_and_refusals():
    m = _vyx.MemoriesAdapter.open(_vyx.Rezaz(), ORIGIN)
    m.store(1, "Hello world", ["a", "b"], "me", 1)
    m.store(2, "other", [], "you", 2)
    m.pin(1, 3)
    m.retag(2, ("x",), 4)
    m.wait_for_seq(m.unpin(3, 5))  # an unknown id is appended and folded as no change
    assert [x.id for x in m.list_memories(tag="a")] == [1] and m.list_memories(tag="A") == []
    assert [x.id for x in m.list_memories(any_tag=[], all_tags=[], order_by="id_desc")] == [2, 1]
    assert [x.id for x in m.list_memories(pinned=False)] == [2]
    assert [x.id for x in m.list_memories(content_contains="WORLD", source="me")] == [1]
    first = m.list_memories(tag="a")[0]
    assert first.tags == ["a", "b"] and first.tags is not first.tags
    assert repr(first) == ('Memory(id=1, content="Hello world", tags=["a", "b"], source="me", pinned=true, '
                           'created_ns=1, updated_ns=3)')
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        m.store(3, "c", "tag", "s", 1)
    with pytest.raises(TypeError):
        m.list_memories(pinned=1)
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        m.list_memories(any_tag="a")
    with pytest.raises(ValueError) as err:
        m.list_memories(order_by="Newest")
    assert str(err.value) == 'invalid order_by "newest"'
    m.wait_for_seq(m.delete(1))
    assert m.count() == 1
    m.close()
    with pytest.raises(_vyx.ZuzoveError, match="^pin failed: adapter closed$"):
        m.pin(2, 9)


def test_watches_deliver_whole_lists_and_end_when_the_adapter_closes():
    t = tasks()
    it = t.watch_tasks(status="pending")
    assert next(it) == []
    t.create(2, "b", 1)
    t.create(1, "a", 1)
    batch = next(it)
    while len(batch) < 2:
        batch = next(it)
    assert [x.id for x in batch] == [1, 2]  # ordered by id
    snap, it2 = t.snapshot_and_watch_tasks()
    assert [x.id for x in snap] == [1, 2]
    t.close()
    # A watch of a closed adapter raises once, then ends, instead of waiting for ever.
    with pytest.raises(_vyx.ZuzoveError, match="^watch failed: adapter closed$"):
        next(it2)
    assert list(it2) == []


def test_watch_close_from_another_thread():
    t = tasks()
    it = t.watch_tasks()
    next(it)
    threading.Timer(0.2, it.close).start()
    with pytest.raises(StopIteration):
        next(it)
    with pytest.raises(TypeError):
        _vyx.TaskWatchIter()


def test_async_adapters_share_the_core_adapter():
    t = tasks()
    m = _vyx.MemoriesAdapter.open(_vyx.Rezaz(), ORIGIN)

    async def main():
        a = _vyx.AsyncTasksAdapter(t)
        seq = a.create(1, "x", 1)
        await a.wait_for_seq(seq)
        assert t.count() == 1 and a.count() == 1
        await a.wait_for_token(_vyx.WriteToken(ORIGIN, seq), deadline_ms=0)
        with pytest.raises(_vyx.ZuzoveError, match="token origin 0000000000000002"):
            await a.wait_for_token(_vyx.WriteToken(2, seq))
        it = await a.watch_tasks()
        assert [x.id for x in await it.__anext__()] == [1]
        snap, it2 = await a.snapshot_and_watch_tasks()
        assert [x.id for x in snap] == [1]
        pending = asyncio.ensure_future(it2.__anext__())
        await asyncio.sleep(0.05)
        a.create(2, "y", 2)
        assert [x.id for x in await pending] == [1, 2]
        with pytest.raises(ValueError):
            a.watch_tasks(status="nope")  # raised by the call, not by awaiting
        waiter = asyncio.ensure_future(a.wait_for_seq(1000))
        await asyncio.sleep(0.05)
        waiter.cancel()
        with pytest.raises(asyncio.CancelledError):
            await waiter
        am = _vyx.AsyncMemoriesAdapter(m)
        await am.wait_for_seq(am.store(1, "c", [], "s", 1))
        mit = await am.watch_memories()
        assert [x.id for x in await mit.__anext__()] == [1]
        await mit.aclose()
        with pytest.raises(StopAsyncIteration):
            await mit.__anext__()
        t.close()
        with pytest.raises(_vyx.ZuzoveError, match="folded_through=Some"):
            await a.wait_for_seq(1000)
    asyncio.run(main())
    with pytest.raises(RuntimeError):
        _vyx.AsyncTasksAdapter(t).wait_for_seq(0)
    with pytest.raises(TypeError, match=r"^'_vyx\.MemoriesAdapter' object is not an instance of 'TasksAdapter'$"):
        _vyx.AsyncTasksAdapter(m)


MODELS = [
    (_vyx.TasksAdapter, lambda a, i: a.create(i, "t%d" % i, i), lambda a: sorted(x.id for x in a.list_tasks())),
    (_vyx.MemoriesAdapter, lambda a, i: a.store(i, "m%d" % i, [], "s", i),
     lambda a: sorted(x.id for x in a.list_memories())),
    (_vyx.WorkflowAdapter, lambda a, i: a.submit(i), lambda a: [i for i in range(20) if a.get(i) is not None]),
]


@pytest.mark.parametrize("model, write, ids", MODELS)
@pytest.mark.parametrize("log", ["fresh in memory", "shorter on disk"])
def test_a_snapshot_restored_over_a_log_that_ends_before_it_folds_the_new_writes(model, write, ids, log, tmp_path):
    """The snapshot counts seqs 0-4; the log it is restored over holds fewer (a restarted process's
    fresh log, another directory's). The writes made after the restore are applied and their
    read-your-writes waits mean it, from the log's own next seq on."""
    src = model.open(_vyx.Rezaz(), ORIGIN)
    for i in range(5):
        last = write(src, i)
    src.wait_for_seq(last)
    state, last_seq = src.snapshot()
    assert last_seq == 4
    if log == "fresh in memory":
        rz = _vyx.Rezaz()
    else:
        rz = _vyx.Rezaz(str(tmp_path))
        short = model.open(rz, 0x99, persistent=True)
        short.wait_for_seq(write(short, 7))  # another writer's event at seq 0
    kw = {"persistent": True} if log == "shorter on disk" else {}
    restored = model.open_from_snapshot(rz, ORIGIN, state, last_seq, **kw)
    before = ids(restored)
    assert before == [0, 1, 2, 3, 4]  # the old events of the shorter log come before the snapshot's end
    seqs = [write(restored, i) for i in (10, 11)]
    assert seqs == ([0, 1] if log == "fresh in memory" else [1, 2])
    if model is _vyx.WorkflowAdapter:
        restored.wait_for_seq(seqs[-1])
    else:
        restored.wait_for_token(_vyx.WriteToken(ORIGIN, seqs[-1]), deadline_ms=5000)
    assert ids(restored) == [0, 1, 2, 3, 4, 10, 11]
    assert restored.snapshot()[1] == seqs[-1]


def _snapshots():
    rz = _vyx.Rezaz()
    t = _vyx.TasksAdapter.open(rz, ORIGIN)
    t.wait_for_seq(t.create(1, "task", 5))
    m = _vyx.MemoriesAdapter.open(rz, ORIGIN)
    m.wait_for_seq(m.store(1, "mem", ["x"], "s", 5))
    w = _vyx.WorkflowAdapter.open(rz, ORIGIN)
    w.wait_for_seq(w.submit(3))
    db = _vyx.VyxDb.open(origin_hash=ORIGIN, with_tasks=True)
    db.tasks.wait_for_seq(db.tasks.create(1, "x", 1))
    return {_vyx.TasksAdapter: t.snapshot(), _vyx.MemoriesAdapter: m.snapshot(), _vyx.WorkflowAdapter: w.snapshot(),
            "bundle": (db.snapshot(), None)}


@pytest.mark.parametrize("source, target", [
    (_vyx.MemoriesAdapter, _vyx.TasksAdapter), (_vyx.WorkflowAdapter, _vyx.TasksAdapter), ("bundle", _vyx.TasksAdapter),
    (_vyx.TasksAdapter, _vyx.MemoriesAdapter), (_vyx.TasksAdapter, _vyx.WorkflowAdapter),
])
def test_another_models_snapshot_is_refused(source, target):
    # A memories or workflow snapshot given to tasks, or a bundle, read as tasks made up of
    # their leading fields ("mem" completed, a task 0 without a title) and opened without a word.
    state, last = _snapshots()[source]
    with pytest.raises(_vyx.ZuzoveError) as err:
        target.open_from_snapshot(_vyx.Rezaz(), ORIGIN, state, last)
    assert "open_from_snapshot failed: rezaz: encode failed: " in str(err.value)
