"""What the mesh tests share: nodes on loopback, a handshake between two of them, polling."""

import threading
import time

import vyx

PSK = "ab" * 32
LOOP = "127.0.0.1:0"


def mesh(**kw):
    return vyx.VyxMesh(LOOP, PSK, **kw)


def connect_pair(a, b, key=None, via=None):
    """b dials a (at `via` when given, a NAT's address, say); a answers on a thread of its own
    (accept waits with the lock released)."""
    answered = {}
    t = threading.Thread(target=lambda: answered.update(addr=a.accept(b.node_id)))
    t.start()
    b.connect(via or a.local_addr, key or a.public_key, a.node_id)
    t.join(10)
    return answered.get("addr")


def poll_until(node, count, limit=100, timeout=5.0):
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += node.poll(limit)
        time.sleep(0.005)
    return got


class Ticker:
    """Counts how often another Python thread gets to run while the test thread waits."""

    def __enter__(self):
        self.ticks = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run)
        self._thread.start()
        return self

    def _run(self):
        while not self._stop.is_set():
            self.ticks += 1
            self._stop.wait(0.01)

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# The end of a peer program (run with `mesh`, the node `other` it is connected to, and threading
# and time imported) that makes it a member of "peers/big" at `other` which polls all the while.
POLLING_MEMBER = """
mesh.subscribe_channel(other, "peers/big")


def drain():  # the publishes wait for the credit of its polls
    while True:
        try:
            mesh.poll(64)
        except Exception:
            return
        time.sleep(0.001)


threading.Thread(target=drain, daemon=True).start()
"""
