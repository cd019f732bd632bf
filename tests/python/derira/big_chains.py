"""The query engine at real sizes: one chain of N events appended in shuffled seq order and a
second of N/2, then aggregates, distinct counts, windows, a filter and joins of the two chains,
each answer checked (against SQLite with --sqlite, else against the values the events were made
from) and timed over a few runs (min/median/max).

    /usr/bin/time -v python3 tests/python/derira/big_chains.py --events 1000000 --sqlite
"""

import argparse
import json
import random
import sqlite3
import statistics
import struct
import time

from vyx import CachePolicy, DeriRaError, ExecuteOptions, InMemoryChainReader, MeshQuery as Q, MeshQueryRunner, Predicate as P

END = 2 ** 64 - 1


def event(i):
    return {"x": i % 1000 - 500, "f": (i % 7) * 0.25 - 0.5, "g": i % 97, "k": i}


def timed(label, runs, fn, check):
    times, result = [], None
    for _ in range(runs):
        t = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t)
    check(result)
    print(f"{label:36s} min {min(times):7.3f} s  median {statistics.median(times):7.3f} s  max {max(times):7.3f} s"
          f"  peak {peak_mib():6d} MiB")
    return result


def peak_mib():
    """The process's peak resident memory so far."""
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) // 1024 for line in f if line.startswith("VmHWM:"))


def agg(rows):
    (row,) = rows
    return row.decode_aggregate()


def main(argv=None):
    ap = argparse.ArgumentParser()
    ap.add_argument("--events", type=int, default=1_000_000)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sqlite", action="store_true")
    a = ap.parse_args(argv)
    n, half = a.events, a.events // 2
    rng = random.Random(7)

    order = list(range(n))
    rng.shuffle(order)  # seqs arrive out of order; the chain keeps them in seq order
    reader = InMemoryChainReader()
    t = time.perf_counter()
    for i in order:
        reader.append(1, i, json.dumps(event(i)).encode())
    for i in range(half):
        reader.append(2, i * 2, json.dumps({"k": i * 2, "y": i}).encode())
    print(f"append {n + half} events: {time.perf_counter() - t:.1f} s, peak {peak_mib()} MiB")
    del order

    xs = [event(i)["x"] for i in range(n)]
    want = {"count": n, "sum": float(sum(xs)), "min": -500.0, "max": 499.0,
            "p95": float(sorted(xs)[int((n - 1) * 0.95)]), "ge400": sum(1 for x in xs if x >= 400),
            "fsum": sum(event(i)["f"] for i in range(n))}
    del xs
    if a.sqlite:
        db = sqlite3.connect(":memory:")
        db.execute("create table ev(s integer, doc text)")
        db.executemany("insert into ev values (?, ?)", ((i, json.dumps(event(i))) for i in range(n)))
        (want["count"], sx, mn, mx, want["ge400"], distinct_g) = db.execute(
            "select count(*), sum(json_extract(doc, '$.x')), min(json_extract(doc, '$.x')), "
            "max(json_extract(doc, '$.x')), sum(json_extract(doc, '$.x') >= 400), "
            "count(distinct json_extract(doc, '$.g')) from ev").fetchone()
        want.update(sum=float(sx), min=float(mn), max=float(mx))
        assert distinct_g == 97
        (k,) = db.execute("select count(*) from ev where json_extract(doc, '$.x') <= "
                          "(select json_extract(doc, '$.x') from ev order by json_extract(doc, '$.x') "
                          "limit 1 offset ?)", (int((n - 1) * 0.95),)).fetchone()
        assert k >= int((n - 1) * 0.95) + 1
        db.close()

    runner = MeshQueryRunner(reader)
    chain = Q.between(1, 0, END)
    other = Q.between(2, 0, END)
    r = a.runs
    timed("count", r, lambda: agg(runner.execute(Q.count(chain))), lambda v: v.count == want["count"] or fail(v))
    timed("sum x", r, lambda: agg(runner.execute(Q.sum(chain, "x"))), lambda v: v.value == want["sum"] or fail(v))
    # Floats summed in seq order: Python's left-to-right sum is the same sum.
    timed("sum f (floats)", r, lambda: agg(runner.execute(Q.sum(chain, "f"))),
          lambda v: struct.pack("<d", v.value) == struct.pack("<d", want["fsum"]) or fail(v))
    timed("avg x", r, lambda: agg(runner.execute(Q.avg(chain, "x"))), lambda v: v.value == want["sum"] / n or fail(v))
    timed("min x", r, lambda: agg(runner.execute(Q.min(chain, "x"))), lambda v: v.value == want["min"] or fail(v))
    timed("max x", r, lambda: agg(runner.execute(Q.max(chain, "x"))), lambda v: v.value == want["max"] or fail(v))
    timed("percentile x 0.95", r, lambda: agg(runner.execute(Q.percentile(chain, "x", 0.95))),
          lambda v: v.value == want["p95"] or fail(v))
    timed("distinct g (97 values)", r, lambda: agg(runner.execute(Q.distinct_count(chain, "g"))),
          lambda v: v.count == 97 or fail(v))
    timed("distinct k (every value)", 1, lambda: agg(runner.execute(Q.distinct_count(chain, "k"))),
          lambda v: v.count == n or fail(v))
    timed("count where x >= 400", r, lambda: agg(runner.execute(Q.count(Q.filter(chain, P.numeric_at_least("x", 400))))),
          lambda v: v.count == want["ge400"] or fail(v))
    timed("count by origin", r, lambda: agg(runner.execute(Q.count(chain, ["origin"]))),
          lambda v: (v.count, v.group.origin) == (n, 1) or fail(v))

    def windows():
        rows = runner.execute(Q.window(chain, 1000))
        first, last = rows[0].decode_window(), rows[-1].decode_window()
        return len(rows), first, last

    def check_windows(v):
        count, first, last = v
        assert count == (n + 999) // 1000, count
        assert [x.seq for x in first.rows] == list(range(min(n, 1000)))
        assert (last.start, last.rows[-1].seq) == ((count - 1) * 1000, n - 1)
    timed("window 1000 (shuffled appends)", 1, windows, check_windows)

    # The cache over a growing chain: a hit is the stored answer (a copy of every windowed
    # payload) until the entry's time is up; a call that bypasses it sees the chain as it is.
    cached = MeshQueryRunner(reader, enable_cache=True)
    wq = Q.window(chain, 1000)
    forever = ExecuteOptions(cache_policy=CachePolicy.permanent())
    before = timed("window 1000, cache miss", 1, lambda: cached.execute(wq, forever), lambda v: None)
    # A result is kept only within the cache's 256 MiB, counted as 40 bytes and the payload a row.
    stored = sum(40 + len(x.payload) for x in before) <= 268_435_456
    print(f"  (window result {'kept' if stored else 'too large to keep'})")
    same = lambda v: [x.payload for x in v] == [x.payload for x in before] or fail(len(v))
    timed("window 1000, cache hit" if stored else "window 1000, again", r, lambda: cached.execute(wq, forever), same)
    reader.append(1, n, json.dumps(event(n)).encode())
    grown = lambda v: len(v[-1].decode_window().rows) == (n % 1000) + 1 or fail(v[-1].decode_window())
    timed("same, chain grown, bypass", 1, lambda: cached.execute(wq, ExecuteOptions(bypass_cache=True)), grown)
    # The stored entry's own policy decides its expiry, not the asking call's.
    timed("same, chain grown, no bypass", 1, lambda: cached.execute(wq, ExecuteOptions()), same if stored else grown)
    del before, cached

    # The hash strategies build on the left chain, charged its key, payload and 64 bytes a row
    # up to 256 MiB; past that the join refuses, and only the sort-merge answers.
    payload_bytes = sum(len(json.dumps(event(i))) for i in range(n))
    over = {"seq": payload_bytes + 72 * n, "k": payload_bytes + 64 * n + sum(len(str(i)) for i in range(n))}
    for strategy in ("hash_broadcast", "sort_merge"):
        # (the left chain holds the one event appended above too)
        for kind, key, rows in (("inner", "seq", half), ("left_outer", "k", n + 1)):
            refused = strategy == "hash_broadcast" and over[key] > 268_435_456

            def run(kind=kind, key=key, strategy=strategy):
                try:
                    return agg(runner.execute(Q.count(Q.join(chain, other, kind, key, strategy)))).count
                except DeriRaError as e:
                    return e.kind

            timed(f"count({kind} {key}, {strategy})", 1, run,
                  lambda v, rows=rows, refused=refused: v == ("join_memory_exceeded" if refused else rows) or fail(v))

    def joined_rows():
        rows = runner.execute(Q.join(Q.between(1, 0, 2000), other, "inner", "k"))
        return [(x.left.seq, x.right.seq, json.loads(x.right.payload)["y"]) for x in (r.decode_joined() for r in rows)]
    timed("join k rows (2000 x N/2)", r, joined_rows,
          lambda v: v == [(s, s, s // 2) for s in range(0, 2000, 2)] or fail(v[:5]))


def fail(v):
    raise AssertionError(repr(v))


if __name__ == "__main__":
    main()
