"""The point-to-point back end with its peer process killed (SIGKILL): a reliable sender's flush
says the events are lost instead of confirming them, each loss is reported once, nothing waits
past the session time-out, and the events the peer received before it died carried no
de-duplication id (only the Redis stream back end stores one)."""

import os
import signal
import subprocess
import sys
import time

import pytest

import vyx
from link_helpers import end_peer, free_udp_port, wait_until_bound


RESPONDER = """
import sys, vyx
psk, rel, bind, peer, secret, public = sys.argv[1:]
bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability=rel, vyx_bind_addr=bind, vyx_peer_addr=peer,
              vyx_role="responder", vyx_secret_key=secret, vyx_public_key=public,
              vyx_heartbeat_interval_ms=200, vyx_session_timeout_ms=1000)
print("up", flush=True)
seen, cursor = 0, None
while True:
    page = bus.poll(1000, cursor=cursor)
    cursor = page.next_id or cursor
    seen += len(page)
    if len(page):
        print(seen, all(e.dedup_id is None for e in page.events), flush=True)
"""


@pytest.mark.parametrize("reliability", ["light", "full"])
def test_a_reliable_sender_reports_the_events_a_killed_peer_never_took(reliability):
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    peer = subprocess.Popen(
        [sys.executable, "-c", RESPONDER, psk, reliability, f"127.0.0.1:{responder_port}",
         f"127.0.0.1:{initiator_port}", keys.secret_key, keys.public_key],
        stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    bus = None
    try:
        wait_until_bound(responder_port)
        bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability=reliability,
                      vyx_bind_addr=f"127.0.0.1:{initiator_port}", vyx_peer_addr=f"127.0.0.1:{responder_port}",
                      vyx_role="initiator", vyx_peer_public_key=keys.public_key, vyx_heartbeat_interval_ms=200,
                      vyx_session_timeout_ms=1000, flush_timeout_ms=10000)
        assert peer.stdout.readline().strip() == "up"
        bus.ingest_raw_batch(["1"] * 100)
        bus.flush()
        while True:  # the peer reports what it polled so far; all of it arrives before it is killed
            count, no_ids = peer.stdout.readline().split()
            assert no_ids == "True" and int(count) <= 100
            if int(count) == 100:
                break

        peer.send_signal(signal.SIGKILL)
        peer.wait()
        bus.ingest_raw_batch(["2"] * 100)
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"^flush: fatal error: 100 events in \d+ batches were refused "
                                               r"by the back end .*are lost \(last cause: connection error: "):
            bus.flush()
        assert time.monotonic() - started < 5
        assert bus.stats().events_dropped == 100
        # Reported once: with nothing new ingested, the next flush has nothing to say.
        bus.flush()
    finally:
        end_peer(peer)
        if bus is not None:
            bus.shutdown()


RESTARTED = """
import sys, vyx
psk, bind, peer, secret, public = sys.argv[1:]
bus = vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr=bind, vyx_peer_addr=peer,
              vyx_role="responder", vyx_secret_key=secret, vyx_public_key=public)
print("up", flush=True)
cursor = None
while True:
    page = bus.poll(1000, cursor=cursor)
    cursor = page.next_id or cursor
    for e in page.events:
        print(e.raw, flush=True)
"""


def default_responder(psk, keys, responder_port, initiator_port):
    """A responder process of the default timings ("full"), printing "up" and then every event."""
    proc = subprocess.Popen(
        [sys.executable, "-c", RESTARTED, psk, f"127.0.0.1:{responder_port}", f"127.0.0.1:{initiator_port}",
         keys.secret_key, keys.public_key], stdout=subprocess.PIPE, text=True, env=dict(os.environ))
    wait_until_bound(responder_port)
    return proc


def default_initiator(psk, keys, responder_port, initiator_port, flush_timeout_ms):
    return vyx.Vyx(num_shards=1, vyx_psk=psk, vyx_reliability="full", vyx_bind_addr=f"127.0.0.1:{initiator_port}",
                   vyx_peer_addr=f"127.0.0.1:{responder_port}", vyx_role="initiator",
                   vyx_peer_public_key=keys.public_key, flush_timeout_ms=flush_timeout_ms)


@pytest.mark.slow
def test_a_responder_restarted_at_once_is_handshaken_again_with_the_default_timings():
    """A restarted responder waits for a handshake for its three attempts (about 15 s with the
    defaults): the initiator, silent peer or not, must come within that. It used to wait for half
    the 30 s session time-out, looked at every 5 s heartbeat, so the new process gave up with
    "handshake timeout" and the link never came back."""
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    ports = free_udp_port(), free_udp_port()
    first = default_responder(psk, keys, *ports)
    second = bus = None
    try:
        bus = default_initiator(psk, keys, *ports, flush_timeout_ms=20000)
        assert first.stdout.readline().strip() == "up"
        bus.ingest_raw('"before"')
        bus.flush()
        assert first.stdout.readline().strip() == '"before"'
        first.send_signal(signal.SIGKILL)
        first.wait()
        second = default_responder(psk, keys, *ports)
        started = time.monotonic()
        delivered = False
        while not delivered:
            assert time.monotonic() - started < 20, "the link did not come back to the restarted responder"
            bus.ingest_raw('"after"')
            try:
                bus.flush()
                delivered = True
            except RuntimeError as e:  # the link is down until the handshake: said, not hidden
                assert "are lost" in str(e)
                time.sleep(0.2)
        assert second.stdout.readline().strip() == "up"
        assert second.stdout.readline().strip() == '"after"'
    finally:
        end_peer(first)
        end_peer(second)
        if bus is not None:
            bus.shutdown()


@pytest.mark.slow
def test_a_killed_receiver_is_still_reported_lost_with_the_default_timings():
    """Packets are held for a receiver that beats on (test_link_held.py), not for one that is
    gone: its silence past three heartbeat intervals (15 s by default: one heartbeat lost is not
    taken for the peer gone) ends the wait with the events reported lost, where a wait for the
    30 s session time-out met the bus's own time-out first and reported them only as
    unconfirmed."""
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    ports = free_udp_port(), free_udp_port()
    peer = default_responder(psk, keys, *ports)
    bus = None
    try:
        bus = default_initiator(psk, keys, *ports, flush_timeout_ms=60000)
        assert peer.stdout.readline().strip() == "up"
        bus.ingest_raw('"before"')
        bus.flush()
        peer.send_signal(signal.SIGKILL)
        peer.wait()
        bus.ingest_raw('"after"')
        started = time.monotonic()
        with pytest.raises(RuntimeError, match=r"are lost \(last cause: connection error: peer not responding\)"):
            bus.flush()
        assert time.monotonic() - started < 20
    finally:
        end_peer(peer)
        if bus is not None:
            bus.shutdown()
