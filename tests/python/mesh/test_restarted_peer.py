"""A node of a mesh of five, killed and started again on its port under its identity, which
takes one of its peers back (its connect answered by an accept) and starts before the other
three dial it. A running node answers no direct handshake, so those three used to fail
("handshake timeout") and could not reach it again; their connect now falls back to the
handshake a running node answers, sent straight to its address. Each then calls it, and its
subscription to one of theirs, made again, takes each event once: the old process's membership
went with its session. A send on a stream opened toward the old process says that its session
was replaced (it said only "stream not connected"); the stream opened again takes the events."""

import collections
import time

import pytest

from driven import Driven, NodeFailed, full_mesh, link

PSK = "ab" * 32
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}


def test_survivors_that_dial_a_restarted_node_after_it_started_reach_it():
    nodes = [Driven(PSK, **FAST) for _ in range(5)]
    a, b, c, d, e = nodes
    again = None
    try:
        full_mesh(nodes)
        a("register", channel="news")
        e("subscribe", peer=a.node_id, channel="news")
        b("open", name="old", peer=e.node_id, stream=5)
        e.kill()
        again = e.again()
        assert (again.node_id, again.addr) == (e.node_id, e.addr)
        again("serve", service="echo")
        # One peer taken back before the start: a second accept waiting on the socket of a node
        # not started, beside the session the first made, at times never sees its handshake end
        # on a busy machine (its peer's connect returns).
        link([(again, b)])
        again("start")
        started = time.monotonic()
        for late in (a, c, d):
            late.send("connect", addr=again.addr, key=again.key, peer=again.node_id)
        for late in (a, c, d):
            late.reply("connect")
        took = time.monotonic() - started
        assert took < 25, took
        for n in (a, b, c, d):
            n("call", name="back", peer=again.node_id, service="echo")
            assert n("result", name="back").get("value") == "back"
        assert again("peers") == 4
        again("subscribe", peer=a.node_id, channel="news")
        report = a("publish", channel="news", payload="n1")
        assert (report["attempted"], report["delivered"]) == (1, 1), report
        with pytest.raises(NodeFailed, match="^NotConnectedError: stream not connected: the receiver's session was "
                                             "replaced by a newer one$"):
            b("send", name="old", payloads=["lost"])
        b("open", name="new", peer=again.node_id, stream=5)
        b("send", name="new", payloads=["s1"])
        time.sleep(0.5)
        assert collections.Counter(again("events")) == {"n1": 1, "s1": 1}
        print(f"late survivors connected {took:.1f} s after the restarted node started")
    finally:
        for n in nodes:
            n.close()
        if again:
            again.close()
