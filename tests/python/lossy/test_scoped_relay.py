"""An organisation's sealed announcement relayed along a line of three: the provider, a node that
relays, and a far node reached only through it, each link an impairing relay that cuts at 1,280
bytes and loses 3 %. The sealed announcement of many services is cut into pieces on those links;
the relaying node sends it on to the far node again at 1, 3 and 7 s under the same number, as
it does capability announcements, so a first copy lost whole on the far link does not hide the
provider beyond it. Before, that copy went once: the far node did not learn of the provider
until its next announcement, 150 s on."""

import os
import sys
import time

import pytest

import lossy_lab

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "mesh"))
import vyx  # noqa: E402
from mesh_helpers import connect_pair  # noqa: E402
from org_nodes import credentials, org_node  # noqa: E402

LINK = "fragdrop-1280-3%"
# 60 names of 64 characters: a sealed announcement of some 4 KiB, four pieces at 1,280 bytes.
SERVICES = [f"s{i:03d}" + "x" * 60 for i in range(60)]
LONG = {"path_mtu": lossy_lab.PATH_MTU[LINK], "session_timeout_ms": 60_000}


def knows_provider(client, service):
    """Whether the node holds the provider's sealed announcement of `service`: it answers, or it
    is refused only for want of a direct session."""
    try:
        client.call(service, b"")
        return True
    except vyx.OrgDiscoveryError as e:
        if "provider_not_direct" in str(e):
            return True
        assert "no_authorized_provider" in str(e), e
        return False


def seconds_until(predicate, within):
    start = time.monotonic()
    while time.monotonic() - start < within:
        if predicate():
            return time.monotonic() - start
        time.sleep(0.05)
    return None


@pytest.mark.short
def test_a_sealed_announcement_in_pieces_reaches_the_far_node_past_a_lost_relayed_copy(tmp_path):
    provider, relaying, far = (org_node(tmp_path, name, bytes([seed]) * 32, **LONG)
                               for name, seed in (("p", 0x61), ("r", 0x62), ("f", 0x63)))
    near_link = lossy_lab.Relay(relaying.local_addr, seed=5, held=True, **lossy_lab.RELAY_LINKS[LINK])
    far_link = lossy_lab.Relay(relaying.local_addr, seed=6, held=True, **lossy_lab.RELAY_LINKS[LINK])
    served = []
    try:
        connect_pair(relaying, provider, via=f"127.0.0.1:{near_link.port}")
        connect_pair(relaying, far, via=f"127.0.0.1:{far_link.port}")
        for m in (provider, relaying, far):
            m.start()
        near_link.impair()
        far_link.impair()
        at_relay = vyx.OrgClient.bind(relaying, credentials(relaying))
        at_far = vyx.OrgClient.bind(far, credentials(far))

        # The first service goes at once; the rest together, one announcement later (the
        # provider's minimum interval between announcements), while the far link drops all.
        served.append(vyx.serve_org(provider, SERVICES[0], "same_org", lambda caller, request: b"ok"))
        assert seconds_until(lambda: knows_provider(at_far, SERVICES[0]), 20) is not None
        far_link.cut()
        served += [vyx.serve_org(provider, s, "same_org", lambda caller, request: b"ok") for s in SERVICES[1:]]
        assert seconds_until(lambda: knows_provider(at_relay, SERVICES[-1]), 30) is not None
        time.sleep(0.3)  # the relaying node's first copy has gone into the cut
        far_link.cut(False)

        took = seconds_until(lambda: knows_provider(at_far, SERVICES[-1]), 12)
        assert took is not None, f"the far node never learned of the last services; {far_link.counts_now()}"
        print(f"far node: found {took:.2f} s after the link came back")
    finally:
        for h in served:
            h.close()
        for m in (far, relaying, provider):
            m.shutdown()
        near_link.close()
        far_link.close()
