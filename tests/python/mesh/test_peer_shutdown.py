"""A channel member in a process of its own that shuts down while this node's publish of an
event in pieces waits for its credit: the member's shutdown resets the channel's stream, and
the publish ends at once rather than at the silent member's bound (10 s)."""

import os
import re
import sys
import threading
import time

import pytest

import vyx

from mesh_helpers import POLLING_MEMBER, PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

PEER = """
import json, sys, threading, time
import vyx

kw = json.loads(sys.argv[2])
other = kw.pop("other")
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **kw)
"""

# Once started: a member of "peers/big" at the other node that polls. Then, when told, it shuts
# down and stays.
AFTER = POLLING_MEMBER + """
sys.stdin.readline()
mesh.shutdown()
print("down", flush=True)
sys.stdin.readline()
"""


class Member(ServerProcess):
    """The member in a process of its own, connected to `mesh`; `shut_down` stops it, and
    `stopping` says so."""

    def __init__(self, mesh):
        self.stopping = False
        super().__init__(mesh, PEER, PSK, after=AFTER, other=mesh.node_id)

    def shut_down(self):
        self.stopping = True
        self.say("shutdown")
        assert self.proc.stdout.readline().strip() == "down"


@pytest.fixture
def mesh():
    node = vyx.VyxMesh("127.0.0.1:0", PSK)
    node.start()
    node.register_channel("peers/big")
    yield node
    node.shutdown()


def publish_in_pieces(mesh, member):
    # Each publish waits for the credit of the member's polls; the one under way when the member
    # shuts down is the last (it may also have been done just before).
    event = os.urandom(1 << 20)
    while not member.stopping:
        try:
            mesh.publish("peers/big", event, reliability="reliable")
        except vyx.ChannelError as e:
            if "backpressured" not in str(e):  # no credit yet for its first piece: again
                raise
            time.sleep(0.001)


def test_a_publish_waiting_on_a_member_ends_at_once_when_the_member_shuts_down(mesh):
    member = Member(mesh)
    out = {}

    def run():
        try:
            out["value"] = publish_in_pieces(mesh, member)
        except Exception as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e
        out["ended"] = time.monotonic()

    try:
        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.5)
        assert "ended" not in out, out
        stopping = time.monotonic()
        member.shut_down()
        t.join(60)
        assert "ended" in out, "still waiting"
        # The publish under way fails; one done just before the shutdown leaves no error, and
        # one begun after the member's reset had closed its stream fails on that stream.
        if "error" in out:
            assert isinstance(out["error"], vyx.ChannelError), out
            assert re.search(r"the subscriber closed the stream while its event was in pieces"
                             r"|publish: stream 0x[0-9a-f]+ closed", str(out["error"])), out
        assert out["ended"] - stopping < 1.0, out["ended"] - stopping
    finally:
        member.close()
