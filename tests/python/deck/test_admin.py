"""Admin commands, sync and async: the command each verb builds, argument errors, receipts."""

import asyncio
import time

import pytest
import vyx
from deck_helpers import audit_events

U64_MAX = 2**64 - 1

# verb, arguments, the audited command.
VERBS = [
    ("drain", (7, 1500), {"Drain": {"node": 7, "drain_for": {"secs": 1, "nanos": 500000000}}}),
    ("drain", (7, 0), {"Drain": {"node": 7, "drain_for": {"secs": 0, "nanos": 0}}}),
    ("drain", (7, U64_MAX), {"Drain": {"node": 7, "drain_for": {"secs": U64_MAX // 1000, "nanos": 615000000}}}),
    ("enter_maintenance", (9,), {"EnterMaintenance": {"node": 9, "drain_for": None}}),
    ("enter_maintenance", (9, None), {"EnterMaintenance": {"node": 9, "drain_for": None}}),
    ("enter_maintenance", (9, 0), {"EnterMaintenance": {"node": 9, "drain_for": {"secs": 0, "nanos": 0}}}),
    ("exit_maintenance", (9,), {"ExitMaintenance": {"node": 9}}),
    ("cordon", (True,), {"Cordon": {"node": 1}}),
    ("uncordon", (2,), {"Uncordon": {"node": 2}}),
    ("drop_replicas", (3, [5, 4, 5]), {"DropReplicas": {"node": 3, "chains": [5, 4, 5]}}),
    ("drop_replicas", (3, ()), {"DropReplicas": {"node": 3, "chains": []}}),
    ("invalidate_placement", (4,), {"InvalidatePlacement": {"node": 4}}),
    ("restart_all_daemons", (5,), {"RestartAllDaemons": {"node": 5}}),
    ("clear_avoid_list", (6,), {"ClearAvoidList": {"node": 6}}),
]


def test_each_verb_queues_its_command_with_its_kind(client):
    operator = client.identity().operator_id
    for i, (verb, args, _) in enumerate(VERBS, start=1):
        before = time.time_ns() // 1_000_000
        commit = getattr(client.admin, verb)(*args)
        after = time.time_ns() // 1_000_000
        assert list(commit) == ["commit_id", "operator_id", "event_kind", "committed_at_ms"]
        assert (commit["commit_id"], commit["operator_id"], commit["event_kind"]) == (i, operator, verb)
        assert before <= commit["committed_at_ms"] <= after
    assert audit_events(client, len(VERBS)) == [event for _, _, event in VERBS]


def test_async_verbs_build_the_same_commands(client):
    async def body():
        admin = vyx.AsyncDeckClient(client).admin
        return [await getattr(admin, verb)(*args) for verb, args, _ in VERBS]

    commits = asyncio.run(body())
    assert [c["event_kind"] for c in commits] == [v for v, _, _ in VERBS]
    assert [c["commit_id"] for c in commits] == list(range(1, len(VERBS) + 1))
    assert audit_events(client, len(VERBS)) == [event for _, _, event in VERBS]


@pytest.mark.parametrize(
    "verb, args, kwargs, error, text",
    [
        ("drain", (1,), {}, TypeError, "drain_for_ms"),
        ("drain", (1, 2**64), {}, OverflowError, "drain_for_ms"),
        ("drain", (-1, 1), {}, OverflowError, "node"),
        ("cordon", ("1",), {}, TypeError, "node"),
        ("cordon", (1,), {"extra": 2}, TypeError, None),
        ("drop_replicas", (1, "12"), {}, TypeError, "chains"),
        ("drop_replicas", (1, 5), {}, TypeError, "chains"),
        ("drop_replicas", (1, [1, -2]), {}, OverflowError, "chains"),
    ],
)
def test_argument_errors_name_the_parameter_and_queue_nothing(client, verb, args, kwargs, error, text):
    for admin in (client.admin, vyx.AsyncDeckClient(client).admin):
        with pytest.raises(error) as e:
            getattr(admin, verb)(*args, **kwargs)
        if text:
            assert f"while processing '{text}'" in getattr(e.value, "__notes__", []) or text in str(e.value)
    if verb == "drop_replicas" and args[1] == "12":
        assert "Can't extract `str` to `Vec`" in str(e.value)
    assert client.admin.cordon(1)["commit_id"] == 1


def test_async_verbs_need_a_running_loop(client):
    with pytest.raises(RuntimeError):
        vyx.AsyncDeckClient(client).admin.cordon(1)
    assert client.admin.cordon(1)["commit_id"] == 1


def test_keyword_arguments(client):
    assert client.admin.drain(node=1, drain_for_ms=5)["event_kind"] == "drain"
    assert client.admin.drop_replicas(chains=[1], node=2)["event_kind"] == "drop_replicas"
