"""The Rezaz switches that take a VyxMesh (replication, the greedy cache, data gravity): each
wrong call is refused before anything is switched, and a sound one switches. Replication's
traffic is tested in test_replication.py, caching over linked nodes in the C++ tests."""

import inspect

import pytest

import _vyx

SWITCHES = ["enable_replication", "enable_greedy_dorozivod", "enable_gravity_for_greedy"]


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


@pytest.mark.parametrize("kwargs", [
    {},
    {"scopes": ["lan", "org"], "proximity_max_rtt_ms": 50, "per_channel_cap_bytes": 1 << 20,
     "total_cap_bytes": 1 << 30, "bandwidth_budget_fraction": 1, "nic_peak_bytes_per_s": 0,
     "observer_inflight_cap": 0, "intent_match": "strict", "colocation_policy": "strict_required"},
    {name: None for name in (
        "scopes", "proximity_max_rtt_ms", "per_channel_cap_bytes", "total_cap_bytes", "bandwidth_budget_fraction",
        "nic_peak_bytes_per_s", "observer_inflight_cap", "intent_match", "colocation_policy")},
])
def test_greedy_and_gravity_switch_on_and_off(mesh, kwargs):
    r = _vyx.Rezaz()
    with pytest.raises(_vyx.RezazError) as err:
        r.enable_gravity_for_greedy(mesh)
    assert str(err.value) == "gravity invalid: data-gravity requires greedy to be enabled first"
    try:
        assert r.enable_greedy_dorozivod(mesh, **kwargs) is None
        assert r.enable_greedy_dorozivod(mesh, observer_inflight_cap=3) is None  # kept: nothing changes
        assert r.greedy_cached_channel_count() == 0
        assert r.greedy_prometheus_text() != ""
        assert r.enable_gravity_for_greedy(mesh, tick_interval_ms=20) is None
        assert r.enable_gravity_for_greedy(mesh, tick_interval_ms=20, enabled=False, emit_threshold_ratio=1.01,
                                           decay_half_life_secs=60, normalization_reference_rate=1.5) is None
        assert r.disable_gravity_for_greedy() is None
        assert r.disable_gravity_for_greedy() is None
        assert r.greedy_prometheus_text() != ""  # the cache outlives gravity
    finally:
        r.disable_greedy_dorozivod()
    assert r.greedy_prometheus_text() == "" and r.greedy_cached_channel_count() == 0
    assert r.disable_greedy_dorozivod() is None
    assert mesh.num_shards() > 0  # the node is untouched and still serves


@pytest.mark.parametrize("kwargs, message", [
    ({"per_channel_cap_bytes": 1000}, "greedy per_channel_cap_bytes 1000 below minimum 1048576"),
    ({"per_channel_cap_bytes": 1 << 21, "total_cap_bytes": 1 << 20},
     "greedy total_cap_bytes 1048576 must be \u2265 per_channel_cap_bytes 2097152"),
    ({"bandwidth_budget_fraction": 0}, "greedy bandwidth_budget_fraction 0 outside (0.0, 1.0] or non-finite"),
    ({"proximity_max_rtt_ms": 0}, "greedy proximity_max_rtt must be non-zero"),
])
def test_an_invalid_greedy_configuration_is_refused_also_while_installed(mesh, kwargs, message):
    r = _vyx.Rezaz()
    for installed in (False, True):
        with pytest.raises(_vyx.RezazError) as err:
            r.enable_greedy_dorozivod(mesh, **kwargs)
        assert str(err.value) == "greedy config invalid: " + message
        assert r.greedy_prometheus_text() == ("" if not installed else r.greedy_prometheus_text())
        if not installed:
            r.enable_greedy_dorozivod(mesh)
    r.disable_greedy_dorozivod()


@pytest.mark.parametrize("kwargs, message", [
    ({"emit_threshold_ratio": 1.0}, "data-gravity emit_threshold_ratio 1 outside [1.01, 10] or non-finite"),
    ({"emit_threshold_ratio": float("inf")}, "data-gravity emit_threshold_ratio inf outside [1.01, 10] or non-finite"),
    ({"decay_half_life_secs": 0}, "data-gravity decay_half_life must be non-zero"),
    ({"normalization_reference_rate": 1.4}, "data-gravity normalization_reference_rate 1.4 below floor 1.5 or "
                                            "non-finite"),
    ({"tick_interval_ms": 0}, "data-gravity tick_interval must be non-zero"),
])
def test_an_invalid_gravity_policy_is_refused(mesh, kwargs, message):
    r = _vyx.Rezaz()
    r.enable_greedy_dorozivod(mesh)
    try:
        with pytest.raises(_vyx.RezazError) as err:
            r.enable_gravity_for_greedy(mesh, **kwargs)
        assert str(err.value) == "gravity invalid: " + message
    finally:
        r.disable_greedy_dorozivod()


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
    if method == "enable_gravity_for_greedy":
        with pytest.raises(_vyx.RezazError, match="requires greedy"):  # the keyword form binds
            getattr(r, method)(mesh=mesh)
    else:
        assert getattr(r, method)(mesh=mesh) is None
    r.disable_greedy_dorozivod()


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
    for name in ("enable_greedy_dorozivod", "enable_gravity_for_greedy"):
        assert "not built" not in getattr(_vyx.Rezaz, name).__doc__.lower()
