"""A server node shut down while its handlers run: each call in flight is answered at once with
an error that says the server shut down, rather than left to wait out its deadline. So is each
call in flight on a caller whose own node is shut down by another thread."""

import os
import sys
import threading
import time

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "..", "support"), os.path.join(HERE, "..", "lossy")]
from lossy_lab import Relay  # noqa: E402
from server_process import PeerProcess, ServerProcess  # noqa: E402

PSK = "ab" * 32

SERVER = """
import sys, time
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
rpc = vyx.MeshRpc(mesh)

def slow(req):
    time.sleep(30)
    return b""

def chunks(req, sink):
    sink.send(b"first")
    time.sleep(30)

def collect(stream):
    time.sleep(30)
    return b""

def echo(stream, sink):
    for chunk in stream:
        sink.send(chunk)
        time.sleep(30)

handles = [rpc.serve("slow", slow), rpc.serve_streaming("chunks", chunks), rpc.serve_client_stream("collect", collect),
           rpc.serve_duplex("echo", echo)]
"""

# After the caller's calls have started: shut down, and stay. Its peers learn of the shutdown
# from the node, not from a silence of the process.
SHUTDOWN = """
sys.stdin.readline()
mesh.shutdown()
print("down", flush=True)
sys.stdin.readline()
"""


def unary(rpc, server, opts):
    rpc.call(server, "slow", b"", opts)


def server_stream(rpc, server, opts):
    for _ in rpc.call_streaming(server, "chunks", b"", opts):
        pass


def upload(rpc, server, opts):
    call = rpc.call_client_stream(server, "collect", opts)
    call.send(b"u")
    call.finish()


def duplex(rpc, server, opts):
    call = rpc.call_duplex(server, "echo", opts)
    call.send(b"d")
    for _ in call:
        pass


DEADLINE_S = 10.0


def calls_in_flight_ended_by(rpc, server, stop, error_type, text):
    """One call of each shape to `server`'s handlers (each sleeping 30 s), then `stop()`: each call
    ends within 1.5 s with `error_type` saying `text`."""
    shapes = {"unary": unary, "server-streaming": server_stream, "client-streaming": upload, "duplex": duplex}
    out = {name: {} for name in shapes}

    def run(name, shape):
        try:
            shape(rpc, server.node_id, {"deadline_ms": int(DEADLINE_S * 1000)})
        except vyx.RpcError as e:
            out[name]["error"] = e
        out[name]["ended"] = time.monotonic()

    threads = [threading.Thread(target=run, args=item) for item in shapes.items()]
    for t in threads:
        t.start()
    time.sleep(0.5)  # every handler runs
    assert not any("ended" in o for o in out.values()), out
    stopping = time.monotonic()
    stop()
    for t in threads:
        t.join(DEADLINE_S + 5)
    for name, o in out.items():
        assert "ended" in o, f"{name}: still waiting"
        assert isinstance(o.get("error"), error_type), (name, o)
        assert text in str(o["error"]), (name, str(o["error"]))
        assert o["ended"] - stopping < 1.5, (name, o["ended"] - stopping)


def test_calls_in_flight_learn_at_once_that_their_server_shut_down(caller):
    mesh, rpc = caller
    server = ServerProcess(mesh, SERVER, PSK, after=SHUTDOWN)
    try:
        calls_in_flight_ended_by(rpc, server, lambda: server.say("shutdown"), vyx.RpcServerError, "server shut down")
        assert server.proc.stdout.readline().strip() == "down"
    finally:
        server.close()


def test_calls_in_flight_learn_at_once_that_their_own_node_shut_down(caller):
    # Before, the unary call was told "rpc client pending sender dropped", the streams "call
    # cancelled by caller" (which nobody did), and the upload "terminal sender dropped".
    mesh, rpc = caller
    server = ServerProcess(mesh, SERVER, PSK)
    try:
        calls_in_flight_ended_by(rpc, server, mesh.shutdown, vyx.RpcTransportError, "MeshNode has been shut down")
    finally:
        server.close()


# A server of its own process behind a relay (the caller dials the relay): its handler says
# when it begins and holds its call; the shutdown comes on the line "shutdown".
HELD_BEHIND_RELAY = """
import asyncio, json, sys
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(int(sys.argv[2]))
mesh.start()

async def hold(req):
    print("began", flush=True)
    await asyncio.sleep(120)

handle = vyx.AsyncMeshRpc(mesh).serve("hold", hold, handler_timeout_ms=0)
print("ready", flush=True)
sys.stdin.readline()
mesh.shutdown()
print("down", flush=True)
sys.stdin.readline()
"""


def test_the_shutdown_answer_is_read_before_the_reset_on_a_path_that_reorders(caller):
    # The shutdown's answer to the call it ends goes on the call's reply stream; the stream's
    # reset after it is a control packet of its own sequence, which a path that delays each
    # datagram by 0 to 10 ms lets overtake the answer. Ten servers, each behind its own relay
    # (seeds 1 to 10), each shut down with one call held: before, the caller read "the server's
    # node reset it" in some 2 to 6 of ten; now the reset waits for the answer's acknowledgement.
    # The handler, cancelled at its await, no longer answers "observed CANCEL" ahead of it.
    mesh, rpc = caller
    relays, servers, outcome = [], [], {}
    try:
        for seed in range(1, 11):
            def through_relay(addr, seed=seed):
                relays.append(Relay(addr, delay_ms=5, jitter_ms=5, seed=seed))
                return f"127.0.0.1:{relays[-1].port}"

            servers.append(PeerProcess(mesh, [sys.executable, "-c", HELD_BEHIND_RELAY, PSK, str(mesh.node_id)],
                                       via=through_relay))
        for server in servers:
            assert server.proc.stdout.readline().strip() == "ready"

        def call(server):
            try:
                rpc.call(server.node_id, "hold", b"", {"deadline_ms": int(DEADLINE_S * 1000)})
                outcome[server] = "answered"
            except vyx.RpcError as e:
                outcome[server] = e

        threads = [threading.Thread(target=call, args=(s,)) for s in servers]
        for t in threads:
            t.start()
        for server in servers:
            assert server.proc.stdout.readline().strip() == "began"
        for server in servers:
            server.say("shutdown")
        for t in threads:
            t.join(DEADLINE_S + 5)
        read = [outcome.get(s, "still waiting") for s in servers]
        shut_down = [isinstance(e, vyx.RpcServerError) and "server shut down" in str(e) for e in read]
        assert all(shut_down), [str(e) for e, ok in zip(read, shut_down) if not ok]
        for server in servers:
            assert server.proc.stdout.readline().strip() == "down"
    finally:
        for server in servers:
            server.close()
        for relay in relays:
            relay.close()
