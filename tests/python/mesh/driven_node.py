"""One mesh node in a process of its own, driven one JSON line at a time, for tests that kill,
stop and start nodes again under the same identity.

Arguments: the mesh key, then a JSON object: "bind" (its address), "seed" (hex of its identity
seed) and the node's settings. Its first line gives {"addr", "key", "id"}; then each command
{"op": ..., ...} is answered by one line {"value": ...} or {"error": "<type>: <text>"}. Accepts
and calls run on threads of their own ("accept" and "call" return at once; "accepted" and
"result" wait for them). Events that reach the node, on streams and channels, are kept by a
thread that polls all the while; "events" hands over what it kept since the last time."""

import json
import sys
import threading
import time

import vyx


def main():
    kw = json.loads(sys.argv[2])
    bind = kw.pop("bind", "127.0.0.1:0")
    if "seed" in kw:
        kw["identity_seed"] = bytes.fromhex(kw.pop("seed"))
    mesh = vyx.VyxMesh(bind, sys.argv[1], **kw)
    rpc = vyx.MeshRpc(mesh)
    print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
    accepts, calls, served, streams = {}, {}, [], {}
    kept, lock = [], threading.Lock()
    ran = {}  # service name: the requests its handler took, in order

    def accept(peer, entry):
        try:
            entry["out"] = {"value": mesh.accept(peer)}
        except Exception as e:  # noqa: BLE001 - handed to the test
            entry["out"] = {"error": f"{type(e).__name__}: {e}"}
        entry["done"].set()

    def call(name, peer, service, body, deadline_ms):
        t0 = time.monotonic()
        try:
            out = {"value": rpc.call(peer, service, body.encode(), {"deadline_ms": deadline_ms}).decode()}
        except Exception as e:  # noqa: BLE001 - handed to the test
            out = {"error": f"{type(e).__name__}: {e}"}
        out["took"] = time.monotonic() - t0
        calls[name]["out"] = out
        calls[name]["done"].set()

    def drain():
        while True:
            try:
                page = mesh.poll(256)
            except Exception:  # noqa: BLE001 - the node shut down
                return
            if page:
                with lock:
                    kept.extend(e.raw_bytes.decode(errors="replace") for e in page)
            else:
                time.sleep(0.002)

    def handler(service, after):
        def run(req):
            ran.setdefault(service, []).append(req.decode())
            if after:
                time.sleep(after)
            return req
        return run

    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        try:
            value = None
            if op == "accept":
                accepts[cmd["peer"]] = entry = {"done": threading.Event()}
                threading.Thread(target=accept, args=(cmd["peer"], entry), daemon=True).start()
            elif op == "accepted":
                a = accepts.pop(cmd["peer"])
                if not a["done"].wait(cmd.get("within", 20)):
                    raise TimeoutError("accept still waiting")
                if "error" in a["out"]:
                    raise RuntimeError(a["out"]["error"])
                value = a["out"]["value"]
            elif op == "connect":
                mesh.connect(cmd["addr"], cmd["key"], cmd["peer"])
            elif op == "start":
                mesh.start()
                threading.Thread(target=drain, daemon=True).start()
            elif op == "serve":
                served.append(rpc.serve(cmd["service"], handler(cmd["service"], cmd.get("after", 0))))
            elif op == "ran":
                value = ran.get(cmd["service"], [])
            elif op == "call":
                calls[cmd["name"]] = {"done": threading.Event()}
                threading.Thread(target=call, args=(cmd["name"], cmd["peer"], cmd["service"], cmd.get("body", cmd["name"]),
                                                    cmd.get("deadline_ms", 10_000)), daemon=True).start()
            elif op == "result":
                c = calls[cmd["name"]]
                if not c["done"].wait(cmd.get("within", 30)):
                    raise TimeoutError("call still waiting")
                value = c["out"]
            elif op == "register":
                mesh.register_channel(cmd["channel"])
            elif op == "subscribe":
                mesh.subscribe_channel(cmd["peer"], cmd["channel"])
            elif op == "publish":
                out = mesh.publish(cmd["channel"], cmd["payload"].encode(), reliability=cmd.get("reliability", "reliable"))
                value = {k: (v if isinstance(v, (int, str, bool, type(None))) else repr(v)) for k, v in out.items()}
            elif op == "announce":
                mesh.announce_capabilities(cmd["caps"])
            elif op == "find":
                value = mesh.find_nodes(cmd["filter"])
            elif op == "island":
                value = mesh.publish_island_topology(cmd["id"], cmd.get("units", [0]), cmd.get("capabilities", []), 0.1, 0)
            elif op == "match":
                value = mesh.match_islands([])
            elif op == "reserve":
                value = mesh.reserve_island(cmd["island"], cmd["until"])
            elif op == "release":
                value = mesh.release_island(cmd["island"])
            elif op == "claim":
                value = mesh.claim_island([], cmd["until"])
            elif op == "open":
                streams[cmd["name"]] = mesh.open_stream(cmd["peer"], cmd["stream"], "reliable", 65536)
            elif op == "send":
                mesh.send_blocking(streams[cmd["name"]], [p.encode() for p in cmd["payloads"]])
            elif op == "events":
                with lock:
                    value, kept[:] = list(kept), []
            elif op == "peers":
                value = mesh.peer_count()
            elif op == "shutdown":
                mesh.shutdown()
            else:
                raise ValueError(f"no op {op}")
            print(json.dumps({"value": value}), flush=True)
        except Exception as e:  # noqa: BLE001 - handed to the test
            print(json.dumps({"error": f"{type(e).__name__}: {e}"}), flush=True)


if __name__ == "__main__":
    main()
