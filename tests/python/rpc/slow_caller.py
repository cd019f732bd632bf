"""A caller in a process of its own whose path to the provider is slow (16 Mbit/s through the
impairing relay, a 256 KiB queue), so that a large REQUEST is still leaving when its call gives
up; and the wait for a handler that should learn its call ended."""

import contextlib
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "support"), os.path.join(HERE, "..", "lossy")]
from lossy_lab import Relay  # noqa: E402
from server_process import PeerProcess  # noqa: E402


# What every caller's program begins with: its node, introduced to the test (PeerProcess reads
# the line) and connected to the provider (`provider`, its node id); then `mesh` is started.
CALLER_START = """
import json, sys
import vyx

provider = int(sys.argv[2])
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(provider)
mesh.start()
"""


@contextlib.contextmanager
def caller_behind_slow_path(mesh, program, psk):
    """Runs CALLER_START and then `program`, with the arguments psk and the provider's node id;
    yields its PeerProcess."""
    relays = []

    def through_relay(addr):
        relays.append(Relay(addr, rate_mbit=16, queue_bytes=256 << 10))
        return f"127.0.0.1:{relays[0].port}"

    caller = PeerProcess(mesh, [sys.executable, "-c", CALLER_START + program, psk, str(mesh.node_id)], via=through_relay)
    try:
        yield caller
    finally:
        caller.close()
        for r in relays:
            r.close()


def cancelled_within(provider, key, seconds=2.0):
    """Whether the handler `key` of `provider` (its `began` and `cancelled` times) learnt that its
    call ended within `seconds` of beginning."""
    until = provider.began[key] + seconds
    while key not in provider.cancelled and time.monotonic() < until:
        time.sleep(0.01)
    return key in provider.cancelled
