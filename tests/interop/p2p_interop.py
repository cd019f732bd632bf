"""Two event buses in separate processes, linked by the point-to-point adapter over loopback UDP.

Each peer program (the first argument) ingests its own events and polls its peer's. Directly,
every event must arrive; through the lossy proxy written here (it drops, duplicates and
reorders datagrams in both directions, and drops the first handshake message) the reliable
mode must still deliver every event exactly once, replays must be refused, and heartbeats must
keep the link healthy.
"""
import json
import os
import random
import select
import socket
import subprocess
import sys
import threading
import unittest

PEER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VYX_P2P_PEER")

# A fixed X25519 key pair for the responder (RFC 7748, section 6.1: Bob's keys).
SECRET = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"
PUBLIC = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"
PSK = os.urandom(32).hex()


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def kind(datagram):
    if len(datagram) < 68:
        return "short"
    flags = datagram[3]
    if flags & 0x10:
        return "handshake"
    if flags & 0x20:
        return "heartbeat"
    return "data" if datagram[8:10] == b"\x00\x00" else "control"


class LossyProxy(threading.Thread):
    """Sits between the initiator (who sends to `port`) and the responder at `target`."""

    def __init__(self, target, seed=7, drop=0.05, duplicate=0.04, reorder=0.05):
        super().__init__(daemon=True)
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.front.bind(("127.0.0.1", 0))
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back.bind(("127.0.0.1", 0))
        for s in (self.front, self.back):
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        self.port = self.front.getsockname()[1]
        self.target = target
        self.client = None
        self.rng = random.Random(seed)
        self.drop, self.duplicate, self.reorder = drop, duplicate, reorder
        self.held = {True: [], False: []}
        self.counts = {"dropped": 0, "duplicated": 0, "reordered": 0, "forwarded": 0}
        self.first_handshake_dropped = False
        # The first data packet each way is always lost, so that retransmission is exercised
        # whatever the random draws hit (acknowledgements and heartbeats need no repair).
        self.first_data_dropped = {True: False, False: False}
        # So is the first heartbeat each way: a peer must not report before a later one came.
        self.first_heartbeat_dropped = {True: False, False: False}
        self.stopped = False

    def send(self, from_client, datagram):
        sock, to = (self.back, self.target) if from_client else (self.front, self.client)
        sock.sendto(datagram, to)
        self.counts["forwarded"] += 1

    def handle(self, from_client, datagram):
        k = kind(datagram)
        if k == "handshake" and from_client and not self.first_handshake_dropped:
            self.first_handshake_dropped = True  # the initiator must try again
            self.counts["dropped"] += 1
            return
        if k == "data" and not self.first_data_dropped[from_client]:
            self.first_data_dropped[from_client] = True
            self.counts["dropped"] += 1
            return
        if k == "heartbeat" and not self.first_heartbeat_dropped[from_client]:
            self.first_heartbeat_dropped[from_client] = True
            self.counts["dropped"] += 1
            return
        if k != "handshake":
            r = self.rng.random()
            if r < self.drop:
                self.counts["dropped"] += 1
                return
            if r < self.drop + self.reorder:
                self.held[from_client].append(datagram)
                self.counts["reordered"] += 1
                return
            if r < self.drop + self.reorder + self.duplicate:
                self.send(from_client, datagram)
                self.counts["duplicated"] += 1
        self.send(from_client, datagram)
        for h in self.held[from_client]:
            self.send(from_client, h)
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


def peer(role, bind, to, tag, send, expect, reliability, *extra):
    cmd = [PEER, "--role", role, "--bind", f"127.0.0.1:{bind}", "--peer", f"127.0.0.1:{to}",
           "--psk", PSK, "--tag", tag, "--send", str(send), "--expect", str(expect),
           "--reliability", reliability, "--timeout-ms", "40000", *extra]
    cmd += ["--peer-public", PUBLIC] if role == "initiator" else ["--secret", SECRET, "--public", PUBLIC]
    return subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def summaries(*procs):
    out = []
    try:
        for p in procs:
            line = p.stdout.readline()
            out.append(json.loads(line) if line else {"error": "no summary"})
    finally:
        for p in procs:
            p.stdin.close()
        for p in procs:
            p.wait(timeout=30)
            p.stdout.close()
    return out


class TwoProcesses(unittest.TestCase):
    def check(self, s, expect):
        self.assertNotIn("error", s)
        self.assertEqual(s["unique"], expect, s)
        self.assertEqual(s["duplicates"], 0, s)
        self.assertEqual(s["unexpected"], 0, s)
        self.assertEqual(s["events_failed"], 0, s)
        self.assertTrue(s["flushed"], s)

    def test_direct_link_carries_both_ways(self):
        for reliability in ("none", "full"):
            with self.subTest(reliability=reliability):
                r_port, i_port = free_port(), free_port()
                responder = peer("responder", r_port, i_port, "r", 4000, 5000, reliability)
                initiator = peer("initiator", i_port, r_port, "i", 5000, 4000, reliability)
                r, i = summaries(responder, initiator)
                self.check(r, 5000)
                self.check(i, 4000)
                self.assertTrue(r["healthy"] and i["healthy"])
                self.assertEqual(i["handshakes_completed"], 1)

    def test_a_third_process_with_the_keys_cannot_join_or_inject(self):
        # It holds the pre-shared key and the responder's public key, on its own address.
        r_port, i_port, x_port = free_port(), free_port(), free_port()
        responder = peer("responder", r_port, i_port, "r", 0, 3000, "full", "--expect-from", "i")
        initiator = peer("initiator", i_port, r_port, "i", 3000, 0, "full")
        intruder = peer("initiator", x_port, r_port, "x", 1000, 0, "full", "--handshake-retries", "3")
        x, r, i = summaries(intruder, responder, initiator)
        self.check(r, 3000)  # nothing injected, nothing of the real peer's lost
        self.assertIn("handshake timeout", x.get("error", ""), x)
        self.check(i, 0)
        self.assertEqual(i["handshakes_completed"], 1)

    def test_lossy_proxy_reliable_delivery_replay_refusal_and_heartbeats(self):
        r_port, i_port = free_port(), free_port()
        proxy = LossyProxy(("127.0.0.1", r_port))
        proxy.start()
        try:
            # The responder takes packets only from its named peer: here, the proxy.
            # The exchange may end within a heartbeat interval of the handshake; each side also
            # waits for a heartbeat of the other before it reports.
            responder = peer("responder", r_port, proxy.back.getsockname()[1], "r", 3000, 3000, "full",
                             "--heartbeats", "1")
            initiator = peer("initiator", i_port, proxy.port, "i", 3000, 3000, "full", "--heartbeats", "1")
            r, i = summaries(responder, initiator)
        finally:
            proxy.stopped = True
            proxy.join()
        self.check(r, 3000)
        self.check(i, 3000)
        self.assertGreater(proxy.counts["dropped"], 0)
        self.assertGreater(proxy.counts["duplicated"], 0)
        self.assertGreater(i["packets_resent"] + r["packets_resent"], 0, "losses were repaired")
        self.assertGreater(r["datagrams_dropped"] + i["datagrams_dropped"], 0, "duplicated datagrams refused")
        self.assertGreater(r["heartbeats_received"], 0)
        self.assertGreater(i["heartbeats_received"], 0)
        self.assertTrue(r["healthy"] and i["healthy"])


if __name__ == "__main__":
    if not PEER:
        sys.exit("usage: p2p_interop.py <p2p_peer program>")
    unittest.main(verbosity=2)
