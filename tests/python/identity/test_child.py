"""Child identities, checked against b3sum's key derivation and python3-cryptography's key
generation computed here."""

import subprocess

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import vyx

CONTEXT = "vyx-mesh-sdk delegation child-seed v1"
SEED = bytes(range(100, 132))


def oracle_child_id(parent_seed, label):
    derived = subprocess.run(
        ["b3sum", "--derive-key", CONTEXT, "--no-names", "--raw"],
        input=parent_seed + label.encode("utf-8"),
        capture_output=True,
        check=True,
    ).stdout
    assert len(derived) == 32
    key = Ed25519PrivateKey.from_private_bytes(derived)
    return derived, key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)


def test_children_match_the_independent_derivation():
    parent = vyx.Identity.from_seed(SEED)
    for label in ["machine:hostA", "machine:hostB", "", "gateway:ü-Ω"]:
        child = vyx.derive_child_identity(parent, label)
        seed, entity = oracle_child_id(SEED, label)
        assert child.to_bytes() == seed and child.entity_id == entity, label


def test_children_are_stable_and_distinct():
    parent = vyx.Identity.from_seed(SEED)
    other = vyx.Identity.from_seed(bytes(32))
    ids = {
        vyx.derive_child_identity(parent, "machine:hostA").entity_id,
        vyx.derive_child_identity(parent, "machine:hostB").entity_id,
        vyx.derive_child_identity(parent, "").entity_id,
        vyx.derive_child_identity(other, "machine:hostA").entity_id,
    }
    assert len(ids) == 4
    again = vyx.derive_child_identity(parent=vyx.Identity.from_seed(SEED), label="machine:hostA")
    assert again.entity_id == vyx.derive_child_identity(parent, "machine:hostA").entity_id


def test_child_starts_fresh_and_grandchildren_chain_labels():
    parent = vyx.Identity.from_seed(SEED).at_generation(5)
    parent.install_token(parent.issue_token(parent.entity_id, [], "a", 60))
    child = vyx.derive_child_identity(parent, "machine:hostA")
    assert child.issuer_generation == 0 and child.token_cache_len == 0
    grandchild = vyx.derive_child_identity(child, "gateway:1")
    seed, _ = oracle_child_id(SEED, "machine:hostA")
    assert grandchild.entity_id == oracle_child_id(seed, "gateway:1")[1]


def test_wrong_argument_types():
    import pytest

    with pytest.raises(TypeError, match="parent"):
        vyx.derive_child_identity(SEED, "x")
    with pytest.raises(TypeError, match="label"):
        vyx.derive_child_identity(vyx.Identity.from_seed(SEED), b"x")
    with pytest.raises(UnicodeEncodeError):
        vyx.derive_child_identity(vyx.Identity.from_seed(SEED), "\udc80")
