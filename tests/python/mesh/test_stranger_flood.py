"""A started node under a short flood from strangers on many source ports: what it keeps for
them stays bounded and a genuine peer on another host still connects and is answered."""
import json
import os
import subprocess
import threading

import pytest

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
PSK = "5a" * 32


def flood_program():
    path = os.environ.get("VYX_FLOOD") or os.path.join(HERE, "..", "..", "..", "build", "tests", "flood", "vyx_flood")
    if not os.access(path, os.X_OK):
        pytest.skip("vyx_flood not built (VYX_FLOOD names it)")
    return os.path.abspath(path)


@pytest.fixture
def victim():
    node = vyx.VyxMesh("127.0.0.1:0", PSK)
    rpc = vyx.MeshRpc(node)
    serving = rpc.serve("echo", lambda request: request)
    node.start()
    yield node
    del serving
    node.shutdown()


def flood(node, kind, rate, seconds, sockets=500):
    host, port = node.local_addr.rsplit(":", 1)
    return subprocess.Popen([flood_program(), host, port, "%x" % node.node_id, node.public_key, PSK, kind,
                             str(rate), str(seconds), str(sockets)], stdout=subprocess.PIPE, text=True)


def genuine_calls(victim, calls):
    """Connects from another host and makes `calls` unary calls; the failures."""
    peer = vyx.VyxMesh("127.0.0.2:0", PSK)
    peer.start()
    try:
        peer.connect(victim.local_addr, victim.public_key, victim.node_id)
        rpc = vyx.MeshRpc(peer)
        failed = 0
        for _ in range(calls):
            try:
                if rpc.call(victim.node_id, "echo", b"x" * 64, {"timeout_ms": 1000}) != b"x" * 64:
                    failed += 1
            except Exception:
                failed += 1
        return failed
    finally:
        peer.shutdown()


def test_routed_first_messages_keep_bounded_state_and_leave_the_genuine_peer_served(victim):
    # Well-formed routed first messages, a fresh ephemeral key and a made-up initiator each,
    # never completed: each one answered used to commit a peer for good (20,000 in these 4 s),
    # and the receive thread, busy reading them, let the genuine peer's connect time out.
    f = flood(victim, "routed", 5000, 4)
    threading.Event().wait(1.0)
    assert genuine_calls(victim, 50) == 0
    out, _ = f.communicate(timeout=30)
    assert '"sent":' in out
    # What the per-host rate and the unheard list let through, far below what was sent.
    assert victim.peer_count() <= 1200


@pytest.mark.parametrize("kind", ["random", "header", "session", "direct", "replay"])
def test_junk_and_repeats_cost_no_state_and_no_service(victim, kind):
    f = flood(victim, kind, 20000, 2)
    threading.Event().wait(0.5)
    assert genuine_calls(victim, 30) == 0
    out, _ = f.communicate(timeout=30)
    # Nothing is kept for these strangers, and nothing goes back to them beyond the answers an
    # initiator's own first message and its three resends would get (a replay of a routed
    # first message from the hop it came from), whatever the number of copies.
    assert victim.peer_count() <= 2
    assert json.loads(out.strip().splitlines()[-1])["answers"] <= 4, out
