"""A consumer node in a process of its own, so that a test can kill it mid-call.

argv: the provider's node id, the pin store path, optionally the arguments (a JSON object's
text, "{}" by default). It prints {"addr", "key", "id"} once bound, accepts the provider and
starts; after a line on stdin it prints "invoking" and invokes the provider's "slow" tool
through a capability gateway, on a thread of its own. A second line shuts the node down while
the call waits: it prints the call's outcome once the call ended, then "down", and stays until
a third line.
"""

import json
import sys
import threading

import vyx

PSK = "ab" * 32


def main():
    provider, pins = int(sys.argv[1]), sys.argv[2]
    arguments = sys.argv[3] if len(sys.argv) > 3 else "{}"
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=True, heartbeat_interval_ms=100,
                       session_timeout_ms=1000)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
    mesh.accept(provider)
    mesh.start()
    sys.stdin.readline()
    vyx.PinStore(pins).approve(f"{provider}/slow")
    gateway = vyx.CapabilityGateway(mesh, pins)
    print("invoking", flush=True)

    invoking = threading.Thread(target=lambda: print(gateway.invoke(f"{provider}/slow", arguments), flush=True))
    invoking.start()
    if sys.stdin.readline():
        mesh.shutdown()
        invoking.join(10)
        print("down", flush=True)
        sys.stdin.readline()  # alive until told: its peer learns of the shutdown from the node
    invoking.join()


if __name__ == "__main__":
    main()
