"""The point-to-point link's receiver with its held events at their limit (it has not polled for
a while): in "light" and "full" it leaves what arrives unacknowledged, and the sender holds and
resends it until the receiver polls, within the flush time-out. It used to give those packets
up after three resends and 5 s while the receiver kept beating, reporting the events lost."""

import json
import os
import threading
import time

import pytest

import vyx
from link_helpers import free_udp_port, wait_until_bound


@pytest.mark.slow
@pytest.mark.parametrize("reliability", ["light", "full"])
def test_a_receiver_that_polls_late_gets_everything_once(reliability):
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port, initiator_port = free_udp_port(), free_udp_port()
    count, seen, errors = 20_000, [], []
    ready = threading.Event()

    def receive():
        try:
            bus = vyx.Vyx(num_shards=2, vyx_psk=psk, vyx_reliability=reliability,
                          vyx_bind_addr=f"127.0.0.1:{responder_port}", vyx_peer_addr=f"127.0.0.1:{initiator_port}",
                          vyx_role="responder", vyx_secret_key=keys.secret_key, vyx_public_key=keys.public_key,
                          vyx_max_inbound_bytes=1 << 20)
            try:
                ready.wait(30)
                time.sleep(7)  # past the 5 s after which packets used to be given up
                cursor, deadline = None, time.monotonic() + 30
                while len(seen) < count and time.monotonic() < deadline:
                    page = bus.poll(1000, cursor=cursor)
                    cursor = page.next_id or cursor
                    seen.extend(json.loads(e.raw)["i"] for e in page.events)
                    if not page.events:
                        time.sleep(0.002)
            finally:
                bus.shutdown()
        except Exception as e:  # noqa: BLE001 - the test reports it
            errors.append(e)

    receiver = threading.Thread(target=receive)
    receiver.start()
    wait_until_bound(responder_port)
    bus = vyx.Vyx(num_shards=2, vyx_psk=psk, vyx_reliability=reliability, vyx_bind_addr=f"127.0.0.1:{initiator_port}",
                  vyx_peer_addr=f"127.0.0.1:{responder_port}", vyx_role="initiator",
                  vyx_peer_public_key=keys.public_key)
    try:
        ready.set()
        pad = "x" * 1000
        for i in range(count):
            bus.ingest_raw(json.dumps({"i": i, "p": pad}))
        bus.flush()  # within its 30 s: the receiver polls 7 s in
        assert bus.stats().events_dropped == 0
    finally:
        bus.shutdown()
        receiver.join(60)
    assert not errors, errors
    assert sorted(seen) == list(range(count))

