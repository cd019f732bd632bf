"""OrgCredentials from credential files on disk: what construction verifies (sizes, wire forms,
signatures, bindings, grant ids, audience secrets) and the "org:credentials:<code>: ..." texts
of each refusal, which carry the message only."""

import os
import struct
import time

import pytest

import vyx
from org_files import OrgKey, grant, membership_cert, write_audience_secret

ORG, OTHER, MEMBER, STRANGER = OrgKey(0x11), OrgKey(0x22), OrgKey(0x33), OrgKey(0x44)
KEY = b"\x5a" * 32
TAG = "vrpc:inference"


def dispatcher(org, grantee, scope=None, window=(-100, 100000), tag=None, tail=b""):
    now = int(time.time())
    scope_tag, value = (1, scope) if scope else (2, bytes(32))
    if tag is not None:
        scope_tag = tag
    body = org.id + grantee + bytes([scope_tag]) + value + struct.pack("<QQQ", now + window[0], now + window[1], 5)
    return body + org.sign(b"vyx-org-dispatcher-grant-v1" + body) + tail


def member():
    return membership_cert(ORG, MEMBER.id)


def make(membership=None, disp=None, grants=(), paths=()):
    return vyx.OrgCredentials(membership or member(), disp or dispatcher(ORG, MEMBER.id), list(grants), list(paths))


def granted(tmp_path, grant_byte=0x61, issuer=OTHER, grantee=ORG):
    g = grant(issuer, grantee, TAG, KEY, grant_byte=grant_byte, target=(2, issuer.id))
    return g, write_audience_secret(str(tmp_path / f"aud-{grant_byte:x}"), g, KEY)


def test_a_valid_set_and_its_repr(tmp_path):
    assert repr(make()) == "OrgCredentials(unbound)"
    g, path = granted(tmp_path)
    creds = vyx.OrgCredentials(membership=member(), dispatcher=dispatcher(ORG, MEMBER.id), grants=[bytearray(g)],
                               audience_secret_paths=(path,))
    assert repr(creds) == "OrgCredentials(unbound)"
    assert "5a5a" not in repr(creds) and path not in repr(creds)


def expect(code, detail, **kw):
    with pytest.raises(vyx.OrgCredentialsError) as info:
        make(**kw)
    e = info.value
    assert type(e) is vyx.OrgCredentialsError and isinstance(e, vyx.OrgError)
    assert str(e) == f"org:credentials:{code}: org credentials: {detail}"
    assert e.args == (str(e),) and not hasattr(e, "domain")


@pytest.mark.parametrize("size", [155, 157])
def test_membership_size(size):
    expect("signature_invalid", "membership signature is invalid: invalid wire format", membership=member()[:size] + b"\0" * max(0, size - 156))


@pytest.mark.parametrize(
    "disp",
    [
        dispatcher(ORG, MEMBER.id, tag=0),
        dispatcher(ORG, MEMBER.id, tag=3),
        dispatcher(ORG, MEMBER.id)[:64] + b"\x02" + b"\x01" + bytes(31) + dispatcher(ORG, MEMBER.id)[97:],
        dispatcher(ORG, MEMBER.id)[:184],
    ],
)
def test_dispatcher_wire_form(disp):
    expect("signature_invalid", "dispatcher grant signature is invalid: invalid wire format", disp=disp)


def test_verification_failures():
    bad_sig = member()[:-1] + bytes([member()[-1] ^ 1])
    expect("signature_invalid", "membership signature is invalid: invalid signature", membership=bad_sig)
    expect("signature_invalid", "dispatcher grant signature is invalid: certificate validity window exceeds "
           "MAX_ORG_CERT_TTL_SECS", disp=dispatcher(ORG, MEMBER.id, window=(0, 2_592_001)))
    expect("dispatcher_binding_mismatch", f"dispatcher grant empowers EntityId({STRANGER.id[:8].hex()}...) but the "
           f"membership names EntityId({MEMBER.id[:8].hex()}...)", disp=dispatcher(ORG, STRANGER.id))
    expect("acting_org_mismatch", f"membership org OrgId({ORG.id[:8].hex()}) and dispatcher grant org "
           f"OrgId({OTHER.id[:8].hex()}) disagree", disp=dispatcher(OTHER, MEMBER.id))


def test_grant_failures(tmp_path):
    expect("signature_invalid", "capability grant #1 signature is invalid: invalid wire format",
           grants=[granted(tmp_path)[0], b"short"])
    g, _ = granted(tmp_path)
    tampered = g[:-1] + bytes([g[-1] ^ 1])
    expect("signature_invalid", f"capability grant {g[:32].hex()} signature is invalid: invalid signature",
           grants=[tampered])
    foreign, _ = granted(tmp_path, grantee=OTHER)
    expect("grant_not_for_acting_org", f"capability grant {foreign[:32].hex()} is issued to "
           f"OrgId({OTHER.id[:8].hex()}), not the acting org", grants=[foreign])
    expect("duplicate_grant", f"duplicate capability grant id {g[:32].hex()}", grants=[g, g])


def test_audience_secret_files(tmp_path):
    g, path = granted(tmp_path)
    other, other_path = granted(tmp_path, grant_byte=0x62)
    expect("audience_secret_mismatch", f"audience secret for grant {other[:32].hex()} matches no held grant",
           grants=[g], paths=[path, other_path])
    missing = str(tmp_path / "absent")
    with pytest.raises(vyx.OrgCredentialsError, match="^org:credentials:audience_secret_file: org credentials: "
                       f"audience secret file {missing} was refused: "):
        make(grants=[g], paths=[missing])
    os.chmod(path, 0o644)
    with pytest.raises(vyx.OrgCredentialsError, match="audience_secret_file"):
        make(grants=[g], paths=[path])
    # The size check comes before any file is touched.
    expect("signature_invalid", "membership signature is invalid: invalid wire format", membership=b"x",
           paths=[missing])


@pytest.mark.parametrize("offset", [33, 96], ids=["audience id", "key"])
def test_a_damaged_secret_of_a_held_grant_names_its_file(tmp_path, offset):
    """A secret file naming a held grant whose audience id or key was damaged is told apart from
    a secret for a grant the set does not hold."""
    g, path = granted(tmp_path)
    with open(path, "r+b") as f:
        f.seek(offset)
        byte = f.read(1)
        f.seek(offset)
        f.write(bytes([byte[0] ^ 1]))
    expect("audience_secret_mismatch", f"audience secret file {path} names grant {g[:32].hex()} but its audience "
           "id or key is not the grant's", grants=[g], paths=[path])


def test_an_expired_membership_is_accepted_here():
    now = int(time.time())
    body = ORG.id + MEMBER.id + struct.pack("<QQIQ", now - 5000, now - 4000, 3, 7)
    make(membership=body + ORG.sign(b"vyx-org-cert-v1" + body))


@pytest.mark.parametrize(
    "kw, exc",
    [
        ({"membership": bytearray(156)}, TypeError),
        ({"dispatcher": "x"}, TypeError),
        ({"grants": "abc"}, TypeError),
        ({"grants": [1]}, TypeError),
        ({"audience_secret_paths": "p"}, TypeError),
        ({"audience_secret_paths": [1]}, TypeError),
    ],
)
def test_argument_types(kw, exc):
    args = {"membership": member(), "dispatcher": dispatcher(ORG, MEMBER.id), "grants": [], "audience_secret_paths": []}
    args.update(kw)
    with pytest.raises(exc):
        vyx.OrgCredentials(**args)


def test_org_exception_docs():
    assert vyx.OrgAdmissionDeniedError.__doc__.startswith("Remote: the provider's admission engine refused the call.")
    assert issubclass(vyx.OrgUnclassifiedError, vyx.OrgError) and not issubclass(vyx.OrgError, vyx.RpcError)


@pytest.mark.parametrize("message, cls, domain, code, is_local", [
    ("org:credentials:duplicate_grant: org credentials: duplicate capability grant id 00", vyx.OrgCredentialsError,
     "credentials", "duplicate_grant", True),
    ("org:discovery:provider_not_direct: org discovery: provider x", vyx.OrgDiscoveryError, "discovery",
     "provider_not_direct", True),
    ("org:admission_denied:not_supported", vyx.OrgAdmissionDeniedError, "admission_denied", "not_supported", False),
    ("org:rpc:timeout: rpc: timeout after 5ms", vyx.OrgTimeoutError, "rpc", "timeout", False),
    ("org:rpc:no_route: rpc: x", vyx.OrgError, "rpc", "no_route", False),
    ("org:elsewhere:x: y", vyx.OrgUnclassifiedError, None, None, False),
    ("org:rpc:", vyx.OrgUnclassifiedError, None, None, False),
    ("vrpc:timeout: x", vyx.OrgUnclassifiedError, None, None, False),
])
def test_the_classifier_reads_domain_and_locality_from_the_message(message, cls, domain, code, is_local):
    from vyx.org import classify_org_error
    got = classify_org_error(message)
    assert type(got) is cls and str(got) == message
    assert (got.domain, got.code, got.is_local) == (domain, code, is_local)
    raised = cls(message)
    assert classify_org_error(raised) is raised  # an exception of its own class is kept


def test_a_raised_credentials_error_classifies_as_local():
    from vyx.org import classify_org_error
    with pytest.raises(vyx.OrgCredentialsError) as info:
        make(grants=[b"short"])
    e = classify_org_error(info.value)
    assert e is info.value and e.domain == "credentials" and e.is_local and e.code == "signature_invalid"
