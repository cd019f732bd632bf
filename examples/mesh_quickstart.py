"""Two mesh nodes in one process (`make demo`, after the bus demo): they connect over loopback
with an encrypted handshake, and a stream carries events from one to the other.

Channels (subscribe on one node, publish on the other) join this demo when the node's channel
publish path lands.
"""

import threading
import time

import vyx

PSK = "42" * 32  # the mesh-wide pre-shared key: 32 bytes as hexadecimal


def main():
    with vyx.VyxMesh("127.0.0.1:0", PSK) as alice, vyx.VyxMesh("127.0.0.1:0", PSK) as bob:
        # Alice answers Bob's handshake; accept waits with the interpreter lock released, so it
        # runs on a thread of its own while Bob dials.
        answer = threading.Thread(target=alice.accept, args=(bob.node_id,))
        answer.start()
        bob.connect(alice.local_addr, alice.public_key, alice.node_id)
        answer.join()
        alice.start()
        bob.start()
        print(f"connected: {bob!r} -> {alice!r}")

        stream = bob.open_stream(alice.node_id, stream_id=7, reliability="reliable")
        events = [f'{{"n": {i}, "text": "hello from bob"}}'.encode() for i in range(1000)]
        for i in range(0, len(events), 100):
            bob.send_blocking(stream, events[i : i + 100])

        received = []
        deadline = time.monotonic() + 5
        while len(received) < len(events) and time.monotonic() < deadline:
            received += alice.poll_shard(alice.shard_for_stream(7), 1000)
        print(f"alice received {len(received)} of {len(events)} events on shard "
              f"{alice.shard_for_stream(7)}; the first: {received[0].raw}")
        stats = bob.stream_stats(alice.node_id, 7)
        print(f"stream 7: {stats.tx_seq} packets sent, {stats.credit_grants_received} credit grants back")
        assert [e.raw_bytes for e in received] == events


if __name__ == "__main__":
    main()
