"""A stream receiver killed with SIGKILL while a blocking send waits on its credit: once the
failure detector declares it failed, the waiting send and every later one on the stream raise
NotConnectedError saying so, and a stream to the receiver started again works. A receiver
that was only stopped past the verdict takes the same stream's sends again once it runs."""

import asyncio
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx

from mesh_helpers import PSK

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import KillableProcess  # noqa: E402

RECEIVER = """
import json, sys, time
import vyx

kw = json.loads(sys.argv[2])
if "identity_seed" in kw:
    kw["identity_seed"] = bytes.fromhex(kw["identity_seed"])
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **kw)
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.stdin.readline()))
mesh.start()
print("ready", flush=True)
for line in sys.stdin:
    want = int(line)
    got, deadline = 0, time.monotonic() + 10
    while got < want and time.monotonic() < deadline:
        got += len(mesh.poll(1000))
        time.sleep(0.01)
    print(got, flush=True)
"""

# Declares a silent peer failed after three time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}
SEED = "5e" * 32
STREAM = 9
WINDOW = 16384
EVENT = b"e" * 1000


class Receiver(KillableProcess):
    """A node in a process of its own that never polls unless told to, connected to `caller`."""

    def __init__(self, caller, **mesh_kw):
        self.proc = subprocess.Popen([sys.executable, "-c", RECEIVER, PSK, json.dumps(mesh_kw)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        self.node_id = info["id"]
        self.proc.stdin.write(f"{caller.node_id}\n")
        self.proc.stdin.flush()
        caller.connect(info["addr"], info["key"], info["id"])
        assert self.proc.stdout.readline().strip() == "ready"

    def polled(self, count):
        self.proc.stdin.write(f"{count}\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def signal(self, sig):
        os.kill(self.proc.pid, sig)


def sync_blocking(mesh, stream):
    mesh.send_blocking(stream, [EVENT])


def sync_retry(mesh, stream):
    mesh.send_with_retry(stream, [EVENT], 1_000_000)


def async_blocking(mesh, stream):
    async def run():
        node = vyx.AsyncVyxMesh(mesh)
        s = node.open_stream(stream.peer_node_id, stream.stream_id, reliability="reliable", window_bytes=WINDOW)
        await s.send_blocking([EVENT])

    asyncio.run(run())


@pytest.fixture
def caller():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    mesh.start()
    yield mesh
    mesh.shutdown()


@pytest.mark.parametrize("send", [sync_blocking, sync_retry, async_blocking])
def test_a_send_waiting_on_a_killed_receiver_ends_once_it_is_declared_failed(caller, send):
    receiver = Receiver(caller, identity_seed=SEED, **QUICK)
    try:
        stream = caller.open_stream(receiver.node_id, STREAM, reliability="reliable", window_bytes=WINDOW)
        out = {}

        def run():
            try:
                # The receiver polls nothing: its window fills, and the send waits on credit.
                while True:
                    send(caller, stream)
            except Exception as e:  # noqa: BLE001 - the test looks at it
                out["error"] = e
            out["ended"] = time.monotonic()

        t = threading.Thread(target=run)
        t.start()
        time.sleep(0.5)
        assert "ended" not in out, out
        receiver.kill()
        killed = time.monotonic()
        t.join(30)
        assert not t.is_alive(), "the send still waits"
        assert isinstance(out["error"], vyx.NotConnectedError), out
        assert "declared failed" in str(out["error"])
        # Three missed time-outs, a heartbeat period and some slack.
        assert out["ended"] - killed < 3 * 1.0 + 2

        # A later send on the stream is refused at once, for the same reason.
        started = time.monotonic()
        with pytest.raises(vyx.NotConnectedError, match="declared failed"):
            caller.send_blocking(stream, [EVENT])
        assert time.monotonic() - started < 0.5
    finally:
        receiver.close()

    again = Receiver(caller, identity_seed=SEED, **QUICK)
    try:
        assert again.node_id == receiver.node_id
        stream = caller.open_stream(again.node_id, STREAM, reliability="reliable", window_bytes=WINDOW)
        caller.send_blocking(stream, [EVENT] * 3)
        assert again.polled(3) == 3
    finally:
        again.close()


def test_a_receiver_heard_from_again_after_the_verdict_takes_the_same_streams_sends(caller):
    receiver = Receiver(caller, **QUICK)
    try:
        stream = caller.open_stream(receiver.node_id, STREAM, reliability="reliable", window_bytes=WINDOW)
        receiver.signal(signal.SIGSTOP)
        # Sent into the stopped receiver's socket until the verdict refuses the stream; once it
        # is unheard for two heartbeats (2 s at the least), before the verdict, a send is told it
        # is silent and sends nothing.
        sent = 0
        with pytest.raises(vyx.NotConnectedError, match="declared failed"):
            while True:
                try:
                    caller.send_blocking(stream, [b"%06d" % sent + EVENT])
                    sent += 1
                except RuntimeError as e:
                    if isinstance(e, vyx.NotConnectedError):
                        raise
                    assert "it may be stopped or unreachable" in str(e), e
                    time.sleep(0.05)
        receiver.signal(signal.SIGCONT)
        deadline = time.monotonic() + 5
        while True:
            try:
                caller.send_blocking(stream, [b"again" + EVENT] * 3)
                break
            except vyx.NotConnectedError:
                assert time.monotonic() < deadline, "the receiver is not heard from again"
                time.sleep(0.1)
        # What the stream held when it was given up, and the three sent after.
        assert receiver.polled(sent + 3) == sent + 3
    finally:
        receiver.close()


def test_an_empty_send_goes_through_while_the_window_is_full(caller):
    # A list of no events has nothing to wait for: it must not be refused because packets
    # sent before it are still unacknowledged (a receiver stopped, or only slow to answer).
    receiver = Receiver(caller, **QUICK)
    try:
        stream = caller.open_stream(receiver.node_id, STREAM, reliability="reliable", window_bytes=0)
        receiver.signal(signal.SIGSTOP)
        sent = 0
        with pytest.raises(vyx.BackpressureError):
            while sent < 10_000:
                caller.send_on_stream(stream, [b"%06d" % sent + EVENT])
                sent += 1
        caller.send_on_stream(stream, [])
        caller.send_with_retry(stream, [], 0)
        caller.send_blocking(stream, [])
        receiver.signal(signal.SIGCONT)
        assert receiver.polled(sent) == sent
    finally:
        receiver.close()
