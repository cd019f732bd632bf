"""A peer whose process went (killed, or shut down and ended) says nothing, but its kernel refuses
each datagram sent to its closed port (ICMP port unreachable). A call, a tree fetch or a publish
started toward such a peer fails within about a second, with the errors of the failure
detector's verdict, where it used to wait for its deadline, its reply time-out (30 s) or its
silence bound (10 s). The reports are only a hint: a peer that answers the node's probes keeps
its session whatever reports come, and a peer started again on its port under its identity is
reached as before."""

import json
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import pytest

import _vyx
import vyx

from mesh_helpers import POLLING_MEMBER, PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from process_stop import stop  # noqa: E402
from server_process import KillableProcess  # noqa: E402

# A peer that serves a call, holds a tree and is a member of the caller's channel "peers/big"
# (polling it). Told "end", it shuts its node down and its process ends.
PEER = r"""
import json, os, sys, tempfile, threading, time
import _vyx, vyx

kw = json.loads(sys.argv[2])
bind = kw.pop("bind")
if "identity_seed" in kw:
    kw["identity_seed"] = bytes.fromhex(kw["identity_seed"])
mesh = vyx.VyxMesh(bind, sys.argv[1], **kw)
store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "holder")
_vyx.serve_blob_transfer(mesh, store)
rpc = vyx.MeshRpc(mesh)
served = rpc.serve("quick", lambda req: b"ok")
root = tempfile.mkdtemp()
with open(os.path.join(root, "f.bin"), "wb") as f:
    f.write(os.urandom(1 << 20))
tree = _vyx.store_dir(mesh, store, root)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id,
                  "tree": tree.encode().hex()}), flush=True)
other = int(sys.stdin.readline())
mesh.accept(other)
mesh.start()
""" + POLLING_MEMBER + r"""
print("ready", flush=True)
sys.stdin.readline()
mesh.shutdown()
"""


class Peer(KillableProcess):
    """The peer in a process of its own, connected to `mesh`."""

    def __init__(self, mesh, bind="127.0.0.1:0", seed=None):
        kw = {"bind": bind}
        if seed:
            kw["identity_seed"] = seed
        self.proc = subprocess.Popen([sys.executable, "-c", PEER, PSK, json.dumps(kw)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id, self.addr = info["id"], info["addr"]
        self.tree = _vyx.BlobRef.from_encoded(bytes.fromhex(info["tree"]))
        self.say(str(mesh.node_id))
        mesh.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def end(self):
        """Shuts the peer's node down; its process ends."""
        self.say("end")
        self.proc.wait(10)


@pytest.fixture
def mesh():
    node = vyx.VyxMesh("127.0.0.1:0", PSK)
    _vyx.serve_blob_transfer(node, _vyx.MeshBlobAdapter(_vyx.Rezaz(), "fetcher"))
    node.start()
    node.register_channel("peers/big")
    yield node
    node.shutdown()


def call(mesh, peer):
    vyx.MeshRpc(mesh).call(peer.node_id, "quick", b"", {"deadline_ms": 10_000})


def fetch(mesh, peer):
    _vyx.fetch_dir(mesh, peer.node_id, peer.tree, os.path.join(tempfile.mkdtemp(), "tree"))


def publish(mesh, peer):
    event = os.urandom(1 << 20)
    while True:  # until one fails: each waits for the credit of the member's polls
        try:
            mesh.publish("peers/big", event, reliability="reliable")
        except vyx.ChannelError as e:
            if "backpressured" not in str(e):
                raise
            time.sleep(0.001)


OPERATIONS = [
    # (operation, the error it ends with, a text of the error)
    (call, (vyx.RpcTransportError, vyx.RpcNoRouteError), "was declared failed"),
    (fetch, vyx.TransferError, "was declared failed"),
    (publish, vyx.ChannelError, "the receiver's node was declared failed"),
]


@pytest.mark.parametrize("how", ["killed", "shut down"])
@pytest.mark.parametrize("operation, error, text", OPERATIONS, ids=[o[0].__name__ for o in OPERATIONS])
def test_what_starts_toward_a_peer_whose_process_went_fails_within_a_second(mesh, operation, error, text, how):
    peer = Peer(mesh)
    try:
        if how == "killed":
            peer.kill()
        else:
            peer.end()
        started = time.monotonic()
        with pytest.raises(error) as raised:
            operation(mesh, peer)
        took = time.monotonic() - started
        assert text in str(raised.value)
        assert took < 1.5, (took, str(raised.value))
    finally:
        peer.close()


@pytest.mark.parametrize("again", ["after the verdict", "at once"])
def test_a_peer_started_again_on_its_port_under_its_identity_is_reached(mesh, again):
    seed = os.urandom(32).hex()
    first = Peer(mesh, seed=seed)
    second = None
    try:
        first.kill()
        if again == "after the verdict":
            with pytest.raises((vyx.RpcTransportError, vyx.RpcNoRouteError)):
                call(mesh, first)
        second = Peer(mesh, bind=first.addr, seed=seed)
        assert (second.node_id, second.addr) == (first.node_id, first.addr)
        # Reached, and kept: no report for the old process's session touches the new one.
        until = time.monotonic() + 1.5
        while time.monotonic() < until:
            call(mesh, second)
            time.sleep(0.05)
    finally:
        first.close()
        if second:
            second.close()


def forged_port_unreachable(victim, peer):
    """An ICMP port-unreachable that says the datagram `victim` sent to `peer` (both "ip:port" on
    127.0.0.1) was refused: its own IP header and the first 8 bytes of the datagram quoted."""
    (vip, vport), (pip, pport) = [(a.rsplit(":", 1)[0], int(a.rsplit(":", 1)[1])) for a in (victim, peer)]

    def checksum(b):
        if len(b) % 2:
            b += b"\0"
        s = sum(struct.unpack(f"!{len(b) // 2}H", b))
        s = (s >> 16) + (s & 0xFFFF)
        s += s >> 16
        return ~s & 0xFFFF

    udp = struct.pack("!HHHH", vport, pport, 8 + 100, 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 100, 0, 0x4000, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(vip), socket.inet_aton(pip))
    ip = ip[:10] + struct.pack("!H", checksum(ip)) + ip[12:]
    body = b"\0\0\0\0" + ip + udp
    head = struct.pack("!BBH", 3, 3, 0)
    return head[:2] + struct.pack("!H", checksum(head + body)) + body


class Forger:
    """Sends forged reports to the node at `victim` about its datagrams to `peer`, 50 a second,
    while it runs."""

    def __init__(self, victim, peer):
        self.raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
        self.packet = forged_port_unreachable(victim, peer)
        self.stop = threading.Event()
        self.sent = 0
        self.thread = threading.Thread(target=self.run)

    def run(self):
        while not self.stop.is_set():
            self.raw.sendto(self.packet, ("127.0.0.1", 0))
            self.sent += 1
            self.stop.wait(0.02)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        self.raw.close()


def test_forged_reports_drop_no_peer_that_answers(mesh):
    if os.geteuid() != 0:
        pytest.skip("forging ICMP takes a raw socket")
    peer = Peer(mesh)
    try:
        # A peer that answers keeps its session, and every call to it goes through.
        with Forger(mesh.local_addr, peer.addr) as forger:
            until = time.monotonic() + 2.0
            calls = 0
            while time.monotonic() < until:
                call(mesh, peer)
                calls += 1
                time.sleep(0.02)
        assert forger.sent > 50 and calls > 20
        # The same reports for a peer that answers nothing (stopped, its port open: the kernel
        # itself refuses nothing) give the verdict: they do reach the node.
        stop(peer.proc.pid)
        try:
            with Forger(mesh.local_addr, peer.addr):
                started = time.monotonic()
                with pytest.raises((vyx.RpcTransportError, vyx.RpcNoRouteError)) as raised:
                    call(mesh, peer)
                assert "was declared failed" in str(raised.value)
                assert time.monotonic() - started < 1.5
        finally:
            os.kill(peer.proc.pid, signal.SIGCONT)
    finally:
        peer.close()
