"""Organisation calls to a provider whose wall clock is off from its caller's (the authority's
verification skew left at 0, or the provider's at 300 s): a caller's proof is taken by a provider up to 15 s behind or
ahead; beyond, admission refuses it, and an hour off the caller discovers no provider at all
(the provider's scoped announcements read as expired)."""

import json
import os
import subprocess
import sys
import time

import pytest

import vyx
from org_nodes import CONSUMER_SEED, PROVIDER_SEED, credentials, org_node

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))

PROVIDER = """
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


@pytest.mark.parametrize("skew_secs, allowance, outcome", [
    (-10, None, b"echo:hi"),   # behind the caller: refused as "denied" while proofs lived 30 s
    (-1, None, b"echo:hi"),
    (10, None, b"echo:hi"),
    (-120, None, "OrgAdmissionDeniedError: org:admission_denied:denied"),
    (120, None, "OrgAdmissionDeniedError: org:admission_denied:denied"),
    (-120, 300, b"echo:hi"),   # the provider's authority allows the skew
    (120, 300, b"echo:hi"),
    (3600, None, "OrgDiscoveryError: org:discovery:no_authorized_provider"),
])
def test_an_org_call_to_a_provider_whose_clock_is_off(tmp_path, skew_secs, allowance, outcome):
    offset = tmp_path / "offset"
    offset.write_text(str(skew_secs))
    env = clock_offset_env(offset)
    provider = subprocess.Popen([sys.executable, "-c", PROVIDER, HERE, str(tmp_path), json.dumps(allowance)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True, env=env)
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    try:
        info = json.loads(provider.stdout.readline())
        provider.stdin.write(f"{c.node_id}\n")
        provider.stdin.flush()
        c.connect(info["addr"], info["key"], info["id"])
        assert provider.stdout.readline().strip() == "ready"
        c.start()
        with vyx.OrgClient.bind(c, credentials(c)) as client:
            # Until the first announcement arrives nothing is found; an hour off, nothing ever is.
            deadline, got = time.monotonic() + (12 if abs(skew_secs) > 300 else 20), None
            while time.monotonic() < deadline:
                try:
                    got = client.call("svc", b"hi")
                    break
                except (vyx.OrgDiscoveryError, vyx.OrgAdmissionDeniedError) as e:
                    got = f"{type(e).__name__}: {e}"
                    if "no_authorized_provider" not in str(e):
                        break
                    time.sleep(0.2)
            else:
                got = got.split(": org discovery")[0]
            assert got == outcome
    finally:
        c.shutdown()
        provider.kill()
        provider.wait()
