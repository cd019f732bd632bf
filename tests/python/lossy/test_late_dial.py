"""A node killed and started again on its port under its identity takes one survivor back and
starts; a second survivor dials it late. A started node answers no direct handshake, so the
late one's connect goes on by the routed handshake, which the node answers: within a couple of
seconds, where it came only after every direct attempt ran out (some fifteen seconds)."""

import os
import signal
import time

import pytest

from lossy_lab import Peer
from soak import free_port


def dial(node, survivor, start_node):
    node.send("accept", peer=survivor.node_id)
    survivor.send("connect", addr=node.addr, key=node.key, peer=node.node_id)
    node.result(30, "accept")
    if start_node:
        node("start")
    survivor.result(30, "connect")


@pytest.mark.short
def test_a_late_survivor_reaches_a_node_started_again_within_a_couple_of_seconds():
    port, identity = free_port(), "6e" * 32
    node = Peer(None, f"127.0.0.1:{port}", "node", identity_seed=identity)
    first, late = Peer(None, "127.0.0.1:0", "first"), Peer(None, "127.0.0.1:0", "late")
    try:
        dial(node, first, start_node=False)
        dial(node, late, start_node=True)
        for s in (first, late):
            s("start")
        os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait()
        node.close()
        node = Peer(None, f"127.0.0.1:{port}", "node again", identity_seed=identity)
        dial(node, first, start_node=True)
        started = time.monotonic()
        late("connect", 30, addr=node.addr, key=node.key, peer=node.node_id)
        took = time.monotonic() - started
        assert took < 3.5, f"{took:.1f} s"
        time.sleep(1.5)  # heartbeats that did not open under the new session would part them
        assert node("peer_count") == 2 and late("peer_count") == 1
    finally:
        for p in (first, late, node):
            p.close()
