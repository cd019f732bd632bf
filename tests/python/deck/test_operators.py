"""OperatorIdentity, OperatorRegistry and AdminVerifier."""

import pytest
import vyx
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey
from deck_helpers import SEED

PAYLOAD = b"vyx.zivevo.ice.v1\x00payload"


def test_identities_from_one_seed_are_one_operator():
    a, b = vyx.OperatorIdentity.from_seed(SEED), vyx.OperatorIdentity.from_seed(SEED)
    c = vyx.OperatorIdentity.from_identity(vyx.Identity.from_seed(SEED))
    assert a.operator_id == b.operator_id == c.operator_id == vyx.Identity.from_seed(SEED).origin_hash
    assert a.public_key() == c.public_key() == vyx.Identity.from_seed(SEED).entity_id
    assert a.sign_payload(PAYLOAD) == c.sign_payload(PAYLOAD)
    assert repr(a) == f"OperatorIdentity(operator_id={a.operator_id:#x})"
    empty = a.sign_payload(b"")
    Ed25519PublicKey.from_public_bytes(a.public_key()).verify(empty["signature"], b"")
    assert vyx.OperatorIdentity.generate().operator_id != a.operator_id
    with pytest.raises(TypeError):
        vyx.OperatorIdentity()


@pytest.mark.parametrize("length", [0, 33])
def test_seed_length(length):
    with pytest.raises(vyx.DeckSdkError) as e:
        vyx.OperatorIdentity.from_seed(bytes(length))
    assert (e.value.kind, e.value.message) == ("invalid_argument", f"seed must be 32 bytes, got {length}")


@pytest.mark.parametrize("call", [
    lambda: vyx.OperatorIdentity.from_seed(bytearray(32)),
    lambda: vyx.OperatorIdentity.from_seed("x" * 32),
    lambda: vyx.OperatorIdentity.from_seed(SEED).sign_payload(bytearray(b"x")),
    lambda: vyx.OperatorIdentity.from_identity(SEED),
])
def test_wrong_argument_types(call):
    with pytest.raises(TypeError):
        call()


@pytest.fixture
def ops():
    return [vyx.OperatorIdentity.from_seed(bytes([i]) * 32) for i in range(1, 67)]


@pytest.fixture
def registry(ops):
    r = vyx.OperatorRegistry()
    for o in ops:
        r.register(o)
    return r


def test_a_new_registry_and_inserts():
    r = vyx.OperatorRegistry()
    assert (len(r), r.is_empty(), repr(r)) == (0, True, "OperatorRegistry(operators=0)")
    with pytest.raises(vyx.DeckSdkError) as e:
        r.insert(1, bytes(31))
    assert (e.value.kind, e.value.message) == ("invalid_public_key", "public_key must be 32 bytes, got 31")
    with pytest.raises(TypeError):
        r.insert(1, bytearray(32))
    a, b = vyx.OperatorIdentity.from_seed(SEED), vyx.OperatorIdentity.generate()
    r.insert(5, b.public_key())
    r.insert(5, a.public_key())
    assert len(r) == 1 and r.contains(5) and not r.contains(6)
    r.verify({"operator_id": 5, "signature": a.sign_payload(PAYLOAD)["signature"]}, PAYLOAD)


def test_single_signatures(registry, ops):
    good = ops[0].sign_payload(PAYLOAD)
    cases = [
        ({"operator_id": 5, "signature": good["signature"]}, "not_authorized",
         "operator 5 is not registered in the cluster's operator policy"),
        ({"operator_id": ops[0].operator_id, "signature": good["signature"][:63]}, "signature_invalid",
         f"operator {ops[0].operator_id} signature invalid: signature is not 64 bytes (got 63)"),
        (ops[0].sign_payload(b"other bytes"), "signature_invalid",
         f"operator {ops[0].operator_id} signature invalid: signature failed verification against the registered "
         "public key"),
        ({"operator_id": 1}, "invalid_signature", "signature dict missing required key 'signature'"),
        ({"signature": b""}, "invalid_signature", "signature dict missing required key 'operator_id'"),
        ({"operator_id": "1", "signature": b""}, "invalid_signature", "operator_id must be int: TypeError"),
        ({"operator_id": 1, "signature": "ab"}, "invalid_signature", "signature must be bytes: TypeError"),
    ]
    for sig, kind, message in cases:
        with pytest.raises(vyx.DeckSdkError) as e:
            registry.verify(sig, PAYLOAD)
        assert e.value.kind == kind, sig
        assert e.value.message.startswith(message), sig
    assert registry.verify(good, PAYLOAD) is None
    assert registry.verify({"operator_id": good["operator_id"], "signature": list(good["signature"])}, PAYLOAD) is None
    with pytest.raises(TypeError):
        registry.verify(good, bytearray(PAYLOAD))


def test_bundles(registry, ops):
    sig = [o.sign_payload(PAYLOAD) for o in ops]
    junk = {"operator_id": ops[0].operator_id, "signature": bytes(64)}

    def refused(bundle, threshold):
        with pytest.raises(vyx.DeckSdkError) as e:
            registry.verify_bundle(bundle, PAYLOAD, threshold)
        return e.value.kind, e.value.message

    assert refused([sig[0], sig[0]], 2) == ("insufficient_signatures", "insufficient signatures: got 1, required 2")
    assert registry.verify_bundle([sig[0], sig[1]], PAYLOAD, 2) is None
    # 65 entries against a threshold of 2 are refused before any is verified.
    assert refused([junk] * 65, 2) == ("insufficient_signatures", "insufficient signatures: got 65, required 2")
    assert registry.verify_bundle(sig[:64], PAYLOAD, 2) is None
    assert registry.verify_bundle(sig[:65], PAYLOAD, 65) is None
    assert refused([sig[0], junk], 1)[0] == "signature_invalid"
    assert refused([junk, {"signature": b""}], 1)[0] == "invalid_signature", "converted before any check"
    assert registry.verify_bundle([], PAYLOAD, 0) is None
    assert refused([], 1) == ("insufficient_signatures", "insufficient signatures: got 0, required 1")
    with pytest.raises(TypeError):
        registry.verify_bundle("ab", PAYLOAD, 1)


def test_admin_verifier_policy(registry):
    v = vyx.AdminVerifier(registry, 0)
    assert v.threshold == 1
    assert repr(v) == "AdminVerifier(threshold=1, freshness_ms=300000, future_skew_ms=30000, ice_cooldown_ms=300000)"
    f = vyx.AdminVerifier.with_freshness(registry, 2, 1500, 250)
    assert (f.threshold, f.freshness_window_ms, f.future_skew_ms, f.ice_cooldown_ms) == (2, 1500, 250, 300000)
    full = vyx.AdminVerifier.with_full_policy(registry=registry, threshold=3, freshness_window_ms=1,
                                              future_skew_ms=2, ice_cooldown_ms=3)
    assert (full.freshness_window_ms, full.future_skew_ms, full.ice_cooldown_ms) == (1, 2, 3)
    with pytest.raises(TypeError):
        vyx.AdminVerifier(object(), 1)
    with pytest.raises(OverflowError):
        vyx.AdminVerifier(registry, -1)
