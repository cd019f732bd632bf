"""DeriRA from Python: query values and their checks, predicates, the chain reader, runners with
their cache, the result rows; aggregates and joins checked against SQLite over the same rows."""

import asyncio
import json
import math
import sqlite3
import struct
import time

import pytest

from vyx import (AsyncMeshQueryRunner, CachePolicy, DeriRaError, ExecuteOptions, InMemoryChainReader,
                 LineageEntry, MeshQuery, MeshQueryRunner, Predicate, QueryBuilder, ResultRow)

Q = MeshQuery
P = Predicate


def reader_with(events):
    r = InMemoryChainReader()
    for origin, seq, payload in events:
        r.append(origin, seq, payload if isinstance(payload, bytes) else json.dumps(payload).encode())
    return r


def run(reader, query, **kw):
    return MeshQueryRunner(reader, **kw).execute(query)


# ---- query values --------------------------------------------------------------------------------

@pytest.mark.parametrize("build, message", [
    (lambda: Q.between(1, 5, 5), "between: start (5) must be < end (5)"),
    (lambda: Q.window(Q.latest(1), 0), "window: size must be >= 1"),
    (lambda: Q.percentile(Q.latest(1), "x", 2.0), "percentile: p must be in [0.0, 1.0], got 2"),
    (lambda: Q.percentile(Q.latest(1), "x", math.nan), "percentile: p must be in [0.0, 1.0], got NaN"),
    (lambda: Q.percentile(Q.latest(1), "x", 1.5, group_by=["a.b"]), "percentile: p must be in [0.0, 1.0], got 1.5"),
    (lambda: Q.count(Q.latest(1), ["seq", "origin"]),
     "group_by shape [\"seq\", \"origin\"] not supported; use [], ['origin'], ['seq'], or ['origin', 'seq']"),
    (lambda: Q.sum(Q.latest(1), "x", ["user.id"]),
     "group_by field 'user.id' is not a row-intrinsic key; only 'origin' / 'seq' supported"),
    (lambda: Q.join(Q.latest(1), Q.latest(2), "INNER", "seq"),
     "join kind 'INNER' not recognised; expected one of: inner, left_outer, right_outer, full_outer"),
    (lambda: Q.join(Q.latest(1), Q.latest(2), "inner", "seq", "nested"),
     "join strategy 'nested' not recognised; expected one of: hash_broadcast, sort_merge"),
    (lambda: Q.lineage_emit(7, [], "Back"), "lineage direction 'Back' not recognised; expected 'back' or 'forward'"),
    (lambda: Q.builder().count(), "count: builder has no source — call .at(...), .between(...), or .latest(...) first"),
    (lambda: Q.builder().percentile("x", 2.0), "percentile: builder has no source — call .at(...), .between(...), or .latest(...) first"),
    (lambda: Q.builder().build(), "build: builder has no source — call .at(...), .between(...), or .latest(...) first"),
    (lambda: P.numeric_in_range("x", 2.0, 1.0), "numeric_in_range: requires finite min <= max (got min=2, max=1)"),
    (lambda: P.numeric_in_range("x", 0, math.inf), "numeric_in_range: requires finite min <= max (got min=0, max=inf)"),
])
def test_refused_values_raise_deriraerror_without_a_kind(build, message):
    with pytest.raises(DeriRaError) as e:
        build()
    assert str(e.value) == message
    assert not hasattr(e.value, "kind")


@pytest.mark.parametrize("build, error", [
    (lambda: Q.count(Q.latest(1), "origin"), TypeError),
    (lambda: Q.at(-1, 0), OverflowError),
    (lambda: Q.at(2 ** 64, 0), OverflowError),
    (lambda: Q.filter(Q.latest(1), "x"), TypeError),
    (lambda: Q.filter("q", P.exists("x")), TypeError),
    (lambda: Q.lineage_emit(1, [1], "back"), TypeError),
    (lambda: Q.join(Q.latest(1), Q.latest(2), "inner", "seq", None, None), TypeError),
    (lambda: P.and_("ab"), TypeError),
    (lambda: P.not_(1), TypeError),
    (lambda: LineageEntry(1, 2 ** 32), OverflowError),
    (lambda: MeshQuery(), TypeError),
    (lambda: QueryBuilder(), TypeError),
    (lambda: ResultRow(), TypeError),
    (lambda: CachePolicy(), TypeError),
    (lambda: CachePolicy.time_bound(2.0 ** 64), OverflowError),
    (lambda: CachePolicy.time_bound("5"), TypeError),
    (lambda: ExecuteOptions(1), TypeError),
    (lambda: MeshQueryRunner(InMemoryChainReader(), 1), TypeError),
    (lambda: MeshQueryRunner(object()), TypeError),
    (lambda: InMemoryChainReader().append(1, 1, "text"), TypeError),
    (lambda: InMemoryChainReader().append(1, -1, b""), OverflowError),
    (lambda: InMemoryChainReader().append(1, 1, [256]), OverflowError),
])
def test_conversion_failures(build, error):
    with pytest.raises(error):
        build()


def test_reprs():
    assert repr(Q.at(255, 3)) == "MeshQuery.at(origin=0x00000000000000ff, seq=3)"
    assert repr(Q.lineage_emit(7, [], "back")) == "MeshQuery.lineage_emit(origin=0x7, direction=Back, entries=<0 entries>)"
    assert repr(Q.percentile(Q.latest(1), "x", 0.5)).endswith(", p=0.5)")
    assert repr(Q.percentile(Q.latest(1), "x", 1.0)) == 'MeshQuery.percentile(field="x", p=1)'
    assert repr(Q.join(Q.latest(1), Q.latest(2), "full_outer", "k")) == "MeshQuery.join(kind=FullOuter)"
    assert repr(Q.sum(Q.latest(1), 'a"b')) == 'MeshQuery.sum(field="a\\"b")'
    b = Q.builder()
    assert repr(b) == "QueryBuilder(empty)"
    assert repr(b.at(1, 2)) == "QueryBuilder(state=MeshQuery.at(origin=0x0000000000000001, seq=2))"
    assert repr(b.at(1, 2).count()) == "QueryBuilder(state=MeshQuery.count(...))"
    assert repr(b.at(1, 2).count().latest(3)) == "QueryBuilder(state=MeshQuery.latest(origin=0x0000000000000003))"
    assert repr(b) == "QueryBuilder(empty)"
    assert repr(P.and_([])) == "Predicate(And([]))"
    assert repr(P.not_(P.and_([]))) == "Predicate(Not(And([])))"
    assert repr(P.numeric_at_least("x", 5)) == \
        'Predicate(NumericAtLeast { key: TagKey { axis: Dorozivod, key: "x" }, threshold: 5.0 })'
    assert repr(P.numeric_in_range("x", 1e16, 1e16)).endswith("min: 1e16, max: 1e16 })")
    assert repr(ExecuteOptions()) == "ExecuteOptions(bypass_cache=false, cache_policy=CachePolicy.time_bound(5.000))"
    assert repr(ExecuteOptions(True, CachePolicy.permanent())) == \
        "ExecuteOptions(bypass_cache=true, cache_policy=CachePolicy.permanent())"
    for seconds, text in [(-1, "5.000"), (math.nan, "5.000"), (math.inf, "5.000"), (0, "0.000"), (0.0004, "0.000"),
                          (1.5, "1.500")]:
        assert repr(CachePolicy.time_bound(seconds)) == f"CachePolicy.time_bound({text})"
    assert repr(LineageEntry(1, 0)) == "LineageEntry(origin=0x1, depth=0)"
    assert repr(LineageEntry(255, 2, 9)) == "LineageEntry(origin=0xff, depth=2, tip_seq=9)"
    r = InMemoryChainReader()
    assert repr(r) == "InMemoryChainReader(chains=0)"
    for origin in (1, 2, 1):
        r.append(origin, 0, b"")
    assert repr(r) == "InMemoryChainReader(chains=2)"


def test_watermark_and_strategy_defaults_shape_the_plan():
    # Equal plans share a cache entry; any difference in the plan misses.
    r = reader_with([(1, 1, {"k": 1}), (2, 1, {"k": 1})])
    runner = MeshQueryRunner(r, enable_cache=True)
    base = Q.join(Q.latest(1), Q.latest(2), "inner", "k")
    first = runner.execute(base)
    r.append(2, 2, b'{"k":1}')
    for same in (Q.join(Q.latest(1), Q.latest(2), "inner", "k", None, 5.0),
                 Q.join(Q.latest(1), Q.latest(2), "inner", "k", "hash_broadcast", -1.0),
                 Q.join(Q.latest(1), Q.latest(2), "inner", "k", watermark_secs=math.nan)):
        assert [x.payload for x in runner.execute(same)] == [x.payload for x in first]
    changed = runner.execute(Q.join(Q.latest(1), Q.latest(2), "inner", "k", watermark_secs=2.5))
    assert changed[0].decode_joined().right.seq == 2
    assert len(runner.execute(Q.join(Q.latest(1), Q.latest(2), "inner", "k", watermark_secs=2.0 ** 70))) == 1


# ---- the reader and filters ----------------------------------------------------------------------

def test_reader_keeps_one_payload_per_position():
    r = InMemoryChainReader()
    assert r.latest_seq(5) is None
    r.append(7, 3, b"a")
    r.append(7, 1, b"b")
    r.append(7, 3, bytearray(b"z"))
    r.append(1, 0, [1, 2, 3])
    assert r.latest_seq(7) == 3 and r.latest_seq(1) == 0
    assert [(x.seq, x.payload) for x in run(r, Q.between(7, 0, 10))] == [(1, b"b"), (3, b"z")]
    assert run(r, Q.at(1, 0))[0].payload == b"\x01\x02\x03"
    assert run(r, Q.at(9, 0)) == [] and run(r, Q.between(9, 0, 5)) == []
    assert [x.seq for x in run(reader_with([(1, s, {}) for s in (1, 3, 4, 5)]), Q.between(1, 3, 5))] == [3, 4]


ROWS = [(255, 1, {"tier": "gold", "n": 12, "v": "1.2.3"}), (255, 2, b"\xff raw"),
        (1, 10, {"tier": "silver", "n": 5, "v": "0.9"}), (1, 11, {"tier": "gold", "n": None, "a": [1]})]


@pytest.mark.parametrize("predicate, seqs", [
    (P.equals("tier", "gold"), [1, 11]),
    (P.not_(P.equals("tier", "gold")), [2, 10]),
    (P.and_([]), [1, 2, 10, 11]),
    (P.or_([]), []),
    (P.not_(P.or_([])), [1, 2, 10, 11]),
    (P.exists("origin"), [1, 2, 10, 11]),
    (P.exists("n"), [1, 10]),
    (P.exists("a"), []),
    (P.equals("origin", "00000000000000ff"), [1, 2]),
    (P.equals("origin", "255"), []),
    (P.equals("seq", "10"), [10]),
    (P.numeric_at_least("seq", 10), [10, 11]),
    (P.numeric_at_most("n", 5), [10]),
    (P.numeric_in_range("n", 5, 5), [10]),
    (P.numeric_at_least("n", math.nan), []),
    (P.semver_at_least("v", "1.0.0"), [1]),
    (P.semver_at_least("v", "not a version"), []),
    (P.string_prefix("tier", "go"), [1, 11]),
    (P.string_matches("tier", "l.e"), []),
    (P.string_matches("tier", "ilv"), [10]),
    (P.and_([P.equals("tier", "gold"), P.numeric_at_least("n", 1)]), [1]),
    (P.or_((P.equals("tier", "silver"), P.equals("seq", "2"))), [2, 10]),
])
def test_filters(predicate, seqs):
    r = reader_with(ROWS)
    q = Q.filter(Q.between(255, 0, 100), predicate)
    got = run(r, q) + run(r, Q.builder().between(1, 0, 100).filter(predicate).build())
    assert sorted(x.seq for x in got) == seqs


def test_composition_copies_its_inputs():
    gold = P.equals("tier", "gold")
    P.and_([gold, gold])
    r = reader_with(ROWS)
    assert [x.seq for x in run(r, Q.filter(Q.between(1, 0, 99), gold))] == [11]
    base = Q.between(1, 0, 99)
    c1, c2 = Q.count(base), Q.count(base)
    assert run(r, c1)[0].decode_aggregate().count == 2 == run(r, c2)[0].decode_aggregate().count
    assert len(run(r, base)) == 2


# ---- aggregates and joins against SQLite ----------------------------------------------------------

EVENTS = [(o, s, {"x": (s * 7 + o) % 11 - 3, "k": s % 4}) for o in (1, 2, 256) for s in range(1, 40)]
EVENTS += [(2, 50, {"x": "12"}), (256, 51, {"y": 1}), (1, 52, b"raw"), (2, 53, {"x": True}), (1, 54, {"x": 2.5})]


def sqlite_of(events):
    db = sqlite3.connect(":memory:")
    db.execute("create table ev(origin integer, seq integer, payload text)")
    db.executemany("insert into ev values (?, ?, ?)",
                   [(o, s, p.decode("latin-1") if isinstance(p, bytes) else json.dumps(p)) for o, s, p in events])
    return db


# The numeric value the engine reads: JSON numbers, and true/false as 1/0.
NUMERIC = ("case when json_valid(payload) and json_type(payload, '$.x') in ('integer', 'real', 'true', 'false') "
           "then json_extract(payload, '$.x') end")


@pytest.mark.parametrize("kind, sql", [
    ("count", "count(*)"), ("sum", f"total({NUMERIC})"), ("avg", f"avg({NUMERIC})"),
    ("min", f"min({NUMERIC})"), ("max", f"max({NUMERIC})"),
])
def test_aggregates_match_sqlite(kind, sql):
    r = reader_with(EVENTS)
    db = sqlite_of(EVENTS)
    runner = MeshQueryRunner(r)
    for origin in (1, 2, 256):
        src = Q.between(origin, 0, 1000)
        q = Q.count(src) if kind == "count" else getattr(Q, kind)(src, "x")
        got = runner.execute(q)[0].decode_aggregate()
        (want,) = db.execute(f"select {sql} from ev where origin = ?", (origin,)).fetchone()
        assert got.group is None and got.kind == kind
        assert got.value == pytest.approx(want), (kind, origin)
        # Grouped by seq: one group per row that has the value, in little-endian byte order.
        grouped = [x.decode_aggregate() for x in runner.execute(
            Q.count(src, ["seq"]) if kind == "count" else getattr(Q, kind)(src, "x", ["seq"]))]
        want_groups = db.execute(f"select seq, {sql} from ev where origin = ? group by seq having count({NUMERIC}) > 0"
                                 f" or '{kind}' = 'count'", (origin,)).fetchall()
        assert sorted((g.group.seq, g.value) for g in grouped) == pytest.approx(sorted(want_groups))
        assert [g.group.seq for g in grouped] == sorted((g.group.seq for g in grouped),
                                                         key=lambda s: s.to_bytes(8, "little"))


def test_groups_come_in_byte_order_and_percentiles_take_the_lower_neighbour():
    rows = InMemoryChainReader()
    for s in (1, 256, 2):
        rows.append(9, s, b"{}")
    assert [g.decode_aggregate().group.seq for g in run(rows, Q.count(Q.between(9, 0, 999), ["seq"]))] == [256, 1, 2]
    ten = reader_with([(1, s, {"v": s * 10}) for s in range(1, 11)])
    for p, want in [(0.95, 90.0), (0.0, 10.0), (0.5, 50.0), (1.0, 100.0)]:
        assert run(ten, Q.percentile(Q.between(1, 0, 99), "v", p))[0].decode_aggregate().value == want
    assert run(ten, Q.percentile(Q.between(5, 0, 99), "v", 0.5))[0].decode_aggregate().value is None


JOIN_SQL = {
    "inner": "select l.seq, r.seq from l join r on l.key = r.key",
    "left_outer": "select l.seq, r.seq from l left join r on l.key = r.key",
    "right_outer": "select l.seq, r.seq from r left join l on l.key = r.key",
    "full_outer": "select l.seq, r.seq from l left join r on l.key = r.key "
                  "union all select null, r.seq from r where r.key is null or r.key not in "
                  "(select key from l where key is not null)",
}


@pytest.mark.parametrize("strategy", ["hash_broadcast", "sort_merge"])
@pytest.mark.parametrize("kind", list(JOIN_SQL))
def test_joins_match_sqlite_as_multisets(kind, strategy):
    left = [(1, s, {"k": s % 3}) for s in range(8)] + [(1, 20, b"keyless"), (1, 21, {"k": 9})]
    right = [(2, s, {"k": s % 4}) for s in range(6)] + [(2, 30, {"other": 1}), (2, 31, {"k": 8})]
    r = reader_with(left + right)
    db = sqlite3.connect(":memory:")
    for name, rows in (("l", left), ("r", right)):
        db.execute(f"create table {name}(seq integer, key integer)")
        db.executemany(f"insert into {name} values (?, ?)",
                       [(s, p.get("k") if isinstance(p, dict) else None) for _, s, p in rows])
    got = []
    for row in run(r, Q.join(Q.between(1, 0, 99), Q.between(2, 0, 99), kind, "k", strategy)):
        assert (row.origin, row.seq) == (0, 0)
        j = row.decode_joined()
        got.append((j.left.seq if j.left else None, j.right.seq if j.right else None))
    key = lambda t: (t[0] is None, t[0] or 0, t[1] is None, t[1] or 0)
    assert sorted(got, key=key) == sorted(db.execute(JOIN_SQL[kind]).fetchall(), key=key)


def test_join_orders_and_the_build_limit():
    r = reader_with([(1, 1, {"k": 0}), (1, 2, {"k": 0}), (2, 1, {"k": 0}), (2, 2, {"k": 0}), (2, 3, {"k": 0})])
    pairs = lambda q: [(j.left.seq, j.right.seq) for j in (x.decode_joined() for x in run(r, q))]
    hash_inner = Q.join(Q.between(1, 0, 9), Q.between(2, 0, 9), "inner", "k")
    assert pairs(hash_inner) == [(1, 1), (2, 1), (1, 2), (2, 2), (1, 3), (2, 3)]
    assert pairs(Q.join(Q.between(1, 0, 9), Q.between(2, 0, 9), "inner", "k", "sort_merge")) == \
        [(1, 1), (1, 2), (1, 3), (2, 1), (2, 2), (2, 3)]
    big = InMemoryChainReader()
    big.append(1, 1, bytes((256 << 20) - 8 - 64 + 1))
    big.append(2, 1, b"")
    with pytest.raises(DeriRaError) as e:
        run(big, Q.join(Q.latest(1), Q.latest(2), "inner", "seq"))
    assert e.value.kind == "join_memory_exceeded"
    assert str(e.value) == "join memory exceeded threshold=268435456 bytes for broadcast-hash"
    assert len(run(big, Q.join(Q.latest(1), Q.latest(2), "inner", "seq", "sort_merge"))) == 1


def test_windows_and_lineage():
    r = reader_with([(1, s, {}) for s in (3, 12, 15, 25)])
    windows = [x.decode_window() for x in run(r, Q.window(Q.between(1, 0, 99), 10))]
    assert [(w.start, w.end, [x.seq for x in w.rows]) for w in windows] == [(0, 10, [3]), (10, 20, [12, 15]),
                                                                          (20, 30, [25])]
    assert repr(windows[1]) == "WindowBoundary(start=10, end=20, rows=<2 rows>)"
    rows = run(r, Q.lineage_emit(7, [LineageEntry(7, 0), LineageEntry(9, 1, 4)], "forward"))
    assert [(x.origin, x.seq, x.payload) for x in rows] == [(7, 0, b""), (9, 4, b"")]


# ---- decoders ------------------------------------------------------------------------------------

def row_with(payload):
    r = InMemoryChainReader()
    r.append(42, 7, payload)
    return run(r, Q.at(42, 7))[0]


@pytest.mark.parametrize("payload, text", [
    (b"\x00\x00\x05", 'AggregateResult(kind="count", group=None, value=5)'),
    (b"\x00\x00\x05\xff", 'AggregateResult(kind="count", group=None, value=5)'),
    (b"\x01\x00\x2a\x01" + struct.pack("<d", 2.5), 'AggregateResult(kind="sum", group=GroupKey(origin=0x2a), value=2.5)'),
    (b"\x00\x02\x00", 'AggregateResult(kind="avg", group=None, value=None)'),
    (b"\x01\x02\x01\x02\x05\x03", 'AggregateResult(kind="distinct_count", group=GroupKey(origin=0x1, seq=2), value=3)'),
    (b"\x00\x03\x01" + struct.pack("<d", 1e21), 'AggregateResult(kind="min", group=None, value=1000000000000000000000)'),
    (b"\x00\x04\x01" + struct.pack("<d", -0.0), 'AggregateResult(kind="max", group=None, value=-0)'),
    (b"\x00\x06\x01" + struct.pack("<d", 1e-7), 'AggregateResult(kind="percentile", group=None, value=0.0000001)'),
    (b"\x00\x07\x00", None), (b"\x02\x00", None), (b"", None), (b"\x00\x01\x00", None),
    (b"\x00\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", None),
])
def test_decode_aggregate(payload, text):
    a = row_with(payload).decode_aggregate()
    assert (repr(a) if a else None) == text


def test_decoders_read_joined_and_window_payloads_and_refuse_the_rest():
    assert row_with(b"").decode_joined() is None
    both_none = row_with(b"\x00\x00").decode_joined()
    assert repr(both_none) == "JoinedRow(left=None, right=None)"
    j = row_with(b"\x01\x2a\x07\x03abc\x00").decode_joined()
    assert (j.left.origin, j.left.seq, j.left.payload, j.right) == (42, 7, b"abc", None)
    assert j.left is not j.left and j.left.payload == j.left.payload
    assert repr(row_with(b"abc")) == "ResultRow(origin=0x000000000000002a, seq=7, payload=<3 bytes>)"
    assert repr(row_with(b"\x01\x02\x00").decode_window()) == "WindowBoundary(start=1, end=2, rows=<0 rows>)"
    assert row_with(b"\x01\x02\x05").decode_window() is None
    # A declared count of 2**60 rows with three bytes behind it.
    assert row_with(b"\x01\x02\x80\x80\x80\x80\x80\x80\x80\x80\x10\x01\x02\x00").decode_window() is None
    agg = row_with(b"\x01\x01\x05\x05\x03").decode_aggregate()
    assert (agg.kind, agg.count, agg.value, agg.group.kind, agg.group.seq, agg.group.origin) == \
        ("distinct_count", 3, 3.0, "seq", 5, None)


# ---- runners and the cache -----------------------------------------------------------------------

def test_cache_hits_until_expiry_or_bypass():
    r = reader_with([(1, 1, {})])
    runner = MeshQueryRunner(r, enable_cache=True)
    q = Q.between(1, 0, 99)
    assert len(runner.execute(q)) == 1
    r.append(1, 2, b"{}")
    assert len(runner.execute(q)) == 1
    assert len(runner.execute(q, ExecuteOptions(bypass_cache=True))) == 2
    assert len(runner.execute(q)) == 1  # the bypass neither read nor refreshed the entry
    zero = ExecuteOptions(cache_policy=CachePolicy.time_bound(0))
    assert len(runner.execute(Q.latest(1), zero)) == 1
    r.append(1, 3, b"{}")
    assert runner.execute(Q.latest(1), zero)[0].seq == 3
    assert len(MeshQueryRunner(r).execute(q)) == 3  # no cache: sees every append


def test_async_runner_shares_the_sync_runners_cache():
    r = reader_with([(1, 1, {})])
    sync = MeshQueryRunner(r, enable_cache=True)
    q = Q.between(1, 0, 99)
    sync.execute(q)
    r.append(1, 2, b"{}")

    async def main():
        shared = await AsyncMeshQueryRunner.from_sync(sync).execute(q)
        own = await AsyncMeshQueryRunner(r, enable_cache=True).execute(q)
        with pytest.raises(DeriRaError) as e:
            await AsyncMeshQueryRunner(r).execute(deep_not_query())
        return shared, own, e.value

    shared, own, error = asyncio.run(main())
    assert len(shared) == 1 and len(own) == 2
    assert error.kind == "planner_error" and "TooDeep" in str(error)
    with pytest.raises(RuntimeError):
        AsyncMeshQueryRunner(r).execute(q)


def deep_not_query():
    p = P.exists("seq")
    for _ in range(5000):
        p = P.not_(p)
    return Q.filter(Q.latest(1), p)


def test_a_deep_filter_chain_runs_on_the_async_worker():
    r = reader_with([(1, s, {}) for s in range(3)])
    q = Q.between(1, 0, 9)
    for _ in range(5000):
        q = Q.filter(q, P.exists("seq"))

    async def main():
        return await AsyncMeshQueryRunner(r).execute(q)

    assert len(asyncio.run(main())) == 3
    with pytest.raises(DeriRaError) as e:
        MeshQueryRunner(r).execute(deep_not_query())
    assert e.value.kind == "planner_error"
    assert str(e.value).startswith("planner error: Filter predicate rebuild failed: TooDeep {")


def test_nesting_a_query_shares_its_input_so_deep_chains_build_at_once():
    # Copying every level into the next took seconds per thousand levels here.
    started = time.perf_counter()
    q = Q.between(1, 0, 9)
    first = Q.filter(q, P.exists("seq"))
    q = first
    for _ in range(20_000):
        q = Q.filter(q, P.exists("seq"))
    b = Q.builder().between(1, 0, 9)
    for _ in range(20_000):
        b = b.filter(P.exists("seq"))
    assert time.perf_counter() - started < 2.0
    r = reader_with([(1, s, {}) for s in range(3)])
    assert len(run(r, q)) == len(run(r, b.build())) == 3
    assert repr(first) == repr(Q.filter(Q.between(1, 0, 9), P.exists("seq")))


def test_unknown_chains_give_empty_reads_not_errors():
    runner = MeshQueryRunner(InMemoryChainReader())
    assert runner.execute(Q.latest(404)) == []
    assert runner.execute(Q.count(Q.latest(404)))[0].decode_aggregate().count == 0


def test_every_method_has_a_stub():
    import ast
    import os
    import _vyx
    root = os.environ.get("VYX_SOURCE_DIR") or os.path.join(os.path.dirname(__file__), "..", "..", "..")
    tree = ast.parse(open(os.path.join(root, "python", "vyx", "__init__.pyi")).read())
    stubs = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    for name in ("MeshQuery", "QueryBuilder", "Predicate", "LineageEntry", "InMemoryChainReader", "CachePolicy",
                 "ExecuteOptions", "ResultRow", "JoinedRow", "WindowBoundary", "GroupKey", "AggregateResult",
                 "MeshQueryRunner", "AsyncMeshQueryRunner"):
        declared = {n.name for n in stubs[name].body if isinstance(n, ast.FunctionDef)}
        public = {m for m in dir(getattr(_vyx, name)) if not m.startswith("_")}
        assert public <= declared, (name, public - declared)
