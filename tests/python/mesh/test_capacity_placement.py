"""A node's capability fold from Python without the network: the capacity ranking (buckets,
ties, limits, RTT cut-offs, sums) and Python predicates as placement filters, scored from a
native thread as placement code does. Peers are staged with the fold test hook."""

import json
import uuid

import pytest

import _vyx
import vyx
from mesh_helpers import mesh

# The score a filter gives a node, asked from a native thread as placement asks it.
score = _vyx._testing.placement_score


@pytest.fixture
def node():
    n = mesh()
    yield n
    n.shutdown()


def query(group_by, **kw):
    return json.dumps({"group_by": group_by, "limit": kw.pop("limit", 0), **kw})


PUBLISHER = {"kind": "publisher"}


def stage(node, peers):
    for peer, tags in peers.items():
        node._test_inject_synthetic_peer_with_tags(peer, tags)


def buckets(rows):
    return [(r["bucket"], r["available"]) for r in rows]


def test_an_empty_fold_ranks_nothing(node):
    assert node.capability_capacity_ranking(query(PUBLISHER)) == []


def test_rows_rank_by_available_then_bucket(node):
    stage(node, {1: ["hardware.gpu_vendor=nvidia"], 2: ["hardware.gpu_vendor=nvidia"],
                 3: ["hardware.gpu_vendor=amd"], 4: ["hardware.gpu_vendor=intel"]})
    by_vendor = {"kind": "tag_value", "axis": "hardware", "key": "gpu_vendor"}
    rows = node.capability_capacity_ranking(query(by_vendor))
    assert buckets(rows) == [("nvidia", 2), ("amd", 1), ("intel", 1)]  # amd < intel on the tie
    assert list(rows[0]) == ["bucket", "idle", "busy", "reserved", "available", "summed_capacity"]
    assert rows[0] == {"bucket": "nvidia", "idle": 2, "busy": 0, "reserved": 0, "available": 2,
                       "summed_capacity": None}
    assert buckets(node.capability_capacity_ranking(query(by_vendor, limit=1))) == [("nvidia", 2)]
    assert len(node.capability_capacity_ranking(query(by_vendor, limit=0))) == 3
    # The positional array form reads the same record.
    same = json.dumps([None, by_vendor, None, None, 1])
    assert buckets(node.capability_capacity_ranking(same)) == [("nvidia", 2)]
    matcher = {"kind": "exact", "value": "hardware.gpu_vendor=amd"}
    assert buckets(node.capability_capacity_ranking(query(by_vendor, matcher=matcher))) == [("amd", 1)]


def test_rtt_limit_keeps_publishers_within_it(node):
    stage(node, {1: [], 2: [], 3: []})
    q = query(PUBLISHER, max_rtt_ms=50)
    assert buckets(node.capability_capacity_ranking(q, {1: 50, 2: 51})) == [("0x1", 1)]  # 3 is unmapped
    assert node.capability_capacity_ranking(q) == []
    assert node.capability_capacity_ranking(q, {}) == []
    assert node.capability_capacity_ranking(q, rtt_map=None) == []
    # Without a limit the map is not looked at.
    assert len(node.capability_capacity_ranking(query(PUBLISHER), {1: 10**6})) == 3
    # A later key converting to the same id wins: True is node 1.
    assert buckets(node.capability_capacity_ranking(q, {1: 99, True: 5})) == [("0x1", 1)]


@pytest.mark.parametrize(
    "axis_key, peers, summed",
    [
        (None, {1: ["hardware.vram_gb=8"]}, None),
        ("hardware.vram_gb", {1: ["hardware.vram_gb=8"], 2: ["hardware.vram_gb=+16"]}, 24),
        ("hardware.vram_gb", {1: ["hardware.vram_gb=-8"], 2: ["hardware.vram_gb=1.5"], 3: []}, 0),
        ("hardware.absent", {1: ["hardware.vram_gb=8"]}, 0),
        ("elsewhere.vram_gb", {1: ["hardware.vram_gb=8"]}, None),
        ("novalue", {1: ["hardware.vram_gb=8"]}, None),
    ],
)
def test_sums_of_one_tag_per_bucket(node, axis_key, peers, summed):
    stage(node, peers)
    rows = node.capability_capacity_ranking(query({"kind": "class"}, sum_axis_key=axis_key))
    assert [r["summed_capacity"] for r in rows] == [summed]


@pytest.mark.parametrize(
    "args, exc, text",
    [
        (("{\"limit\": 0}",), ValueError, "CapacityQuery JSON: missing field `group_by`"),
        ((query(PUBLISHER) + " x",), ValueError, "CapacityQuery JSON: "),
        ((query(PUBLISHER, matcher={"kind": "regex", "pattern": "a.*"}),), ValueError, "CapacityQuery JSON: "),
        ((json.dumps({"group_by": PUBLISHER, "limit": 0, "extra": 1}),), None, None),
        ((b"{}",), TypeError, "query_json"),
        ((query(PUBLISHER), [1]), TypeError, "rtt_map"),
        ((query(PUBLISHER), {-1: 5}), OverflowError, None),
        ((query(PUBLISHER), {1: 2**32}), OverflowError, None),
        ((query(PUBLISHER), {"a": 5}), TypeError, None),
    ],
)
def test_ranking_refusals(node, args, exc, text):
    if exc is None:
        assert node.capability_capacity_ranking(*args) == []
        return
    with pytest.raises(exc) as info:
        node.capability_capacity_ranking(*args)
    if text:
        assert text in str(info.value)


def test_a_shut_down_mesh_refuses_the_fold_methods():
    n = mesh()
    n.shutdown()
    for call in (lambda: n.capability_capacity_ranking(query(PUBLISHER)),
                 lambda: n.register_placement_filter("x", lambda c: True)):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


# --- placement filters ------------------------------------------------------------------------


@pytest.fixture
def filter_id(node):
    fid = "test-" + uuid.uuid4().hex
    yield fid
    node.unregister_placement_filter(fid)


def test_a_predicate_sees_the_candidate_and_decides(node, filter_id):
    stage(node, {7: ["gpu-pool", "hardware.gpu_vendor=nvidia"], 8: ["cpu-only"]})
    seen = []

    def predicate(candidate):
        seen.append(candidate)
        return "gpu-pool" in candidate["tags"]

    assert node.register_placement_filter(filter_id, predicate) is True
    assert node.has_placement_filter(filter_id)
    assert score(filter_id, 7) == 1.0
    assert score(filter_id, 8) is None
    assert score(filter_id, 999) is None  # unknown to the fold: not asked
    assert [c["node_id"] for c in seen] == [7, 8]
    assert list(seen[0]) == ["node_id", "tags", "metadata"]
    assert sorted(seen[0]["tags"]) == ["gpu-pool", "hardware.gpu_vendor=nvidia"]
    assert seen[0]["metadata"] == {}


def test_the_first_registration_of_an_id_stays(node, filter_id):
    stage(node, {7: []})
    assert node.register_placement_filter(filter_id, lambda c: True)
    assert node.register_placement_filter(filter_id, lambda c: False) is False
    assert score(filter_id, 7) == 1.0
    assert node.unregister_placement_filter(filter_id) is True
    assert node.unregister_placement_filter(filter_id) is False
    assert not node.has_placement_filter(filter_id)
    assert score(filter_id, 7) is None


class Boom(Exception):
    pass


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


def raising(exc):
    def predicate(candidate):
        raise exc

    return predicate


@pytest.mark.parametrize(
    "predicate, line",
    [
        (lambda c: 1, "predicate returned non-bool for candidate 0x2a: "),
        (lambda c: None, "predicate returned non-bool for candidate 0x2a: "),
        (raising(Boom("bad node")), "predicate raised for candidate 0x2a: Boom: bad node; vetoing\n"),
        (raising(Unprintable()), "predicate raised for candidate 0x2a: Unprintable: <exception str() failed>; vetoing"),
    ],
)
def test_failing_predicates_veto_with_one_line(node, filter_id, capfd, predicate, line):
    stage(node, {42: []})
    node.register_placement_filter(filter_id, predicate)
    assert score(filter_id, 42) is None
    err = capfd.readouterr().err
    assert err.startswith(f"PyPlacementFilter[{filter_id}]: ")
    assert line in err
    assert err.count("\n") == 1


def test_registration_refusals(node, filter_id):
    with pytest.raises(TypeError, match="^predicate must be callable as predicate\\(candidate: dict\\) -> bool$"):
        node.register_placement_filter(filter_id, 5)
    assert not node.has_placement_filter(filter_id)
    with pytest.raises(TypeError):
        node.register_placement_filter(5, lambda c: True)


def test_the_registry_is_shared_by_every_mesh_of_the_process(node, filter_id):
    other = mesh()
    try:
        assert node.register_placement_filter(filter_id, lambda c: True)
        assert other.has_placement_filter(filter_id)
        assert other.register_placement_filter(filter_id, lambda c: True) is False
    finally:
        other.shutdown()


@pytest.mark.parametrize(
    "vendor, name",
    [("NVIDIA", "nvidia"), ("Amd", "amd"), ("intel", "intel"), ("APPLE", "apple"), ("qualcomm", "qualcomm"),
     ("", "unknown"), (" nvidia", "unknown"), ("nvidia ", "unknown"), ("voodoo", "unknown")],
)
def test_normalize_gpu_vendor(vendor, name):
    assert vyx.normalize_gpu_vendor(vendor) == name
    assert vyx.normalize_gpu_vendor(vendor=vendor) == name


def test_normalize_gpu_vendor_takes_only_a_str():
    with pytest.raises(TypeError, match="vendor"):
        vyx.normalize_gpu_vendor(1)
