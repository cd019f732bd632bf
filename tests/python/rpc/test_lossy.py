"""Calls through a path that loses, repeats and reorders datagrams: a 1 MiB reply, which travels
in some 130 pieces, still arrives whole; and a reply that cannot arrive ends the call at its
deadline."""

import random
import select
import socket
import threading
import time

import pytest

import vyx

from conftest import PSK


class LossyRelay(threading.Thread):
    """Forwards between the dialling node (which sends to `port`) and the node at `target`,
    dropping, repeating and holding back (reordering) datagrams both ways, seeded."""

    def __init__(self, target, seed=11, drop=0.03, duplicate=0.01, reorder=0.03):
        super().__init__(daemon=True)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.front, self.back):
            s.bind(("127.0.0.1", 0))
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
        self.port = self.front.getsockname()[1]
        self.target, self.client = target, None
        self.rng = random.Random(seed)
        self.drop, self.duplicate, self.reorder = drop, duplicate, reorder
        self.held = {True: [], False: []}
        self.dropped = 0
        self.cut_replies = False  # drop everything the node at `target` sends
        self.stopped = False

    def forward(self, from_client, datagram):
        sock, to = (self.back, self.target) if from_client else (self.front, self.client)
        sock.sendto(datagram, to)

    def handle(self, from_client, datagram):
        if self.cut_replies and not from_client:
            self.dropped += 1
            return
        handshake = len(datagram) > 3 and datagram[3] & 0x10
        if not handshake:
            r = self.rng.random()
            if r < self.drop:
                self.dropped += 1
                return
            if r < self.drop + self.reorder:
                self.held[from_client].append(datagram)
                return
            if r < self.drop + self.reorder + self.duplicate:
                self.forward(from_client, datagram)
        self.forward(from_client, datagram)
        for h in self.held[from_client]:
            self.forward(from_client, h)
        self.held[from_client].clear()

    def run(self):
        while not self.stopped:
            ready, _, _ = select.select([self.front, self.back], [], [], 0.05)
            for s in ready:
                datagram, source = s.recvfrom(65536)
                if s is self.front:
                    self.client = source
                    self.handle(True, datagram)
                elif self.client is not None:
                    self.handle(False, datagram)
        self.front.close()
        self.back.close()


@pytest.fixture
def lossy_pair():
    """(caller, server, relay): the caller dials the server through a lossy relay."""
    server = vyx.VyxMesh("127.0.0.1:0", PSK)
    caller = vyx.VyxMesh("127.0.0.1:0", PSK)
    host, port = server.local_addr.rsplit(":", 1)
    relay = LossyRelay((host, int(port)))
    relay.start()
    try:
        t = threading.Thread(target=lambda: server.accept(caller.node_id))
        t.start()
        caller.connect(f"127.0.0.1:{relay.port}", server.public_key, server.node_id)
        t.join(10)
        server.start()
        caller.start()
        yield caller, server, relay
    finally:
        relay.stopped = True
        caller.shutdown()
        server.shutdown()


def test_a_reply_of_one_mib_arrives_whole_through_a_lossy_path(lossy_pair):
    # Pieces lost on the way are resent from the sender's NACK and time-out paths alike; each
    # resend must reach the call's handler as the first packet did.
    caller, server, relay = lossy_pair
    body = bytes(random.Random(3).randbytes(1024 * 1024))
    with vyx.MeshRpc(server).serve("blob", lambda req: body):
        client = vyx.MeshRpc(caller)
        for _ in range(6):
            started = time.monotonic()
            assert client.call(server.node_id, "blob", b"", opts={"deadline_ms": 20_000}) == body
            assert time.monotonic() - started < 10
    assert relay.dropped > 0


def test_a_reply_that_cannot_arrive_ends_the_call_at_its_deadline(lossy_pair):
    caller, server, relay = lossy_pair
    body = bytes(1024 * 1024)
    with vyx.MeshRpc(server).serve("blob", lambda req: body):
        client = vyx.MeshRpc(caller)
        assert client.call(server.node_id, "blob", b"", opts={"deadline_ms": 20_000}) == body
        relay.cut_replies = True
        started = time.monotonic()
        with pytest.raises(vyx.RpcTimeoutError):
            client.call(server.node_id, "blob", b"", opts={"deadline_ms": 1_500})
        assert 1.4 < time.monotonic() - started < 4
