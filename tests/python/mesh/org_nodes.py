"""Two organisation nodes on loopback for the org client and serving tests: a provider and a
consumer, each with its identity seed and an adopted authority directory, connected and
started. Credentials for the consumer are built from the same keys as the directories."""

import json
import os
import struct
import subprocess
import sys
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


PROVIDER_SCRIPT = """
import json, pathlib, sys
sys.path.insert(0, sys.argv[1])
import vyx
from org_nodes import PROVIDER_SEED, org_node
p = org_node(pathlib.Path(sys.argv[2]), "p", PROVIDER_SEED, verification_skew_secs=json.loads(sys.argv[3]))
print(json.dumps({"addr": p.local_addr, "key": p.public_key, "id": p.node_id}), flush=True)
p.accept(int(sys.stdin.readline()))
p.start()
with vyx.serve_org(p, "svc", "same_org", lambda caller, request: b"echo:" + request):
    print("ready", flush=True)
    sys.stdin.readline()
"""


def remote_provider(tmp_path, consumer, allowance=None, env=None):
    """A provider process serving "svc" (an echo) to `consumer`, connected to it; the caller
    kills it. `allowance` is its authority's verification skew."""
    here = os.path.dirname(os.path.abspath(__file__))
    provider = subprocess.Popen([sys.executable, "-c", PROVIDER_SCRIPT, here, str(tmp_path), json.dumps(allowance)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
    try:
        info = json.loads(provider.stdout.readline())
        provider.stdin.write(f"{consumer.node_id}\n")
        provider.stdin.flush()
        consumer.connect(info["addr"], info["key"], info["id"])
        assert provider.stdout.readline().strip() == "ready"
    except BaseException:
        provider.kill()
        provider.wait()
        raise
    return provider
