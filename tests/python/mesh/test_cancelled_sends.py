"""Awaited sends of 1 MiB events cancelled while their pieces are going out, to a receiver in a
process of its own behind a path of a few milliseconds each way (a 1 MiB event is some 16
round trips of its stream's window in flight, so each cancel lands part-way): the receiver
still gets every later event whole, and nothing damaged or twice.

Before, a cancel left the receiver the first pieces of a message that never completed. It held
each such message for the 30 s of its time-out, up to its bound for a session (32 MiB), and
dropped every later event meanwhile, although the sender had seen each of their packets
acknowledged and reported the send done."""

import asyncio
import hashlib
import json
import os
import random
import subprocess
import sys

import pytest

import vyx
from mesh_helpers import PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lossy"))
from lossy_lab import Relay  # noqa: E402

CHANNEL = "cancelled/big"
BIG = 1 << 20
STREAM = 7

RECEIVER = """
import hashlib, json, sys, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
sender = int(sys.stdin.readline())
mesh.accept(sender)
mesh.start()
mesh.subscribe_channel(sender, sys.argv[2])
print("ready", flush=True)
last, within = sys.stdin.readline().split()  # the digests of what came, once `last` came or the time passed
got, deadline = [], time.monotonic() + float(within)
while last not in got and time.monotonic() < deadline:
    got += [hashlib.sha256(e.raw_bytes).hexdigest() for e in mesh.poll(16)]
    time.sleep(0.002)
print(json.dumps(got), flush=True)
"""


def event(seed):
    return random.Random(seed).randbytes(BIG)


def digest(data):
    return hashlib.sha256(data).hexdigest()


@pytest.fixture
def linked():
    """This process's node and a receiver process that it dials through a relay of 2 ms each way."""
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    mesh.register_channel(CHANNEL)
    proc = subprocess.Popen([sys.executable, "-c", RECEIVER, PSK, CHANNEL], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    relay = None
    try:
        info = json.loads(proc.stdout.readline())
        relay = Relay(info["addr"], delay_ms=2)
        proc.stdin.write(f"{mesh.node_id}\n")
        proc.stdin.flush()
        mesh.connect(f"127.0.0.1:{relay.port}", info["key"], info["id"])
        mesh.start()
        assert proc.stdout.readline().strip() == "ready"
        yield mesh, proc, info["id"]
    finally:
        proc.kill()
        proc.wait(10)
        if relay:
            relay.proc.kill()
            relay.proc.wait(10)
        mesh.shutdown()


@pytest.mark.parametrize("form", ["publish", "stream"])
def test_sends_cancelled_mid_event_leave_the_receivers_next_events_whole(linked, form):
    mesh, proc, receiver = linked
    node = vyx.AsyncVyxMesh(mesh)
    stream = node.open_stream(receiver, STREAM, "reliable")
    rng = random.Random(5)
    cut = range(100, 220)

    def send(payload):
        if form == "publish":
            return node.publish(CHANNEL, payload, reliability="reliable")
        return stream.send([payload])

    async def send_until_done(payload):
        for _ in range(600):
            try:
                return await send(payload)
            except vyx.BackpressureError:
                pass
            except vyx.ChannelError as e:
                if "backpressured" not in str(e):
                    raise
            await asyncio.sleep(0.05)
        raise AssertionError("the receiver's credit never came back")

    async def main():
        for seed in cut:
            sending = asyncio.ensure_future(send(event(seed)))
            await asyncio.sleep(rng.uniform(0.005, 0.03))
            sending.cancel()
            try:
                await sending
            except (asyncio.CancelledError, vyx.ChannelError, vyx.BackpressureError):
                pass
        return [await send_until_done(event(seed)) for seed in (1, 2, 3)]

    proc.stdin.write(f"{digest(event(3))} 40\n")
    proc.stdin.flush()
    outcomes = asyncio.run(main())
    if form == "publish":
        assert [r["delivered"] for r in outcomes] == [1, 1, 1], outcomes
    got = json.loads(proc.stdout.readline())
    assert {digest(event(s)) for s in (1, 2, 3)} <= set(got), f"{len(got)} events came, not the last three"
    known = {digest(event(s)) for s in [*cut, 1, 2, 3]}
    assert set(got) <= known and len(got) == len(set(got)), "an event came damaged or twice"
