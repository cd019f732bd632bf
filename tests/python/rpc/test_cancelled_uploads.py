"""Client-streaming calls of 1 MiB chunks to a server process, each cancelled while a chunk's
pieces were going out: the server takes the calls that follow. Before, each cancel left the
server's node the first pieces of a message that never completed, held for 30 s against its
bound of 32 MiB for the session, and the requests that found the bound full were dropped: the
next calls timed out (15 s each) although their packets were acknowledged."""

import asyncio
import os
import random
import sys
import time

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

PSK = "ab" * 32
CHUNK = os.urandom(1 << 20)

SERVER = """
import json, sys
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[2]))
rpc = vyx.MeshRpc(mesh)
handles = [rpc.serve("len", lambda req: str(len(req)).encode()),
           rpc.serve_client_stream("collect", lambda stream: str(sum(len(c) for c in stream)).encode())]
"""


async def unless_overloaded(call, within_s):
    """The call, made again while the server says at once that its handler places are taken: the
    handlers of the cancelled uploads give theirs back as the cancels reach them, which on a loaded
    machine can come after the next call does."""
    deadline = time.monotonic() + within_s
    while True:
        try:
            return await call()
        except vyx.RpcServerError as e:
            if "service overloaded" not in str(e) or time.monotonic() > deadline:
                raise
            await asyncio.sleep(0.05)


def test_uploads_cancelled_mid_chunk_leave_the_server_taking_the_next_calls():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    server = ServerProcess(mesh, SERVER, PSK)
    try:
        mesh.start()
        rpc = vyx.AsyncMeshRpc(mesh)
        rng = random.Random(2)

        async def upload():
            call = await rpc.call_client_stream(server.node_id, "collect", {"deadline_ms": 10000})
            for _ in range(4):
                await call.send(CHUNK)
            return await call.finish()

        async def main():
            for _ in range(60):
                call = asyncio.ensure_future(upload())
                await asyncio.sleep(rng.uniform(0.001, 0.02))
                call.cancel()
                try:
                    await call
                except asyncio.CancelledError:
                    pass
                except vyx.RpcServerError as e:  # ended before the cancel, its places all taken
                    assert "service overloaded" in str(e), e
            # The rest of each cancelled chunk still goes to the server (up to 60 MiB behind the
            # calls), which a loaded two-processor machine takes seconds over; the fault left the
            # calls unanswered until the halves it held expired, 30 s after the last.
            return [await unless_overloaded(lambda: rpc.call(server.node_id, "len", CHUNK, {"deadline_ms": 20000}), 20)
                    for _ in range(3)]

        assert asyncio.run(main()) == [str(len(CHUNK)).encode()] * 3
    finally:
        server.close()
        mesh.shutdown()
