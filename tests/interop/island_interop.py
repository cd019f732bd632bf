"""Island reservations between node processes.

Two processes, each one mesh node (the line-driven peer given as the first argument), joined by
a real handshake on loopback: claims of the same free island at the same wall-clock instant,
round after round, and a node killed while it holds a reservation that comes back under its
identity.
"""
import os
import secrets
import subprocess
import sys
import time
import unittest

PEER = sys.argv.pop(1) if len(sys.argv) > 1 else os.environ.get("VYX_ISLAND_PEER")
FAR = 2**64 - 1


class Peer:
    def __init__(self, seed):
        self.proc = subprocess.Popen([PEER, seed.hex()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        words = self.line().split()
        assert words[0] == "node", words
        self.id = int(words[1])
        self.addr = words[2]
        self.key = words[3]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def line(self):
        got = self.proc.stdout.readline()
        if not got:
            raise AssertionError("the peer process ended")
        return got.strip()

    def ask(self, line):
        self.send(line)
        return self.line()

    def holder(self, island):
        words = self.ask(f"holder {island}").split()
        return None if words[1] == "none" else int(words[1])

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            try:
                self.send("quit")
                self.proc.wait(timeout=10)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                self.proc.kill()
                self.proc.wait()
        self.proc.stdin.close()
        self.proc.stdout.close()


def link(responder, initiator):
    responder.send(f"accept {initiator.id}")
    assert initiator.ask(f"connect {responder.addr} {responder.key} {responder.id}") == "connected"
    assert responder.line() == "accepted"


def eventually(cond, limit=3.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.01)
    return cond()


class IslandProcesses(unittest.TestCase):
    def setUp(self):
        self.seed_a = secrets.token_bytes(32)
        self.a = Peer(self.seed_a)
        self.b = Peer(secrets.token_bytes(32))
        self.peers = [self.a, self.b]
        link(self.a, self.b)
        for p in self.peers:
            self.assertEqual(p.ask("start"), "started")
        self.assertTrue(eventually(lambda: self.a.ask(f"knows {self.b.id}") == "yes"
                                   and self.b.ask(f"knows {self.a.id}") == "yes"))

    def tearDown(self):
        for p in self.peers:
            p.close()

    def test_racing_claims_end_with_one_holder_in_both_processes(self):
        for round_ in range(20):
            island = 1000 + round_
            at = time.time_ns() // 1000 + 200_000
            for p in self.peers:
                p.send(f"race {island} {FAR} {at}")
            outcomes = [p.line() for p in self.peers]
            self.assertEqual(sorted(outcomes), ["lost", "won"], f"round {round_}")
            winner = self.peers[outcomes.index("won")].id
            self.assertEqual([p.holder(island) for p in self.peers], [winner, winner], f"round {round_}")

    def test_a_node_restarted_mid_reservation_is_heard_at_once(self):
        for _ in range(3):
            self.assertEqual(self.a.ask(f"reserve 7 {FAR}"), "won")
        self.assertTrue(eventually(lambda: self.b.holder(7) == self.a.id))
        self.a.kill()
        again = Peer(self.seed_a)
        self.peers[0] = again
        self.assertEqual(again.id, self.a.id)
        link(again, self.b)
        self.assertEqual(again.ask("start"), "started")
        self.assertTrue(eventually(lambda: again.ask(f"knows {self.b.id}") == "yes"))
        # Its new announcements come after those the peer still holds from before the restart:
        # the release reaches the peer's fold.
        self.assertEqual(again.ask(f"reserve 7 {FAR}"), "won")
        self.assertEqual(again.ask("release 7"), "won")
        self.assertTrue(eventually(lambda: self.b.holder(7) is None))
        self.assertEqual(self.b.ask(f"reserve 7 {FAR}"), "won")
        self.assertTrue(eventually(lambda: again.holder(7) == self.b.id))

if __name__ == "__main__":
    unittest.main()
