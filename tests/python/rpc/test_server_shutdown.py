"""A server node shut down while its handlers run: each call in flight is answered at once with
an error that says the server shut down, rather than left to wait out its deadline. So is each
call in flight on a caller whose own node is shut down by another thread."""

import os
import sys
import threading
import time

import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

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
