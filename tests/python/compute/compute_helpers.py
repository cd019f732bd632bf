"""What the compute tests share: a started runtime on a loopback mesh and a few daemon shapes."""

import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "mesh"))

import _vyx  # noqa: E402
import vyx  # noqa: E402
from mesh_helpers import connect_pair, mesh  # noqa: E402,F401


class Echo:
    """Answers each event with its payload; its state is every payload seen, in order."""

    restored = []

    def __init__(self):
        self.state = b""

    def process(self, event):
        self.state += event.payload
        return [event.payload]

    def snapshot(self):
        return self.state

    def restore(self, state):
        Echo.restored.append(state)
        self.state = state


def event(payload=b"p", origin=1, seq=1):
    return _vyx.CausalEvent(origin, seq, payload)


def started(m, kinds=None):
    rt = _vyx.DaemonRuntime(m)
    for kind, factory in (kinds or {"echo": Echo}).items():
        rt.register_factory(kind, factory)
    rt.start()
    return rt


def cluster(factory=Echo):
    """A node that has heard two workers announce themselves (a group of three then lands on
    three nodes), the nodes started, and a started runtime on the first with `factory` as "echo"."""
    m = mesh()
    workers = [mesh() for _ in range(2)]
    for w in workers:
        connect_pair(w, m)
    for n in workers + [m]:
        n.start()
    for w in workers:
        w.announce_capabilities({"tags": ["worker"]})
    deadline = time.monotonic() + 5
    while len(m.find_nodes({})) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    return m, workers, started(m, {"echo": factory})

