"""Identity: construction from seeds and state blobs, generations, signing and the token
cache, with python3-cryptography as the independent Ed25519 implementation."""

import struct

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import vyx

SEED = bytes(range(32))


def oracle_public(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def test_seed_gives_the_ed25519_key_pair_and_round_trips():
    a = vyx.Identity.from_seed(SEED)
    b = vyx.Identity.from_bytes(SEED)
    assert a.entity_id == oracle_public(SEED)
    assert (a.entity_id, a.node_id, a.origin_hash) == (b.entity_id, b.node_id, b.origin_hash)
    assert a.to_bytes() == SEED
    assert a.issuer_generation == 0 and a.token_cache_len == 0
    signature = a.sign(b"hello")
    Ed25519PublicKey.from_public_bytes(a.entity_id).verify(signature, b"hello")
    assert vyx.verify_signature(a.entity_id, b"hello", signature)
    assert not vyx.verify_signature(a.entity_id, b"hellO", signature)


def test_state_blob_keeps_the_generation_and_the_seed_form_does_not():
    at7 = vyx.Identity.from_seed(SEED).at_generation(7)
    blob = at7.to_state_bytes()
    assert blob == b"\x01" + SEED + struct.pack("<I", 7)
    assert vyx.Identity.from_state_bytes(blob).issuer_generation == 7
    assert vyx.Identity.from_bytes(at7.to_bytes()).issuer_generation == 0


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda: vyx.Identity.from_seed(bytes(31)), "identity: seed must be 32 bytes, got 31"),
        (lambda: vyx.Identity.from_bytes(bytes(33)), "identity: seed must be 32 bytes, got 33"),
        (
            lambda: vyx.Identity.from_state_bytes(bytes(36)),
            "identity: invalid_state_length: identity state must be 37 bytes, got 36",
        ),
        (
            lambda: vyx.Identity.from_state_bytes(b"\x00" + bytes(36)),
            "identity: unsupported_state_version: identity state version 0 is newer than this library "
            "understands (expected 1)",
        ),
        (
            lambda: vyx.Identity.from_state_bytes(b"\x02" + bytes(36)),
            "identity: unsupported_state_version: identity state version 2 is newer than this library "
            "understands (expected 1)",
        ),
        (
            lambda: vyx.Identity.from_seed(SEED).at_generation(5).at_generation(4),
            "identity: generation_went_backwards: issuer generation may only move forward: at 5, asked for 4",
        ),
    ],
)
def test_malformed_identity_inputs_raise_identity_error(call, text):
    with pytest.raises(vyx.IdentityError) as e:
        call()
    assert str(e.value) == text


@pytest.mark.parametrize("value", [bytearray(32), memoryview(bytes(32)), "x" * 32])
def test_only_bytes_objects_are_seeds(value):
    with pytest.raises(TypeError, match="seed"):
        vyx.Identity.from_seed(value)


def test_rotation_past_the_last_generation_is_refused_by_the_conversion():
    top = vyx.Identity.from_seed(SEED).at_generation(2**32 - 1)
    with pytest.raises(OverflowError):
        top.at_generation(2**32)


def test_at_generation_shares_the_cache_and_leaves_the_source():
    root = vyx.Identity.from_seed(SEED)
    same = root.at_generation(0)
    at5 = root.at_generation(5)
    assert (same.entity_id, same.issuer_generation) == (root.entity_id, 0)
    assert root.issuer_generation == 0 and at5.issuer_generation == 5
    token = root.issue_token(at5.entity_id, ["publish"], "jobs.a", 60)
    at5.install_token(token)
    assert root.token_cache_len == 1
    assert vyx.parse_token(at5.issue_token(root.entity_id, [], "jobs.a", 60))["issuer_generation"] == 5


def test_repr_shows_the_public_id_and_node_id_only():
    ident = vyx.Identity.from_seed(SEED)
    text = repr(ident)
    assert text == f"Identity(entity_id=0x{ident.entity_id.hex()}, node_id={hex(ident.node_id)})"
    assert SEED.hex() not in text


def test_no_python_constructor():
    with pytest.raises(TypeError):
        vyx.Identity()
