"""Serving through a named subnet export, and the org client's public plane: a provider in
subnet 1 that holds BOUNDARY there exports a service; a caller of the same organisation reaches
it with call_exported, never joining the subnet. Registration refusals in their order, with
the SubnetProvisionError envelope."""

import struct
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

import vyx
from mesh_helpers import connect_pair, mesh
from org_files import write_authority_dir
from org_nodes import CONSUMER_SEED, ORG, PROVIDER_SEED, credentials, org_node, wait_for

ROOT = Ed25519PrivateKey.from_private_bytes(b"r" * 32)
ROOT_PUBLIC = ROOT.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
AUTHORITY = b"A" * 32
BOUNDARY_RIGHTS = 1 | 4  # MEMBER | BOUNDARY


def subnet_grant(subject, scope=0x01000000, rights=BOUNDARY_RIGHTS):
    start = int(time.time()) - 10
    body = (bytes([1]) + AUTHORITY + struct.pack("<II", scope, 0) + ROOT_PUBLIC + subject
            + struct.pack("<BIQQQ", rights, 0, start, start + 3600, 7))
    return b"\x01" + body + ROOT.sign(b"vyx.subnet.grant.v1" + body)


def exporting_mesh(**kw):
    return mesh(identity_seed=PROVIDER_SEED, subnet=[1],
                subnet_authorities=[{"authority_hex": AUTHORITY.hex(), "root_hexes": [ROOT_PUBLIC.hex()],
                                     "maximum_grant_lifetime_secs": 86400}],
                subnet_exports=[{"name": "pub", "access": "same_org",
                                 "binding": {"subnet": {"authority_hex": AUTHORITY.hex(), "path": {"levels": [1]}},
                                             "topology_epoch": 0}}], **kw)


def make_gateway(m, rights=BOUNDARY_RIGHTS):
    vyx.install_subnet_gateway_credentials(m, [subnet_grant(m.entity_id, rights=rights)])
    vyx.declare_subnet_boundaries(m, {"authority_hex": AUTHORITY.hex(), "topology_epoch": 0, "boundaries": [[1]]})


def refused(m, service, export_name, text, kind=None):
    with pytest.raises(vyx.SubnetProvisionError) as e:
        vyx.serve_subnet_exported(m, service, export_name, lambda caller, request: b"")
    assert str(e.value) == "subnet-exported serve registration failed: " + text
    assert getattr(e.value, "kind", None) == kind


def test_registration_refusals_in_their_order(tmp_path):
    m = exporting_mesh()
    try:
        unknown = 'invalid protected registration: subnet:unknown_export_name: no configured subnet export named "nope"'
        refused(m, "svc", "nope", unknown, "unknown_export_name")
        refused(m, "svc", "pub", "protected service `svc` requires an installed node authority; adopt one before serving")
        # A service name that reads like the envelope gives the refusal no kind.
        refused(m, "subnet:x", "pub",
                "protected service `subnet:x` requires an installed node authority; adopt one before serving")
        vyx.install_org_authority(m, write_authority_dir(str(tmp_path / "auth"), ORG, m.entity_id))
        refused(m, "svc", "pub", "subnet export not authorized: svc: ProviderAuthorityUnavailable")
        make_gateway(m, rights=1)  # MEMBER only: no BOUNDARY to export at
        refused(m, "svc", "pub", "subnet export not authorized: svc: ProviderAuthorityUnavailable")
        make_gateway(m)
        h = vyx.serve_subnet_exported(m, "svc", "pub", lambda caller, request: b"", handler_timeout_ms=0)
        refused(m, "svc", "pub", "already serving service `svc` on this node")
        h.close()
        assert h.is_closed
        with pytest.raises(TypeError, match=r"^serve_subnet_exported handler must be callable: "):
            vyx.serve_subnet_exported(m, "svc", "pub", b"not callable")
    finally:
        m.shutdown()
    with pytest.raises(TypeError, match="must be callable"):
        vyx.serve_subnet_exported(m, "svc", "nope", None)  # before the shut-down check
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.serve_subnet_exported(m, "svc", "nope", len)


@pytest.fixture
def exported(tmp_path):
    p = exporting_mesh()
    vyx.install_org_authority(p, write_authority_dir(str(tmp_path / "p"), ORG, p.entity_id))
    make_gateway(p)
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    connect_pair(p, c)
    p.start()
    c.start()
    yield p, c
    c.shutdown()
    p.shutdown()


def first_exported_call(client, service):
    def attempt():
        try:
            return (client.call_exported(service, b"in"),)
        except vyx.OrgDiscoveryError:
            return None

    got = wait_for(attempt, timeout=10)
    assert got, "the exported provider was never discovered"
    return got[0]


def test_an_exported_service_is_called_on_the_public_plane(exported):
    p, c = exported
    seen = []
    with vyx.serve_subnet_exported(p, "pubsvc", "pub", lambda caller, request: seen.append(caller) or b"out:" + request):
        client = vyx.OrgClient.bind(c, credentials(c))
        assert first_exported_call(client, "pubsvc") == b"out:in"
        assert seen[0]["provider"] == p.entity_id and seen[0]["entity"] == c.entity_id and seen[0]["is_same_org"]
        # The private plane does not list a publicly announced export.
        with pytest.raises(vyx.OrgDiscoveryError, match="no_authorized_provider"):
            client.call("pubsvc", b"in")


def test_exported_handlers_that_hang_are_bounded_like_org_handlers(exported):
    p, c = exported
    release = threading.Event()
    handle = vyx.serve_subnet_exported(p, "slow", "pub", lambda caller, request: release.wait(30) and b"done",
                                       handler_timeout_ms=200)
    try:
        client = vyx.OrgClient.bind(c, credentials(c))
        with ThreadPoolExecutor(20) as pool:
            # The first call waits for discovery; the rest go out together.
            futures = [pool.submit(lambda: first_exported_call(client, "slow"))]
            time.sleep(0.5)
            futures += [pool.submit(lambda: client.call_exported("slow", b"in")) for _ in range(19)]
            errors = [str(f.exception(timeout=30)) for f in futures]
        assert sum(e.endswith("org handler did not respond within 200 ms") for e in errors) == 16, errors
        assert sum("service overloaded: all 16 blocking handler places are taken" in e for e in errors) == 4, errors
    finally:
        release.set()
        handle.close()
