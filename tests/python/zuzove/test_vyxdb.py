"""VyxDb: both models on one handle, one bundle for both, restores with other model sets."""

import pytest

import _vyx


def test_bundle_without_models():
    db = _vyx.VyxDb.open(origin_hash=1)
    assert repr(db) == "VyxDb(tasks=false, memories=false)"
    assert db.tasks is None and db.memories is None
    again = _vyx.VyxDb.open_from_snapshot(db.snapshot(), origin_hash=1, with_tasks=True)
    assert again.tasks.count() == 0
    assert db.close() is None and db.close() is None


def test_snapshot_restore_and_shared_adapters(tmp_path):
    db = _vyx.VyxDb.open(origin_hash=5, with_tasks=True, with_memories=True)
    a, b = db.tasks, db.tasks
    assert a is not b
    a.wait_for_seq(a.create(1, "t", 1))
    assert b.count() == 1
    m = db.memories
    m.wait_for_seq(m.store(1, "c", ["x"], "s", 1))
    bundle = db.snapshot()
    only_mem = _vyx.VyxDb.open_from_snapshot(bundle, origin_hash=5, with_memories=True)
    assert only_mem.tasks is None and [x.content for x in only_mem.memories.list_memories()] == ["c"]
    tasks_only = _vyx.VyxDb.open(origin_hash=5, with_tasks=True)
    tasks_only.tasks.wait_for_seq(tasks_only.tasks.create(3, "x", 1))
    both = _vyx.VyxDb.open_from_snapshot(tasks_only.snapshot(), origin_hash=5, with_tasks=True, with_memories=True)
    assert both.tasks.count() == 1 and both.memories.count() == 0
    db.close()
    with pytest.raises(_vyx.ZuzoveError, match="^create failed: adapter closed$"):
        a.create(2, "u", 2)
    disk = _vyx.VyxDb.open(origin_hash=5, persistent_dir=str(tmp_path), persistent=True, with_tasks=True)
    disk.tasks.wait_for_seq(disk.tasks.create(1, "kept", 1))
    disk.close()
    reopened = _vyx.VyxDb.open(origin_hash=5, persistent_dir=str(tmp_path), persistent=True, with_tasks=True)
    assert [t.title for t in reopened.tasks.list_tasks()] == ["kept"]


def test_refusals():
    with pytest.raises(_vyx.VyxDbError) as err:
        _vyx.VyxDb.open_from_snapshot(b"", origin_hash=1)
    assert str(err.value).startswith("decode bundle: snapshot: ")
    with pytest.raises(TypeError):
        _vyx.VyxDb.open_from_snapshot("text", origin_hash=1)
    with pytest.raises(_vyx.ZuzoveError, match="^TasksAdapter open failed: rezaz: channel error: config.persistent"):
        _vyx.VyxDb.open(origin_hash=1, persistent=True, with_tasks=True)
    for kwargs in ({"origin_hash": 1, "with_tasks": 1}, {}, {"origin_hash": "1"}):
        with pytest.raises(TypeError):
            _vyx.VyxDb.open(**kwargs)
    with pytest.raises(TypeError):
        _vyx.VyxDb.open(1)
    with pytest.raises(OverflowError):
        _vyx.VyxDb.open(origin_hash=-1)
    with pytest.raises(TypeError):
        _vyx.VyxDb()
