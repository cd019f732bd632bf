"""The point-to-point link over IPv6: a sender's events past one datagram go in batches of
datagrams from an IPv6 socket as from an IPv4 one (they went one system call a datagram), and
every event arrives once."""

import json
import os
import threading
import time

import pytest

import vyx
from link_helpers import free_udp_port


@pytest.mark.parametrize("reliability", ["light", "full"])
def test_events_over_ipv6_loopback_arrive_once(reliability):
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    made, errors = {}, []

    def respond():
        try:
            made["bus"] = vyx.Vyx(num_shards=2, vyx_psk=psk, vyx_reliability=reliability,
                                  vyx_bind_addr=f"[::1]:{responder_port}", vyx_peer_addr=f"[::1]:{initiator_port}",
                                  vyx_role="responder", vyx_secret_key=keys.secret_key,
                                  vyx_public_key=keys.public_key, vyx_max_inbound_bytes=1 << 26)
        except Exception as e:  # noqa: BLE001 - the test reports it
            errors.append(e)

    responder = threading.Thread(target=respond)
    responder.start()
    time.sleep(0.2)
    sender = vyx.Vyx(num_shards=2, vyx_psk=psk, vyx_reliability=reliability,
                     vyx_bind_addr=f"[::1]:{initiator_port}", vyx_peer_addr=f"[::1]:{responder_port}",
                     vyx_role="initiator", vyx_peer_public_key=keys.public_key)
    responder.join(30)
    assert not errors, errors
    receiver, count, seen = made["bus"], 20_000, []
    try:
        pad = "x" * 1000
        for i in range(count):
            sender.ingest_raw(json.dumps({"i": i, "p": pad}))
        sender.flush()
        assert sender.stats().events_dropped == 0
        cursor, deadline = None, time.monotonic() + 30
        while len(seen) < count and time.monotonic() < deadline:
            page = receiver.poll(1000, cursor=cursor)
            cursor = page.next_id or cursor
            seen.extend(json.loads(e.raw)["i"] for e in page.events)
            if not page.events:
                time.sleep(0.002)
    finally:
        sender.shutdown()
        receiver.shutdown()
    assert sorted(seen) == list(range(count))
