"""A caller, a process of its own, whose node is shut down cleanly by its main thread while its
call waits on another: the provider's handler is cancelled at once, as on the caller's own
cancel, not when the failure detector gives its verdict on the silent caller (about 95 s with
the default settings, which both nodes keep here). One case per way a handler learns of a
cancel: a coroutine cancelled at its await (unary, server-streaming), a request stream that
ends (client-streaming, duplex). So also through a path that loses the CANCEL, and for a call
whose REQUEST was still leaving when the shutdown began."""

import asyncio
import os
import sys
import threading
import time

import pytest

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "support"), os.path.join(HERE, "..", "lossy")]
from lossy_lab import Relay  # noqa: E402
from process_stop import stop  # noqa: E402
from server_process import PeerProcess, ServerProcess  # noqa: E402

PSK = "ab" * 32
# What a clean shutdown may take to reach the handler: the CANCEL goes out before the node stops.
BOUND_S = 2.0

# The caller's program: one call of `shape` for each request size of the comma-separated list,
# made on a thread of its own once the test says the next line (the first at once); it says
# "calling" as each begins, "ended ..." as each ends, and "down" after its node's shutdown, which
# the line after the last call orders.
CALLER = """
import json, sys, threading
import vyx

provider = int(sys.argv[2])
shape = sys.argv[3]
sizes = [int(n) for n in sys.argv[4].split(",")]
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(provider)
mesh.start()
rpc = vyx.MeshRpc(mesh)

def call(body):
    try:
        if shape == "unary":
            rpc.call(provider, "hold", body)
        elif shape == "server-streaming":
            for _ in rpc.call_streaming(provider, "hold_stream", body):
                pass
        elif shape == "client-streaming":
            # Mid-upload: the next chunk comes once the node is down.
            upload = rpc.call_client_stream(provider, "hold_upload")
            upload.send(body or b"u")
            down.wait()
            upload.send(b"v")
        else:
            duplex = rpc.call_duplex(provider, "hold_duplex")
            duplex.send(body or b"d")
            for _ in duplex:
                pass
    except vyx.RpcError as e:
        with saying:
            print("ended", type(e).__name__, flush=True)

down, saying = threading.Event(), threading.Lock()
calls = []
for size in sizes:
    calls.append(threading.Thread(target=call, args=(bytes(size),)))
    calls[-1].start()
    print("calling", flush=True)
    sys.stdin.readline()
mesh.shutdown()
down.set()
for waiting in calls:
    waiting.join(10)
print("down", flush=True)
sys.stdin.readline()
"""


class Provider:
    """Serves held calls of each shape; `started` counts handlers begun, `began` and
    `cancelled` hold the monotonic times they began and learnt that their calls ended."""

    def __init__(self):
        self.mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        rpc = vyx.AsyncMeshRpc(self.mesh)
        self.started = threading.Semaphore(0)
        self.began = []
        self.cancelled = []

        def begin():
            self.began.append(time.monotonic())
            self.started.release()

        async def hold(req):
            begin()
            try:
                await asyncio.sleep(120)
            except asyncio.CancelledError:
                self.cancelled.append(time.monotonic())
                raise
            return b"late"

        async def hold_stream(req, sink):
            await hold(req)

        def read_to_end(stream):
            begin()
            try:
                for _ in stream:
                    pass
            except vyx.RpcCancelledError:
                self.cancelled.append(time.monotonic())
                raise
            return b"finished"

        def hold_duplex(stream, sink):
            read_to_end(stream)

        self.handles = [rpc.serve("hold", hold, handler_timeout_ms=0),
                        rpc.serve_streaming("hold_stream", hold_stream, handler_timeout_ms=0),
                        rpc.serve_client_stream("hold_upload", read_to_end, handler_timeout_ms=0),
                        rpc.serve_duplex("hold_duplex", hold_duplex, handler_timeout_ms=0)]
        self.mesh.start()

    def close(self):
        for h in self.handles:
            h.close()
        self.mesh.shutdown()


def make_caller(provider, shape, sizes=(0,), via=None):
    caller = PeerProcess(provider, [sys.executable, "-c", CALLER, PSK, str(provider.node_id), shape,
                                    ",".join(map(str, sizes))], via=via)
    assert caller.proc.stdout.readline().strip() == "calling"
    return caller


@pytest.fixture
def provider():
    p = Provider()
    yield p
    p.close()


@pytest.mark.parametrize("shape", ["unary", "server-streaming", "client-streaming", "duplex"])
def test_a_caller_whose_node_shuts_down_has_its_handler_cancelled_at_once(provider, shape):
    caller = make_caller(provider.mesh, shape)
    try:
        assert provider.started.acquire(timeout=15), "the call never reached its handler"
        stopping = time.monotonic()
        caller.say("shutdown")
        assert caller.proc.stdout.readline().split()[0] == "ended"
        assert caller.proc.stdout.readline().strip() == "down"
        deadline = stopping + BOUND_S
        while not provider.cancelled and time.monotonic() < deadline:
            time.sleep(0.01)
        assert provider.cancelled, f"the handler still runs {BOUND_S} s after its caller's node shut down"
        print(f"{shape}: handler cancelled {provider.cancelled[0] - stopping:.3f} s after the caller's shutdown")
    finally:
        caller.close()


# Each case a fault: the relay in front of the caller's node either cuts both ways for `cut_s`
# from the shutdown (the CANCEL and its first resends are lost), or is a slow path, and the
# shutdown comes `lead_s` after the second call began, while its REQUEST (1 MiB, some 130
# pieces) is still leaving, with the first call's CANCEL waiting behind it on the stream.
ON_THE_PATH = [
    pytest.param("unary", (0,), {}, 0.15, 0, id="unary-cancel-lost"),
    pytest.param("duplex", (0,), {}, 0.15, 0, id="duplex-cancel-lost"),
    pytest.param("unary", (0, 1 << 20), {"rate_mbit": 16, "queue_bytes": 256 << 10}, 0, 0.2,
                 id="unary-request-leaving"),
    pytest.param("server-streaming", (0, 1 << 20), {"rate_mbit": 16, "queue_bytes": 256 << 10}, 0, 0.2,
                 id="server-streaming-request-leaving"),
    pytest.param("client-streaming", (0, 1 << 20), {"rate_mbit": 16, "queue_bytes": 256 << 10}, 0, 0.2,
                 id="client-streaming-request-leaving"),
]


@pytest.mark.parametrize("shape, sizes, relay_kw, cut_s, lead_s", ON_THE_PATH)
def test_the_shutdown_cancels_every_handler_its_calls_reach(provider, shape, sizes, relay_kw, cut_s, lead_s):
    relays = []

    def through_relay(addr):
        relays.append(Relay(addr, **relay_kw))
        return f"127.0.0.1:{relays[0].port}"

    caller = make_caller(provider.mesh, shape, sizes, via=through_relay)
    relay = relays[0]
    try:
        assert provider.started.acquire(timeout=15), "the call never reached its handler"
        for _ in sizes[1:]:
            caller.say("next")
            assert caller.proc.stdout.readline().strip() == "calling"
            time.sleep(lead_s)
        if cut_s:
            relay.cut()
            threading.Timer(cut_s, relay.cut, args=(False,)).start()
        stopping = time.monotonic()
        caller.say("shutdown")
        ended = [caller.proc.stdout.readline().strip() for _ in sizes]
        assert all(line.startswith("ended") for line in ended), ended
        assert caller.proc.stdout.readline().strip() == "down"
        assert time.monotonic() - stopping < BOUND_S, "the shutdown outlasted its bound"
        deadline = stopping + BOUND_S
        while len(provider.cancelled) < len(sizes) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert len(provider.began) == len(sizes), f"handlers begun: {len(provider.began)} of {len(sizes)}"
        assert sizes[1:] == () or provider.began[-1] > stopping, "the last REQUEST had left before the shutdown"
        assert len(provider.cancelled) == len(sizes), (
            f"{len(sizes) - len(provider.cancelled)} handler(s) still run {BOUND_S} s after their caller's node shut down")
        print(f"handlers cancelled {[round(t - stopping, 3) for t in provider.cancelled]} s after the shutdown")
    finally:
        caller.close()
        relay.close()


# A provider of its own process that says when its handler begins.
STOPPABLE = """
import asyncio, json, sys
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))

async def hold(req):
    print("began", flush=True)
    await asyncio.sleep(120)

handle = vyx.AsyncMeshRpc(mesh).serve("hold", hold, handler_timeout_ms=0)
"""


# The first call is at its handler when the provider stops; the others begin after, and their
# REQUESTs wait for credit the stopped provider no longer grants (1 MiB, past its window).
@pytest.mark.parametrize("sizes", [(0,), (0, 1 << 20)], ids=["held", "held-and-request-leaving"])
def test_a_shutdown_toward_a_stopped_provider_keeps_its_bound(sizes):
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    mesh.start()
    provider = ServerProcess(mesh, STOPPABLE, PSK)
    rpc = vyx.MeshRpc(mesh)
    ended = []

    def call(body):
        try:
            rpc.call(provider.node_id, "hold", body)
        except vyx.RpcError as e:
            ended.append(type(e).__name__)

    calls = [threading.Thread(target=call, args=(bytes(n),), daemon=True) for n in sizes]
    took = None
    try:
        calls[0].start()
        assert provider.proc.stdout.readline().strip() == "began"
        stop(provider.proc.pid)
        for waiting in calls[1:]:
            waiting.start()
        time.sleep(0.1)
        stopping = time.monotonic()
        mesh.shutdown()
        took = time.monotonic() - stopping
        for waiting in calls:
            waiting.join(5)
        assert ended == ["RpcTransportError"] * len(sizes)
        # The CANCELs wait 1 s at most for an acknowledgement that cannot come.
        assert took < 1.5, f"the shutdown took {took:.2f} s"
        print(f"shutdown toward a stopped provider: {took:.3f} s")
    finally:
        provider.close()
        if took is None:
            mesh.shutdown()
