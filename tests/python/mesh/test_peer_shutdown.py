"""A peer node in a process of its own that shuts down while this node waits on it: its last
packets reset every stream of its session, so a send waiting on its stream's credit and a
publish of an event in pieces to it end at once rather than at their own bounds (the failure
verdict, 90 s, and the silent member's 10 s)."""

import os
import sys
import threading
import time

import pytest

import vyx

from mesh_helpers import PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

PEER = """
import json, sys, threading, time
import vyx

kw = json.loads(sys.argv[2])
role, other = kw.pop("role"), kw.pop("other")
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **kw)
"""

# Once started: a member of "peers/big" at the other node polls; a stream receiver never does.
# Then, when told, it shuts down and stays.
AFTER = """
if role == "member":
    mesh.subscribe_channel(other, "peers/big")

    def drain():  # the publishes wait for the credit of its polls
        while True:
            try:
                mesh.poll(64)
            except Exception:
                return
            time.sleep(0.001)

    threading.Thread(target=drain, daemon=True).start()
sys.stdin.readline()
mesh.shutdown()
print("down", flush=True)
sys.stdin.readline()
"""


class Peer(ServerProcess):
    """A node in a process of its own, connected to `mesh`, in the given role; `shut_down` stops
    it, and `stopping` says so."""

    def __init__(self, mesh, role):
        self.stopping = False
        super().__init__(mesh, PEER, PSK, after=AFTER, role=role, other=mesh.node_id)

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


def send_until_blocked(mesh, peer):
    # The peer never polls: the sends stop at the stream's window.
    stream = mesh.open_stream(peer.node_id, 9, reliability="reliable", window_bytes=16384)
    while True:
        mesh.send_blocking(stream, [b"e" * 1000])


def publish_in_pieces(mesh, peer):
    # Each publish waits for the credit of the member's polls; the one under way when the member
    # shuts down is the last (it may also have been done just before).
    event = os.urandom(1 << 20)
    while not peer.stopping:
        try:
            mesh.publish("peers/big", event, reliability="reliable")
        except vyx.ChannelError as e:
            if "backpressured" not in str(e):  # no credit yet for its first piece: again
                raise
            time.sleep(0.001)


# (what waits, the peer's role, the error and its text, whether it may instead have ended well
# just before the shutdown)
CASES = [
    ("stream send", send_until_blocked, "receiver", vyx.NotConnectedError, "stream not connected", False),
    ("publish in pieces", publish_in_pieces, "member", vyx.ChannelError,
     "the subscriber closed the stream while its event was in pieces", True),
]


@pytest.mark.parametrize("name,wait,role,error,text,may_finish", CASES, ids=[c[0] for c in CASES])
def test_a_wait_on_a_peer_ends_at_once_when_the_peer_shuts_down(mesh, name, wait, role, error, text, may_finish):
    peer = Peer(mesh, role)
    out = {}

    def run():
        try:
            out["value"] = wait(mesh, peer)
        except Exception as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e
        out["ended"] = time.monotonic()

    try:
        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.5)
        assert "ended" not in out, out
        stopping = time.monotonic()
        peer.shut_down()
        t.join(120)
        assert "ended" in out, f"{name}: still waiting"
        if not (may_finish and "error" not in out):
            assert isinstance(out.get("error"), error), (name, out)
            assert text in str(out["error"]), (name, str(out["error"]))
        assert out["ended"] - stopping < 1.0, (name, out["ended"] - stopping)
    finally:
        peer.close()
