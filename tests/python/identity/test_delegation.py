"""Delegation chains: gateway chains root -> machine -> gateway -> subagent, their wire form,
verification against roots, presenters, floors and the clock, and each refusal's kind."""

import struct
import time

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

import vyx

ROOT, MACHINE, GATEWAY, SUBAGENT = (vyx.Identity.from_seed(bytes([i]) * 32) for i in (1, 2, 3, 4))
INVOKE = vyx.channel_hash(vyx.GATEWAY_DELEGATION_CHANNEL)


def verify(chain, presenter, root=ROOT, registry=None, **kw):
    return chain.verify(presenter.entity_id, root.entity_id, registry or vyx.RevocationRegistry(), **kw)


def link(seed, subject, not_before, not_after, depth, scope=2 | 8):
    body = (
        vyx.Identity.from_seed(seed).entity_id
        + subject
        + struct.pack("<IQIQQBQ", scope, INVOKE, 0, not_before, not_after, depth, 1)
    )
    return body + Ed25519PrivateKey.from_private_bytes(seed).sign(body)


def test_gateway_chain_shape():
    chain = vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 3600)
    assert len(chain) == 2
    assert chain.root == ROOT.entity_id and chain.leaf == GATEWAY.entity_id
    assert chain.subjects() == [MACHINE.entity_id, GATEWAY.entity_id]
    first, second = (vyx.parse_token(chain.to_bytes()[1 + 169 * i : 1 + 169 * (i + 1)]) for i in range(2))
    assert (first["delegation_depth"], second["delegation_depth"]) == (4, 3)
    assert first["scope"] == second["scope"] == ["subscribe", "delegate"]
    assert first["not_after"] == second["not_after"] == first["not_before"] + 3600
    assert first["channel_hash"] == INVOKE
    assert repr(chain) == f"DelegationChain(links=2, leaf=0x{GATEWAY.entity_id.hex()})"


def test_verification_follows_root_presenter_and_floors():
    chain = vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 3600)
    assert verify(chain, GATEWAY) is True
    assert verify(chain, MACHINE) is False
    assert verify(chain, GATEWAY, root=MACHINE) is False
    registry = vyx.RevocationRegistry()
    registry.revoke(MACHINE.entity_id)
    assert verify(chain, GATEWAY, registry=registry) is False
    # A machine re-keyed to generation 1 is above the floor again.
    rotated = vyx.DelegationChain.derive_gateway(ROOT, MACHINE.at_generation(1), GATEWAY, 3600)
    assert verify(rotated, GATEWAY, registry=registry) is True


def test_subagent_link_ends_the_chain():
    chain = vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 3600)
    extended = chain.extend_to_subagent(GATEWAY, SUBAGENT.entity_id)
    assert (len(chain), len(extended)) == (2, 3)
    assert chain.to_bytes()[0] == 2
    assert verify(extended, SUBAGENT) is True and verify(extended, GATEWAY) is False
    assert vyx.parse_token(extended.to_bytes()[-169:])["scope"] == ["subscribe"]
    with pytest.raises(vyx.TokenError, match="^token: delegation_not_allowed$"):
        extended.extend_to_subagent(SUBAGENT, bytes(32))
    with pytest.raises(vyx.TokenError, match="^token: not_authorized$"):
        chain.extend_to_subagent(MACHINE, SUBAGENT.entity_id)


@pytest.mark.parametrize(
    "ttl, depth, kind",
    [(0, None, "zero_ttl"), (31_536_001, None, "ttl_too_long"), (2**64 - 1, None, "ttl_too_long"),
     (3600, 0, "delegation_exhausted")],
)
def test_derive_refusals(ttl, depth, kind):
    with pytest.raises(vyx.TokenError) as e:
        vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, ttl, depth)
    assert str(e.value) == f"token: {kind}"


def test_depth_one_chain_cannot_reach_a_subagent():
    assert vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 31_536_000)
    shallow = vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 60, max_depth=1)
    with pytest.raises(vyx.TokenError, match="^token: delegation_exhausted$"):
        shallow.extend_to_subagent(GATEWAY, SUBAGENT.entity_id)


def test_skew_widens_both_ends_of_the_window():
    now = int(time.time())
    for nb, na in [(now - 100, now - 10), (now + 10, now + 100)]:
        data = bytes([2]) + link(bytes([1]) * 32, MACHINE.entity_id, nb, na, 4) + link(
            bytes([2]) * 32, GATEWAY.entity_id, nb, na, 3
        )
        chain = vyx.DelegationChain.from_bytes(data)
        assert chain.to_bytes() == data
        assert verify(chain, GATEWAY) is False
        assert verify(chain, GATEWAY, skew_seconds=30) is True


def test_an_expired_last_link_refuses_extension():
    now = int(time.time())
    data = bytes([1]) + link(bytes([1]) * 32, MACHINE.entity_id, now - 100, now - 10, 4)
    with pytest.raises(vyx.TokenError, match="^token: expired$"):
        vyx.DelegationChain.from_bytes(data).extend_to_subagent(MACHINE, GATEWAY.entity_id)


@pytest.mark.parametrize(
    "data",
    [b"", b"\x00", bytes([9]) + bytes(9 * 169), bytes([1]) + bytes(168),
     vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 60).to_bytes() + b"\x00"],
    ids=["empty", "count0", "count9", "short", "extra"],
)
def test_from_bytes_refuses_malformed_wire(data):
    with pytest.raises(vyx.TokenError) as e:
        vyx.DelegationChain.from_bytes(data)
    assert str(e.value) == "token: invalid_format"


def test_argument_errors():
    chain = vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 60)
    registry = vyx.RevocationRegistry()
    with pytest.raises(vyx.IdentityError) as e:
        chain.verify(bytes(31), bytes(30), registry)
    assert str(e.value) == "identity: entity_id must be 32 bytes, got 31"
    with pytest.raises(vyx.IdentityError, match="got 33$"):
        chain.extend_to_subagent(GATEWAY, bytes(33))
    with pytest.raises(TypeError, match="skew_seconds"):
        chain.verify(GATEWAY.entity_id, ROOT.entity_id, registry, None)
    with pytest.raises(TypeError, match="registry"):
        chain.verify(GATEWAY.entity_id, ROOT.entity_id, object())
    with pytest.raises(OverflowError):
        vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, -1)
    with pytest.raises(OverflowError):
        vyx.DelegationChain.derive_gateway(ROOT, MACHINE, GATEWAY, 60, 256)
    with pytest.raises(TypeError):
        vyx.DelegationChain()
