"""A streaming call given up while its REQUEST is still going out in pieces: an awaited call
whose task is cancelled, or a client-streaming or duplex call closed from another thread while
its first send waits. The REQUEST leaves whole all the same (a message is never cut short on its
stream), so its handler begins at the server; the CANCEL that follows it stops the handler there
rather than leaving it to run for nobody (a server-streaming handler has no deadline of its own,
and these calls have none). The caller is a process of its own behind a slow path."""

import json
import time

import pytest

import vyx

from slow_caller import caller_behind_slow_path, cancelled_within

PSK = "ab" * 32
LARGE = 1 << 20  # some 0.5 s at 16 Mbit/s

# The caller's program, after CALLER_START: for the first line's [shape, how, pause], one call of
# that shape whose REQUEST carries LARGE bytes, given up `pause` s after it began, either by
# cancelling its asyncio task ("cancel") or by close() from another thread ("close"); then "gave
# up".
CALLER = """
import asyncio, json, sys, threading, time
shape, how, pause = json.loads(sys.stdin.readline())
body = bytes(%d)
service = "hold-" + shape
# Subscribed to the reply channel first, so that the REQUEST is what is still leaving.
vyx.MeshRpc(mesh).call(provider, "ping", b"", {"deadline_ms": 5000})

if how == "cancel":
    rpc = vyx.AsyncMeshRpc(mesh)

    async def call():
        if shape == "server-streaming":
            async for _ in await rpc.call_streaming(provider, service, body):
                pass
        elif shape == "client-streaming":
            c = await rpc.call_client_stream(provider, service)
            await c.send(body)
            await asyncio.sleep(120)
        else:
            c = await rpc.call_duplex(provider, service)
            await c.send(body)
            await asyncio.sleep(120)

    async def main():
        task = asyncio.ensure_future(call())
        await asyncio.sleep(pause)
        task.cancel()
        try:
            await task
        except asyncio.CancelledError:
            pass

    asyncio.run(main())
else:
    rpc = vyx.MeshRpc(mesh)
    c = rpc.call_client_stream(provider, service) if shape == "client-streaming" else rpc.call_duplex(provider, service)
    threading.Timer(pause, c.close).start()
    try:
        c.send(body)
    except vyx.RpcError:
        pass
print("gave up", flush=True)
sys.stdin.readline()
""" % LARGE


class Provider:
    """Serves "hold-<shape>" for each streaming shape: a handler that runs until its call is
    cancelled; `began` and `cancelled` map a shape to the monotonic time its handler began and
    learnt that its call ended."""

    def __init__(self):
        self.mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        rpc = vyx.MeshRpc(self.mesh)
        self.began, self.cancelled = {}, {}

        def held(shape, body):
            self.began[shape] = time.monotonic()
            try:
                body()
            except vyx.RpcCancelledError:
                self.cancelled[shape] = time.monotonic()
                raise

        def items(req, sink):
            def body():
                while True:  # until the sink refuses: the call ended
                    sink.send(b"i")
                    time.sleep(0.01)
            held("server-streaming", body)

        def gather(stream):
            held("client-streaming", lambda: [None for _ in stream])
            return b"whole"

        def mirror(stream, sink):
            held("duplex", lambda: [sink.send(c[:1]) for c in stream])

        self.handles = [rpc.serve("ping", lambda req: b""),
                        rpc.serve_streaming("hold-server-streaming", items, handler_timeout_ms=0),
                        rpc.serve_client_stream("hold-client-streaming", gather, handler_timeout_ms=0),
                        rpc.serve_duplex("hold-duplex", mirror, handler_timeout_ms=0)]
        self.mesh.start()

    def close(self):
        for h in self.handles:
            h.close()
        self.mesh.shutdown()


@pytest.fixture
def provider():
    p = Provider()
    yield p
    p.close()


@pytest.mark.parametrize("shape, how", [("server-streaming", "cancel"), ("client-streaming", "cancel"),
                                        ("duplex", "cancel"), ("client-streaming", "close"), ("duplex", "close")])
def test_a_streaming_call_given_up_while_its_request_leaves_has_its_handler_cancelled(provider, shape, how):
    with caller_behind_slow_path(provider.mesh, CALLER, PSK) as caller:
        caller.say(json.dumps([shape, how, 0.15]))
        assert caller.proc.stdout.readline().strip() == "gave up"
        land_until = time.monotonic() + 5
        while shape not in provider.began and time.monotonic() < land_until:
            time.sleep(0.01)
        assert shape in provider.began, "the REQUEST never reached its handler"
        assert cancelled_within(provider, shape), "the handler of a call given up still runs 2 s after it began"
        print(f"handler cancelled {provider.cancelled[shape] - provider.began[shape]:.3f} s after it began")
