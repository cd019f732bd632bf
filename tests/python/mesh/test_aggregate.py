"""Bucketed aggregation over a node's capability fold from Python: every matcher, grouping and
aggregation kind over one staged fold, the argument checks in their order, the exact error
texts; and synthetic peers staying local (never forwarded, never given a session)."""

import json
import time

import pytest

import vyx
from mesh_helpers import connect_pair, mesh

PEERS = {
    0: ["hardware.gpu"],
    1: ["hardware.gpu", "hardware.gpu.model=h100", "hardware.memory_gb=12", "software.python=1.10.0"],
    2: ["hardware.gpu.model=a100", "hardware.memory_gb=+3", "software.python=1.1.9"],
    3: ["hardware.memory_gb=-4", "hardware.gpux", "software.python=1.2.0+build7"],
    255: [],
}


@pytest.fixture
def node():
    n = mesh()
    for peer, tags in PEERS.items():
        n._test_inject_synthetic_peer_with_tags(peer, tags)
    yield n
    n.shutdown()


def j(kind, **kw):
    return json.dumps({"kind": kind, **kw})


PUBLISHER = j("publisher")
COUNT = j("count")
MEMORY = "hardware.memory_gb"


def versions(**bounds):
    return j("version_range", axis_key="software.python", **bounds)


@pytest.mark.parametrize(
    "matcher, group_by, aggregation, rows",
    [
        (None, PUBLISHER, COUNT, [("0x0", 1), ("0x1", 1), ("0x2", 1), ("0x3", 1), ("0xff", 1)]),
        (None, j("state"), COUNT, [("idle", 5)]),
        (None, j("region"), j("distinct_publishers"), [("(none)", 5)]),
        (None, j("class"), COUNT, None),  # one bucket per class id, "0x..." each
        # hardware.gpux is no stem of hardware.gpu
        (None, j("tag_stem", prefix="hardware.gpu"), COUNT, [("(present)", 2), ("model", 2)]),
        (None, j("tag_value", axis="hardware", key="gpu.model"), j("distinct_publishers"), [("a100", 1), ("h100", 1)]),
        (None, j("state"), j("distinct_values", axis="hardware", key="gpu.model"), [("idle", 2)]),
        # 12, +3 and -4: the negative value is skipped
        (None, j("state"), j("min_numeric_tag", axis_key=MEMORY), [("idle", 3)]),
        (None, j("state"), j("max_numeric_tag", axis_key=MEMORY), [("idle", 12)]),
        (None, j("state"), j("sum_numeric_tag", axis_key=MEMORY), [("idle", 15)]),
        (None, j("state"), j("sum_numeric_tag", axis_key="gpu.count"), [("idle", 0)]),
        (j("exact", value="hardware.gpu"), PUBLISHER, COUNT, [("0x0", 1), ("0x1", 1)]),
        (j("prefix", value="hardware.gpu"), PUBLISHER, COUNT, [("0x0", 1), ("0x1", 1), ("0x2", 1), ("0x3", 1)]),
        (j("axis", axis="software"), PUBLISHER, COUNT, [("0x1", 1), ("0x2", 1), ("0x3", 1)]),
        (j("axis_key", axis="hardware", key="gpu.model"), PUBLISHER, COUNT, [("0x1", 1), ("0x2", 1)]),
        # semantic-version order: 1.10.0 is above 1.2.0, 1.2.0+build7 sorts after 1.2.0
        (versions(min="1.2.0"), PUBLISHER, COUNT, [("0x1", 1), ("0x3", 1)]),
        (versions(max="1.2.0"), PUBLISHER, COUNT, [("0x2", 1)]),
        (versions(min="not-a-version"), PUBLISHER, COUNT, [("0x1", 1), ("0x2", 1), ("0x3", 1)]),
        (j("version_range", axis_key="python"), PUBLISHER, COUNT, []),
    ],
)
def test_aggregations_over_a_staged_fold(node, matcher, group_by, aggregation, rows):
    got = node.capability_aggregate(matcher, group_by, aggregation)
    assert all(list(r) == ["bucket", "value"] for r in got)
    if rows is None:
        assert sum(r["value"] for r in got) == 5 and all(r["bucket"].startswith("0x") for r in got)
    else:
        assert [(r["bucket"], r["value"]) for r in got] == rows


def test_an_empty_fold_aggregates_to_nothing():
    with mesh() as n:
        assert n.capability_aggregate(None, PUBLISHER, COUNT) == []
        assert n.capability_aggregate(None, j("tag_stem", prefix="x"), j("sum_numeric_tag", axis_key=MEMORY)) == []


@pytest.mark.parametrize(
    "args, prefix",
    [
        (("", PUBLISHER, COUNT), "matcher JSON: "),
        ((j("exact", value="a") + " x", PUBLISHER, COUNT), "matcher JSON: "),
        ((None, ' {"kind":"state"} x', COUNT), "group_by JSON: "),
        ((None, j("tag_value", axis="firmware", key="k"), COUNT), "group_by JSON: "),
        ((None, PUBLISHER, j("median")), "aggregation JSON: "),
        ((None, PUBLISHER, "{}"), "aggregation JSON: "),
    ],
)
def test_unreadable_texts_name_their_argument(node, args, prefix):
    with pytest.raises(ValueError) as e:
        node.capability_aggregate(*args)
    assert str(e.value).startswith(prefix)


def test_a_regex_matcher_is_refused_by_name(node):
    with pytest.raises(ValueError) as e:
        node.capability_aggregate(j("regex", pattern="gpu.*"), PUBLISHER, COUNT)
    assert str(e.value) == ('TagMatcher::Regex { pattern: "gpu.*" }: regular-expression matching is not '
                            "available; use one of the other matchers (Exact / Prefix / Axis / AxisKey / VersionRange)")


def test_types_are_checked_before_the_node():
    n = mesh()
    n.shutdown()
    for args, name in [((5, PUBLISHER, COUNT), "matcher_json"), ((None, None, COUNT), "group_by_json"),
                       ((None, PUBLISHER, b"{}"), "aggregation_json")]:
        with pytest.raises(TypeError, match=name):
            n.capability_aggregate(*args)
    with pytest.raises(TypeError):
        n.capability_aggregate(None, PUBLISHER)
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        n.capability_aggregate(None, "not json", COUNT)


def test_a_synthetic_peer_stays_in_its_own_fold():
    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        a._test_inject_synthetic_peer_with_tags(77, ["hardware.gpu"])
        a.announce_capabilities({"tags": ["team-a"]})
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and a.node_id not in b.find_nodes({}):
            time.sleep(0.02)
        # b heard a's own announcement, never the invented peer's
        assert b.find_nodes({}) == [a.node_id]
        assert 77 in a.find_nodes({"require_gpu": True})
        assert a.peer_count() == 1
        with pytest.raises(RuntimeError, match="^open_stream: "):
            a.open_stream(77, 1)
        a.open_stream(b.node_id, 1)  # the real peer has its session


def test_tag_buckets_agree_between_the_index_and_the_walk():
    # Without a matcher, tag groupings counted by entries or publishers come from the fold's tag
    # index; a matcher that every tagged entry passes ("prefix" "") makes the same query walk
    # the entries. Two spellings of one value in one entry count once either way.
    import random
    rng = random.Random(7)
    with mesh() as n:
        for peer in range(1, 200):
            tags = set()
            for _ in range(rng.randrange(0, 6)):
                tags.add(rng.choice([
                    f"hardware.gpu.vendor={rng.choice('ab')}", f"hardware.gpu.vendor:{rng.choice('ab')}",
                    "hardware.gpu", f"hardware.gpu.model={rng.choice('xyz')}", "hardware.gpux",
                    f"software.os={rng.choice(['linux', 'darwin'])}", "team-blue"]))
            n._test_inject_synthetic_peer_with_tags(peer, sorted(tags))
        everything = j("prefix", value="")
        for group_by in (j("tag_value", axis="hardware", key="gpu.vendor"), j("tag_stem", prefix="hardware.gpu"),
                         j("tag_value", axis="software", key="os"), j("tag_value", axis="hardware", key="gpu=x")):
            for aggregation in (COUNT, j("distinct_publishers")):
                indexed = n.capability_aggregate(None, group_by, aggregation)
                walked = n.capability_aggregate(everything, group_by, aggregation)
                assert indexed == walked, (group_by, aggregation)
        assert n.capability_aggregate(None, j("tag_value", axis="hardware", key="gpu.vendor"), COUNT)
