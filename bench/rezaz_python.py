"""Log appends per second from Python (RezazFile.append and append_batch of 64, 128-byte
payloads, in memory and on disk without a flush policy), beside the C++ figures of
bench_storage_rezaz run in the same process tree, with the ratio of each pair; then durable
appends (append or append_batch, then sync) beside SQLite (the standard library's sqlite3:
WAL, synchronous=FULL, one transaction per durable point) and beside os.write + os.fdatasync of
the same record bytes to one file, all in one directory, taking turns; then 8 threads at once, each
appending and syncing, on one log and on 8 logs, beside 8 threads each INSERT + COMMIT on one
SQLite database (each thread its own connection, waiting on SQLite's busy handler, and
queued on a Python lock) and on 8 databases."""

import os
import re
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import vyx

PAYLOAD = b"\x07" * 128
BATCH = 64
ROUNDS = 5


def best_rate(run, events):
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - started)
    return events / best


def cpp_figures():
    """The in-memory single and batch rates that bench_storage_rezaz prints first."""
    exe = os.path.join(os.environ.get("VYX_BUILD_DIR", "build"), "bench", "bench_storage_rezaz")
    out = subprocess.run([exe], capture_output=True, text=True, check=True).stdout
    memory = out.split("On disk")[0]
    rates = [float(m) for m in re.findall(r"([0-9]+) appends/s", memory)]
    return rates[0], rates[1]


RECORD = 128 + 20 + 8  # payload, index record, timestamp
TURNS = 7
PER_TURN = 150


def take_turns(steps):
    """Durable points per second of each step, the median of TURNS turns of PER_TURN points."""
    rates = [[] for _ in steps]
    for _ in range(TURNS):
        for i, step in enumerate(steps):
            started = time.perf_counter()
            for _ in range(PER_TURN):
                step()
            rates[i].append(PER_TURN / (time.perf_counter() - started))
    return [statistics.median(r) for r in rates]


def durable_figures(d):
    out = []
    rz = vyx.Rezaz(d)
    for rows in (1, BATCH):
        f = rz.open_file("bench/durable%d" % rows, persistent=True)
        if rows == 1:
            def log_step(append=f.append, sync=f.sync):
                append(PAYLOAD)
                sync()
        else:
            batch = [PAYLOAD] * rows

            def log_step(append_batch=f.append_batch, sync=f.sync):
                append_batch(batch)
                sync()
        db = sqlite3.connect(os.path.join(d, "sqlite%d.db" % rows), isolation_level=None)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE log(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, payload BLOB NOT NULL)")
        seq = iter(range(1 << 40))

        def sqlite_step():
            now = time.time_ns()
            db.execute("BEGIN")
            db.executemany("INSERT INTO log(seq, ts, payload) VALUES(?, ?, ?)",
                           [(next(seq), now, PAYLOAD) for _ in range(rows)])
            db.execute("COMMIT")
        fd = os.open(os.path.join(d, "raw%d" % rows), os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_APPEND, 0o600)
        record = b"\x5a" * (RECORD * rows)

        def raw_step():
            os.write(fd, record)
            os.fdatasync(fd)
        log, lite, raw = take_turns([log_step, sqlite_step, raw_step])
        f.close()
        db.close()
        os.close(fd)
        out.append((rows, log * rows, lite * rows, raw * rows))
    return out


THREADS = 8
THREAD_TURNS = 5
PER_THREAD = 60


def threads_rate(steps):
    """Durable points per second of len(steps) threads, each calling its step PER_THREAD times
    from one start line; the clock runs until the last one is done."""
    start = threading.Barrier(len(steps) + 1)

    def run(step):
        start.wait()
        for _ in range(PER_THREAD):
            step()
    pool = [threading.Thread(target=run, args=(step,)) for step in steps]
    for t in pool:
        t.start()
    start.wait()
    started = time.perf_counter()
    for t in pool:
        t.join()
    return len(steps) * PER_THREAD / (time.perf_counter() - started)


def threaded_figures(d):
    rz = vyx.Rezaz(d)
    shared = rz.open_file("bench/threads-shared", persistent=True)
    own = [rz.open_file("bench/threads-own%d" % i, persistent=True) for i in range(THREADS)]

    def log_step(f):
        def step(append=f.append, sync=f.sync):
            append(PAYLOAD)
            sync()
        return step

    def sqlite_step(path, first_seq, lock=None):
        db = sqlite3.connect(path, isolation_level=None, timeout=60, check_same_thread=False)
        db.execute("PRAGMA journal_mode=WAL")
        db.execute("PRAGMA synchronous=FULL")
        db.execute("CREATE TABLE IF NOT EXISTS log(seq INTEGER PRIMARY KEY, ts INTEGER NOT NULL, payload BLOB NOT NULL)")
        seq = iter(range(first_seq, 1 << 62))

        def step():
            if lock is not None:
                lock.acquire()
            db.execute("BEGIN IMMEDIATE")
            db.execute("INSERT INTO log(seq, ts, payload) VALUES(?, ?, ?)", (next(seq), time.time_ns(), PAYLOAD))
            db.execute("COMMIT")
            if lock is not None:
                lock.release()
        return step, db

    one_db = os.path.join(d, "sqlite-threads.db")
    turn = threading.Lock()
    busy = [sqlite_step(one_db, i << 40) for i in range(THREADS)]
    queued = [sqlite_step(one_db, (i << 40) + (1 << 39), turn) for i in range(THREADS)]
    apart = [sqlite_step(os.path.join(d, "sqlite-apart%d.db" % i), 0) for i in range(THREADS)]
    contenders = [
        [log_step(shared)] * THREADS,
        [log_step(f) for f in own],
        [step for step, _ in busy],
        [step for step, _ in queued],
        [step for step, _ in apart],
    ]
    rates = [[] for _ in contenders]
    for _ in range(THREAD_TURNS):
        for i, steps in enumerate(contenders):
            rates[i].append(threads_rate(steps))
    for f in [shared] + own:
        f.close()
    for _, db in busy + queued + apart:
        db.close()
    return [statistics.median(r) for r in rates]


def print_threaded(threaded):
    one, eight, busy, queued, apart = threaded
    lite = max(busy, queued)
    print(f"Durable appends from {THREADS} Python threads at once, each append + sync ({THREAD_TURNS} turns of")
    print(f"{THREADS} x {PER_THREAD} durable points each; the median turn of each)")
    print(f"  {'append + sync, 8 threads on one log':<58} {one:12.0f} appends/s")
    print(f"  {'append + sync, 8 threads on 8 logs (one each)':<58} {eight:12.0f} appends/s")
    print(f"  {'SQLite, 8 connections to one database, busy handler':<58} {busy:12.0f} rows/s")
    print(f"  {'SQLite, 8 connections to one database, Python lock':<58} {queued:12.0f} rows/s")
    print(f"  {'SQLite, 8 connections to 8 databases (one each)':<58} {apart:12.0f} rows/s")
    print(f"  ratio durable 8 threads one log / SQLite 8 threads one database, busy handler: {one / busy:.2f}")
    print(f"  ratio durable 8 threads one log / SQLite 8 threads one database (the faster): {one / lite:.2f}")
    print(f"  ratio durable 8 threads 8 logs / SQLite 8 threads one database (the faster): {eight / lite:.2f}")
    print(f"  ratio durable 8 threads 8 logs / SQLite 8 threads 8 databases: {eight / apart:.2f}")


def main():
    if sys.argv[1:] == ["threads"]:
        # The figures of 8 threads at once alone.
        with tempfile.TemporaryDirectory(prefix="vyx-bench-rezaz-py") as d:
            print_threaded(threaded_figures(d))
        return 0
    counter = iter(range(1 << 30))

    def fresh(rz, **kw):
        return rz.open_file("bench/py%d" % next(counter), **kw)

    singles = 200_000
    batches = 20_000
    rz = vyx.Rezaz()

    def single_run():
        append = fresh(rz).append
        for _ in range(singles):
            append(PAYLOAD)

    batch = [PAYLOAD] * BATCH

    def batch_run():
        append_batch = fresh(rz).append_batch
        for _ in range(batches):
            append_batch(batch)

    py_single = best_rate(single_run, singles)
    py_batch = best_rate(batch_run, batches * BATCH)

    with tempfile.TemporaryDirectory(prefix="vyx-bench-rezaz-py") as d:
        disk = vyx.Rezaz(d)

        def disk_run():
            f = fresh(disk, persistent=True)
            append = f.append
            for _ in range(singles // 4):
                append(PAYLOAD)
            f.close()

        py_disk = best_rate(disk_run, singles // 4)
        durable = durable_figures(d)
        threaded = threaded_figures(d)

    cpp_single, cpp_batch = cpp_figures()
    print("Log appends from Python (128-byte payloads)")
    print(f"  {'in memory, single append':<58} {py_single:12.0f} appends/s")
    print(f"  {'in memory, batch of 64':<58} {py_batch:12.0f} appends/s")
    print(f"  {'on disk (no flush policy), single append':<58} {py_disk:12.0f} appends/s")
    print(f"  {'C++ in memory, single append (bench_storage_rezaz)':<58} {cpp_single:12.0f} appends/s")
    print(f"  {'C++ in memory, batch of 64 (bench_storage_rezaz)':<58} {cpp_batch:12.0f} appends/s")
    print("  (bench_storage_rezaz opens its files without the 64 MiB pre-sized payload buffer that open_file")
    print("   gives a Python file, so its single appends include the buffer's growth)")
    print(f"  ratio Python / C++ single append: {py_single / cpp_single:.2f}")
    print(f"  ratio Python / C++ batch of 64: {py_batch / cpp_batch:.2f}")
    print()
    print("Durable appends from Python: each append (or batch) synced before the next, beside SQLite and raw")
    print(f"write + fdatasync (taking turns: {TURNS} turns of {PER_TURN} durable points each; the median turn of each)")
    for rows, log, lite, raw in durable:
        what = "append + sync" if rows == 1 else "append_batch(64) + sync"
        tag = "single" if rows == 1 else "batch of 64"
        print(f"  {what:<58} {log:12.0f} appends/s")
        print(f"  {'SQLite WAL synchronous=FULL, %d row%s per transaction' % (rows, '' if rows == 1 else 's'):<58} {lite:12.0f} rows/s")
        print(f"  {'os.write + os.fdatasync, one file, %d x %d bytes' % (rows, RECORD):<58} {raw:12.0f} records/s")
        print(f"  ratio durable {tag} / SQLite: {log / lite:.2f}")
        print(f"  ratio durable {tag} / raw one file: {log / raw:.2f}")
    print()
    print_threaded(threaded)
    return 0


if __name__ == "__main__":
    sys.exit(main())
