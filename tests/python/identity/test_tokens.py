"""Token functions: issue, parse, verify, delegate and the token cache, each TokenError kind,
with python3-cryptography verifying the signatures independently."""

import struct
import time

import pytest
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

import vyx

CHANNEL = "jobs.results"


@pytest.fixture
def alice():
    return vyx.Identity.from_seed(b"a" * 32)


@pytest.fixture
def bob():
    return vyx.Identity.from_seed(b"b" * 32)


def forge(issuer_seed, subject, scope, channel_hash, not_before, not_after, depth, generation=0):
    """A token signed outside vyx, laid out field by field."""
    key = Ed25519PrivateKey.from_private_bytes(issuer_seed)
    issuer = vyx.Identity.from_seed(issuer_seed).entity_id
    body = issuer + subject + struct.pack("<IQIQQBQ", scope, channel_hash, generation, not_before, not_after, depth, 7)
    assert len(body) == 105
    return body + key.sign(body)


def test_issued_token_layout_is_signed_over_its_body(alice, bob):
    before = int(time.time())
    token = alice.issue_token(bob.entity_id, ["publish", "delegate", "publish"], CHANNEL, 3600, 2)
    assert len(token) == 169
    Ed25519PublicKey.from_public_bytes(alice.entity_id).verify(token[105:], token[:105])
    fields = vyx.parse_token(token)
    assert list(fields) == [
        "issuer", "subject", "scope", "channel_hash", "not_before", "not_after",
        "delegation_depth", "issuer_generation", "nonce", "signature",
    ]
    assert fields["issuer"] == alice.entity_id and fields["subject"] == bob.entity_id
    assert fields["scope"] == ["publish", "delegate"]
    assert fields["channel_hash"] == vyx.channel_hash(CHANNEL)
    assert before <= fields["not_before"] <= int(time.time())
    assert fields["not_after"] == fields["not_before"] + 3600
    assert fields["delegation_depth"] == 2 and fields["signature"] == token[105:]
    assert alice.token_cache_len == 0


def test_parse_token_reads_any_169_bytes_and_names_only_known_bits():
    raw = bytes(64) + struct.pack("<I", 0xFFFFFFFF) + bytes(101)
    assert vyx.parse_token(raw)["scope"] == ["publish", "subscribe", "admin", "delegate", "wildcard"]


@pytest.mark.parametrize("ttl, kind", [(0, "zero_ttl"), (31_536_001, "ttl_too_long")])
def test_issue_refusals(alice, bob, ttl, kind):
    with pytest.raises(vyx.TokenError) as e:
        alice.issue_token(bob.entity_id, [], CHANNEL, ttl)
    assert str(e.value) == f"token: {kind}"
    assert alice.issue_token(bob.entity_id, [], CHANNEL, 31_536_000)


@pytest.mark.parametrize(
    "call",
    [
        lambda a: vyx.parse_token(bytes(168)),
        lambda a: vyx.verify_token(bytes(170)),
        lambda a: vyx.token_is_expired(b""),
        lambda a: a.install_token(bytes(168)),
        lambda a: vyx.delegate_token(a, bytes(170), bytes(32), []),
    ],
)
def test_wrong_token_length_is_invalid_format(alice, call):
    with pytest.raises(vyx.TokenError) as e:
        call(alice)
    assert str(e.value) == "token: invalid_format"


def test_verify_token_checks_the_signature_only(alice, bob):
    old = forge(b"a" * 32, bob.entity_id, 1, vyx.channel_hash(CHANNEL), 1000, 2000, 0)
    assert vyx.verify_token(old) is True
    assert vyx.token_is_expired(old) is True
    tampered = old[:80] + b"\x01" + old[81:]
    assert vyx.verify_token(tampered) is False
    not_a_point = b"\x02" + b"\xff" * 31 + old[32:]
    assert vyx.verify_token(not_a_point) is False


def test_token_expires_at_its_not_after_second(alice, bob):
    now = int(time.time())
    at_now = forge(b"a" * 32, bob.entity_id, 1, 0, now - 10, now, 0)
    ahead = forge(b"a" * 32, bob.entity_id, 1, 0, now - 10, now + 60, 0)
    assert vyx.token_is_expired(at_now) is True
    assert vyx.token_is_expired(ahead) is False


def test_delegation_narrows_scope_and_depth(alice, bob):
    carol = vyx.Identity.from_seed(b"c" * 32).at_generation(3)
    parent = alice.issue_token(carol.entity_id, ["publish", "delegate"], CHANNEL, 600, 2)
    child = vyx.delegate_token(carol, parent, bob.entity_id, ["publish", "admin"])
    p, c = vyx.parse_token(parent), vyx.parse_token(child)
    assert c["issuer"] == carol.entity_id and c["subject"] == bob.entity_id
    assert c["scope"] == ["publish"]
    assert c["delegation_depth"] == 1 and c["not_after"] == p["not_after"]
    assert c["channel_hash"] == p["channel_hash"] and c["issuer_generation"] == 3
    Ed25519PublicKey.from_public_bytes(carol.entity_id).verify(child[105:], child[:105])


def flip_last(token):
    """The token with its signature's last byte changed, whatever that byte was."""
    return token[:-1] + bytes([token[-1] ^ 1])


def delegation_cases():
    now = int(time.time())
    h = vyx.channel_hash(CHANNEL)
    b = vyx.Identity.from_seed(b"b" * 32).entity_id
    good = dict(scope=1 | 8, channel_hash=h, not_before=now - 5, not_after=now + 600, depth=2)
    yield "invalid_signature", lambda: flip_last(forge(b"a" * 32, b, **good)), b"b"
    yield "not_yet_valid", lambda: forge(b"a" * 32, b, **{**good, "not_before": now + 100}), b"b"
    yield "expired", lambda: forge(b"a" * 32, b, **{**good, "not_after": now - 1, "not_before": now - 50}), b"b"
    yield "ttl_too_long", lambda: forge(b"a" * 32, b, **{**good, "not_after": now - 5 + 31_536_001}), b"b"
    # The depth is checked before the scope: a parent lacking both fails on the depth.
    yield "delegation_exhausted", lambda: forge(b"a" * 32, b, **{**good, "depth": 0, "scope": 1}), b"b"
    yield "delegation_not_allowed", lambda: forge(b"a" * 32, b, **{**good, "scope": 1}), b"b"
    yield "not_authorized", lambda: forge(b"a" * 32, b, **good), b"c"


@pytest.mark.parametrize("kind, parent, signer", list(delegation_cases()), ids=lambda x: x if isinstance(x, str) else "")
def test_each_delegation_refusal_has_its_kind(kind, parent, signer):
    with pytest.raises(vyx.TokenError) as e:
        vyx.delegate_token(vyx.Identity.from_seed(signer * 32), parent(), bytes(32), ["publish"])
    assert str(e.value) == f"token: {kind}"
    assert type(e.value).__mro__[1] is Exception


def test_install_checks_the_signature_and_lookup_prefers_a_valid_token(alice, bob):
    now = int(time.time())
    h = vyx.channel_hash(CHANNEL)
    expired = forge(b"a" * 32, bob.entity_id, 1, h, now - 100, now - 50, 0)
    with pytest.raises(vyx.TokenError, match="^token: invalid_signature$"):
        bob.install_token(expired[:-1] + bytes([expired[-1] ^ 1]))
    assert bob.lookup_token(bob.entity_id, CHANNEL) is None
    bob.install_token(expired)
    # Only an expired token is held for the key: it is handed back all the same.
    assert bob.lookup_token(bob.entity_id, CHANNEL) == expired
    fresh = alice.issue_token(bob.entity_id, ["subscribe"], CHANNEL, 600)
    bob.install_token(fresh)
    assert bob.token_cache_len == 2
    assert bob.lookup_token(bob.entity_id, CHANNEL) == fresh
    assert bob.lookup_token(bob.entity_id, "jobs.other") is None


def test_wildcard_tokens_are_not_returned_for_a_named_channel(alice, bob):
    bob.install_token(alice.issue_token(bob.entity_id, ["wildcard", "publish"], CHANNEL, 600))
    assert bob.token_cache_len == 1
    assert bob.lookup_token(bob.entity_id, CHANNEL) is None


@pytest.mark.parametrize(
    "call, text",
    [
        (lambda a: a.issue_token(bytes(31), [], CHANNEL, 1), "identity: entity_id must be 32 bytes, got 31"),
        (lambda a: a.lookup_token(bytes(33), CHANNEL), "identity: entity_id must be 32 bytes, got 33"),
        (lambda a: vyx.delegate_token(a, bytes(169), bytes(31), []), "identity: entity_id must be 32 bytes, got 31"),
        (lambda a: vyx.verify_signature(bytes(31), b"", bytes(63)), "identity: entity_id must be 32 bytes, got 31"),
        (lambda a: vyx.verify_signature(bytes(32), b"", bytes(63)), "identity: signature must be exactly 64 bytes, got 63"),
        (lambda a: vyx.channel_hash(""), "identity: invalid channel name: channel name is empty"),
        (
            lambda a: a.issue_token(bytes(32), ["Publish"], CHANNEL, 1),
            'identity: unknown scope "Publish"; expected publish | subscribe | admin | delegate | wildcard',
        ),
        (lambda a: a.lookup_token(bytes(32), "Jobs"), None),
    ],
)
def test_malformed_arguments_raise_identity_error(alice, call, text):
    with pytest.raises(vyx.IdentityError) as e:
        call(alice)
    if text is not None:
        assert str(e.value) == text
    else:
        assert str(e.value).startswith("identity: invalid channel name: ")


@pytest.mark.parametrize(
    "call",
    [
        lambda a: a.issue_token(bytes(32), "publish", CHANNEL, 1),
        lambda a: a.issue_token(bytearray(32), [], CHANNEL, 1),
        lambda a: a.issue_token(bytes(32), [], CHANNEL, -1),
        lambda a: vyx.delegate_token(object(), bytes(169), bytes(32), []),
        lambda a: vyx.verify_token("x" * 169),
    ],
)
def test_wrong_types_are_refused_before_any_length_check(alice, call):
    with pytest.raises((TypeError, OverflowError)):
        call(alice)


def test_verify_signature_is_false_for_a_key_that_is_not_a_point():
    assert vyx.verify_signature(b"\x02" + b"\xff" * 31, b"m", bytes(64)) is False
