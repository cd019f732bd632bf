"""The far end of a bus's point-to-point link over a narrow link: a responder in the namespace.

Arguments: its bind address, the peer's address, the pre-shared key, its key pair (secret and
public, hex), the reliability, the path MTU to configure (0: none), how many events to wait
for and, optionally, "indices". Prints "ready" once its bus is built (the handshake then waits
for the initiator), then, once that many events came or nothing came for a while, one JSON
line: how many events arrived and how many of them were distinct (with "indices", also each
event's index and length, in the order they came). It stays up after that line until the
caller ends it (or a while has passed): the acknowledgement of the last packets may be lost on
the way, and the sender's batch is confirmed only by its answer to their resends."""

import json
import sys
import time

import vyx

LINGER = 30  # seconds the far end stays up after its report, unless its caller ends it sooner


def main():
    bind, peer, psk, secret, public, reliability, path_mtu, n = sys.argv[1:9]
    n = int(n)
    indices = sys.argv[9:] == ["indices"]
    order = []
    print("ready", flush=True)
    bus = vyx.Vyx(num_shards=2, vyx_bind_addr=bind, vyx_peer_addr=peer, vyx_psk=psk, vyx_role="responder",
                  vyx_secret_key=secret, vyx_public_key=public, vyx_reliability=reliability,
                  vyx_path_mtu=int(path_mtu) or None)
    got, seen, cursor = 0, set(), None
    quiet_until = time.monotonic() + 30
    while got < n and time.monotonic() < quiet_until:
        page = bus.poll(1000, cursor=cursor)
        cursor = page.next_id or cursor
        for e in page.events:
            seen.add(json.loads(e.raw)["i"])
            order.append([json.loads(e.raw)["i"], len(e.raw)])
            got += 1
        if page.events:
            quiet_until = time.monotonic() + 10
        else:
            time.sleep(0.005)
    print(json.dumps({"count": got, "distinct": len(seen), **({"order": order} if indices else {})}), flush=True)
    # Shut down now, with the acknowledgement of its last packets lost on the way, the sender
    # would hear nothing more and report the batch lost although every event arrived. Up, its
    # link answers their resends (and polling keeps its held events from filling its limit).
    until = time.monotonic() + LINGER
    while time.monotonic() < until:
        page = bus.poll(1000, cursor=cursor)
        cursor = page.next_id or cursor
        time.sleep(0.05)
    bus.shutdown()


if __name__ == "__main__":
    main()
