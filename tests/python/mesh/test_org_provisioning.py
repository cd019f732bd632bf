"""install_org_authority and install_provider_grant_audience on real nodes with real
authority directories, grants and audience secret files on disk."""

import os
import resource

import pytest

import vyx
from mesh_helpers import mesh
from org_files import OrgKey, grant, write_audience_secret, write_authority_dir
from org_nodes import credentials

NODE_SEED = bytes([0x22]) * 32
ORG = OrgKey(0x11)
OTHER_ORG = OrgKey(0x12)
GRANTEE = OrgKey(0x13)
AUDIENCE_KEY = b"\xb1" * 32


@pytest.fixture
def provider(tmp_path):
    m = mesh(identity_seed=NODE_SEED)
    yield m
    m.shutdown()


def secret_for(tmp_path, g, name="audience.secret"):
    d = tmp_path / "secrets"
    d.mkdir(mode=0o700, exist_ok=True)
    return write_audience_secret(str(d / name), g, AUDIENCE_KEY)


def authority(tmp_path, m, org=ORG, name="auth"):
    return write_authority_dir(str(tmp_path / name), org, m.entity_id)


def test_the_authority_installs_once_per_organisation(provider, tmp_path):
    vyx.install_org_authority(provider, authority(tmp_path, provider))
    vyx.install_org_authority(mesh=provider, authority_dir=authority(tmp_path, provider, name="again"))
    with pytest.raises(RuntimeError, match=r"^install_org_authority: node already owned by org "):
        vyx.install_org_authority(provider, authority(tmp_path, provider, org=OTHER_ORG, name="other"))


def test_a_directory_adopted_for_another_identity_is_refused(provider, tmp_path):
    d = write_authority_dir(str(tmp_path / "auth"), ORG, OrgKey(0x23).id)
    with pytest.raises(RuntimeError, match=r"^install_org_authority: "):
        vyx.install_org_authority(provider, d)


@pytest.mark.parametrize("org_id, text", [
    (bytes([1]) + bytes(31), "invalid signature"),  # the identity point, of order 1
    (bytes(32), "invalid signature"),  # y = 0: a point of order 4
    (bytes([0xEC]) + b"\xff" * 30 + b"\x7f", "invalid signature"),  # y = -1: of order 2
    (b"\xff" * 31 + b"\x7f", "invalid org public key"),  # y above the field prime: no point
])
def test_an_owner_key_of_small_order_is_an_invalid_signature(provider, tmp_path, org_id, text):
    org = OrgKey(0x11)
    org.id = org_id  # a certificate naming that key, signed by another
    with pytest.raises(RuntimeError) as e:
        vyx.install_org_authority(provider, authority(tmp_path, provider, org=org))
    assert str(e.value) == "install_org_authority: owner certificate invalid: " + text


def test_a_grant_installs_once_and_a_second_grant_under_its_id_is_refused(provider, tmp_path):
    vyx.install_org_authority(provider, authority(tmp_path, provider))
    g = grant(ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY)
    path = secret_for(tmp_path, g)
    vyx.install_provider_grant_audience(provider, g, path)
    vyx.install_provider_grant_audience(mesh=provider, grant=g, audience_secret_path=path)  # the same: no change
    other = grant(ORG, GRANTEE, "vrpc:archive", AUDIENCE_KEY)  # same grant id, another capability
    with pytest.raises(RuntimeError) as e:
        vyx.install_provider_grant_audience(provider, other, secret_for(tmp_path, other, "other.secret"))
    assert str(e.value) == "provider audience install: a different grant is already installed under this grant id"


def test_refusals_in_their_order(provider, tmp_path):
    g = grant(ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY)
    path = secret_for(tmp_path, g)

    def refused(grant_bytes, secret=path):
        with pytest.raises(RuntimeError) as e:
            vyx.install_provider_grant_audience(provider, grant_bytes, secret)
        return str(e.value)

    # Decoding and the secret file come before the node's authority.
    assert refused(g[:-1]).startswith("provider grant did not decode: ")
    assert refused(g, str(tmp_path / "missing.secret")).startswith("provider audience secret: ")
    assert refused(g) == "provider audience install: no node authority installed"

    vyx.install_org_authority(provider, authority(tmp_path, provider))
    tampered = bytearray(g)
    tampered[246] ^= 0x01  # the serial changed after signing
    cases = [
        (bytes(tampered), "grant signature or structure invalid"),
        (grant(ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY, ends_in=-50), "grant expired or not yet valid"),
        (grant(ORG, GRANTEE, "vrpc:svc", b"\xb2" * 32), "audience secret does not match the grant"),
        (grant(OTHER_ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY, target=(1, provider.entity_id)),
         "grant issuer org is not this provider's owner org"),
        (grant(ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY, target=(1, OrgKey(0x24).id)),
         "grant target scope does not cover this provider"),
    ]
    for grant_bytes, text in cases:
        assert refused(grant_bytes) == "provider audience install: " + text, text
    # A grant naming this very node is taken.
    mine = grant(ORG, GRANTEE, "vrpc:svc", AUDIENCE_KEY, grant_byte=0x62, target=(1, provider.entity_id))
    vyx.install_provider_grant_audience(provider, mine, secret_for(tmp_path, mine, "mine.secret"))


def test_arguments_are_checked_before_the_node(tmp_path):
    m = mesh()
    m.shutdown()
    for wrong in (bytearray(b"x"), "x"):
        with pytest.raises(TypeError, match="grant"):
            vyx.install_provider_grant_audience(m, wrong, "p")
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.install_provider_grant_audience(m, b"x", "p")
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.install_org_authority(m, str(tmp_path))


@pytest.mark.parametrize("name, size, text", [
    ("owner-membership.json", 1 << 30, "{path} is larger than the limit of 268435456 bytes"),
    ("revocation-state.json", 1 << 30, "{path} is larger than the limit of 268435456 bytes"),
    ("owner-audience.key", 1 << 30, "{path} is larger than the limit of 268435456 bytes"),
    ("owner-audience.key", 200 << 20, "owner-audience.key (expected exactly 97 bytes, found 209715200)"),
])
def test_a_huge_authority_file_is_refused_from_its_size(provider, tmp_path, name, size, text):
    d = authority(tmp_path, provider)
    path = os.path.join(d, name)
    with open(path, "r+b") as f:
        f.truncate(size)  # sparse: damage that costs no disk
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    with pytest.raises(RuntimeError) as e:
        vyx.install_org_authority(provider, d)
    assert str(e.value).startswith("install_org_authority: ") and text.format(path=path) in str(e.value)
    assert resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - peak < 64 << 10  # KiB: nothing read in


STRANGER_UID = 54321


@pytest.mark.parametrize("name, change, text", [
    ("owner-membership.json", "mode", "install_org_authority: authority I/O at {path}: refusing untrusted file: its "
     "mode 0666 lets group or others write it; authority files must be owned by the current user and writable by no "
     "one else"),
    ("owner-membership.json", "owner", "install_org_authority: authority I/O at {path}: refusing untrusted file: it "
     "is owned by uid 54321; authority files must be owned by the current user and writable by no one else"),
    ("owner-membership.json", "link", "install_org_authority: authority I/O at {path}: refusing symlink: authority "
     "files must be regular files"),
    ("owner-audience.key", "owner", "install_org_authority: owner audience key {path} has a permissive ACL (owned by "
     "uid 54321, not the current effective user {uid}); refusing to treat a possibly-disclosed audience key as "
     "installed"),
    ("revocation-state.json", "mode", "refusing untrusted file: its mode 0666 lets group or others write it"),
    ("revocation-state.json", "owner", "refusing untrusted file: it is owned by uid 54321"),
])
def test_authority_files_another_account_could_change_are_refused(provider, tmp_path, name, change, text):
    d = authority(tmp_path, provider)
    path = os.path.join(d, name)
    if change == "mode":
        os.chmod(path, 0o666)
    elif change == "link":
        os.rename(path, path + ".real")
        os.symlink(path + ".real", path)
    else:
        if os.geteuid() != 0:
            pytest.skip("giving a file to another user needs root")
        os.chown(path, STRANGER_UID, -1)
    with pytest.raises(RuntimeError) as e:
        vyx.install_org_authority(provider, d)
    expected = text.format(path=path, uid=os.geteuid())
    if name == "revocation-state.json":
        assert str(e.value).startswith("install_org_authority: ") and expected in str(e.value)
    else:
        assert str(e.value) == expected
    # Nothing was installed: a client cannot bind yet.
    with pytest.raises(vyx.OrgCredentialsError, match="node_authority_required"):
        vyx.OrgClient.bind(provider, credentials(provider))
