"""DeriRA from Python: a filter plus a grouped average over 1,000,000 JSON events in memory through
MeshQueryRunner.execute, beside the same query on an in-memory SQLite table with json_extract,
and the same query served from the result cache beside an evaluated one; then the time to build
a query of 10,000 and of 20,000 nested filters."""

import json
import random
import sqlite3
import statistics
import time

import vyx
from vyx import MeshQuery as Q, Predicate as P

EVENTS = 1_000_000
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
    print(f"ratio DeriRA / sqlite3 speed: {baseline / derira:.2f}x (goal at least 2x)")
    print(f"ratio cache hit / miss speed: {derira / hit:.0f}x (goal at least 20x)")

    def nested(depth):
        q = Q.between(1, 0, EVENTS)
        exists = P.exists("seq")
        for _ in range(depth):
            q = Q.filter(q, exists)
        return q

    print("Building nested filters (median of 3; goal: 10,000 in under 0.1 s, the time linear in the depth)")
    built = {}
    for depth in (10_000, 20_000):
        built[depth] = median_seconds(lambda: nested(depth), 3)
        print(f"  {'%d nested filters' % depth:<44} {built[depth] * 1e3:10.1f} ms")
    print(f"ratio 20,000 / 10,000 nested filters build time: {built[20_000] / built[10_000]:.2f} (2 when linear)")


if __name__ == "__main__":
    main()
