"""One mesh node in a process of its own, for tests that run it under another build (PYTHONPATH
names that build's module).

Argument: a JSON object with psk, dial (whether it dials the other node or answers it), window
(the byte window of its end of the stream), stream, sizes (the events it sends: its index as a
u32 little-endian, then filler, of these lengths) and expect (how many it waits for). Prints its
address, public key and node id on one line, reads the other node's likewise, then prints
"ready" once the two are connected, and one JSON line: the (index, length) of each event it got,
in order, and any send error. It shuts down once its standard input ends."""

import json
import struct
import sys
import time

import vyx


def main():
    a = json.loads(sys.argv[1])
    node = vyx.VyxMesh("127.0.0.1:0", a["psk"])
    print(node.local_addr, node.public_key, node.node_id, flush=True)
    addr, key, other = sys.stdin.readline().split()
    if a["dial"]:
        node.connect(addr, key, int(other))
    else:
        node.accept(int(other))
    node.start()
    print("ready", flush=True)
    errors = []
    try:
        stream = node.open_stream(int(other), a["stream"], "reliable", a["window"])
        events = [struct.pack("<I", i) + b"x" * (n - 4) for i, n in enumerate(a["sizes"])]
        node.send_blocking(stream, events)
    except RuntimeError as e:
        errors.append(str(e))
    got = []
    deadline = time.monotonic() + 30
    while len(got) < a["expect"] and time.monotonic() < deadline:
        page = node.poll(64)
        got += [[struct.unpack_from("<I", e.raw_bytes)[0], len(e.raw_bytes)] for e in page]
        if not page:
            time.sleep(0.005)
    print(json.dumps({"got": got, "errors": errors}), flush=True)
    sys.stdin.read()  # the other node may still be taking what this one sent
    node.shutdown()


if __name__ == "__main__":
    main()
