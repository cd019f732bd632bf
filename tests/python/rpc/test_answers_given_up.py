"""Answers in pieces of client-streaming and duplex calls whose caller gave up (its deadline
passed, its call closed): the CANCEL that follows ends the rest of the answer, so that the next
answer on the caller's reply stream is not held behind megabytes nobody waits for. The caller
reaches the server through an 8 Mbit/s path."""

import os
import sys
import threading
import time

import pytest

import vyx

from conftest import PSK

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lossy"))
from lossy_lab import Relay  # noqa: E402

BIG = bytes(range(256)) * (4_000_000 // 256)
GIVE_UP_MS = 500


@pytest.fixture
def slow_pair():
    """(caller, server) as MeshRpc, the caller dialling the server through an 8 Mbit/s relay."""
    server = vyx.VyxMesh("127.0.0.1:0", PSK)
    caller = vyx.VyxMesh("127.0.0.1:0", PSK)
    relay = Relay(server.local_addr, rate_mbit=8, queue_bytes=128 << 10)
    try:
        accepting = threading.Thread(target=lambda: server.accept(caller.node_id))
        accepting.start()
        caller.connect(f"127.0.0.1:{relay.port}", server.public_key, server.node_id)
        accepting.join(10)
        server.start()
        caller.start()
        yield vyx.MeshRpc(caller), vyx.MeshRpc(server), server.node_id
    finally:
        caller.shutdown()
        server.shutdown()
        relay.close()


def answer_for(body):
    return BIG if body == b"big" else b"small"


# One call of each shape whose request is `body`: its answer (the duplex call's one item).
def call_once(rpc, node, shape, body, deadline_ms):
    opts = {"deadline_ms": deadline_ms}
    if shape == "client-streaming":
        with rpc.call_client_stream(node, "s", opts) as call:
            call.send(body)
            return call.finish()
    with rpc.call_duplex(node, "s", opts) as call:
        call.send(body)
        call.finish_sending()
        return next(call)


@pytest.mark.parametrize("shape", ["client-streaming", "duplex"])
def test_uploads_given_up_leave_the_reply_stream_to_the_next_call(slow_pair, shape):
    caller, server, node = slow_pair
    if shape == "client-streaming":
        handle = server.serve_client_stream("s", lambda stream: answer_for(b"".join(stream)))
    else:
        handle = server.serve_duplex("s", lambda stream, sink: [sink.send(answer_for(c)) for c in stream])
    with handle:
        assert call_once(caller, node, shape, b"small", 10_000) == b"small"  # reply channel subscribed
        for _ in range(2):
            with pytest.raises(vyx.RpcTimeoutError):
                call_once(caller, node, shape, b"big", GIVE_UP_MS)
        t0 = time.monotonic()
        assert call_once(caller, node, shape, b"small", 20_000) == b"small"
        took = time.monotonic() - t0
        # Behind the rest of the answer under way, sent whole, it waited some 3 s.
        assert took < 1.5, f"the next answer waited {took:.1f} s behind answers nobody wanted"
        print(f"{shape}: the next call answered in {took:.2f} s")
