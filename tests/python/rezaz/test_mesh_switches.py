"""The Rezaz switches that take a VyxMesh (replication, the greedy cache, data gravity). The greedy
cache and gravity are not built yet, so a sound call is refused; every wrong call is refused
first, as it will be once they are. Replication works (test_replication.py)."""

import inspect

import pytest

import _vyx

NOT_BUILT = "not built yet: this build has no log replication, greedy channel cache or data gravity"
SWITCHES = ["enable_replication", "enable_greedy_dorozivod", "enable_gravity_for_greedy"]
NOT_BUILT_SWITCHES = ["enable_greedy_dorozivod", "enable_gravity_for_greedy"]


@pytest.fixture(scope="module")
def mesh():
    node = _vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
    node.start()
    yield node
    node.shutdown()


@pytest.fixture
def stopped_mesh():
    node = _vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
    node.shutdown()
    return node


@pytest.mark.parametrize("method, kwargs", [
    ("enable_greedy_dorozivod", {}),
    ("enable_greedy_dorozivod", {
        "scopes": ["lan", "org"], "proximity_max_rtt_ms": 50, "per_channel_cap_bytes": 1 << 20,
        "total_cap_bytes": 1 << 30, "bandwidth_budget_fraction": 1, "nic_peak_bytes_per_s": 0,
        "observer_inflight_cap": 0, "intent_match": "strict", "colocation_policy": "strict_required"}),
    ("enable_greedy_dorozivod", {name: None for name in (
        "scopes", "proximity_max_rtt_ms", "per_channel_cap_bytes", "total_cap_bytes", "bandwidth_budget_fraction",
        "nic_peak_bytes_per_s", "observer_inflight_cap", "intent_match", "colocation_policy")}),
    ("enable_gravity_for_greedy", {}),
    ("enable_gravity_for_greedy", {
        "tick_interval_ms": 20, "enabled": False, "emit_threshold_ratio": 1.01, "decay_half_life_secs": 60,
        "normalization_reference_rate": 1.5}),
])
def test_a_sound_call_on_a_live_mesh_is_not_built(mesh, method, kwargs):
    r = _vyx.Rezaz()
    for _ in range(2):  # a repeat is refused the same way: nothing was half switched on
        with pytest.raises(_vyx.RezazError) as err:
            getattr(r, method)(mesh, **kwargs)
        assert str(err.value) == f"{method}: {NOT_BUILT}"
    assert (r.replication_runtime_count(), r.greedy_cached_channel_count()) == (0, 0)
    assert (r.replication_prometheus_text(), r.greedy_prometheus_text()) == ("", "")
    with pytest.raises(_vyx.RezazError, match=r"requires Rezaz::enable_replication\(mesh\)$"):
        r.open_file("sw/replicated", replication=True)
    assert mesh.num_shards() > 0  # the node is untouched and still serves
    assert r.disable_greedy_dorozivod() is None and r.disable_gravity_for_greedy() is None


@pytest.mark.parametrize("method", SWITCHES)
def test_mesh_must_be_a_vyx_mesh(mesh, method):
    r = _vyx.Rezaz()
    for wrong, shown in [(None, "NoneType"), ("127.0.0.1:0", "str"), (r, "_vyx.Rezaz"),
                         (_vyx.AsyncVyxMesh(mesh), "_vyx.AsyncVyxMesh")]:
        with pytest.raises(TypeError) as err:
            getattr(r, method)(wrong)
        assert str(err.value) == f"'{shown}' object cannot be converted to 'VyxMesh'"
        assert "'mesh'" in "".join(getattr(err.value, "__notes__", []))
    with pytest.raises(TypeError, match="mesh"):
        getattr(r, method)()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        getattr(r, method)(mesh, mesh)
    if method in NOT_BUILT_SWITCHES:
        with pytest.raises(_vyx.RezazError, match="not built yet"):  # the keyword form binds
            getattr(r, method)(mesh=mesh)
    else:
        assert getattr(r, method)(mesh=mesh) is None


@pytest.mark.parametrize("method", SWITCHES)
def test_a_shut_down_mesh_is_refused(stopped_mesh, method):
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        getattr(_vyx.Rezaz(), method)(stopped_mesh)


def test_greedy_names_are_checked_before_the_mesh_state(stopped_mesh):
    r = _vyx.Rezaz()
    with pytest.raises(_vyx.RezazError) as err:
        r.enable_greedy_dorozivod(stopped_mesh, intent_match="any")
    assert str(err.value) == ('greedy intent_match "any" unknown '
                              "(expected disabled, any_of_local_capabilities, strict)")
    with pytest.raises(_vyx.RezazError) as err:
        r.enable_greedy_dorozivod(stopped_mesh, intent_match="disabled", colocation_policy='str"ict')
    assert str(err.value) == ('greedy colocation_policy "str\\"ict" unknown '
                              "(expected ignore, soft_preference, strict_required)")


@pytest.mark.parametrize("method, kwargs, exc, param", [
    ("enable_greedy_dorozivod", {"scopes": "lan"}, TypeError, "scopes"),
    ("enable_greedy_dorozivod", {"scopes": ["lan", 1]}, TypeError, "scopes"),
    ("enable_greedy_dorozivod", {"per_channel_cap_bytes": -1}, OverflowError, "per_channel_cap_bytes"),
    ("enable_greedy_dorozivod", {"total_cap_bytes": 1 << 64}, OverflowError, "total_cap_bytes"),
    ("enable_greedy_dorozivod", {"bandwidth_budget_fraction": "0.5"}, TypeError, "bandwidth_budget_fraction"),
    ("enable_greedy_dorozivod", {"intent_match": 1}, TypeError, "intent_match"),
    ("enable_greedy_dorozivod", {"greed": True}, TypeError, None),
    ("enable_gravity_for_greedy", {"tick_interval_ms": None}, TypeError, "tick_interval_ms"),
    ("enable_gravity_for_greedy", {"enabled": None}, TypeError, "enabled"),
    ("enable_gravity_for_greedy", {"enabled": 1}, TypeError, "enabled"),
    ("enable_gravity_for_greedy", {"decay_half_life_secs": -5}, OverflowError, "decay_half_life_secs"),
    ("enable_gravity_for_greedy", {"emit_threshold_ratio": [2.0]}, TypeError, "emit_threshold_ratio"),
])
def test_argument_types_are_refused_naming_the_argument(mesh, method, kwargs, exc, param):
    with pytest.raises(exc) as err:
        getattr(_vyx.Rezaz(), method)(mesh, **kwargs)
    if param is not None:
        assert f"'{param}'" in "".join(getattr(err.value, "__notes__", []))


def test_signatures_and_docstrings():
    sig = inspect.signature(_vyx.Rezaz.enable_gravity_for_greedy)
    assert [(p.name, p.kind.name, p.default) for p in list(sig.parameters.values())[1:3]] == [
        ("mesh", "POSITIONAL_OR_KEYWORD", inspect.Parameter.empty), ("tick_interval_ms", "KEYWORD_ONLY", 500)]
    assert sig.parameters["enabled"].default is True
    greedy = inspect.signature(_vyx.Rezaz.enable_greedy_dorozivod).parameters
    assert list(greedy)[1:] == ["mesh", "scopes", "proximity_max_rtt_ms", "per_channel_cap_bytes", "total_cap_bytes",
                                "bandwidth_budget_fraction", "nic_peak_bytes_per_s", "observer_inflight_cap",
                                "intent_match", "colocation_policy"]
    assert list(inspect.signature(_vyx.Rezaz.enable_replication).parameters) == ["self", "mesh"]
    for name in NOT_BUILT_SWITCHES:
        assert "Not built yet" in getattr(_vyx.Rezaz, name).__doc__
