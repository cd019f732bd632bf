"""Random chains and random queries, each answered by the engine and by SQLite over the same
events, compared to the byte.

SQLite finds the values (json `->` on the stored document), groups, joins and orders; the rules
where the engine's answer is its own are written into the comparison here: the strict JSON the
engine reads (no NaN or Infinity tokens, no lone surrogates, at most 128 levels, a number beyond
the float range spoils the document, the last of a repeated member counts), integers held as
unsigned or signed 64-bit and every other number as a float, the text a value projects to,
group order by the little-endian bytes of the key, sums in input order, the lower-neighbour
percentile over the IEEE total order, and windows sorted by (seq, origin).

DERIRA_DIFF_CASES sets the number of random chain sets (each runs a dozen queries);
DERIRA_DIFF_SEED the first seed; DERIRA_BIG_EVENTS runs big_chains.py at that size too.
"""

import asyncio
import decimal
import json
import math
import os
import random
import re
import sqlite3
import struct
import threading
import time

import pytest

from vyx import (AsyncMeshQueryRunner, CachePolicy, ExecuteOptions, InMemoryChainReader, LineageEntry, MeshQuery,
                 MeshQueryRunner, Predicate)

Q = MeshQuery
P = Predicate
SETS = int(os.environ.get("DERIRA_DIFF_CASES", "250"))
SEED = int(os.environ.get("DERIRA_DIFF_SEED", "1"))
U64 = 2 ** 64
OFF = 2 ** 63  # SQLite integers are signed: origins and seqs are stored shifted by this


# ---- the document the engine reads ---------------------------------------------------------------

class Invalid(Exception):
    pass


def _refuse(_):
    raise Invalid()


def _int(text):
    v = int(text)
    if text == "-0":
        return -0.0
    if -OFF <= v < U64:
        return v
    return _float(text)


def _float(text):
    v = float(text)
    if math.isinf(v):
        raise Invalid()
    return v


def _check(v, depth):
    if depth > 128:
        raise Invalid()
    if isinstance(v, str):
        if any(0xD800 <= ord(c) <= 0xDFFF for c in v):
            raise Invalid()
    elif isinstance(v, dict):
        for k, x in v.items():
            _check(k, depth)
            _check(x, depth + 1)
    elif isinstance(v, list):
        for x in v:
            _check(x, depth + 1)


def document(raw):
    """The payload as the engine reads it, or Invalid."""
    try:
        text = raw.decode("utf-8")
        v = json.loads(text, parse_int=_int, parse_float=_float, parse_constant=_refuse)
        _check(v, 1)
        return v
    except (Invalid, ValueError, RecursionError):
        raise Invalid()


def float_text(v):
    """A float's text in a row's fields and projections."""
    if v == 0:
        return "-0.0" if math.copysign(1, v) < 0 else "0.0"
    sign = "-" if v < 0 else ""
    _, digs, exp = decimal.Decimal(repr(abs(v))).normalize().as_tuple()
    d = "".join(map(str, digs))
    k = len(d) + exp
    if -4 <= k <= 16:
        if k >= len(d):
            body = d + "0" * (k - len(d)) + ".0"
        elif k <= 0:
            body = "0." + "0" * -k + d
        else:
            body = d[:k] + "." + d[k:]
    else:
        body = d[0] + ("." + d[1:] if len(d) > 1 else "") + "e" + ("+" if k - 1 >= 0 else "-") + str(abs(k - 1))
    return sign + body


def json_string(s):
    out = ['"']
    for c in s:
        if c in '"\\':
            out.append("\\" + c)
        elif c in "\n\t\r\b\f":
            out.append({"\n": "\\n", "\t": "\\t", "\r": "\\r", "\b": "\\b", "\f": "\\f"}[c])
        elif ord(c) < 0x20:
            out.append("\\u%04x" % ord(c))
        else:
            out.append(c)
    out.append('"')
    return "".join(out)


def projection(v):
    """The compact text a value projects to (join keys, distinct values)."""
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return "null"
    if isinstance(v, int):
        return str(v)
    if isinstance(v, float):
        return float_text(v)
    if isinstance(v, str):
        return json_string(v)
    if isinstance(v, list):
        return "[" + ",".join(projection(x) for x in v) + "]"
    return "{" + ",".join(json_string(k) + ":" + projection(v[k]) for k in sorted(v, key=lambda k: k.encode())) + "}"


def numeric(v):
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    if isinstance(v, (int, float)):
        return float(v)
    return None


def fields(v, prefix=""):
    """The (path, text) fields of a payload's row view, in order."""
    if isinstance(v, dict):
        for k in sorted(v, key=lambda k: k.encode()):
            yield from fields(v[k], k if not prefix else prefix + "." + k)
    elif not prefix or v is None or isinstance(v, list):
        return
    elif isinstance(v, bool):
        yield prefix, "true" if v else "false"
    elif isinstance(v, str):
        yield prefix, v
    elif isinstance(v, int):
        yield prefix, str(v)
    else:
        yield prefix, float_text(v)


def store_text(v):
    """The document as SQLite is given it: Python's own dump keeps every value's type."""
    return json.dumps(v, ensure_ascii=False, allow_nan=False)


# ---- random chains ------------------------------------------------------------------------------

INT_TEXTS = ["1" + "0" * 299, "1" + "0" * 300, "1" + "0" * 308, "0", "1", "-1", "7", "-0", str(2 ** 63 - 1), str(-2 ** 63), str(2 ** 63), str(2 ** 64 - 1), str(2 ** 64),
             str(-2 ** 63 - 1), str(2 ** 53), str(2 ** 53 + 1), str(-(2 ** 53) - 1), "1" + "0" * 30]
FLOAT_TEXTS = ["0.0", "-0.0", "1.5", "-2.25", "1e16", "1.5E16", "1e-5", "1e-7", "2.5e-7", "1e308",
               "5e-324", "0.1", "1e15", "123456789.125", "1.00", "1E2", "0e0", "-0e-3", "3.0e+0", "1e-400", "-7.5",
               "0e999", "1e-999", "123456789012345678901234567890e-10", "0.000000000000000000000000001e27",
               "18446744073709551615.0", "-9223372036854775808.0", "4.9406564584124654e-324", "1.7976931348623157e308",
               "2.2250738585072011e-308", "9007199254740993.0", "0.30000000000000004", "1" + "0" * 400 + "e-400"]
# Numbers beyond the float range: the document that holds one is no document.
OUT_OF_RANGE = ["9" * 320, "2" + "0" * 308, "1e400", "-1e400"]
STRINGS = ["", "a", "a/b", "\u00e9t\u00e9", "\U0001F600x", 'q"uo"te', "back\\slash", "\u00fcn\u00ef", "\u65e5\u672c", "\U0001F600", "tab\t", "7", "12",
           "null", "a.b", "\u2028", "\x01", "gold", "gold "]
KEYS = ["x", "g", "s", "n", "a.b", "origin", "seq", "\u00e9", "q\"k", "", "a", "b", "n.a", "x.", ".x"]


def written(rng, text):
    """A string's JSON text, now and then with characters written as escapes the reader decodes."""
    if rng.random() < 0.7:
        return json_string(text)
    out = ['"']
    for c in text:
        r = rng.random()
        if c in '"\\' or ord(c) < 0x20:
            out.append(json_string(c)[1:-1] if r < 0.5 else "\\u%04x" % ord(c))
        elif r < 0.3 and ord(c) > 0xFFFF:
            v = ord(c) - 0x10000
            out.append("\\u%04x\\u%04X" % (0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF)))
        elif r < 0.3:
            out.append("\\u%04x" % ord(c) if r < 0.15 else "\\u%04X" % ord(c))
        elif c == "/" and r < 0.6:
            out.append("\\/")
        else:
            out.append(c)
    return "".join(out) + '"'


def space(rng):
    return rng.choice(["", "", "", " ", "\n", "\t", " \r\n "])


def number_text(rng):
    r = rng.random()
    return rng.choice(OUT_OF_RANGE if r < 0.01 else INT_TEXTS if r < 0.6 else FLOAT_TEXTS)


def value_text(rng, depth=0):
    r = rng.random()
    if r < 0.35:
        return number_text(rng)
    if r < 0.6:
        return written(rng, rng.choice(STRINGS))
    if r < 0.7:
        return rng.choice(["true", "false", "null"])
    if r < 0.8 and depth < 3:
        return "[" + ",".join(value_text(rng, depth + 1) for _ in range(rng.randrange(3))) + "]"
    if depth < 3:
        return object_text(rng, depth + 1)
    return "null"


def object_text(rng, depth=0):
    members = []
    for _ in range(rng.randrange(4)):
        members.append(written(rng, rng.choice(KEYS + ["a", "b"])) + space(rng) + ":" + space(rng) + value_text(rng, depth))
    return "{" + ",".join(members) + "}"


def payload(rng):
    """One event: mostly an object with the fields the queries look at."""
    r = rng.random()
    if r < 0.04:
        return rng.choice([b"raw \xff bytes", b"", b"[1,2]", b"\"str\"", b"12", b"{\"x\": NaN}", b"{\"x\": Infinity}",
                           b"{\"x\":\"\\ud800\"}", b"{\"x\": 1,}", b"\xef\xbb\xbf{}", b" {\"x\": 4} \n"])
    if r < 0.06:
        depth = rng.choice([126, 127, 128, 129])
        return ("{\"x\": 1, \"d\": " + "[" * (depth - 1) + "]" * (depth - 1) + "}").encode()
    members = []
    if rng.random() < 0.85:
        members.append(written(rng, "x") + ':' + space(rng) + (value_text(rng) if rng.random() < 0.25 else number_text(rng)))
    if rng.random() < 0.8:
        members.append(written(rng, "g") + ':' + rng.choice(['0', '1', '2', '"1"', 'null', 'true', '1.0', '{"b":1,"a":2}',
                                                             '{"a":2,"b":1}', '[1]', written(rng, rng.choice(STRINGS))]))
    if rng.random() < 0.5:
        members.append('"n":' + object_text(rng, 1))
    if rng.random() < 0.5:
        members.append(written(rng, rng.choice(KEYS)) + ":" + value_text(rng))
    if rng.random() < 0.05 and members:
        members.append('"x":' + number_text(rng))  # a repeated member: the last counts
    rng.shuffle(members)
    return (space(rng) + "{" + (", " if rng.random() < 0.3 else ",").join(members) + space(rng) + "}" + space(rng)).encode()


ORIGINS = [0, 1, 2, 256, 2 ** 63, U64 - 1]


def chains(rng):
    """{(origin, seq): payload} in the order of their appends."""
    events = {}
    for origin in rng.sample(ORIGINS, 3):
        # Now and then a chain of a few thousand, appended in any order and partly twice.
        n, spread = (rng.randrange(1, 30), 40) if rng.random() < 0.98 else (rng.randrange(1200, 2500), 3000)
        base = rng.choice([0, 0, 250, U64 - spread])
        for _ in range(n):
            seq = min(U64 - 1, base + rng.randrange(spread))
            events.pop((origin, seq), None)
            events[(origin, seq)] = payload(rng)  # a later append to one position replaces it
    return events


# ---- SQLite over the same events ----------------------------------------------------------------

def le8(v):
    return (v + OFF).to_bytes(8, "little")


def connect(events):
    db = sqlite3.connect(":memory:")
    db.create_function("proj", 1, lambda t: None if t is None else projection(document(t.encode())), deterministic=True)
    db.create_function("num", 1, lambda t: None if t is None else numeric(document(t.encode())), deterministic=True)
    db.create_function("le8", 1, lambda v: le8(v), deterministic=True)
    db.create_function("le16", 2, lambda o, s: le8(o) + le8(s), deterministic=True)
    db.create_function("unshift", 1, lambda v: float(v + OFF), deterministic=True)
    db.execute("create table ev(o integer, s integer, raw blob, doc text)")
    rows = []
    for (o, s), raw in events.items():
        try:
            doc = store_text(document(raw))
        except Invalid:
            doc = None
        rows.append((o - OFF, s - OFF, raw, doc))
    db.executemany("insert into ev values (?, ?, ?, ?)", rows)
    return db


def sql_path(path):
    return "$" + "".join('."' + seg + '"' for seg in path.split("."))


def src_table(db, name, rows):
    """A table of a query's input rows, `ord` their order."""
    db.execute(f"drop table if exists {name}")
    db.execute(f"create table {name}(ord integer, o integer, s integer, raw blob, doc text)")
    db.executemany(f"insert into {name} values (?, ?, ?, ?, ?)", [(i,) + tuple(r) for i, r in enumerate(rows)])


def read_rows(db, origin, start, end):
    """The rows of between(origin, start, end): (o, s, raw, doc), shifted, ascending seq."""
    return db.execute("select o, s, raw, doc from ev where o = ? and s >= ? and s < ? order by s",
                      (origin - OFF, start - OFF, end - OFF)).fetchall()


def read_one(db, origin, seq):
    return db.execute("select o, s, raw, doc from ev where o = ? and s = ?", (origin - OFF, seq - OFF)).fetchall()


# ---- random queries ------------------------------------------------------------------------------

PATHS = ["x", "g", "n.a", "n.b", "n", "s", "missing", "a.b", "origin", "seq", "", "n.a.b", "\u00e9", "x.", ".x", "a",
         "n.x", "n.n", "n.\u00e9"]


def predicate(rng, depth=0):
    r = rng.random()
    path = rng.choice(PATHS + ["x", "x", "g"])
    if depth < 2 and r < 0.2:
        return _combine([predicate(rng, depth + 1) for _ in range(rng.randrange(3))], rng.random() < 0.5)
    if depth < 2 and r < 0.3:
        p, f = predicate(rng, depth + 1)
        return P.not_(p), lambda fs, f=f: not f(fs)
    if r < 0.55:
        return P.exists(path), lambda fs: any(k == path for k, _ in fs)
    if r < 0.8:
        want = rng.choice(["1", "7", "gold", "true", "null", "0.0", "-0.0", "1e+16", "18446744073709551615",
                           "-9223372036854775808", "1.0", "100.0", "0.00001", "q\"uo\"te", "00000000000000ff"])
        return P.equals(path, want), lambda fs: any(k == path and v == want for k, v in fs)
    t = rng.choice([0.0, 1.0, -1.0, 7.0, 1e16, 2.0 ** 63, -0.0, 5e-324, 1e308])
    t2 = max(t, rng.choice([t, t + 10.0, 1e300]))
    nums = lambda fs: [_num_text(v) for k, v in fs if k == path and _num_text(v) is not None]
    if r < 0.85:
        return P.numeric_at_least(path, t), lambda fs: any(v >= t for v in nums(fs))
    if r < 0.88:
        return P.numeric_at_most(path, t), lambda fs: any(v <= t for v in nums(fs))
    if r < 0.91:
        return P.numeric_in_range(path, t, t2), lambda fs: any(t <= v <= t2 for v in nums(fs))
    text = rng.choice(["", "g", "go", "1", "-", "q\"", "\u00fc", "0.0", "1.2", "1.2.3"])
    if r < 0.94:
        return P.string_prefix(path, text), lambda fs: any(k == path and v.startswith(text) for k, v in fs)
    if r < 0.97:
        return P.string_matches(path, text), lambda fs: any(k == path and text in v for k, v in fs)
    version = rng.choice(["0", "1", "1.2", "7.0.0", "1.2.3-beta", "x"])
    want = semver(version)
    return P.semver_at_least(path, version), lambda fs: want is not None and any(
        k == path and semver(v) is not None and semver(v) >= want for k, v in fs)


def semver(text):
    cut = min([i for i in (text.find("+"), text.find("-")) if i >= 0], default=len(text))
    parts = [x.strip(" \t\n\r\f\v") for x in text[:cut].split(".")]
    if len(parts) > 3 or not all(x and x.isascii() and x.isdigit() and int(x) < U64 for x in parts):
        return None
    return tuple(int(x) for x in parts) + (0,) * (3 - len(parts))


def _combine(kids, is_and):
    preds = [k for k, _ in kids]
    evals = [e for _, e in kids]
    if is_and:
        return P.and_(preds), lambda fs: all(e(fs) for e in evals)
    return P.or_(preds), lambda fs: any(e(fs) for e in evals)


NUMBER = re.compile(r"[+-]?(([0-9]+\.?[0-9]*|\.[0-9]+)([eE][+-]?[0-9]+)?|inf|infinity|nan)", re.IGNORECASE)


def _num_text(text):
    """A field's text as the numeric leaves read it: decimal syntax or the words inf and nan."""
    return float(text) if NUMBER.fullmatch(text) else None


def row_fields(o, s, doc):
    fs = [("origin", "%016x" % (o + OFF)), ("seq", str(s + OFF))]
    if doc is not None:
        fs += list(fields(document(doc.encode())))
    return fs


def varint(v):
    out = bytearray()
    while True:
        out.append((v & 0x7F) | (0x80 if v > 0x7F else 0))
        v >>= 7
        if not v:
            return bytes(out)


def windows_of(rows, size):
    """Tumbling windows over seq: [(start, end, [(origin, seq, payload)])], shifted rows in."""
    by_index = {}
    for o, s, raw, _ in rows:
        by_index.setdefault((s + OFF) // size, []).append((o + OFF, s + OFF, raw))
    out = []
    for index in sorted(by_index):
        start = index * size
        out.append((start, min(U64 - 1, start + size), sorted(by_index[index], key=lambda r: (r[1], r[0]))))
    return out


def encoded_row(o, s, raw):
    return varint(o) + varint(s) + varint(len(raw)) + raw


def window_payload(start, end, members):
    return varint(start) + varint(end) + varint(len(members)) + b"".join(encoded_row(*m) for m in members)


def join_key(key):
    """The SQL of a join key over table alias t: bytes, compared as the engine compares keys."""
    if key in ("origin", "seq"):
        return lambda t: f"le8({t}.{key[0]})"
    if key == "origin,seq":
        return lambda t: f"le16({t}.o, {t}.s)"
    return lambda t: f"cast(proj({t}.doc -> '{sql_path(key)}') as blob)"


def doc_of(raw):
    try:
        return store_text(document(raw))
    except Invalid:
        return None


WINDOW_SIZES = [1, 2, 3, 7, 10, 64, U64 - 1, 2 ** 63]


class Plan:
    """One query made twice: by the MeshQuery constructors and by the chaining builder (None
    where the builder has no such source); `pick` hands out either, the two must answer alike."""

    def __init__(self, query, builder):
        self.query, self.builder = query, builder

    def then(self, name, *args):
        return Plan(getattr(Q, name)(self.query, *args),
                    None if self.builder is None else getattr(self.builder, name)(*args))

    def pick(self, rng):
        return self.query if self.builder is None or rng.random() < 0.5 else self.builder.build()


def source(rng, events, depth=0):
    """A random input: a read, lineage rows or windows of another input, possibly filtered; the
    query and its rows as SQLite gives them (origin, seq shifted; payload; document)."""
    origin = rng.choice(sorted({o for o, _ in events}) * 4 + [3])
    seqs = sorted(s for o, s in events if o == origin) or [0]
    r = rng.random()
    if r < 0.08:
        seq = rng.choice(seqs)
        q, rows = Plan(Q.at(origin, seq), Q.builder().at(origin, seq)), (lambda db: read_one(db, origin, seq))
    elif r < 0.16:
        q, rows = Plan(Q.latest(origin), Q.builder().latest(origin)), (lambda db: read_one(db, origin, seqs[-1]))
    elif r < 0.24:
        # Lineage rows come in the order of their entries: unsorted seqs, equal seqs of several origins.
        entries = [(rng.choice(ORIGINS), rng.randrange(4), rng.choice([None, 0, 5, 6, 11, U64 - 1, rng.randrange(30)]))
                   for _ in range(rng.randrange(12))]
        q = Plan(Q.lineage_emit(rng.choice(ORIGINS), [LineageEntry(o, d, t) for o, d, t in entries],
                                rng.choice(["back", "forward"])), None)
        rows = lambda db: [(o - OFF, (t or 0) - OFF, b"", None) for o, _, t in entries]
    elif r < 0.34 and depth == 0:
        inner_q, inner = source(rng, events, depth + 1)
        size = rng.choice(WINDOW_SIZES)
        q = inner_q.then("window", size)
        rows = lambda db: [(-OFF, start - OFF, p, doc_of(p)) for start, end, members in windows_of(inner(db), size)
                           for p in [window_payload(start, end, members)]]
    elif r < 0.40 and depth == 0:
        # Inner joins, whose order is fixed: by right row then left for the hash strategy, by
        # key bytes then left, then right for the sort-merge one.
        (lq, lrows), (rq, rrows) = source(rng, events, depth + 1), source(rng, events, depth + 1)
        key = rng.choice(JOIN_KEYS)
        strategy = rng.choice(["hash_broadcast", "sort_merge"])
        q = lq.then("join", rq.pick(rng), "inner", key, strategy)

        def rows(db, lrows=lrows, rrows=rrows, key=key, strategy=strategy):
            src_table(db, "jl", lrows(db))
            src_table(db, "jr", rrows(db))
            k = join_key(key)
            order = f"{k('l')}, l.ord, r.ord" if strategy == "sort_merge" else "r.ord, l.ord"
            out = []
            for lo, ls, lraw, ro, rs, rraw in db.execute(
                    f"select l.o, l.s, l.raw, r.o, r.s, r.raw from jl l join jr r on {k('l')} = {k('r')} "
                    f"order by {order}"):
                p = b"\x01" + encoded_row(lo + OFF, ls + OFF, lraw) + b"\x01" + encoded_row(ro + OFF, rs + OFF, rraw)
                out.append((-OFF, -OFF, p, doc_of(p)))
            return out
    else:
        start = rng.choice([0, seqs[0], seqs[len(seqs) // 2]])
        end = min(U64 - 1, rng.choice([U64 - 1, seqs[-1] + 1, max(start + 1, seqs[len(seqs) // 2])]))
        if start >= end:
            start, end = 0, U64 - 1
        q = Plan(Q.between(origin, start, end), Q.builder().between(origin, start, end))
        rows = lambda db: read_rows(db, origin, start, end)
    # Filters stacked on a read are answered in one pass over the chain.
    for _ in range(rng.choice([0, 0, 0, 0, 0, 1, 1, 2, 3])):
        p, keep = predicate(rng)
        q, rows = q.then("filter", p), (lambda db, inner=rows, keep=keep:
                                   [r for r in inner(db) if keep(row_fields(r[0], r[1], r[3]))])
    return q, rows


GROUP_BY = [None, "origin", "seq", "origin,seq"]
# A group's key as SQL bytes: SQLite orders blobs as the engine orders group keys.
GROUP_SQL = {None: "x''", "origin": "le8(o)", "seq": "le8(s)", "origin,seq": "le16(o, s)"}
AGGREGATES = ["count", "sum", "avg", "min", "max", "percentile", "distinct_count"]


def shown_group(mode, o, s):
    """The group as the decoded row shows it."""
    return {None: None, "origin": ("origin", o + OFF, None), "seq": ("seq", None, s + OFF),
            "origin,seq": ("origin_seq", o + OFF, s + OFF)}[mode] if mode else None


def total_order(v):
    bits = struct.unpack("<q", struct.pack("<d", v))[0]
    return bits ^ 0x7FFFFFFFFFFFFFFF if bits < 0 else bits


def expected_aggregate(db, kind, mode, path, p):
    """The aggregate rows from SQLite: [(group, count, or the value's 8 bytes or None)]."""
    group = GROUP_SQL[mode]
    if kind in ("count", "distinct_count"):
        # origin and seq project as their own text; shifted, they stay as distinct as they were.
        value = "1" if kind == "count" else path[0] if path in ("origin", "seq") else f"proj(doc -> '{sql_path(path)}')"
        rows = db.execute(f"select {group}, min(o), min(s), count(distinct {value}), count(*) "
                          f"from src where {value} is not null group by 1 order by 1").fetchall()
        out = [(shown_group(mode, o, s), n if kind == "distinct_count" else total) for _, o, s, n, total in rows]
        return out or ([] if mode else [(None, 0)])
    # The float rules (a sum in input order, the lower-neighbour percentile) are Python's here.
    value = f"unshift({path[0]})" if path in ("origin", "seq") else f"num(doc -> '{sql_path(path)}')"
    groups = {}
    for key, o, s, v in db.execute(f"select {group}, o, s, {value} from src where {value} is not null "
                                   "order by 1, ord").fetchall():
        groups.setdefault(key, (shown_group(mode, o, s), []))[1].append(v)
    if mode is None and not groups:
        groups[b""] = (None, [])
    out = []
    for key in sorted(groups):
        g, vs = groups[key]
        if kind in ("sum", "avg"):
            acc = 0.0
            for v in vs:
                acc += v
            out.append((g, None if not vs else struct.pack("<d", acc if kind == "sum" else acc / len(vs))))
            if kind == "sum" and not vs:
                out[-1] = (g, struct.pack("<d", 0.0))
        elif not vs:
            out.append((g, None))
        elif kind in ("min", "max"):
            out.append((g, struct.pack("<d", (min if kind == "min" else max)(vs))))
        else:
            ordered = sorted(vs, key=total_order)
            idx = int(math.floor((len(vs) - 1) * min(1.0, max(0.0, p))))
            out.append((g, struct.pack("<d", ordered[idx])))
    return out


def got_aggregate(rows):
    out = []
    for r in rows:
        assert (r.origin, r.seq) == (0, 0)
        a = r.decode_aggregate()
        g = None if a.group is None else (a.group.kind, a.group.origin, a.group.seq)
        if a.kind in ("count", "distinct_count"):
            out.append((g, a.count))
        else:
            out.append((g, None if a.value is None else struct.pack("<d", a.value)))
    return out


def aggregate_case(rng, events, db, runner):
    q, rows = source(rng, events)
    src_table(db, "src", rows(db))
    kind = rng.choice(AGGREGATES)
    mode = rng.choice(GROUP_BY)
    group_by = None if mode is None else mode.split(",")
    path = rng.choice(PATHS + ["x"] * 20)
    p = rng.choice([0.0, 0.5, 0.95, 1.0, rng.random()])
    if kind == "count":
        query = q.then("count", group_by).pick(rng)
    elif kind == "percentile":
        query = q.then("percentile", path, p, group_by).pick(rng)
    else:
        query = q.then(kind, path, group_by).pick(rng)
    got = got_aggregate(runner.execute(query))
    want = expected_aggregate(db, kind, mode, path, p)
    if kind in ("min", "max"):
        # The two zeros compare equal: which one a minimum keeps is the float minimum's choice.
        got = [(g, v if v not in (struct.pack("<d", -0.0),) else struct.pack("<d", 0.0)) for g, v in got]
        want = [(g, v if v not in (struct.pack("<d", -0.0),) else struct.pack("<d", 0.0)) for g, v in want]
    return (kind, mode, path, p), got, want


JOIN_KEYS = ["origin", "seq", "origin,seq", "g", "x", "n", "n.a", "missing", "Origin"]
KINDS = {"inner": "join", "left_outer": "left join", "right_outer": "right join", "full_outer": "full join"}


def join_case(rng, events, db, runner):
    lq, lrows = source(rng, events)
    rq, rrows = source(rng, events)
    src_table(db, "l", lrows(db))
    src_table(db, "r", rrows(db))
    kind = rng.choice(list(KINDS))
    key = rng.choice(JOIN_KEYS)
    strategy = rng.choice(["hash_broadcast", "sort_merge"])
    k = join_key(key)
    order = "l.ord, r.ord"
    if strategy == "sort_merge" and kind == "inner":
        order = f"{k('l')}, l.ord, r.ord"
    elif strategy == "hash_broadcast" and kind == "inner":
        order = "r.ord, l.ord"
    want = db.execute(f"select l.o, l.s, l.raw, r.o, r.s, r.raw from l {KINDS[kind]} r on {k('l')} = {k('r')} "
                      f"order by {order}").fetchall()
    want = [(None if a is None else (a + OFF, b + OFF, c), None if d is None else (d + OFF, e + OFF, f))
            for a, b, c, d, e, f in want]
    got = []
    for row in runner.execute(lq.then("join", rq.pick(rng), kind, key, strategy).pick(rng)):
        assert (row.origin, row.seq) == (0, 0)
        j = row.decode_joined()
        got.append(tuple(None if x is None else (x.origin, x.seq, x.payload) for x in (j.left, j.right)))
    if kind != "inner":
        ordering = lambda t: repr(t)
        got, want = sorted(got, key=ordering), sorted(want, key=ordering)
    return (kind, key, strategy), got, want


def window_case(rng, events, db, runner):
    size = rng.choice(WINDOW_SIZES)
    q, rows = source(rng, events)
    want = windows_of(rows(db), size)
    got = []
    for row in runner.execute(q.then("window", size).pick(rng)):
        w = row.decode_window()
        assert (row.origin, row.seq) == (0, w.start)
        assert row.payload == window_payload(w.start, w.end, [(x.origin, x.seq, x.payload) for x in w.rows])
        got.append((w.start, w.end, [(x.origin, x.seq, x.payload) for x in w.rows]))
    return ("window", size), got, want


def read_case(rng, events, db, runner):
    q, rows = source(rng, events)
    want = [(o + OFF, s + OFF, raw) for o, s, raw, _ in rows(db)]
    query = q.pick(rng)
    got = [(x.origin, x.seq, x.payload) for x in runner.execute(query)]
    return ("read", repr(query)), got, want


CASES = [aggregate_case] * 6 + [join_case] * 3 + [window_case] * 2 + [read_case]


def run_set(seed):
    rng = random.Random(seed)
    events = chains(rng)
    reader = InMemoryChainReader()
    for (o, s), raw in events.items():
        reader.append(o, s, raw)
    db = connect(events)
    runner = MeshQueryRunner(reader)
    for n in range(12):
        what, got, want = rng.choice(CASES)(rng, events, db, runner)
        assert got == want, f"seed {seed}, case {n}: {what}"


@pytest.mark.parametrize("block", range(5))
def test_engine_agrees_with_sqlite(block):
    for seed in range(SEED + block * SETS // 5, SEED + (block + 1) * SETS // 5):
        run_set(seed)


# ---- the result cache over growing chains -------------------------------------------------------

def random_queries(rng, events, n):
    """Queries of every shape over `events`, each built twice so that equal plans meet."""
    db = connect(events)
    out = []
    for _ in range(n):
        state = rng.getstate()
        for _ in range(2):
            rng.setstate(state)
            fn = rng.choice(CASES)
            captured = []
            runner = _Capture(captured)
            fn(rng, events, db, runner)
            out.append(captured[0])
    return out


class _Capture:
    """Stands in for a runner to keep the query a case builds; answers it with nothing."""

    def __init__(self, into):
        self.into = into

    def execute(self, query):
        self.into.append(query)
        return []


# Pairs that differ in one field of the plan and answer differently: a cache keyed on less
# than the whole plan serves one the other's rows.
def near_pairs():
    b = Q.between(1, 0, 100)
    return [
        (Q.percentile(b, "x", 0.5), Q.percentile(b, "x", 0.95)),
        (Q.percentile(Q.between(3, 0, 9), "x", 0.5), Q.percentile(Q.between(3, 0, 9), "x", 0.49999999999999994)),
        (Q.filter(b, P.numeric_at_least("x", 10)), Q.filter(b, P.numeric_at_least("x", 20))),
        (Q.filter(b, P.numeric_in_range("x", 0, 10)), Q.filter(b, P.numeric_in_range("x", 0, 30))),
        (Q.filter(b, P.equals("g", "1")), Q.filter(b, P.equals("g", "2"))),
        (Q.filter(b, P.exists("x")), Q.filter(b, P.not_(P.exists("x")))),
        (Q.filter(b, P.and_([P.exists("x"), P.equals("g", "1")])), Q.filter(b, P.or_([P.exists("x"), P.equals("g", "1")]))),
        (Q.sum(b, "x"), Q.sum(b, "g")), (Q.sum(b, "x"), Q.avg(b, "x")), (Q.min(b, "x"), Q.max(b, "x")),
        (Q.count(b), Q.count(b, ["seq"])), (Q.count(b, ["origin"]), Q.count(b, ["origin", "seq"])),
        (Q.window(b, 10), Q.window(b, 11)), (Q.between(3, 0, 2), Q.between(3, 0, 3)),
        (Q.between(1, 0, 100), Q.between(2, 0, 100)), (Q.at(3, 1), Q.at(3, 2)), (Q.latest(1), Q.latest(2)),
        (Q.distinct_count(b, "g"), Q.distinct_count(b, "x")),
        (Q.join(b, Q.between(2, 0, 100), "inner", "g"), Q.join(b, Q.between(2, 0, 100), "inner", "g", "sort_merge")),
        (Q.join(Q.between(3, 0, 9), b, "inner", "g"), Q.join(Q.between(3, 0, 9), b, "left_outer", "g")),
        (Q.join(b, Q.between(2, 0, 100), "inner", "g"), Q.join(b, Q.between(2, 0, 100), "inner", "x")),
        (Q.lineage_emit(1, [LineageEntry(1, 0, 5)], "back"), Q.lineage_emit(1, [LineageEntry(1, 0, 6)], "back")),
    ]


def grow(reader, rng, origins, n):
    for _ in range(n):
        reader.append(rng.choice(origins), rng.randrange(100),
                      json.dumps({"x": rng.randrange(-50, 50), "g": rng.randrange(4)}).encode())


def answer(rows):
    return [(r.origin, r.seq, r.payload) for r in rows]


def test_cached_answers_are_the_fresh_answers_of_the_same_plan():
    rng = random.Random(SEED)
    reader = InMemoryChainReader()
    grow(reader, rng, [1, 2], 300)
    for seq in range(3):
        reader.append(3, seq, b'{"x": %d}' % (seq * 10))
    fresh, cached = MeshQueryRunner(reader), MeshQueryRunner(reader, enable_cache=True)
    forever = ExecuteOptions(cache_policy=CachePolicy.permanent())
    for a, b in near_pairs():
        assert answer(fresh.execute(a)) != answer(fresh.execute(b)), repr(a)
        assert answer(cached.execute(a, forever)) == answer(fresh.execute(a))
        assert answer(cached.execute(b, forever)) == answer(fresh.execute(b)), (repr(a), repr(b))
    # Random plans over a frozen store: a hit is only ever the answer of an equal plan.
    events = {}
    for seed in range(SEED, SEED + 20):
        events = chains(random.Random(seed))
        r2 = InMemoryChainReader()
        for (o, s), raw in events.items():
            r2.append(o, s, raw)
        f2, c2 = MeshQueryRunner(r2), MeshQueryRunner(r2, enable_cache=True)
        queries = random_queries(random.Random(seed), events, 30)
        random.Random(seed).shuffle(queries)
        for q in queries:
            # (as multisets: an outer hash join lists its unmatched keyed rows in any order)
            assert sorted(answer(c2.execute(q, forever))) == sorted(answer(f2.execute(q))), (seed, repr(q))


def test_a_growing_chain_is_never_answered_from_an_expired_or_bypassed_entry():
    rng = random.Random(SEED)
    reader = InMemoryChainReader()
    grow(reader, rng, [1], 50)
    runner = MeshQueryRunner(reader, enable_cache=True)
    zero = ExecuteOptions(cache_policy=CachePolicy.time_bound(0))
    bypass = ExecuteOptions(bypass_cache=True)
    count = Q.count(Q.between(1, 0, 2 ** 40))
    base = len(runner.execute(Q.between(1, 0, 2 ** 40), bypass))

    def appended():
        latest = reader.latest_seq(1)
        return latest - 999 if latest >= 1000 else 0

    def writer():
        for seq in range(1000, 21000):
            reader.append(1, seq, b'{"x": 1}')

    # Every answer lies between the chain's length before the call and after it, and never goes
    # back: an answer kept past its time or across a bypass would.
    t = threading.Thread(target=writer)
    t.start()
    try:
        last, calls = 0, 0
        while t.is_alive() or calls < 50:
            low = base + appended()
            n = runner.execute(count, zero if calls % 2 else bypass)[0].decode_aggregate().count
            high = base + appended()
            assert low <= n <= high and n >= last, (calls, low, n, high)
            last, calls = n, calls + 1
    finally:
        t.join()
    assert last == base + 20000
    # A time-bound entry serves its rows until its time is up, then the chain as it is.
    short = ExecuteOptions(cache_policy=CachePolicy.time_bound(0.3))
    q = Q.between(1, 0, 2 ** 40)
    first = answer(runner.execute(q, short))
    reader.append(1, 10 ** 12, b"{}")
    assert answer(runner.execute(q, short)) == first
    time.sleep(0.35)
    assert answer(runner.execute(q, short)) == first + [(1, 10 ** 12, b"{}")]


def test_threads_and_the_async_runner_sharing_one_cache_get_the_answers_of_their_own_plans():
    events = chains(random.Random(SEED + 7))
    reader = InMemoryChainReader()
    for (o, s), raw in events.items():
        reader.append(o, s, raw)
    queries = random_queries(random.Random(SEED), events, 60)
    fresh = MeshQueryRunner(reader)
    want = [sorted(answer(fresh.execute(q))) for q in queries]
    cached = MeshQueryRunner(reader, enable_cache=True)
    forever = ExecuteOptions(cache_policy=CachePolicy.permanent())
    failures = []

    def worker(seed):
        order = list(range(len(queries)))
        random.Random(seed).shuffle(order)
        for i in order * 3:
            if sorted(answer(cached.execute(queries[i], forever))) != want[i]:
                failures.append((seed, i))

    threads = [threading.Thread(target=worker, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()

    async def gather():
        runner = AsyncMeshQueryRunner.from_sync(cached)
        return await asyncio.gather(*(runner.execute(q, forever) for q in queries * 2))

    got = asyncio.run(gather())
    for t in threads:
        t.join()
    assert failures == []
    assert [sorted(answer(rows)) for rows in got] == want * 2


@pytest.mark.skipif(not os.environ.get("DERIRA_BIG_EVENTS"), reason="DERIRA_BIG_EVENTS not set")
def test_real_sizes():
    import big_chains
    big_chains.main(["--events", os.environ["DERIRA_BIG_EVENTS"], "--runs", "1", "--sqlite"])
