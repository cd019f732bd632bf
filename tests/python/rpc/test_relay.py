"""A call between two nodes that never meet: the caller's session with the server runs
through a common peer, which forwards the sealed packets without being able to open them."""

import threading
import time

import pytest

import vyx

PSK = "ab" * 32


def connect(a, b):
    """b dials a; a answers on a thread of its own."""
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


def wait_for(cond, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def test_a_unary_call_through_a_relay():
    caller, relay, server = (vyx.VyxMesh("127.0.0.1:0", PSK, auto_direct_upgrade=False) for _ in range(3))
    connect(relay, caller)
    connect(relay, server)
    for m in (caller, relay, server):
        m.start()
    try:
        # The server is published at the relay's address, so the caller's handshake goes there
        # inside routed frames and the relay hands it on: the session is a relayed one.
        server.set_reflex_override(relay.local_addr)
        server.announce_capabilities({"tags": ["behind-relay"]})
        assert wait_for(lambda: caller.peer_nat_type(server.node_id) == "open")
        caller.connect_direct(server.node_id, server.public_key, relay.node_id)
        assert caller.peer_count() == 2 and server.peer_count() == 2

        client, service = vyx.MeshRpc(caller), vyx.MeshRpc(server)
        with service.serve("echo", lambda req: b"via " + req):
            assert client.call(server.node_id, "echo", b"relay", {"deadline_ms": 5000}) == b"via relay"
            big = bytes(range(256)) * 24
            assert client.call(server.node_id, "echo", big, {"deadline_ms": 5000}) == b"via " + big
            # Without the relay nothing reaches the server any more.
            relay.shutdown()
            with pytest.raises(vyx.RpcError):
                client.call(server.node_id, "echo", b"again", {"deadline_ms": 500})
    finally:
        for m in (caller, relay, server):
            try:
                m.shutdown()
            except RuntimeError:
                pass  # the relay is already down
