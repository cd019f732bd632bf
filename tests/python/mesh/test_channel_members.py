"""Channel members in processes of their own that stop, die or come back under their identity
while the publisher's event of 1 MiB is still going out to them in pieces: the publish ends with
a report naming the member (the others keep theirs), and a member started again receives the
next events whole, with nothing of the event cut short mixed into them."""

import asyncio
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

from mesh_helpers import PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "lossy"))
from lossy_lab import Relay  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
import process_stop  # noqa: E402

MEMBER = """
import hashlib, json, sys, time
import vyx

kw = json.loads(sys.argv[2])
if "identity_seed" in kw:
    kw["identity_seed"] = bytes.fromhex(kw["identity_seed"])
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **kw)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
publisher = int(sys.stdin.readline())
mesh.accept(publisher)
mesh.start()
mesh.subscribe_channel(publisher, sys.argv[3])
print("ready", flush=True)
for line in sys.stdin:  # "<count> <seconds> [<digest>]": the digests of what came, once count came,
    want, within, *last = line.split()  # the digest came or the time passed
    got, deadline = [], time.monotonic() + float(within)
    while len(got) < int(want) and not set(last) & set(got) and time.monotonic() < deadline:
        got += [hashlib.sha256(e.raw_bytes).hexdigest() for e in mesh.poll(16)]
        time.sleep(0.005)
    print(json.dumps(got), flush=True)
"""

CHANNEL = "members/big"
BIG = 1 << 20
SEED = "7a" * 32
# Heartbeats every second: a member unheard for two of them is taken for silent. The failure
# detector (three 30 s time-outs) stays out of the way.
BEAT = {"heartbeat_interval_ms": 1000}


def event(seed):
    return random.Random(seed).randbytes(BIG)


def digest(data):
    return hashlib.sha256(data).hexdigest()


class Member:
    """A subscriber of CHANNEL at `publisher`, in a process of its own; `publisher` dials it
    (through a relay that delays each datagram `delay_ms`, when given)."""

    def __init__(self, publisher, delay_ms=0, **mesh_kw):
        self.proc = subprocess.Popen([sys.executable, "-c", MEMBER, PSK, json.dumps({**BEAT, **mesh_kw}), CHANNEL],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        self.proc.stdin.write(f"{publisher.node_id}\n")
        self.proc.stdin.flush()
        self.relay = Relay(info["addr"], delay_ms=delay_ms) if delay_ms else None
        publisher.connect(f"127.0.0.1:{self.relay.port}" if self.relay else info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"

    def received(self, count, within=10):
        self.receive(count, within)
        return self.what_came()

    def receive(self, count, within, last=""):
        """Starts polling: until `count` events came, the event of digest `last` came, or `within`
        s passed."""
        self.proc.stdin.write(f"{count} {within} {last}\n")
        self.proc.stdin.flush()

    def what_came(self):
        """The digests of what the poll `receive` started took, in order."""
        return json.loads(self.proc.stdout.readline())

    def signal(self, sig):
        if sig == signal.SIGSTOP:
            process_stop.stop(self.proc.pid)  # until every thread stopped: none answers after it
        else:
            os.kill(self.proc.pid, sig)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        if self.relay:
            self.relay.proc.kill()
            self.relay.proc.wait(10)


@pytest.fixture
def publisher():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **BEAT)
    mesh.start()
    mesh.register_channel(CHANNEL)
    members = []
    yield mesh, members
    for m in members:
        m.close()
    mesh.shutdown()


def publish_in_background(mesh, payload):
    """The publish on a thread: its report, or the exception it raised, and how long it took."""
    out = {}

    def run():
        t0 = time.monotonic()
        try:
            out["report"] = mesh.publish(CHANNEL, payload, reliability="reliable")
        except vyx.ChannelError as e:
            out["error"] = str(e)
        out["seconds"] = time.monotonic() - t0

    t = threading.Thread(target=run)
    t.start()
    return t, out


def publish_when_credit(mesh, payload, within=10):
    """A publish that starts again while the member is short of credit when it starts (a publish
    does not wait for that: on a loaded machine the grants for the event before may still be on
    their way)."""
    deadline = time.monotonic() + within
    while True:
        try:
            return mesh.publish(CHANNEL, payload, reliability="reliable")
        except vyx.ChannelError as e:
            if "backpressured" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.05)


def test_a_stopped_member_is_reported_silent_and_the_others_keep_their_report(publisher):
    mesh, members = publisher
    members += [Member(mesh), Member(mesh)]
    alive, stopped = members
    stopped.signal(signal.SIGSTOP)
    try:
        t, out = publish_in_background(mesh, event(1))
        t.join(25)  # before the publish's own bound of 30 s
        assert not t.is_alive() and "report" in out, out
        report = out["report"]
        assert report["delivered"] == 1 and [e["node_id"] for e in report["errors"]] == [stopped.node_id], report
        assert "it may be stopped or unreachable" in report["errors"][0]["message"], report
        assert alive.received(1) == [digest(event(1))]
    finally:
        stopped.signal(signal.SIGCONT)


def test_a_member_started_again_mid_event_gets_the_next_events_whole(publisher):
    mesh, members = publisher
    members.append(Member(mesh, identity_seed=SEED))
    first = members[0]
    first.signal(signal.SIGSTOP)  # the event's first window leaves, the rest waits for credit
    t, out = publish_in_background(mesh, event(1))
    time.sleep(0.5)
    first.close()
    members.append(Member(mesh, identity_seed=SEED))  # the same node: a new session replaces the old
    again = members[1]
    assert again.node_id == first.node_id
    t.join(25)
    assert not t.is_alive(), out
    # The event cut short goes no further: nothing of it may land in the new session's messages.
    for seed in (2, 3):
        assert publish_when_credit(mesh, event(seed))["delivered"] == 1
    got = again.received(2)
    assert got[-2:] == [digest(event(2)), digest(event(3))] and len(got) == 2, got



def test_the_publishers_shutdown_ends_a_publish_waiting_on_a_stopped_member(publisher):
    # The rest of the event waits for the stopped member's credit; the shutdown deactivates its
    # session, after which no credit can come, and the publish ends then, saying why (before, it
    # waited out the member's silence: two heartbeats here, 10 s with the defaults).
    mesh, members = publisher
    members.append(Member(mesh))
    members[0].signal(signal.SIGSTOP)
    node = vyx.AsyncVyxMesh(mesh)

    async def main():
        publish = asyncio.ensure_future(node.publish(CHANNEL, event(1), reliability="reliable"))
        await asyncio.sleep(0.5)
        assert not publish.done()
        started = time.monotonic()
        await node.shutdown()
        with pytest.raises(vyx.ChannelError, match="MeshNode has been shut down"):
            await asyncio.wait_for(publish, 20)
        assert time.monotonic() - started < 2.5

    asyncio.run(main())
