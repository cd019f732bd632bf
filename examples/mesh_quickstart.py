"""Two mesh nodes in one process (`make demo`, after the bus demo): they connect over loopback
with an encrypted handshake, Bob subscribes to a channel Alice publishes on, and a stream
carries events from Bob to Alice, and Alice serves an echo service that Bob calls.
"""

import threading
import time

import vyx

PSK = "42" * 32  # the mesh-wide pre-shared key: 32 bytes as hexadecimal


def poll(node, count, shard=None):
    got, deadline = [], time.monotonic() + 5
    while len(got) < count and time.monotonic() < deadline:
        got += node.poll(1000) if shard is None else node.poll_shard(shard, 1000)
    return got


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

        # A channel: Alice configures it, Bob joins it at Alice, Alice publishes.
        alice.register_channel("prices/eu")
        bob.subscribe_channel(alice.node_id, "prices/eu")
        report = alice.publish("prices/eu", b'{"ticker": "VYX", "price": 42}')
        received = poll(bob, 1)
        print(f"publish report {report}; bob received {received[0].raw}")
        assert report["delivered"] == 1 and received[0].raw_bytes == b'{"ticker": "VYX", "price": 42}'

        # A stream: flow-controlled, events land on shard stream_id % num_shards at Alice.
        stream = bob.open_stream(alice.node_id, stream_id=7, reliability="reliable")
        events = [f'{{"n": {i}, "text": "hello from bob"}}'.encode() for i in range(1000)]
        for i in range(0, len(events), 100):
            bob.send_blocking(stream, events[i : i + 100])
        shard = alice.shard_for_stream(7)
        received = poll(alice, len(events), shard)
        print(f"alice received {len(received)} of {len(events)} events on shard {shard}; "
              f"the first: {received[0].raw}")
        stats = bob.stream_stats(alice.node_id, 7)
        print(f"stream 7: {stats.tx_seq} packets sent, {stats.credit_grants_received} credit grants back")
        assert [e.raw_bytes for e in received] == events

        # RPC: Alice serves "echo" from a Python function; Bob calls it by Alice's node id.
        with vyx.MeshRpc(alice).serve("echo", lambda request: b"echo: " + request):
            answer = vyx.MeshRpc(bob).call(alice.node_id, "echo", b"hello over vRPC", {"deadline_ms": 5000})
        print(f"rpc answer: {answer.decode()}")
        assert answer == b"echo: hello over vRPC"


if __name__ == "__main__":
    main()
