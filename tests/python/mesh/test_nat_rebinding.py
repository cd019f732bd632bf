"""A peer behind a NAT whose mapping changes mid-session (the NAT forgot it, or a router restarted):
its packets reach the open node from a new source port, and the answers to the old port go
nowhere. Both ends go on over the one session; copies of the peer's packets sent from another
address move nothing."""

import os
import sys
import time

import pytest

from mesh_helpers import connect_pair, mesh

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "support"))
from udp_nat import Nat  # noqa: E402

QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}  # failure declared after ~3 s


@pytest.fixture
def behind_nat():
    """`b` behind a NAT dialled `a`, and each has a reliable stream to the other."""
    a, b = mesh(**QUICK), mesh(**QUICK)
    nat = Nat(a.local_addr)
    answered = connect_pair(a, b, via=nat.addr)
    assert answered != b.local_addr  # a sees b at the NAT's outside port
    a.start()
    b.start()
    to_a = b.open_stream(a.node_id, stream_id=7, reliability="reliable")
    to_b = a.open_stream(b.node_id, stream_id=8, reliability="reliable")
    yield a, b, nat, to_a, to_b
    b.shutdown()
    a.shutdown()
    nat.close()


def exchange(a, b, to_a, to_b, n, within=3.0):
    """Event n sent each way; how long until both arrived (None: not within `within`)."""
    t0 = time.monotonic()
    b.send_blocking(to_a, [b'{"n": %d}' % n])
    a.send_blocking(to_b, [b'{"n": %d}' % n])
    got = {"a": False, "b": False}
    while time.monotonic() - t0 < within and not all(got.values()):
        got["a"] |= any(e.raw_bytes == b'{"n": %d}' % n for e in a.poll_shard(a.shard_for_stream(7), 100))
        got["b"] |= any(e.raw_bytes == b'{"n": %d}' % n for e in b.poll_shard(b.shard_for_stream(8), 100))
        time.sleep(0.01)
    return time.monotonic() - t0 if all(got.values()) else None


def test_a_new_mapping_mid_session_keeps_the_session_both_ways(behind_nat):
    a, b, nat, to_a, to_b = behind_nat
    assert exchange(a, b, to_a, to_b, 1) is not None
    nat.rebind()
    # Before, a went on sending to the old port: b heard nothing, declared a failed after ~3 s
    # and raised NotConnectedError, while a took b's heartbeats from the new port for 30
    # session time-outs and refused every new handshake meanwhile.
    assert exchange(a, b, to_a, to_b, 2) is not None
    time.sleep(4)  # past the failure detector's bound
    assert exchange(a, b, to_a, to_b, 3, within=1.0) is not None
    assert a.peer_count() == 1 and b.peer_count() == 1


def test_copies_of_the_peers_packets_from_another_address_move_nothing(behind_nat):
    a, b, nat, to_a, to_b = behind_nat
    nat.copy_from_another_address()
    for n in range(4):
        assert exchange(a, b, to_a, to_b, n) is not None
        time.sleep(0.5)
    time.sleep(3.5)
    assert exchange(a, b, to_a, to_b, 9, within=1.0) is not None
