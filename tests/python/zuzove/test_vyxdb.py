"""VyxDb: both models on one handle, one bundle for both, restores with other model sets."""

import fcntl
import gc
import os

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


def _log_is_free(root, model):
    """Whether another opener of the model's log directory (another process) could take it now."""
    fd = os.open(os.path.join(root, "zuzove", model), os.O_RDONLY | os.O_DIRECTORY)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return True
    except BlockingIOError:
        return False
    finally:
        os.close(fd)


def _open_disk(path):
    return _vyx.VyxDb.open(origin_hash=5, persistent_dir=str(path), persistent=True, with_tasks=True,
                           with_memories=True)


def test_a_dropped_bundle_gives_its_logs_back_as_it_goes(tmp_path):
    # Dropped unclosed, the bundle's models went on folding and kept both logs from every other
    # process for good. Its last holder going now closes it, a model handle it gave out included.
    db = _open_disk(tmp_path)
    db.tasks.wait_for_seq(db.tasks.create(1, "kept", 1))
    del db
    assert _log_is_free(tmp_path, "tasks") and _log_is_free(tmp_path, "memories")

    db = _open_disk(tmp_path)
    tasks = db.tasks
    del db
    gc.collect()
    assert not _log_is_free(tmp_path, "tasks")
    tasks.wait_for_seq(tasks.create(2, "still open", 1))
    del tasks
    assert _log_is_free(tmp_path, "tasks") and _log_is_free(tmp_path, "memories")

    with _open_disk(tmp_path) as again:
        assert sorted(t.title for t in again.tasks.list_tasks()) == ["kept", "still open"]
