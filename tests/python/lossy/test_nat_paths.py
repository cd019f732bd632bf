"""Two homes behind NAT routers meeting through a public rendezvous node, over a wide network that
drops a share of the datagrams and carries none over 1,280 bytes nor any fragment (nat_lab.py):
the punch or the relay the traversal chooses and what it says of it, payloads of many packets
over the relayed path, and the rendezvous node killed or a router's mappings flushed mid-fetch.
Every test makes its own namespaces and removes them, also when it fails."""

import os
import signal
import time

import pytest

from lossy_lab import PeerFailed, have_namespaces
from nat_lab import CONE, FULL_CONE, SYMMETRIC, Homes

pytestmark = pytest.mark.skipif(not have_namespaces(), reason="network namespaces need root")


@pytest.fixture
def homes(request):
    made = []

    def make(kinds, loss, **kw):
        h = Homes(kinds, loss, **kw)
        made.append(h)
        return h

    yield make
    for h in made:
        h.close()


def equal_big_reply(h, bound=60):
    h.b("serve")
    got = h.a("big_reply", bound, peer=h.b.node_id, deadline_ms=bound * 1000 // 2)
    assert got["equal"] and got["bytes"] == 1 << 20, got


# A punch between cone NATs succeeds unless a rendezvous message (each sent once) is lost: then
# the pair is relayed, and the counters say which. Both NATs symmetric: relayed without a punch.
@pytest.mark.parametrize("kinds, loss", [((FULL_CONE, FULL_CONE), 0.03), ((FULL_CONE, FULL_CONE), 0.10),
                                         ((CONE, CONE), 0.03), ((SYMMETRIC, SYMMETRIC), 0.03)])
def test_a_punch_or_the_relay_and_the_counters_say_which(homes, kinds, loss):
    h = homes(kinds, loss)
    direct_before = h.lab.counter("direct")
    seconds, stats = h.connect_direct()
    # Up to 5 s for the introduction and 5 s for the acknowledgement, then the handshakes.
    assert seconds < 40, (seconds, stats)
    punched = stats.get("punches_succeeded", 0)
    assert punched + stats.get("relay_fallbacks", 0) == 1, stats
    if SYMMETRIC in kinds:
        assert not stats.get("punches_attempted") and h.lab.counter("direct") == direct_before, stats
    equal_big_reply(h)
    counts = h.lab.counts()
    if punched:
        assert counts["direct"] > direct_before, (stats, counts)
    assert counts["oversize"] == 0 and counts["fragment"] == 0, counts


# The relay forwards routed frames, each a routing header longer than a direct datagram: every
# one of them has to fit the 1,280-byte path, or the large payloads stall at the first of them.
def test_payloads_of_many_packets_cross_the_relay_whole(homes):
    h = homes((SYMMETRIC, SYMMETRIC), 0.03)
    _, stats = h.connect_direct()
    assert stats.get("relay_fallbacks") == 1, stats
    equal_big_reply(h)
    h.b("serve_streams")
    # The handler sends every item at once: within the 1,024 its queue holds ahead of the caller.
    for size, count in ((1024, 1000), (64 << 10, 64)):
        got = h.a("stream_items", 120, peer=h.b.node_id, count=count, size=size, deadline_ms=100_000)
        assert got["items"] == count and not got["wrong"], (size, got)
    held = h.b("blob_hold", size=64 << 20, seed=3)
    got = h.a("blob_fetch", 120, holder=h.b.node_id, ref=held["ref"])
    assert got["sha256"] == held["sha256"], got
    tree = h.b("dir_hold", files=24, size=300_000, seed=5)
    got = h.a("dir_fetch", 120, source=h.b.node_id, ref=tree["ref"])
    assert got["digest"] == tree["digest"] and got["files"] == 24, got
    counts = h.lab.counts()
    assert counts["relayed"] > 60_000 and counts["direct"] == 0, counts
    assert counts["oversize"] == 0 and counts["fragment"] == 0, counts


def kill(peer):
    os.killpg(peer.proc.pid, signal.SIGKILL)
    peer.proc.wait()


def fetch_in_background(h, size=64 << 20):
    held = h.b("blob_hold", size=size, seed=4)
    h.a("background", what="blob_fetch", holder=h.b.node_id, ref=held["ref"])
    time.sleep(0.2)  # some 20 % of the fetch in
    return held


def test_a_punched_fetch_goes_on_when_both_public_nodes_are_gone(homes):
    """The punched session carries the fetch both ways: the holder's answers too go straight to
    the public address the punch opened. Before, the holder (the punch's target) answered the
    direct handshake by its route to the requester, through a public node, and sent the whole
    blob that way: with the public nodes gone the fetch failed after 30 s ("timed out fetching"),
    and every later call with it."""
    h = homes((FULL_CONE, FULL_CONE), 0.0)  # without loss the punch's messages all arrive
    _, stats = h.connect_direct()
    assert stats.get("punches_succeeded") == 1, stats
    relayed_before = h.lab.counter("relayed")
    held = fetch_in_background(h)
    h.lab.silence_public()
    kill(h.rv)
    kill(h.helper)
    got = h.a("background_result", 120, within=110)
    assert got["sha256"] == held["sha256"] and got["seconds"] < 20, got
    equal_big_reply(h)
    # Some 5,000 datagrams of the blob's 55,000 had gone through a public node by 0.2 s.
    assert h.lab.counter("relayed") - relayed_before < 100, h.lab.counts()


def test_a_relayed_fetch_whose_relay_is_killed_fails_within_its_bound(homes):
    h = homes((SYMMETRIC, SYMMETRIC), 0.03)
    h.connect_direct()
    fetch_in_background(h)
    kill(h.rv)
    t0 = time.monotonic()
    with pytest.raises(PeerFailed) as e:
        h.a("background_result", 90, within=80)
    # The reply's 30 s without progress, or the holder's resends given up; nothing hangs.
    assert time.monotonic() - t0 < 45
    assert "TransferError" in str(e.value) and ("timed out fetching" in str(e.value) or
                                                "holder reset stream" in str(e.value)), e.value


# Each home's router forgets its mappings mid-fetch (the table flushed, its ports moved: the home
# reaches rv from a new public port, which its next heartbeat makes rv's path to it), or its
# outside link is down for 5 s (its mappings go with it): the fetch goes on through rv.
@pytest.mark.parametrize("site", [1, 2])
@pytest.mark.parametrize("what", ["flush", "link down 5 s"])
def test_a_relayed_fetch_goes_on_when_a_router_forgets_its_mappings(homes, site, what):
    h = homes((SYMMETRIC, SYMMETRIC), 0.03, helper_stays=False)
    h.connect_direct()
    held = fetch_in_background(h)
    if what == "flush":
        h.lab.flush_mappings(site)
    else:
        h.lab.link(site, False)
        time.sleep(5)
        h.lab.link(site, True)
    got = h.a("background_result", 120, within=110)
    assert got["sha256"] == held["sha256"], got


def test_a_relayed_fetch_goes_on_when_the_public_nodes_hear_the_home_late(homes):
    """After a home's link comes back each public node follows the home's new port only at the
    home's next heartbeat to it, up to 5 s on, and 5 s more for each one lost: the reply and the
    fetcher's credit for it go through them (the two directions of the pair may go through
    different ones). Here the heartbeats of the 8 s after the link is back are lost, and the
    holder gets no credit for some 15 s. Before, it gave its reply up after 12 s without credit,
    though the fetcher waits 30 s for progress: "holder reset stream (retransmit exhausted)" or,
    the reset lost too, "timed out fetching" 30 s later."""
    h = homes((SYMMETRIC, SYMMETRIC), 0.03)
    h.connect_direct()
    held = fetch_in_background(h)
    h.lab.link(1, False)
    time.sleep(5)
    with h.lab.unheard(1, h.rv, h.helper):
        h.lab.link(1, True)
        time.sleep(8)
    got = h.a("background_result", 120, within=110)
    assert got["sha256"] == held["sha256"] and got["seconds"] < 30, got


# The answer to a routed first message: its datagram's UDP header, the routing header, the
# packet header and the second message (the responder's ephemeral key and a tag).
ANSWER_UDP_LENGTH = 8 + 18 + 68 + 32 + 16


# A routed connect sends its first message again while no answer came (0.5, 1.5 and 3.5 s into
# each 5 s attempt, three attempts). Before, the responder answered no copy of a first message
# it had answered once, and each lost answer cost a whole attempt: the first answer lost, the
# connect took 5 s; answered by the responder's route through a public node that had just left
# (its routes learn of that a moment later, from the port-unreachable reports), 5 to 10 s in 14
# runs of 25 and "handshake timeout" in one. A copy now gets the same answer again, the way the
# responder routes by then, and the session not yet heard from goes that way with it.
@pytest.mark.parametrize("what", ["answer lost", "answered through a public node that left"])
def test_a_copy_of_a_routed_first_message_is_answered_again(homes, what):
    h = homes((SYMMETRIC, SYMMETRIC), 0.03)
    if what == "answer lost":
        h.lab.lose_first(1, ANSWER_UDP_LENGTH)
    else:
        # b's route to a through the helper, as when the helper passed a's announcement on last.
        h.b("add_route", dest=h.a.node_id, hop=h.helper.addr)
        h.helper.close()
        h.peers.remove(h.helper)
    seconds, stats = h.connect_direct()
    assert seconds < 4 and stats.get("relay_fallbacks") == 1, (seconds, stats)
    if what == "answer lost":
        assert h.lab.lost_first() == 1, seconds
    equal_big_reply(h)
