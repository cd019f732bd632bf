"""VyxDb on a directory shared with other processes: a directory another process holds open is
refused naming the log, and a refused open holds nothing back from the next process; a writer
killed (SIGKILL) mid-write leaves logs that reopen whole, with every write it was told of."""

import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import _vyx

# argv: directory, "tasks" / "memories" / "both" (the models it opens), "hold" or "write". It
# prints "open"; holding, it waits for its input to close; writing, it creates task i and stores
# memory i for i = 0, 1, ... and prints "wrote i" after every hundredth pair returned.
PROGRAM = textwrap.dedent("""
    import sys, _vyx
    d, models, mode = sys.argv[1:4]
    db = _vyx.VyxDb.open(origin_hash=5, persistent_dir=d, persistent=True,
                         with_tasks=models in ("tasks", "both"), with_memories=models in ("memories", "both"))
    print("open", flush=True)
    if mode == "hold":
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
