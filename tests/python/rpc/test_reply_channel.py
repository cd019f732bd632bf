"""Answers that reach their caller over its reply channel: a server that admits unconfigured
channels (as every node that publishes tools does) accepts a caller's reply-channel subscription
without pinning its identity, and so answers it through the channel's subscribers rather than
to its node. A subscriber whose stream had no room for one more packet (more answers
unacknowledged than the congestion window holds, or a window shrunk by a loss) was refused by
that publish and the answer dropped, its call left waiting until its deadline: about one call
in a hundred, one at a time at 3 % loss; 68 of 100 calls answered at once over a 120 ms round
trip."""

import asyncio
import os
import sys
import threading
import time

import pytest

import vyx

from conftest import PSK

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lossy"))
from lossy_lab import Relay  # noqa: E402


@pytest.fixture(params=[True, False], ids=["permissive", "configured"])
def far_pair(request):
    """(caller, server): the caller dials the server through a relay that holds every datagram
    60 ms each way and loses none."""
    server = vyx.VyxMesh("127.0.0.1:0", PSK, permissive_channels=request.param)
    caller = vyx.VyxMesh("127.0.0.1:0", PSK)
    relay = Relay(server.local_addr, delay_ms=60)
    try:
        accepting = threading.Thread(target=lambda: server.accept(caller.node_id))
        accepting.start()
        caller.connect(f"127.0.0.1:{relay.port}", server.public_key, server.node_id)
        accepting.join(10)
        server.start()
        caller.start()
        yield caller, server
    finally:
        caller.shutdown()
        server.shutdown()
        relay.close()


def test_answers_given_at_once_past_the_congestion_window_all_arrive(far_pair):
    caller, server = far_pair
    calls = 100  # the stream's congestion window starts at 32 packets
    gate, entered, lock = threading.Event(), [0], threading.Lock()

    async def held(req):
        with lock:
            entered[0] += 1
        while not gate.is_set():
            await asyncio.sleep(0.005)
        return req

    handle = vyx.AsyncMeshRpc(server).serve("held", held)
    rpc = vyx.MeshRpc(caller)
    answers = [None] * calls

    def call(i):
        try:
            answers[i] = rpc.call(server.node_id, "held", b"%04d" % i, {"deadline_ms": 20000})
        except vyx.RpcError as e:
            answers[i] = e

    threads = [threading.Thread(target=call, args=(i,), daemon=True) for i in range(calls)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 20
    while entered[0] < calls:
        assert time.monotonic() < deadline, f"{entered[0]} of {calls} calls reached the handler"
        time.sleep(0.01)
    gate.set()  # every answer is given within a few milliseconds, far less than a round trip
    for t in threads:
        t.join(30)
    handle.close()
    wrong = {i: a for i, a in enumerate(answers) if a != b"%04d" % i}
    assert not wrong, f"{len(wrong)} of {calls} calls not answered: {list(wrong.items())[:3]}"
