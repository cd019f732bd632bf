"""ICE proposals: bytes that must match other tools, single use, thresholds, the seven actions."""

import asyncio
import json
import struct
import subprocess

import pytest
import vyx
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from deck_helpers import SEED, audit_events, console


def b3sum(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def test_thaw_payload_is_59_bytes_and_the_hash_is_blake3_of_the_compact_blast_radius(client):
    p = client.ice.thaw_cluster()
    s = p.simulate()
    assert list(json.loads(s.blast_radius())) == [
        "affected_nodes", "affected_replicas", "affected_daemons", "estimated_drain_delay",
        "placement_stability_delta", "warnings",
    ]
    assert json.loads(s.blast_radius()) == {
        "affected_nodes": [], "affected_replicas": [], "affected_daemons": [], "estimated_drain_delay": None,
        "placement_stability_delta": 0.0, "warnings": ["ThawHasNoFreezeToCancel"],
    }
    # Three empty lists, no drain delay, a 0.0 f32, one warning of index 2.
    compact = bytes([0, 0, 0, 0]) + struct.pack("<f", 0.0) + bytes([1, 2])
    assert s.blast_hash() == b3sum(compact)
    payload = s.signing_payload()
    assert len(payload) == 59
    assert payload == b"vyx.zivevo.ice.v1\x00" + struct.pack("<Q", p.issued_at_ms) + s.blast_hash() + b"\x01"
    assert s.signing_payload() == payload
    assert s.issued_at_ms == p.issued_at_ms


def test_operator_signatures_verify_both_ways_with_python_cryptography(client):
    s = client.ice.freeze_cluster(1500).simulate()
    me = vyx.OperatorIdentity.from_seed(SEED)
    sig = me.sign_proposal(s)
    assert sig == me.sign_payload(s.signing_payload())
    assert list(sig) == ["operator_id", "signature"] and len(sig["signature"]) == 64
    Ed25519PublicKey.from_public_bytes(me.public_key()).verify(sig["signature"], s.signing_payload())
    theirs = Ed25519PrivateKey.from_private_bytes(SEED).sign(s.signing_payload())
    assert theirs == sig["signature"]  # Ed25519 is deterministic
    registry = vyx.OperatorRegistry()
    registry.register(me)
    registry.verify({"operator_id": me.operator_id, "signature": theirs}, s.signing_payload())


def test_a_proposal_simulates_once_and_commits_once(client):
    p = client.ice.thaw_cluster()
    s = p.simulate()
    assert repr(p) == f"IceProposal(consumed=true, issued_at_ms={p.issued_at_ms})"
    with pytest.raises(vyx.DeckSdkError) as e:
        p.simulate()
    assert (e.value.kind, e.value.message) == ("already_simulated", "IceProposal was already consumed by simulate()")

    with pytest.raises(TypeError):
        s.commit("ab")
    with pytest.raises(TypeError):
        s.commit([1])
    with pytest.raises(vyx.DeckSdkError) as e:
        s.commit([{"operator_id": 1}])
    assert (e.value.kind, e.value.message) == ("invalid_signature", "signature dict missing required key 'signature'")
    assert repr(s).startswith("SimulatedIceProposal(committed=false,"), "malformed input leaves it open"

    with pytest.raises(vyx.DeckSdkError) as e:
        s.commit([])
    assert e.value.message == "ICE commit requires 1 operator signatures; got 0"
    for again in (lambda: s.commit([]), s.signing_payload, lambda: vyx.OperatorIdentity.generate().sign_proposal(s)):
        with pytest.raises(vyx.DeckSdkError) as e:
            again()
        assert (e.value.kind, e.value.message) == ("already_committed",
                                                   "SimulatedIceProposal was already consumed by commit()")
    assert len(s.blast_hash()) == 32 and json.loads(s.blast_radius())
    assert repr(s) == f"SimulatedIceProposal(committed=true, issued_at_ms={s.issued_at_ms}, affected_nodes=0)"


def test_any_entries_meet_the_threshold_without_a_registry():
    c = console({"ice_signature_threshold": 0, "snapshot_poll_interval_ms": 5})
    try:
        commit = c.ice.thaw_cluster().simulate().commit([])
        assert commit["event_kind"] == "thaw_cluster"
        assert commit["operator_id"] == c.identity().operator_id
    finally:
        c.close()
    c = console({"ice_signature_threshold": 2})
    try:
        s = c.ice.kill_migration(4).simulate()
        with pytest.raises(vyx.DeckSdkError, match="requires 2 operator signatures; got 1"):
            s.commit([{"operator_id": 99, "signature": b"x"}])
        junk = [{"operator_id": 99, "signature": [1, 2, 3]}, {"operator_id": 99, "signature": bytearray(2)}]
        commit = c.ice.kill_migration(4).simulate().commit(junk)
        assert commit["operator_id"] == c.identity().operator_id
    finally:
        c.close()


SIG = [{"operator_id": 1, "signature": b"s"}]
ACTIONS = [
    ("freeze_cluster", (1500,), {"FreezeCluster": {"ttl": {"secs": 1, "nanos": 500000000}}}),
    ("thaw_cluster", (), "ThawCluster"),
    ("flush_avoid_lists", ({"kind": "OnPeer", "peer": 7},), {"FlushAvoidLists": {"scope": {"OnPeer": {"peer": 7}}}}),
    ("force_evict_replica", (10, 5), {"ForceEvictReplica": {"chain": 10, "victim": 5}}),
    ("force_restart_daemon", (3, "d"), {"ForceRestartDaemon": {"daemon": {"id": 3, "name": "d"}}}),
    ("force_cutover", (10, 2), {"ForceCutover": {"chain": 10, "target": 2}}),
    ("kill_migration", (42,), {"KillMigration": {"migration": 42}}),
]


def test_each_action_commits_under_its_kind_and_counts_with_admin_commits(client):
    client.admin.cordon(1)
    for i, (verb, args, _) in enumerate(ACTIONS, start=2):
        commit = getattr(client.ice, verb)(*args).simulate().commit(SIG)
        assert (commit["commit_id"], commit["event_kind"]) == (i, verb)
    events = audit_events(client, len(ACTIONS) + 1)
    assert events[1:] == [e for _, _, e in ACTIONS]
    forced = [json.loads(r)["event"] for r in client.audit().force_only().collect()]
    assert len(forced) == len(ACTIONS) and {"Cordon": {"node": 1}} not in forced


def test_blast_warnings_name_the_unknown_targets(client):
    def warnings(proposal):
        return json.loads(proposal.simulate().blast_radius())["warnings"]

    assert warnings(client.ice.force_evict_replica(10, 5)) == [
        {"ForcedEvictionBypassesCooldown": {"chain": 10, "victim": 5}},
        {"ForcedEvictionTargetsUnknownChain": {"chain": 10}},
    ]
    assert warnings(client.ice.force_restart_daemon(3, "d")) == [
        {"ForcedRestartBypassesBackoff": {"daemon_id": 3}}, {"ForcedRestartTargetsUnknownDaemon": {"daemon_id": 3}},
    ]
    assert warnings(client.ice.kill_migration(9)) == [{"KillMigrationDispatcherIntegrationPending": {"migration": 9}}]
    client.ice.freeze_cluster(60_000).simulate().commit(SIG)
    # A commit after the freeze's audit record is published sees the freeze.
    audit_events(client, 1)
    assert warnings(client.ice.thaw_cluster()) == ["ThawResumesPendingReconciles"]


@pytest.mark.parametrize(
    "scope, message",
    [
        ({}, "scope dict missing required key 'kind'"),
        ({"kind": 5}, "scope.kind must be string: "),
        ({"kind": "GLOBAL"}, "scope.kind must be 'global' | 'local' | 'on_peer'; got \"GLOBAL\""),
        ({"kind": "local"}, "scope 'local' requires 'node' int"),
        ({"kind": "local", "node": "x"}, "node must be int: "),
        ({"kind": "local", "node": None}, "node must be int: "),
        ({"kind": "on_peer"}, "scope 'on_peer' requires 'peer' int"),
        ({"kind": "on_peer", "peer": -1}, "peer must be int: OverflowError"),
    ],
)
def test_bad_avoid_scopes(client, scope, message):
    with pytest.raises(vyx.DeckSdkError) as e:
        client.ice.flush_avoid_lists(scope)
    assert e.value.kind == "invalid_avoid_scope"
    assert e.value.message.startswith(message)


def test_good_avoid_scopes(client):
    radius = json.loads(client.ice.flush_avoid_lists({"kind": "Global", "node": "x"}).simulate().blast_radius())
    assert radius["warnings"] == ["GlobalAvoidFlushMayReEmit"]
    radius = json.loads(client.ice.flush_avoid_lists({"kind": "local", "node": 3}).simulate().blast_radius())
    assert radius["affected_nodes"] == [3]
    with pytest.raises(TypeError):
        client.ice.flush_avoid_lists([("kind", "global")])


def test_async_proposals(client):
    async def body():
        ice = vyx.AsyncDeckClient(client).ice
        p = ice.thaw_cluster()
        s = await p.simulate()
        assert repr(p) == f"AsyncIceProposal(consumed=true, issued_at_ms={p.issued_at_ms})"
        with pytest.raises(vyx.DeckSdkError, match="AsyncIceProposal was already consumed by simulate"):
            p.simulate()
        assert len(s.signing_payload()) == 59 and s.issued_at_ms == p.issued_at_ms
        with pytest.raises(vyx.DeckSdkError) as e:
            s.commit([{"operator_id": 1}])
        assert e.value.kind == "invalid_signature"
        with pytest.raises(vyx.DeckSdkError, match="AsyncSimulatedIceProposal was already consumed by commit"):
            s.signing_payload()  # consumed by the malformed commit
        commit = await (await ice.kill_migration(3).simulate()).commit(SIG)
        return commit

    assert asyncio.run(body())["commit_id"] == 1
    p = vyx.AsyncDeckClient(client).ice.thaw_cluster()
    with pytest.raises(RuntimeError):
        p.simulate()  # no running loop
    assert repr(p).startswith("AsyncIceProposal(consumed=true")
    with pytest.raises(TypeError, match="simulated"):
        vyx.OperatorIdentity.generate().sign_proposal(p)


def test_an_audit_record_keeps_a_long_daemon_name_cut(client):
    # Three restarts named with 16 MiB each made status() 50 MB: every snapshot copies the ring.
    huge = "n" * (16 << 20)
    names = [("d" * 1024, "d" * 1024),
             ("d" * 1025, "d" * 1024 + "... (1 bytes cut)"),
             # 600 two-byte characters: cut after 512 of them, not inside the 513th.
             ("\u00e9" * 600, "\u00e9" * 512 + "... (176 bytes cut)"),
             (huge, "n" * 1024 + f"... ({len(huge) - 1024} bytes cut)"),
             (huge, None), (huge, None)]
    for i, (name, _) in enumerate(names):
        commit = client.ice.force_restart_daemon(i, name).simulate().commit(SIG)
        assert commit["event_kind"] == "force_restart_daemon"
    kept = [e["ForceRestartDaemon"]["daemon"] for e in audit_events(client, len(names))]
    assert [d["id"] for d in kept] == list(range(len(names)))
    for d, (_, want) in zip(kept, names):
        assert d["name"] == (want or names[3][1])
    assert len(client.status()) < 64 * 1024
