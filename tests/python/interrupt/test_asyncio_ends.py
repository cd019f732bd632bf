"""asyncio tasks that go away in the middle of vyx calls: a call or a stream read cancelled
mid-way leaves the loop going (later calls answer, the loop's exception handler hears nothing),
and asyncio.run that ends with calls and stream reads still pending closes its loop quietly: the
replies that come afterwards are dropped without a traceback on standard error, and a new loop's
calls on the same node go through."""

import subprocess
import sys

from pair_program import PAIR

PROGRAM = PAIR + """
import asyncio, sys, threading, time
served = vyx.MeshRpc(server)
release = threading.Event()
echo = served.serve("echo", lambda r: b"echo " + r)
slow = served.serve("slow", lambda r: (release.wait(20), b"late")[1])

def later(req, sink):
    release.wait(20)
    sink.send(b"late")

streams = served.serve_streaming("later", later)
heard = []

async def cancels():
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: heard.append(context))
    rpc = vyx.AsyncMeshRpc(caller)
    call = asyncio.ensure_future(rpc.call(server.node_id, "slow", b"", {"deadline_ms": 30000}))
    stream = await rpc.call_streaming(server.node_id, "later", b"", {"deadline_ms": 30000})
    chunk = asyncio.ensure_future(stream.__anext__())
    await asyncio.sleep(0.2)
    call.cancel()
    chunk.cancel()
    for cancelled in (call, chunk):
        try:
            await cancelled
            raise AssertionError("not cancelled")
        except asyncio.CancelledError:
            pass
    for i in range(5):
        assert await rpc.call(server.node_id, "echo", b"%d" % i, {"deadline_ms": 5000}) == b"echo %d" % i

async def leaves_calls_pending():
    rpc = vyx.AsyncMeshRpc(caller)
    global pending
    pending = [rpc.call(server.node_id, "slow", b"", {"deadline_ms": 30000}) for _ in range(4)]
    stream = await rpc.call_streaming(server.node_id, "later", b"", {"deadline_ms": 30000})
    pending += [stream, stream.__anext__()]
    await asyncio.sleep(0.2)

async def calls_again():
    rpc = vyx.AsyncMeshRpc(caller)
    assert await rpc.call(server.node_id, "echo", b"x", {"deadline_ms": 5000}) == b"echo x"
    chunks = [chunk async for chunk in await rpc.call_streaming(server.node_id, "later", b"", {"deadline_ms": 5000})]
    assert chunks == [b"late"], chunks

asyncio.run(cancels())
assert heard == [], heard
asyncio.run(leaves_calls_pending())
release.set()
time.sleep(0.5)  # the replies come back to the closed loop
assert vyx.MeshRpc(caller).call(server.node_id, "echo", b"y", {"deadline_ms": 5000}) == b"echo y"
asyncio.run(calls_again())  # a new loop, the same node
caller.shutdown()
server.shutdown()
print("OK", flush=True)
"""


def test_cancelled_and_abandoned_async_calls_leave_the_loop_and_the_node_clean():
    run = subprocess.run([sys.executable, "-c", PROGRAM], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0 and "OK" in run.stdout, run.stdout + run.stderr
    assert "Traceback" not in run.stderr and "Event loop is closed" not in run.stderr, run.stderr
