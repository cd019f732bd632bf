"""A caller the target has not pinned yet, whose capability announcements are lost on the way: the
target refuses its reply channel's subscribe until one arrives, and the corrective announcement
each refusal brings is one datagram, lost like any other. The call still goes through, well
within its deadline."""

import pytest

from lossy_lab import Peer, Relay, connect

CAPABILITY_ANNOUNCEMENT = 0x0C00


# `lost`: the announcements towards the target lost once the call begins, every one that a
# single corrective copy a refusal would have sent among them (the call failed so: rejected,
# Unauthorized).
@pytest.mark.short
@pytest.mark.parametrize("lost", [1, 3])
def test_a_call_goes_through_when_the_announcements_that_pin_the_caller_are_lost(lost):
    server = Peer(name="server")
    relay = Relay(server.addr)
    client = Peer(name="client")
    try:
        # Nothing the client announces while it connects arrives: the server has not pinned it.
        relay.lose_kind(CAPABILITY_ANNOUNCEMENT, 1000)
        connect(server, client, f"127.0.0.1:{relay.port}")
        server("serve")
        relay.lose_kind(CAPABILITY_ANNOUNCEMENT, lost)
        got = client("unary", 30, peer=server.node_id, count=1, threads=1, deadline_ms=5000)
        assert got["ok"] == 1, (got, relay.counts_now())
        assert got["seconds"] < 2.5, got
    finally:
        client.close()
        relay.close()
        server.close()
