"""One end of a bus's point-to-point link in a process of its own, for tests that run it under
another build (PYTHONPATH names that build's module).

Arguments: a JSON object with bind, peer, psk, role, secret and public (hex: the responder's key
pair; the initiator uses public as its peer's key), path_mtu (0: none), sizes (the events it
sends: JSON with its index "i" and filler "p", of these lengths) and expect (how many it waits
for). Prints "ready" once its bus is being built, then one JSON line: the (index, length) of
each event it got, in order, and any ingest or flush error."""

import json
import sys
import time

import vyx


def main():
    a = json.loads(sys.argv[1])
    keys = ({"vyx_secret_key": a["secret"], "vyx_public_key": a["public"]} if a["role"] == "responder"
            else {"vyx_peer_public_key": a["public"]})
    print("ready", flush=True)
    bus = vyx.Vyx(num_shards=1, vyx_bind_addr=a["bind"], vyx_peer_addr=a["peer"], vyx_psk=a["psk"],
                  vyx_role=a["role"], vyx_reliability="full", vyx_path_mtu=a["path_mtu"] or None, **keys)
    errors, order, cursor = [], [], None
    try:
        for i, n in enumerate(a["sizes"]):
            bare = len(json.dumps({"i": i, "p": ""}))
            bus.ingest_raw(json.dumps({"i": i, "p": "x" * (n - bare)}))
        bus.flush()
    except RuntimeError as e:
        errors.append(str(e))
    quiet_until = time.monotonic() + 20
    while len(order) < a["expect"] and time.monotonic() < quiet_until:
        page = bus.poll(1000, cursor=cursor)
        cursor = page.next_id or cursor
        for e in page.events:
            try:
                order.append([json.loads(e.raw)["i"], len(e.raw)])
            except ValueError:
                order.append([-1, len(e.raw)])  # bytes that are no event of the other end
        if not page.events:
            time.sleep(0.005)
    # The other end may still be polling what this one sent: it is not left without a peer.
    time.sleep(1.0)
    print(json.dumps({"order": order, "errors": errors}), flush=True)
    bus.shutdown()


if __name__ == "__main__":
    main()
