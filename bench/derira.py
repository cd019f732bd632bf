"""DeriRA from Python: a filter plus a grouped average over 200,000 JSON events in memory through
MeshQueryRunner.execute, beside the same query on an in-memory SQLite table with json_extract,
and the same query served from the result cache beside an evaluated one."""

import json
import random
import sqlite3
import statistics
import time

import vyx
from vyx import MeshQuery as Q, Predicate as P

EVENTS = 200_000
ROUNDS = 5
HITS = 2_000


def median_seconds(run, rounds=ROUNDS):
    times = []
    for _ in range(rounds):
        started = time.perf_counter()
        run()
        times.append(time.perf_counter() - started)
    return statistics.median(times)


def main():
    rng = random.Random(1)
    reader = vyx.InMemoryChainReader()
    db = sqlite3.connect(":memory:")
    db.execute("create table ev(origin integer, seq integer, payload text)")
    rows = []
    for seq in range(EVENTS):
        payload = json.dumps({"service": "api-%d" % (seq % 8), "latency_ms": rng.randint(0, 100), "ok": seq % 7 != 0})
        reader.append(1, seq, payload.encode())
        rows.append((1, seq, payload))
    db.executemany("insert into ev values (?, ?, ?)", rows)

    query = Q.avg(Q.filter(Q.between(1, 0, EVENTS), P.numeric_at_least("latency_ms", 50)), "latency_ms",
                  group_by=["origin"])
    sql = ("select origin, avg(json_extract(payload, '$.latency_ms')) from ev where origin = 1 and seq >= 0 "
           "and seq < ? and json_extract(payload, '$.latency_ms') >= 50 group by origin")
    runner = vyx.MeshQueryRunner(reader, enable_cache=True)
    evaluate = vyx.ExecuteOptions(bypass_cache=True)
    cached = vyx.ExecuteOptions(cache_policy=vyx.CachePolicy.permanent())

    ours = runner.execute(query, evaluate)[0].decode_aggregate().value
    (_, theirs), = db.execute(sql, (EVENTS,)).fetchall()
    assert abs(ours - theirs) < 1e-9, (ours, theirs)

    derira = median_seconds(lambda: runner.execute(query, evaluate))
    baseline = median_seconds(lambda: db.execute(sql, (EVENTS,)).fetchall())
    runner.execute(query, cached)
    hit = median_seconds(lambda: [runner.execute(query, cached) for _ in range(HITS)]) / HITS

    print(f"DeriRA from Python: filter + grouped avg over {EVENTS:,} JSON events (median of {ROUNDS})")
    print(f"  {'MeshQueryRunner.execute, evaluated':<44} {derira * 1e3:10.1f} ms")
    print(f"  {'sqlite3 in memory, json_extract':<44} {baseline * 1e3:10.1f} ms")
    print(f"  {'MeshQueryRunner.execute, cache hit':<44} {hit * 1e6:10.1f} us")
    print(f"ratio DeriRA / sqlite3 speed: {baseline / derira:.2f}x (goal at least 1x)")
    print(f"ratio cache hit / miss speed: {derira / hit:.0f}x (goal at least 20x)")


if __name__ == "__main__":
    main()
