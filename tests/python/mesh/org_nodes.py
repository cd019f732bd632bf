"""Two organisation nodes on loopback for the org client and serving tests: a provider and a
consumer, each with its identity seed and an adopted authority directory, connected and
started. Credentials for the consumer are built from the same keys as the directories."""

import os
import struct
import time

import vyx
from mesh_helpers import connect_pair, mesh
from org_files import OrgKey, membership_cert, write_authority_dir

ORG = OrgKey(0x11)
PROVIDER_SEED = bytes([0x22]) * 32
CONSUMER_SEED = bytes([0x23]) * 32


def dispatcher(org, grantee, scope=None, ends_in=100000):
    now = int(time.time())
    scope_tag, value = (1, scope) if scope else (2, bytes(32))
    body = org.id + grantee + bytes([scope_tag]) + value + struct.pack("<QQQ", now - 100, now + ends_in, 5)
    return body + org.sign(b"vyx-org-dispatcher-grant-v1" + body)


def org_node(tmp_path, name, seed, org=ORG, verification_skew_secs=None, **kw):
    m = mesh(identity_seed=seed, **kw)
    d = write_authority_dir(str(tmp_path / name), org, m.entity_id, verification_skew_secs)
    vyx.install_org_authority(m, d)
    return m


def credentials(m, org=ORG, grants=(), paths=(), membership=None, disp=None):
    return vyx.OrgCredentials(membership or membership_cert(org, m.entity_id), disp or dispatcher(org, m.entity_id),
                              list(grants), list(paths))


def wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.02)
    return predicate()
