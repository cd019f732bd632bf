"""Organisation calls to a provider whose wall clock is off from its caller's (the authority's
verification skew left at 0, or the provider's at 300 s): a caller's proof is taken by a provider up to 15 s behind or
ahead; beyond, admission refuses it, and an hour off the caller discovers no provider at all
(the provider's scoped announcements read as expired)."""

import os
import sys
import time

import pytest

import vyx
from org_nodes import CONSUMER_SEED, credentials, org_node, remote_provider

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402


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
    c = org_node(tmp_path, "c", CONSUMER_SEED)
    provider = remote_provider(tmp_path, c, allowance, env)
    try:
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
