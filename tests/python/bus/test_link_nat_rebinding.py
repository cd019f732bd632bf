"""The point-to-point link with its initiator behind a NAT whose mapping changes mid-session (the
NAT forgot it, or a router restarted): the initiator's packets reach the responder from a new
source port, and what goes to the old port reaches no one. The link goes on over its session
both ways; copies of the initiator's packets sent from another address move nothing."""

import json
import os
import sys
import threading
import time

import pytest

import vyx
from link_helpers import free_udp_port, wait_until_bound

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from udp_nat import Nat  # noqa: E402

QUICK = {"vyx_heartbeat_interval_ms": 200, "vyx_session_timeout_ms": 1000, "flush_timeout_ms": 4000,
         "num_shards": 1, "vyx_reliability": "full"}


@pytest.fixture
def behind_nat():
    """(initiator, responder, nat): the initiator reaches the responder through the NAT, and the
    responder takes its peer from any port of loopback, as one behind a NAT must be taken."""
    keys = vyx.generate_vyx_keypair()
    psk = os.urandom(32).hex()
    responder_port = free_udp_port()
    nat = Nat(f"127.0.0.1:{responder_port}")
    made = {}

    def respond():
        made["bus"] = vyx.Vyx(vyx_psk=psk, vyx_bind_addr=f"127.0.0.1:{responder_port}",
                              vyx_peer_addr="127.0.0.1:0", vyx_role="responder", vyx_secret_key=keys.secret_key,
                              vyx_public_key=keys.public_key, **QUICK)

    t = threading.Thread(target=respond)
    t.start()
    wait_until_bound(responder_port)
    initiator = vyx.Vyx(vyx_psk=psk, vyx_bind_addr=f"127.0.0.1:{free_udp_port()}", vyx_peer_addr=nat.addr,
                        vyx_role="initiator", vyx_peer_public_key=keys.public_key, **QUICK)
    t.join(10)
    responder = made["bus"]
    yield initiator, responder, nat
    initiator.shutdown()
    responder.shutdown()
    nat.close()


class Reader:
    """Polls a bus for events {"n": ...} from where the last poll left off."""

    def __init__(self, bus):
        self.bus, self.cursor = bus, None

    def seen(self, n):
        page = self.bus.poll(100, cursor=self.cursor)
        self.cursor = page.next_id or self.cursor
        return any(json.loads(e.raw)["n"] == n for e in page.events)


def exchange(ends, n, within=3.0):
    """Event n flushed each way at once; how long until both arrived (None: not within
    `within`), and the flushes' errors."""
    errors = []

    def flush(bus):
        try:
            bus.ingest_raw(json.dumps({"n": n}))
            bus.flush()
        except RuntimeError as e:
            errors.append(str(e))

    t0 = time.monotonic()
    flushes = [threading.Thread(target=flush, args=(bus,)) for bus, _ in ends]
    for f in flushes:
        f.start()
    got = [False] * len(ends)
    while time.monotonic() - t0 < within and not all(got):
        got = [g or reader.seen(n) for g, (_, reader) in zip(got, ends)]
        time.sleep(0.005)
    took = time.monotonic() - t0 if all(got) else None
    for f in flushes:
        f.join(10)
    return took, errors


def test_a_new_mapping_mid_session_keeps_the_link_both_ways(behind_nat):
    initiator, responder, nat = behind_nat
    ends = [(initiator, Reader(responder)), (responder, Reader(initiator))]
    assert exchange(ends, 1) == (pytest.approx(0, abs=3), [])
    nat.rebind()
    took, errors = exchange(ends, 2)
    assert took is not None and not errors, errors
    time.sleep(3)  # past three session time-outs
    took, errors = exchange(ends, 3, within=1.0)
    assert took is not None and not errors, errors


def test_copies_of_the_initiators_packets_from_another_address_move_nothing(behind_nat):
    initiator, responder, nat = behind_nat
    ends = [(initiator, Reader(responder)), (responder, Reader(initiator))]
    nat.copy_from_another_address()
    for n in range(4):
        took, errors = exchange(ends, n)
        assert took is not None and not errors, errors
        time.sleep(0.5)
    time.sleep(2)
    took, errors = exchange(ends, 9, within=1.0)
    assert took is not None and not errors, errors
    assert nat.to_copier == 0  # the responder never sent to the copies' address
