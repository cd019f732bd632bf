"""VyxDb on a directory shared with other processes: a directory another process holds open is
refused naming the log, and a refused open holds nothing back from the next process; a writer
killed (SIGKILL) mid-write leaves logs that reopen whole, with every write it was told of; a
closed bundle (or manager) gives its logs back at once while its object lives, unless another
of the same directory in the process still has them, and one killed while closing loses none."""

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import _vyx

# argv: directory, "tasks" / "memories" / "both" (the models it opens), "hold", "write" or
# "close". It prints "open"; holding, it waits for its input to close; writing, it creates task i
# and stores memory i for i = 0, 1, ... and prints "wrote i" after every hundredth pair returned;
# closing, it writes the pairs 0 to 49, prints "closing", closes the bundle, prints "closed" and
# keeps the bundle until its input closes.
PROGRAM = textwrap.dedent("""
    import sys, _vyx
    d, models, mode = sys.argv[1:4]
    db = _vyx.VyxDb.open(origin_hash=5, persistent_dir=d, persistent=True,
                         with_tasks=models in ("tasks", "both"), with_memories=models in ("memories", "both"))
    print("open", flush=True)
    if mode == "hold":
        sys.stdin.read()
    elif mode == "close":
        for i in range(50):
            db.tasks.create(i, "t%d" % i, i)
            db.memories.store(i, "m%d" % i, ["a"], "s", i)
        print("closing", flush=True)
        db.close()
        print("closed", flush=True)
        sys.stdin.read()
    else:
        i = 0
        while True:
            db.tasks.create(i, "t%d" % i, i)
            db.memories.store(i, "m%d " % i * 40, ["a"], "s", i)
            if i % 100 == 0:
                print("wrote", i, flush=True)
            i += 1
""")


def start(directory, models, mode):
    p = subprocess.Popen([sys.executable, "-c", PROGRAM, str(directory), models, mode], stdin=subprocess.PIPE,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    line = p.stdout.readline()
    if line != "open\n":
        p.kill()
        raise AssertionError("%s: %s" % (line, p.communicate()[1][-400:]))
    return p


def opens_in_another_process(directory, models):
    p = start(directory, models, "hold")
    p.stdin.close()
    assert p.wait(10) == 0


def open_db(directory, **models):
    return _vyx.VyxDb.open(origin_hash=6, persistent_dir=str(directory), persistent=True, **models)


@pytest.mark.parametrize("held", ["tasks", "memories"])
def test_a_directory_another_process_holds_is_refused_and_a_refused_open_holds_nothing(tmp_path, held):
    holder = start(tmp_path, held, "hold")
    try:
        with pytest.raises(_vyx.ZuzoveError) as err:
            open_db(tmp_path, with_tasks=True, with_memories=True)
        model = "TasksAdapter" if held == "tasks" else "MemoriesAdapter"
        assert str(err.value) == "%s open failed: rezaz: io: %s is open in another process" % (
            model, tmp_path / "zuzove" / held)
        # The model this process opened before the refusal (the tasks, when only the memories
        # were held) was left folding and kept its log from every other process.
        if held == "memories":
            opens_in_another_process(tmp_path, "tasks")
    finally:
        holder.stdin.close()
        holder.wait(10)
    db = open_db(tmp_path, with_tasks=True, with_memories=True)
    assert db.tasks.count() == 0 and db.memories.count() == 0


def test_a_writer_killed_mid_write_leaves_logs_that_reopen_whole(tmp_path):
    for round_ in range(3):
        writer = start(tmp_path, "both", "write")
        told = None
        for _ in range(random.randint(2, 6)):
            told = int(writer.stdout.readline().split()[1])
        time.sleep(random.uniform(0, 0.05))
        writer.kill()
        writer.wait(10)
        db = _vyx.VyxDb.open(origin_hash=5, persistent_dir=str(tmp_path), persistent=True, with_tasks=True,
                             with_memories=True)
        # This round's writer started again at id 0, over the ids the earlier rounds left.
        tasks = [t.id for t in db.tasks.list_tasks(order_by="id_asc") if t.id < 10**6]
        memories = [m.id for m in db.memories.list_memories(order_by="id_asc")]
        assert tasks == list(range(len(tasks))) and memories == list(range(len(memories)))
        assert len(tasks) > told and len(memories) > told, (round_, told, len(tasks), len(memories))
        # Writes go on after the cut, each read back by its writer.
        seq = db.tasks.create(10**6 + round_, "after", 1)
        db.tasks.wait_for_token(_vyx.WriteToken(5, seq), 5000)
        assert [t.title for t in db.tasks.list_tasks() if t.id == 10**6 + round_] == ["after"]
        db.close()
        del db


# Opens both models of the directory given in argv and prints their counts, or the error.
COUNTER = textwrap.dedent("""
    import sys, _vyx
    try:
        db = _vyx.VyxDb.open(origin_hash=7, persistent_dir=sys.argv[1], persistent=True, with_tasks=True,
                             with_memories=True)
    except _vyx.ZuzoveError as e:
        print(e)
    else:
        print(db.tasks.count(), db.memories.count())
        db.close()
""")


def counts_in_another_process(directory):
    return subprocess.run([sys.executable, "-c", COUNTER, str(directory)], capture_output=True, text=True,
                          timeout=30, check=True, env=dict(os.environ)).stdout.strip()


def test_a_closed_bundle_gives_its_logs_to_another_process_while_it_lives(tmp_path):
    closer = start(tmp_path, "both", "close")
    try:
        assert closer.stdout.readline() == "closing\n" and closer.stdout.readline() == "closed\n"
        # The closer still holds its bundle; its logs used to stay held until it was dropped.
        db = open_db(tmp_path, with_tasks=True, with_memories=True)
        assert db.tasks.count() == 50 and db.memories.count() == 50
        db.close()
    finally:
        closer.stdin.close()
        assert closer.wait(10) == 0, closer.stderr.read()[-400:]


def bundle_closed(d):
    db = open_db(d, with_tasks=True, with_memories=True)
    db.tasks.create(1, "t", 1)
    db.memories.store(1, "m", [], "s", 1)
    db.close()
    return db


def bundle_block_left_by_an_exception(d):
    with pytest.raises(KeyError):
        with open_db(d, with_tasks=True, with_memories=True) as db:
            db.tasks.create(1, "t", 1)
            db.memories.store(1, "m", [], "s", 1)
            raise KeyError
    return db


def manager_closed(d):
    rz = _vyx.Rezaz(str(d))
    tasks = _vyx.TasksAdapter.open(rz, 6, persistent=True)
    memories = _vyx.MemoriesAdapter.open(rz, 6, persistent=True)
    tasks.create(1, "t", 1)
    memories.store(1, "m", [], "s", 1)
    tasks.close()
    memories.close()
    rz.close()
    rz.close()
    with pytest.raises(_vyx.RezazError, match="^open_file: channel error: the manager is closed$"):
        rz.open_file("zuzove/tasks", persistent=True)
    return rz, tasks, memories


def manager_block_left(d):
    with _vyx.Rezaz(str(d)) as rz:
        tasks = _vyx.TasksAdapter.open(rz, 6, persistent=True)
        memories = _vyx.MemoriesAdapter.open(rz, 6, persistent=True)
        tasks.create(1, "t", 1)
        memories.store(1, "m", [], "s", 1)
    return rz, tasks, memories


@pytest.mark.parametrize("close", [bundle_closed, bundle_block_left_by_an_exception, manager_closed,
                                   manager_block_left])
def test_what_was_closed_opens_in_another_process_at_once_with_every_write(tmp_path, close):
    kept = close(tmp_path)
    assert counts_in_another_process(tmp_path) == "1 1"
    del kept


def test_bundles_of_one_directory_share_its_logs_until_the_last_closes(tmp_path):
    first = open_db(tmp_path, with_tasks=True, with_memories=True)
    second = open_db(tmp_path, with_tasks=True, with_memories=True)
    first.close()
    first.close()
    with pytest.raises(_vyx.ZuzoveError, match="^create failed: adapter closed$"):
        first.tasks.create(1, "late", 1)
    # The second goes on writing and reading; the logs stay this process's.
    with second:
        second.tasks.wait_for_seq(second.tasks.create(2, "after", 2))
        assert [t.title for t in second.tasks.list_tasks()] == ["after"]
        assert counts_in_another_process(tmp_path) == (
            "TasksAdapter open failed: rezaz: io: %s is open in another process" % (tmp_path / "zuzove" / "tasks"))
        second.memories.wait_for_seq(second.memories.store(2, "m", [], "s", 2))
    assert counts_in_another_process(tmp_path) == "1 1"


def test_a_bundle_killed_while_closing_leaves_logs_that_reopen_whole(tmp_path):
    for round_ in range(6):
        d = tmp_path / str(round_)
        closer = start(d, "both", "close")
        assert closer.stdout.readline() == "closing\n"
        time.sleep(random.uniform(0, 0.004))
        closer.kill()
        closer.wait(10)
        db = open_db(d, with_tasks=True, with_memories=True)
        assert [t.id for t in db.tasks.list_tasks(order_by="id_asc")] == list(range(50)), round_
        assert [m.id for m in db.memories.list_memories(order_by="id_asc")] == list(range(50)), round_
        db.tasks.wait_for_seq(db.tasks.create(50, "after", 1))
        db.close()
        assert counts_in_another_process(d) == "51 50"
