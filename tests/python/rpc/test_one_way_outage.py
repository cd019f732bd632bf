"""A path lost one way only, for longer than the failure detector's bound: the node that heard
nothing declares its peer failed while the peer, which kept hearing it, notices nothing. Once
the path is whole again the pair works again at once, whoever made the session: calls both
ways, a channel the peer subscribed to at the node, and stream sends both ways.

The loss is an nftables rule on loopback (root only); the table goes whatever the test does."""

import os
import shutil
import subprocess
import threading
import time
import uuid

import pytest

import vyx
from conftest import PSK, connect

# A silent peer is declared failed after three session time-outs, looked at every heartbeat.
FAST = {"heartbeat_interval_ms": 100, "session_timeout_ms": 1000}
OUTAGE_S = 3 * 1.0 + 1.5

pytestmark = pytest.mark.skipif(os.geteuid() != 0 or shutil.which("nft") is None, reason="needs root and nft")


def nft(*args):
    subprocess.run(["nft", *args], check=True, capture_output=True)


class OneWayDrop:
    """Drops the UDP datagrams from `src` to `dst` (two loopback nodes) while entered."""

    def __init__(self, src, dst):
        self.table = "vyx_oneway_" + uuid.uuid4().hex[:8]
        self.sport, self.dport = src.local_addr.rsplit(":", 1)[1], dst.local_addr.rsplit(":", 1)[1]

    def __enter__(self):
        try:
            nft("add", "table", "inet", self.table)
            nft("add", "chain", "inet", self.table, "out", "{ type filter hook output priority 0 ; }")
            nft("add", "rule", "inet", self.table, "out", "udp", "sport", self.sport, "udp", "dport", self.dport,
                "drop")
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        subprocess.run(["nft", "delete", "table", "inet", self.table], capture_output=True)


def poll_until(node, count, timeout):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += node.poll(100)
        time.sleep(0.005)
    return got


@pytest.mark.parametrize("silenced", ["dialer", "answerer"])
def test_the_pair_works_again_at_once_after_a_one_way_outage_past_the_detector(silenced):
    answerer, dialer = vyx.VyxMesh("127.0.0.1:0", PSK, **FAST), vyx.VyxMesh("127.0.0.1:0", PSK, **FAST)
    try:
        connect(answerer, dialer)
        answerer.start()
        dialer.start()
        # `deaf` hears nothing from `quiet` during the outage and declares it failed; `quiet`
        # keeps hearing `deaf`.
        quiet, deaf = (dialer, answerer) if silenced == "dialer" else (answerer, dialer)
        quiet_rpc, deaf_rpc = vyx.MeshRpc(quiet), vyx.MeshRpc(deaf)
        deaf.register_channel("news")
        with quiet_rpc.serve("echo", lambda r: r), deaf_rpc.serve("echo", lambda r: r):
            assert quiet_rpc.call(deaf.node_id, "echo", b"before") == b"before"
            assert deaf_rpc.call(quiet.node_id, "echo", b"before") == b"before"
            quiet.subscribe_channel(deaf.node_id, "news")
            assert deaf.publish("news", b"before")["delivered"] == 1
            up, down = quiet.open_stream(deaf.node_id, 7), deaf.open_stream(quiet.node_id, 9)
            quiet.send_on_stream(up, [b"up before"])
            deaf.send_on_stream(down, [b"down before"])
            assert [e.raw_bytes for e in poll_until(deaf, 1, 5)] == [b"up before"]
            assert sorted(e.raw_bytes for e in poll_until(quiet, 2, 5)) == [b"before", b"down before"]

            with OneWayDrop(quiet, deaf):
                time.sleep(OUTAGE_S)

            # The first call after the outage is answered, within one short deadline: nothing
            # waits for a time-out or a re-announcement.
            t0 = time.monotonic()
            assert quiet_rpc.call(deaf.node_id, "echo", b"after", opts={"deadline_ms": 2000}) == b"after"
            first_call_s = time.monotonic() - t0
            assert deaf_rpc.call(quiet.node_id, "echo", b"after", opts={"deadline_ms": 5000}) == b"after"
            assert first_call_s < 2.0
            # The subscription `quiet` holds at `deaf` stands: the publish reaches it.
            assert deaf.publish("news", b"after")["delivered"] == 1
            quiet.send_on_stream(up, [b"up after"])
            deaf.send_on_stream(down, [b"down after"])
            at_deaf = [e.raw_bytes for e in poll_until(deaf, 1, 5)]
            at_quiet = [e.raw_bytes for e in poll_until(quiet, 2, 5)]
            assert b"up after" in at_deaf
            assert sorted(at_quiet) == [b"after", b"down after"]
    finally:
        dialer.shutdown()
        answerer.shutdown()
