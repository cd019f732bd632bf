"""A migration source node in a process of its own: it prints its address, key and id, reads
the test node's (JSON) from stdin, connects, hosts one Echo daemon holding 1 MiB and prints its
origin; a line on stdin then starts its migration to the test node, and the process waits to be
killed (the test's daemon does that from its restore)."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(__file__))

import _vyx  # noqa: E402
import vyx  # noqa: E402
from compute_helpers import Echo, event  # noqa: E402


def main():
    m = vyx.VyxMesh("127.0.0.1:0", "ab" * 32, **json.loads(sys.argv[1]))
    print(json.dumps({"addr": m.local_addr, "key": m.public_key, "node_id": m.node_id}), flush=True)
    peer = json.loads(sys.stdin.readline())
    m.connect(peer["addr"], peer["key"], peer["node_id"])
    m.start()
    rt = _vyx.DaemonRuntime(m)
    rt.register_factory("echo", Echo)
    rt.start()
    h = rt.spawn("echo", vyx.Identity.generate())
    rt.deliver(h.origin_hash, event(bytes(1 << 20)))
    print(json.dumps(h.origin_hash), flush=True)
    sys.stdin.readline()
    rt.start_migration(h.origin_hash, m.node_id, peer["node_id"]).wait_with_timeout(60000)
    sys.stdin.readline()


if __name__ == "__main__":
    main()
