"""Blobs between several node processes: nodes that fetch from one another at the same time."""

import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lossy"))
from lossy_lab import Peer, connect  # noqa: E402

REPLY_TIMEOUT_S = 30


def test_two_nodes_fetching_from_each_other_at_once_both_get_their_blobs():
    # Every process numbers its pulls from 1: the two first fetches start on the same stream id of
    # the session between the two, and so do the later ones while both fetch in step.
    a, b = Peer(name="a"), Peer(name="b")
    try:
        connect(a, b)
        held_by_a = a("blob_hold", size=6 << 20, seed=1)
        held_by_b = b("blob_hold", size=6 << 20, seed=2)
        for _ in range(2):
            a.send("blob_fetch", holder=b.node_id, ref=held_by_b["ref"])
            b.send("blob_fetch", holder=a.node_id, ref=held_by_a["ref"])
            assert a.result(REPLY_TIMEOUT_S * 2, "fetch from b")["sha256"] == held_by_b["sha256"]
            assert b.result(REPLY_TIMEOUT_S * 2, "fetch from a")["sha256"] == held_by_a["sha256"]
    finally:
        a.close()
        b.close()
