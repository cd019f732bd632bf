"""The far end of a narrow link: one node in a network namespace of its own, driven by the test
over its standard input and output, one JSON document a line.

It prints its identity, then answers commands: "accept" (take the test node's handshake, start,
serve calls and blobs), "store" (hold a blob for fetches), "count" (take the events of a stream,
reporting how many arrived and whether they came once each, in order) and "quit"."""

import json
import struct
import sys
import time

import _vyx
import vyx

PSK = "ab" * 32


def reply(**kw):
    sys.stdout.write(json.dumps(kw) + "\n")
    sys.stdout.flush()


def main():
    bind, path_mtu = sys.argv[1], int(sys.argv[2])
    node = vyx.VyxMesh(bind, PSK, **({"path_mtu": path_mtu} if path_mtu else {}))
    reply(node_id=node.node_id, public_key=node.public_key, addr=node.local_addr)
    rpc = vyx.MeshRpc(node)
    serving = []
    store = _vyx.MeshBlobAdapter(_vyx.Rezaz(), "far")
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd["op"]
        if op == "accept":
            node.accept(cmd["node_id"])
            node.start()
            serving.append(rpc.serve("echo", lambda req: req))
            serving.append(rpc.serve("sized", lambda req: bytes(range(256)) * (int(req) // 256)))
            _vyx.serve_blob_transfer(node, store)
            reply(ok=True)
        elif op == "store":
            store.store(_vyx.BlobRef.from_encoded(bytes.fromhex(cmd["ref"])), bytes.fromhex(cmd["data"]))
            reply(ok=True)
        elif op == "count":
            shard = node.shard_for_stream(cmd["stream"])
            want, got, last = cmd["n"], [], time.monotonic()
            while len(got) < want and time.monotonic() - last < cmd.get("quiet", 5.0):
                events = node.poll_shard(shard, 1000)
                if events:
                    got += [struct.unpack_from("<Q", e.raw_bytes)[0] for e in events]
                    last = time.monotonic()
                else:
                    time.sleep(0.002)
            reply(count=len(got), in_order=got == list(range(len(got))))
        elif op == "quit":
            break
    for s in serving:
        s.close()
    node.shutdown()


if __name__ == "__main__":
    main()
