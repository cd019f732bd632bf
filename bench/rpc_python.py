"""vRPC from Python beside grpcio and pyzmq, Python to Python over loopback in one process.

1. Unary echo of a 64-byte body: one caller thread in a loop (p50 and p99 of the round trip,
   calls/s), then 8 caller threads sharing one client (calls/s, p50 and p99 of every call).
2. Server streaming: calls that each answer with 1000 chunks of 64 bytes, chunks/s as the
   caller receives them (MeshRpc with a response window of 64 chunks).

MeshRpc runs between two VyxMesh nodes of this process (an encrypted session over loopback
UDP). grpcio (Debian's python3-grpcio) serves the same calls from a generic handler on raw
bytes (no serializers, no generated code) on a loopback port of this process, without TLS,
and calls them through one channel. pyzmq (Debian's python3-zmq) serves the unary echo from a
REP socket with CURVE encryption on a loopback TCP port, one server thread answering every
caller, and each caller thread calls through a REQ socket of its own (connected and warmed up
beforehand). Each case runs for CASE_SECONDS after a short warm-up.
"""

import queue
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import vyx

PSK = "5a" * 32
BODY = b"\x2a" * 64
CHUNK = b"\x17" * 64
CHUNKS = 1000
CALLERS = 8
CASE_SECONDS = 1.5
# A response window of 64 chunks, granted back as the caller consumes them; the deadline turns
# a stalled stream into an error instead of a hang.
STREAM_OPTS = {"stream_window_initial": 64, "deadline_ms": 10_000}
WARMUP_SECONDS = 0.2


def percentile(sorted_values, q):
    return sorted_values[int(q * (len(sorted_values) - 1))]


def unary_case(call, threads):
    """(calls/s, p50 s, p99 s) of `threads` callers each calling `call()` in a loop."""
    # Warm-up: the first calls open sessions, fill caches and start pool threads.
    until = time.perf_counter() + WARMUP_SECONDS
    while time.perf_counter() < until:
        call()
    start = threading.Barrier(threads + 1)
    samples = [[] for _ in range(threads)]
    stop_at = [0.0]

    def caller(out):
        clock = time.perf_counter
        append = out.append
        start.wait()
        end = stop_at[0]
        t = clock()
        while t < end:
            call()
            now = clock()
            append(now - t)
            t = now

    workers = [threading.Thread(target=caller, args=(samples[i],)) for i in range(threads)]
    for w in workers:
        w.start()
    stop_at[0] = time.perf_counter() + CASE_SECONDS
    began = time.perf_counter()
    start.wait()
    for w in workers:
        w.join()
    took = time.perf_counter() - began
    latencies = sorted(x for s in samples for x in s)
    return len(latencies) / took, percentile(latencies, 0.50), percentile(latencies, 0.99)


def stream_case(open_stream):
    """Chunks/s of server-streaming calls, one after the other, each of CHUNKS chunks."""
    for _ in range(3):
        assert sum(1 for _ in open_stream()) == CHUNKS
    received, began = 0, time.perf_counter()
    end = began + CASE_SECONDS
    while time.perf_counter() < end:
        n = 0
        for _ in open_stream():
            n += 1
        if n != CHUNKS:
            raise RuntimeError(f"a stream ended after {n} of {CHUNKS} chunks")
        received += n
    return received / (time.perf_counter() - began)


def send_chunks(req, sink):
    send = sink.send
    for _ in range(CHUNKS):
        if not send(CHUNK):
            raise RuntimeError("a chunk was discarded")


def mesh_figures():
    server, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    try:
        answer = threading.Thread(target=server.accept, args=(caller.node_id,))
        answer.start()
        caller.connect(server.local_addr, server.public_key, server.node_id)
        answer.join()
        server.start()
        caller.start()
        served, client = vyx.MeshRpc(server), vyx.MeshRpc(caller)
        target = server.node_id
        with served.serve("bench.echo", lambda req: req), served.serve_streaming("bench.chunks", send_chunks):
            assert client.call(target, "bench.echo", BODY) == BODY
            call = client.call

            def echo():
                call(target, "bench.echo", BODY)

            stream = client.call_streaming
            figures = {
                1: unary_case(echo, 1),
                CALLERS: unary_case(echo, CALLERS),
                "stream": stream_case(lambda: stream(target, "bench.chunks", BODY, STREAM_OPTS)),
            }
    finally:
        caller.shutdown()
        server.shutdown()
    return figures


def grpc_figures(grpc):
    def chunks(req, context):
        for _ in range(CHUNKS):
            yield CHUNK

    handler = grpc.method_handlers_generic_handler(
        "bench",
        {
            # No serializers: grpcio hands the raw bytes through unchanged.
            "Echo": grpc.unary_unary_rpc_method_handler(lambda req, context: req),
            "Chunks": grpc.unary_stream_rpc_method_handler(chunks),
        },
    )
    server = grpc.server(ThreadPoolExecutor(max_workers=2 * CALLERS))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    try:
        echo_stub = channel.unary_unary("/bench/Echo")
        stream_stub = channel.unary_stream("/bench/Chunks")
        assert echo_stub(BODY) == BODY

        def echo():
            echo_stub(BODY)

        figures = {
            1: unary_case(echo, 1),
            CALLERS: unary_case(echo, CALLERS),
            "stream": stream_case(lambda: stream_stub(BODY)),
        }
    finally:
        channel.close()
        server.stop(None)
    return figures


def zmq_figures(zmq):
    """Unary echo over REQ/REP with CURVE: one REP server thread, one REQ socket per caller."""
    ctx = zmq.Context()
    server_public, server_secret = zmq.curve_keypair()
    rep = ctx.socket(zmq.REP)
    rep.curve_secretkey = server_secret
    rep.curve_publickey = server_public
    rep.curve_server = True
    port = rep.bind_to_random_port("tcp://127.0.0.1")
    control = ctx.socket(zmq.PAIR)
    control.bind("inproc://bench-stop")

    def serve():
        stop = ctx.socket(zmq.PAIR)
        stop.connect("inproc://bench-stop")
        poller = zmq.Poller()
        poller.register(rep, zmq.POLLIN)
        poller.register(stop, zmq.POLLIN)
        while True:
            ready = dict(poller.poll())
            if stop in ready:
                break
            rep.send(rep.recv(copy=False), copy=False)
        stop.close(0)

    server = threading.Thread(target=serve)
    server.start()
    sockets = []
    warmed = queue.SimpleQueue()
    try:
        # One for this thread (which warms each case up), one for the caller of the first case,
        # one for each caller of the second.
        for _ in range(2 + CALLERS):
            public, secret = zmq.curve_keypair()
            req = ctx.socket(zmq.REQ)
            req.curve_secretkey = secret
            req.curve_publickey = public
            req.curve_serverkey = server_public
            req.connect(f"tcp://127.0.0.1:{port}")
            req.send(BODY)
            assert req.recv() == BODY
            sockets.append(req)
            warmed.put(req)
        mine = threading.local()

        def echo():
            req = getattr(mine, "req", None)
            if req is None:
                req = mine.req = warmed.get_nowait()
            req.send(BODY)
            req.recv()

        figures = {1: unary_case(echo, 1), CALLERS: unary_case(echo, CALLERS)}
    finally:
        control.send(b"")
        server.join()
        control.close(0)
        for req in sockets:
            req.close(0)
        rep.close(0)
        ctx.term()
    return figures


def lines(name, figures):
    for threads in (1, CALLERS):
        rate, p50, p99 = figures[threads]
        who = f"{name}, {threads} caller{'s' if threads > 1 else ''}"
        print(f"  {who:<31} p50 {p50 * 1e6:8.1f} us   p99 {p99 * 1e6:8.1f} us {rate:12,.0f} calls/s")
    if "stream" in figures:
        print(f"  {name + ', server stream':<31} {'':33} {figures['stream']:12,.0f} chunks/s")


def main():
    print(f"python {sys.version.split()[0]}, unary echo of {len(BODY)} bytes, server streams of "
          f"{CHUNKS} chunks of {len(CHUNK)} bytes, {CASE_SECONDS} s per case, one process over loopback")
    mesh = mesh_figures()
    lines("MeshRpc", mesh)
    try:
        import grpc
    except ImportError:
        print("grpcio (python3-grpcio) is not installed: grpcio figures and ratios skipped")
    else:
        theirs = grpc_figures(grpc)
        lines(f"grpcio {grpc.__version__}", theirs)
        print(f"ratio MeshRpc / grpcio p50 latency, 1 caller: {mesh[1][1] / theirs[1][1]:.2f}")
        print(f"ratio MeshRpc / grpcio p99 latency, 1 caller: {mesh[1][2] / theirs[1][2]:.2f}")
        print(f"ratio MeshRpc / grpcio calls/s, 1 caller: {mesh[1][0] / theirs[1][0]:.2f}")
        print(f"ratio MeshRpc / grpcio calls/s, {CALLERS} callers: {mesh[CALLERS][0] / theirs[CALLERS][0]:.2f}")
        print(f"ratio MeshRpc / grpcio server stream chunks/s: {mesh['stream'] / theirs['stream']:.2f}")
        print("goals: p50 latency <= 0.50x grpcio, throughput >= 2.00x grpcio")
    try:
        import zmq
    except ImportError:
        print("pyzmq (python3-zmq) is not installed: pyzmq figures and ratios skipped")
        return 0
    if not zmq.has("curve"):
        print("this libzmq has no CURVE: pyzmq figures and ratios skipped")
        return 0
    zmq_side = zmq_figures(zmq)
    lines(f"pyzmq {zmq.__version__} CURVE", zmq_side)
    for threads in (1, CALLERS):
        ours, theirs = mesh[threads], zmq_side[threads]
        who = f"{threads} caller{'s' if threads > 1 else ''}"
        print(f"ratio MeshRpc / pyzmq p50 latency, {who}: {ours[1] / theirs[1]:.2f}")
        print(f"ratio MeshRpc / pyzmq p99 latency, {who}: {ours[2] / theirs[2]:.2f}")
        print(f"ratio MeshRpc / pyzmq calls/s, {who}: {ours[0] / theirs[0]:.2f}")
    print(f"goals: p50 latency <= 0.75x pyzmq and calls/s >= 1.30x with 1 caller, calls/s >= 2.00x with {CALLERS}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
