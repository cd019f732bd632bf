"""A started node that serves "echo", for the flood runs: prints its address, id and key as one
JSON line, then once a second its CPU seconds, RSS and peer count, until stdin closes."""
import json
import resource
import sys
import threading
import time

import vyx


def rss_kib():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    node = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
    rpc = vyx.MeshRpc(node)
    serving = rpc.serve("echo", lambda request: request)
    node.start()
    print(json.dumps({"addr": node.local_addr, "node_id": node.node_id, "key": node.public_key}), flush=True)
    done = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), done.set()), daemon=True).start()
    while not done.wait(1.0):
        u = resource.getrusage(resource.RUSAGE_SELF)
        print(json.dumps({"t": time.monotonic(), "cpu": u.ru_utime + u.ru_stime, "rss_kib": rss_kib(),
                          "peers": node.peer_count()}), flush=True)
    del serving
    node.shutdown()


if __name__ == "__main__":
    main()
