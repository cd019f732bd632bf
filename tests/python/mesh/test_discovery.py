"""Discovery from Python over a node's own capability fold: the finders, their scope and
requirement dictionaries and refusals, the tool listing; peers are staged with the test hook."""

import asyncio
import json
import math
import time

import pytest

import vyx
from mesh_helpers import connect_pair, mesh


@pytest.fixture
def node():
    n = mesh()
    yield n
    n.shutdown()


def test_an_empty_fold_finds_nothing(node):
    assert node.find_nodes({}) == []
    assert node.find_best_node({}) is None
    assert node.find_nodes_scoped({}, {}) == []
    assert node.discovered_nodes() == 0
    assert node.list_tools() == "[]"
    assert json.loads(node.list_tools()) == []


def test_finders_over_staged_peers(node):
    node._test_inject_synthetic_peer(42)
    node._test_inject_synthetic_peer_with_tags(7, ["gpu-pool", ""])  # an empty text is skipped
    node._test_inject_synthetic_peer_with_tags(3, ["gpu-pool"])
    node._test_inject_synthetic_peer_with_tags(3, ["gpu-pool"])  # a repeat is one node
    assert node.find_nodes({}) == [3, 7, 42]
    assert node.find_nodes({"require_tags": ["gpu-pool"]}) == [3, 7]
    assert node.find_nodes({"require_tags": ["absent"]}) == []
    # Equal scores (no weights) go to the lowest id; no match is None, never 0.
    assert node.find_best_node({"filter": {"require_tags": ["gpu-pool"]}}) == 3
    assert node.find_best_node({"filter": {"require_tags": ["absent"]}, "prefer_more_memory": 1}) is None
    assert node.find_nodes({"min_memory_gb": 0}) == [3, 7, 42]
    assert node.find_nodes({"min_memory_gb": 1}) == []  # no hardware stated counts as 0


def test_node_zero_is_a_node(node):
    node._test_inject_synthetic_peer(0)
    assert node.find_best_node({}) == 0
    assert node.find_nodes({}) == [0]


def test_scopes_narrow_the_candidates(node):
    node._test_inject_synthetic_peer_with_tags(5, ["scope:tenant:acme"])
    node._test_inject_synthetic_peer_with_tags(6, [])
    node._test_inject_synthetic_peer_with_tags(8, ["scope:subnet-local"])
    node._test_inject_synthetic_peer_with_tags(9, ["scope:region:eu"])
    cases = [
        ({}, [5, 6, 9]),
        ({"kind": None}, [5, 6, 9]),
        ({"kind": "globalOnly"}, [6]),
        ({"kind": "tenant", "tenant": "acme"}, [5, 6]),
        ({"kind": "tenants", "tenants": ["other", "acme"]}, [5, 6]),
        ({"kind": "tenant", "tenant": "other"}, [6]),
        ({"kind": "regions", "regions": ["", "eu"]}, [6, 9]),
        ({"kind": "region", "region": "us"}, [6]),
        ({"kind": "sameSubnet"}, []),  # no subnet policy: other nodes are outside
    ]
    for scope, expected in cases:
        assert node.find_nodes_scoped({}, scope) == expected, scope
    assert node.find_best_node_scoped({}, {"kind": "region", "region": "eu"}) == 6
    assert node.find_best_node_scoped({"filter": {"require_tags": ["scope:region:eu"]}}, {"kind": "region", "region": "eu"}) == 9


@pytest.mark.parametrize(
    "scope, exc, text",
    [
        ({"kind": "tenant"}, ValueError,
         "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'; refusing to widen the query to the whole mesh"),
        ({"kind": "tenant", "tenant": ""}, ValueError,
         "scope filter {'kind': 'tenant'} requires a non-empty 'tenant'; refusing to widen the query to the whole mesh"),
        ({"kind": "tenants", "tenants": ["", ""]}, ValueError,
         "scope filter {'kind': 'tenants'} requires a non-empty 'tenants'; refusing to widen the query to the whole mesh"),
        ({"kind": "ANY"}, ValueError,
         'unknown scope filter kind "ANY"; expected one of: any, global_only, same_subnet, tenant, tenants, region, regions'),
        ({"kind": "tenants", "tenants": "acme"}, TypeError, None),
    ],
)
def test_scope_refusals(node, scope, exc, text):
    for call in (lambda: node.find_nodes_scoped({}, scope), lambda: node.find_best_node_scoped({}, scope)):
        with pytest.raises(exc) as e:
            call()
        if text:
            assert str(e.value) == text


@pytest.mark.parametrize(
    "requirement, exc, text",
    [
        ({"filter": []}, TypeError, 'field "filter" must be a dict'),
        ({"prefer_more_vram": "high"}, TypeError, 'capability requirement weight "prefer_more_vram" must be a number'),
        ({"prefer_loaded_models": math.nan}, ValueError,
         'capability requirement weight "prefer_loaded_models" must be finite, got NaN; finite values outside '
         "[0.0, 1.0] are clamped, but nan and inf have no meaningful clamp"),
        ({"prefer_more_memory": -math.inf}, ValueError, None),
        ({"filter": {"require_modalities": ["text", "smell"]}}, ValueError,
         "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
        ({"filter": {"min_vram_gb": -1}}, OverflowError, None),
        ({"filter": {"require_gpu": 1}}, TypeError, None),
    ],
)
def test_requirement_refusals(node, requirement, exc, text):
    with pytest.raises(exc) as e:
        node.find_best_node(requirement)
    if text:
        assert str(e.value) == text


def test_accepted_dictionary_forms(node):
    node._test_inject_synthetic_peer(4)
    # Out-of-range weights are clamped, any case of a vendor or modality is read, and a GPU
    # requirement (from a vendor or a VRAM minimum) rules out a node that states none.
    assert node.find_best_node({"prefer_more_memory": 2, "prefer_more_vram": -0.5, "prefer_faster_inference": 1e300}) == 4
    assert node.find_nodes({"gpu_vendor": "NVIDIA", "require_gpu": False}) == []
    assert node.find_nodes({"min_vram_gb": 0}) == []
    assert node.find_nodes({"require_modalities": ["TEXT", "tool-use", "ToolUse"]}) == []
    assert node.find_nodes({"require_gpu": False, "unlisted": object()}) == [4]


def refusal(exc, param, target):
    return exc, f"^argument '{param}': .*{target}"


# Every dict argument, a node id out of range, and the asyncio forms: the message names the argument.
@pytest.mark.parametrize("call, exc, pattern", [
    (lambda n: n.find_nodes([]), *refusal(TypeError, "filter", "'list' object cannot be converted to 'dict'")),
    (lambda n: n.find_nodes_scoped({}, "any"), *refusal(TypeError, "scope", "'str' object")),
    (lambda n: n.find_best_node(1), *refusal(TypeError, "requirement", "'int' object")),
    (lambda n: n.find_best_node_scoped([], {}), *refusal(TypeError, "requirement", "'list' object")),
    (lambda n: n.find_best_node_scoped({}, []), *refusal(TypeError, "scope", "'list' object")),
    (lambda n: n.announce_capabilities([]), *refusal(TypeError, "caps", "'list' object")),
    (lambda n: n._test_inject_synthetic_peer(-1), *refusal(OverflowError, "node_id", "")),
    (lambda n: n._test_inject_synthetic_peer_with_tags(2**64, []), *refusal(OverflowError, "node_id", "")),
    (lambda n: n._test_inject_synthetic_peer("7"), *refusal(TypeError, "node_id", "'str' object")),
    (lambda n: vyx.AsyncVyxMesh(n).find_nodes([]), *refusal(TypeError, "filter", "'list' object")),
    (lambda n: vyx.AsyncVyxMesh(n).find_nodes_scoped({}, 5), *refusal(TypeError, "scope", "'int' object")),
    (lambda n: vyx.AsyncVyxMesh(n).find_best_node([]), *refusal(TypeError, "requirement", "'list' object")),
    (lambda n: vyx.AsyncVyxMesh(n).find_best_node_scoped({}, 5), *refusal(TypeError, "scope", "'int' object")),
    (lambda n: vyx.AsyncVyxMesh(n).announce_capabilities(()), *refusal(TypeError, "caps", "'tuple' object")),
])
def test_argument_type_errors_name_the_argument(node, call, exc, pattern):
    with pytest.raises(exc, match=pattern):
        call(node)


def test_type_checks_come_before_the_handle():
    n = mesh()
    n.shutdown()
    with pytest.raises(TypeError, match="^argument 'filter': 'list' object cannot be converted to 'dict'$"):
        n.find_nodes_scoped([], [])  # both wrong: the first is named
    with pytest.raises(TypeError):
        n.find_best_node_scoped({}, [])
    # A well-typed dict reaches the handle check before its content is read.
    for call in (
        lambda: n.find_nodes({"require_gpu": 1}),
        lambda: n.find_best_node({"filter": []}),
        lambda: n.find_nodes_scoped({}, {"kind": "ANY"}),
        n.discovered_nodes,
        n.list_tools,
        lambda: n._test_inject_synthetic_peer(1),
        lambda: n._test_inject_synthetic_peer_with_tags(1, []),
    ):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()
    with pytest.raises(OverflowError):
        n._test_inject_synthetic_peer(-1)
    with pytest.raises(TypeError):
        n._test_inject_synthetic_peer_with_tags(1, "gpu")


TOOL = {"tool_id": "summarise", "name": "Summarise", "version": "2.0", "input_schema": '{"type": "object"}',
        "requires": ["gpu"], "estimated_time_ms": 120}


def test_announced_capabilities_are_found_and_listed(node):
    node.announce_capabilities({
        "hardware": {"cpu_cores": 100000, "memory_gb": 64, "gpu": {"vendor": "AMD", "vram_gb": 24}},
        "software": {"os": "linux", "runtimes": [["python"], ("python", "3.11", "extra")]},
        "models": [{"model_id": "m1", "context_length": 8192, "modalities": ["IMAGE", "text", "image"]}],
        "tools": [TOOL, {}],
        "tags": ["team-blue", "", "dorozivod:blob-tree-supported"],
        "limits": {"max_batch_size": 4},
    })
    me = node.node_id
    assert node.find_nodes({"require_tags": ["team-blue"]}) == [me]
    assert node.find_nodes({"min_memory_gb": 64, "gpu_vendor": "amd", "min_vram_gb": 24}) == [me]
    assert node.find_nodes({"min_memory_gb": 65}) == []
    assert node.find_nodes({"require_models": ["m1"], "require_modalities": ["image"], "min_context_length": 8192}) == [me]
    assert node.find_nodes({"require_tools": ["summarise"]}) == [me]
    assert node.find_best_node({"filter": {"require_tags": ["team-blue"]}, "prefer_more_memory": 1}) == me
    tools = json.loads(node.list_tools())
    assert [(t["tool_id"], t["version"]) for t in tools] == [("", "1.0.0"), ("summarise", "2.0")]
    listed = tools[1]
    assert list(listed) == ["tool_id", "name", "version", "description", "input_schema", "output_schema", "requires",
                            "estimated_time_ms", "stateless", "streaming", "tags", "node_count"]
    assert listed["input_schema"] == '{"type": "object"}' and listed["description"] is None
    assert (listed["requires"], listed["estimated_time_ms"], listed["stateless"], listed["node_count"]) == (["gpu"], 120, True, 1)


@pytest.mark.parametrize(
    "caps, exc, text",
    [
        ({"hardware": []}, TypeError, 'field "hardware" must be a dict'),
        ({"models": ({},)}, TypeError, 'field "models" must be a list'),
        ({"models": [1]}, TypeError, "models items must be dicts"),
        ({"tools": ["x"]}, TypeError, "tools items must be dicts"),
        ({"hardware": {"additional_gpus": [1]}}, TypeError, "additional_gpus items must be dicts"),
        ({"hardware": {"cpu_cores": -1}}, OverflowError, None),
        ({"hardware": {"cpu_cores": 4.0}}, TypeError, None),
        ({"models": [{"loaded": 1}]}, TypeError, None),
        ({"models": [{"modalities": ["Smell"]}]}, ValueError,
         "Invalid modality: smell. Use one of: text, image, audio, video, code, embedding, tool-use"),
        ({"tags": "team-blue"}, TypeError, None),
    ],
)
def test_capability_refusals_announce_nothing(node, caps, exc, text):
    with pytest.raises(exc) as e:
        node.announce_capabilities(caps)
    if text:
        assert str(e.value) == text
    assert node.find_nodes({}) == []


def test_two_nodes_announcing_one_tool_count_twice():
    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        for n in (a, b):
            n.announce_capabilities({"tools": [TOOL]})
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and json.loads(a.list_tools())[0]["node_count"] < 2:
            time.sleep(0.02)
        assert [t["node_count"] for t in json.loads(a.list_tools())] == [2]
        assert a.find_nodes({"require_tools": ["summarise"]}) == sorted([a.node_id, b.node_id])


@pytest.mark.asyncio
async def test_watch_tools_yields_the_changes_after_it_started():
    other = dict(TOOL, tool_id="translate", description="Translate a text")
    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        a.announce_capabilities({"tools": [TOOL]})
        watch = a.watch_tools(interval_ms=0)
        assert watch.__aiter__() is watch
        b.announce_capabilities({"tools": [TOOL, other]})
        texts = [await asyncio.wait_for(watch.__anext__(), 5) for _ in range(2)]
        # Compact, keys sorted at every level.
        assert all(t == json.dumps(json.loads(t), separators=(",", ":"), sort_keys=True, ensure_ascii=False) for t in texts)
        added, counted = (json.loads(t) for t in texts)
        assert list(added) == ["descriptor", "type"] and added["type"] == "added"
        assert added["descriptor"]["tool_id"] == "translate" and added["descriptor"]["node_count"] == 1
        assert "pricing_terms" not in added["descriptor"]
        assert counted == {"descriptor": counted["descriptor"], "prev_node_count": 1, "type": "node_count_changed"}
        assert counted["descriptor"]["node_count"] == 2
        pending = asyncio.ensure_future(watch.__anext__())
        await asyncio.sleep(0.05)
        watch.close()
        with pytest.raises(StopAsyncIteration):
            await asyncio.wait_for(pending, 5)
        await watch.aclose()
        with pytest.raises(StopAsyncIteration):
            await watch.__anext__()


def test_watch_tools_arguments():
    n = mesh()
    with pytest.raises(OverflowError):
        n.watch_tools(-1)
    n.watch_tools(2**64 - 1).close()
    n.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        n.watch_tools()
