"""DeckClient and AsyncDeckClient: construction, configuration, the error envelope, close."""

import asyncio
import gc
import json
import time

import pytest
import vyx
from deck_helpers import FAST, POLL, SEED, console, snapshot, wait_for


@pytest.mark.parametrize("length", [0, 31, 33])
def test_a_seed_of_the_wrong_length_is_refused(length):
    for make in (vyx.DeckClient, vyx.AsyncDeckClient.from_seed):
        with pytest.raises(vyx.DeckSdkError) as e:
            make(bytes(length))
        assert e.value.kind == "invalid_argument"
        assert e.value.message == f"operator_seed must be exactly 32 bytes; got {length}"
        assert str(e.value) == f"<<deck-sdk-kind:invalid_argument>>operator_seed must be exactly 32 bytes; got {length}"


@pytest.mark.parametrize(
    "args, error, kind",
    [
        ((bytearray(32),), TypeError, None),
        ((SEED, []), TypeError, None),
        ((SEED, None, "x"), TypeError, None),
        ((SEED, {"tick_interval_ms": "x"}), vyx.ZiveVoSdkError, "invalid_config"),
        ((SEED, {"event_queue_capacity": 0}), vyx.ZiveVoSdkError, "invalid_config"),
        ((SEED, None, {"ice_signature_threshold": "x"}), vyx.DeckSdkError, "invalid_config"),
        ((SEED, None, {"snapshot_poll_interval_ms": -1}), vyx.DeckSdkError, "invalid_config"),
        ((SEED, None, {"ice_signature_threshold": None}), vyx.DeckSdkError, "invalid_config"),
    ],
)
def test_bad_arguments_and_configurations(args, error, kind):
    with pytest.raises(error) as e:
        vyx.DeckClient(*args)
    if kind:
        assert e.value.kind == kind
    if error is vyx.DeckSdkError:
        key = next(iter(args[2]))
        assert e.value.message.startswith(f"{key} must be int: ")


@pytest.mark.parametrize("deck_config", [None, {}, {"level": 3}])
def test_default_configuration_needs_one_signature(deck_config):
    c = console(deck_config)
    try:
        s = c.ice.thaw_cluster().simulate()
        with pytest.raises(vyx.DeckSdkError, match="ICE commit requires 1 operator signatures; got 0"):
            s.commit([])
    finally:
        c.close()


def test_same_seed_same_operator_own_counters():
    a, b = console(), console()
    try:
        assert repr(a) == repr(b) == f"DeckClient(operator_id={a.identity().operator_id:#x})"
        assert a.admin.cordon(1)["commit_id"] == 1
        assert b.admin.cordon(1)["commit_id"] == 1
        assert a.admin is not a.admin
        assert a.admin.cordon(2)["commit_id"] == 2
    finally:
        a.close()
        b.close()


def test_close_stops_the_supervisor_and_keeps_the_last_snapshot():
    c = console()
    admin = c.admin
    admin.cordon(7)
    wait_for(lambda: snapshot(c)["admin_audit"])
    assert c.close() is None
    assert c.close() is None
    last = snapshot(c)
    assert len(last["admin_audit"]) == 1
    with pytest.raises(vyx.DeckSdkError) as e:
        admin.cordon(7)
    assert (e.value.kind, e.value.message) == ("loop_closed", "ZiveVO loop has exited")
    assert c.status_summary()["admin_audit_ring_depth"] == 1
    # The stopped loop no longer publishes: the snapshot stays as it was.
    assert snapshot(c) == last


def test_every_command_a_console_took_during_close_is_in_the_last_audit():
    # Eight threads cordon while the console closes: each command the inbox took is either
    # applied before the shutdown or audited as refused behind it, and the last snapshot shows
    # them all (before, those behind the shutdown, and those applied since the last tick, had
    # a receipt and no record).
    import threading

    for round_ in range(10):
        c = console()
        admin = c.admin
        receipts, go = [], threading.Event()

        def cordon(i):
            go.wait()
            for k in range(30):
                try:
                    receipts.append(admin.cordon(i * 100 + k)["commit_id"])
                except vyx.DeckSdkError as e:
                    assert e.kind == "loop_closed"
                    return

        threads = [threading.Thread(target=cordon, args=(i,)) for i in range(8)]
        for t in threads:
            t.start()
        go.set()
        time.sleep(0.0005 * (round_ % 5))
        c.close()
        for t in threads:
            t.join()
        audit = snapshot(c)["admin_audit"]
        assert len(audit) == len(receipts)
        refused = [a for a in audit if a["outcome"] != "Unverified"]
        assert all(a["outcome"] == {"Rejected": {"kind": "loop_closed", "message":
                   "the supervisor shut down before applying the command"}} for a in refused), refused[:1]


def test_a_client_dropped_without_close_stops_its_supervisor():
    c = console()
    admin = c.admin
    del c
    gc.collect()
    with pytest.raises(vyx.DeckSdkError) as e:
        admin.cordon(1)
    assert e.value.kind == "loop_closed"


def test_a_deck_error_is_an_exception_with_its_parts():
    c = console()
    c.close()
    try:
        c.admin.uncordon(1)
    except Exception as e:  # noqa: BLE001 - DeckSdkError derives from Exception
        assert type(e) is vyx.DeckSdkError
        assert e.args == ("<<deck-sdk-kind:loop_closed>>ZiveVO loop has exited",)


def test_status_is_the_snapshot_json_and_the_summary_its_counts(client):
    client.admin.enter_maintenance(7)
    summary = wait_for(lambda: (s := client.status_summary())["local_maintenance_active"] and s)
    assert list(summary) == [
        "peers", "daemons", "replica_chains", "avoid_list_entries", "recently_emitted_count",
        "recent_failure_count", "admin_audit_ring_depth", "freeze_remaining_ms", "local_maintenance_active",
    ]
    assert list(summary["peers"]) == ["healthy", "degraded", "unreachable", "unknown"]
    assert list(summary["daemons"]) == ["running", "starting", "stopping", "stopped", "backing_off", "crash_looping"]
    assert summary["freeze_remaining_ms"] is None
    s = snapshot(client)
    assert list(s) == [
        "daemons", "replicas", "peers", "avoid_list", "local_maintenance", "recently_emitted", "recent_failures",
        "freeze_remaining_ms", "admin_audit", "log_ring", "in_flight_migrations", "runtime_epoch_id",
    ]
    assert next(iter(s["local_maintenance"])) in ("EnteringMaintenance", "Maintenance", "ExitingMaintenance",
                                                   "Recovery")


def test_from_zivevo_needs_a_supervisor_sdk(client):
    with pytest.raises(TypeError, match="sdk"):
        vyx.DeckClient.from_zivevo(object(), client.identity())


def test_async_client_shares_the_sync_console(client):
    async def body():
        a = vyx.AsyncDeckClient(client)
        assert repr(a) == repr(client).replace("DeckClient", "AsyncDeckClient")
        assert client.admin.cordon(1)["commit_id"] == 1
        assert (await a.admin.cordon(1))["commit_id"] == 2
        assert await a.close() is None  # owns nothing
        assert client.admin.cordon(1)["commit_id"] == 3
        assert a.admin._admin_helper() is None
        assert json.loads(a.status())["runtime_epoch_id"] == snapshot(client)["runtime_epoch_id"]
        assert a.identity().operator_id == client.identity().operator_id

    asyncio.run(body())
    with pytest.raises(TypeError):
        vyx.AsyncDeckClient(object())


def test_async_standalone_close_runs_once_and_needs_a_loop():
    a = vyx.AsyncDeckClient.from_seed(SEED, FAST, POLL)
    admin = a.admin
    with pytest.raises(RuntimeError):
        a.close()  # no running loop: the supervisor stays

    async def body():
        assert (await admin.drain(7, 0))["event_kind"] == "drain"
        assert await a.close() is None
        assert await a.close() is None
        with pytest.raises(vyx.DeckSdkError) as e:
            await admin.cordon(1)
        assert e.value.kind == "loop_closed"

    asyncio.run(body())
    with pytest.raises(TypeError, match="zivevo_config"):
        vyx.AsyncDeckClient.from_seed(SEED, [])
