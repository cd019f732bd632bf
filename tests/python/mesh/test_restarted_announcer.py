"""Nodes of a mesh of three going away and coming back. One is killed and started again under
its identity at once, before its peers judged it failed, its wall clock now a minute or an hour
behind its earlier process's (set back, or corrected): it numbers its announcements from that
clock, below what its peers took in from the earlier process, and an hour behind they read as
expired. The peers dial it again, or it dials them, and it announces other capabilities.
Before, their folds kept the earlier process's capabilities for the announcement's lifetime
(300 s) and dropped the new ones; on a session the peer made the new process's announcement now
takes their place at once, the clock behind or not. On one the new process made, which its
peer stages beside the old process's session until an announcement proves it, the announcement
of a process the fold never held proves it at once; an hour behind, once the old process is
declared failed (a session time-out later). Before, such a session was never taken while the
clock was behind. One stopped and continued is found again at once."""

import os
import sys
import time

import pytest

from driven import Driven, full_mesh

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from clock_offset import clock_offset_env  # noqa: E402

PSK = "ad" * 32
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def found(node, tag):
    return node("find", filter={"require_tags": [tag]})


@pytest.mark.parametrize("dialler", ["peers", "restarted"], ids=["peers-dial", "it-dials"])
@pytest.mark.parametrize("offset, session_timeout_ms", [
    (-3600, 1000),  # taken once the old process is declared failed: the time-out is short
    (-60, 10_000),  # taken long before
    (0, 10_000),
], ids=["clock-an-hour-behind", "clock-a-minute-behind", "clock-on-time"])
def test_a_restarted_node_is_seen_with_its_new_capabilities(tmp_path, offset, session_timeout_ms, dialler):
    offset_file = tmp_path / "offset"
    offset_file.write_text(str(offset))
    env = clock_offset_env(offset_file)
    nodes = [Driven(PSK, **{**FAST, "session_timeout_ms": session_timeout_ms}) for _ in range(3)]
    a, b, c = nodes
    again = None
    try:
        full_mesh(nodes)
        c("announce", caps={"tags": ["before"]})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (found(a, "before") == found(b, "before") == [c.node_id]):
            time.sleep(0.05)
        assert found(a, "before") == found(b, "before") == [c.node_id]
        c.kill()
        again = c.again(env=env)
        again("start")
        for peer in (a, b):
            if dialler == "peers":
                peer("connect", addr=again.addr, key=again.key, peer=again.node_id)
            else:
                again("connect", addr=peer.addr, key=peer.key, peer=peer.node_id)
        again("announce", caps={"tags": ["after"]})
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (found(a, "after") == found(b, "after") == [c.node_id]):
            time.sleep(0.05)
        for peer in (a, b):
            assert (found(peer, "after"), found(peer, "before")) == ([c.node_id], [])
    finally:
        for n in nodes:
            n.close()
        if again:
            again.close()


def test_a_paused_node_is_found_again_as_soon_as_it_resumes():
    """A node stopped past its session time-out leaves its peers' folds with its failure; once
    continued, both peers find it again within two seconds, without its announcing anything new
    (its next periodic announcement is minutes away)."""
    nodes = [Driven(PSK, **FAST) for _ in range(3)]
    a, b, c = nodes
    try:
        full_mesh(nodes)
        c("announce", caps={"tags": ["paused"]})
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not (found(a, "paused") == found(b, "paused") == [c.node_id]):
            time.sleep(0.05)
        c.stop()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and (found(a, "paused") or found(b, "paused")):
            time.sleep(0.05)
        assert found(a, "paused") == found(b, "paused") == [], "the stopped node's capabilities stayed"
        c.resume()
        resumed = time.monotonic()
        while time.monotonic() - resumed < 2 and not (found(a, "paused") == found(b, "paused") == [c.node_id]):
            time.sleep(0.05)
        assert found(a, "paused") == found(b, "paused") == [c.node_id]
        print(f"found again {time.monotonic() - resumed:.2f} s after the resume")
    finally:
        for n in nodes:
            n.close()
