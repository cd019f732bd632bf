"""A node killed and started again on its port under its identity, two survivors dialling it, each
through a relay of its own that impairs everything from the first datagram (handshakes too).

    restart_dial.py ORDER SEED [LINK]

ORDER is how the answering node takes its peers, first and again:
- "prompt": an accept for each survivor in turn, each survivor dialling as soon as its accept
  waits, the node started once its accepts have returned, then every connect collected;
- "sequential": an accept, its survivor's connect awaited, then the next; the node started once
  every connect returned (a node left unstarted past its peer's connect: README's limit).

Prints one JSON line: each connect's seconds or its error, first and again, and the relays'
counters. LINK is one of lossy_lab.RELAY_LINKS (relay-3% by default)."""

import json
import os
import signal
import sys

from lossy_lab import RELAY_LINKS, Peer, PeerFailed, Relay
from soak import free_port

IDENTITY = "3c" * 32


def outcome(survivor):
    try:
        return ["ok", survivor.result(30, "connect")]
    except PeerFailed as e:
        return ["failed", str(e).splitlines()[0]]


def join(node, survivors, dial, order):
    out = []
    for survivor, addr in zip(survivors, dial):
        node.send("accept", peer=survivor.node_id)
        survivor.send("connect", addr=addr, key=node.key, peer=node.node_id)
        if order == "sequential":
            out.append(outcome(survivor))
        node.result(30, "accept")
    node("start")
    if order == "prompt":
        out = [outcome(s) for s in survivors]
    return out


def main():
    order, seed = sys.argv[1], int(sys.argv[2])
    link = RELAY_LINKS[sys.argv[3] if len(sys.argv) > 3 else "relay-3%"]
    bind = f"127.0.0.1:{free_port()}"
    node = Peer(None, bind, "node", identity_seed=IDENTITY)
    survivors = [Peer(None, "127.0.0.1:0", f"survivor{i}") for i in range(2)]
    relays = [Relay(node.addr, seed=seed * 10 + i, **link) for i in range(2)]
    dial = [f"127.0.0.1:{r.port}" for r in relays]
    try:
        first = join(node, survivors, dial, order)
        for s in survivors:
            s("start")
        os.killpg(node.proc.pid, signal.SIGKILL)
        node.proc.wait()
        node.close()
        node = Peer(None, bind, "node again", identity_seed=IDENTITY)
        again = join(node, survivors, dial, order)
        print(json.dumps({"order": order, "seed": seed, "first": first, "again": again,
                          "relays": [r.counts_now() for r in relays]}))
    finally:
        for p in survivors + [node]:
            p.close()
        for r in relays:
            r.close()


if __name__ == "__main__":
    main()
