"""Unary calls with 1 MiB replies from Python beside grpcio and pyzmq, one caller, over loopback
in one process, and the 64-byte call beside them (the small path the large one must not slow).

Each system serves one handler that answers every call with the same 1 MiB of bytes (the request
is 64 bytes): MeshRpc between two VyxMesh nodes of this process (an encrypted session over
loopback UDP; the reply travels in pieces), grpcio (Debian's python3-grpcio) from a generic
handler on raw bytes without TLS, pyzmq (Debian's python3-zmq) REQ/REP with CURVE on a loopback
TCP port. Each case runs for CASE_SECONDS after a warm-up; the whole comparison runs RUNS times
and prints min/median/max of each figure and ratio. Load: this process alone, one caller thread,
one serving thread per system.
"""

import os
import statistics
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import vyx

PSK = "5a" * 32
REQUEST = b"\x2a" * 64
REPLY = bytes(range(256)) * 4096  # 1 MiB
SMALL = b"\x2a" * 64
CASE_SECONDS = float(os.environ.get("VYX_BENCH_SECONDS", "2"))
RUNS = int(os.environ.get("VYX_BENCH_RUNS", "3"))


def rate(call, seconds=CASE_SECONDS):
    end = time.perf_counter() + 0.2
    while time.perf_counter() < end:
        call()
    n, start = 0, time.perf_counter()
    end = start + seconds
    while time.perf_counter() < end:
        call()
        n += 1
    return n / (time.perf_counter() - start)


def mesh_rates():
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
        with served.serve("bench.large", lambda req: REPLY), served.serve("bench.echo", lambda req: req):
            assert client.call(target, "bench.large", REQUEST) == REPLY
            large = rate(lambda: client.call(target, "bench.large", REQUEST))
            small = rate(lambda: client.call(target, "bench.echo", SMALL))
    finally:
        caller.shutdown()
        server.shutdown()
    return large, small


def grpc_rates(grpc):
    handler = grpc.method_handlers_generic_handler("bench", {
        "Large": grpc.unary_unary_rpc_method_handler(lambda req, context: REPLY),
        "Echo": grpc.unary_unary_rpc_method_handler(lambda req, context: req),
    })
    server = grpc.server(ThreadPoolExecutor(max_workers=2))
    server.add_generic_rpc_handlers((handler,))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    try:
        large_stub, echo_stub = channel.unary_unary("/bench/Large"), channel.unary_unary("/bench/Echo")
        assert large_stub(REQUEST) == REPLY
        return rate(lambda: large_stub(REQUEST)), rate(lambda: echo_stub(SMALL))
    finally:
        channel.close()
        server.stop(None)


def zmq_rates(zmq):
    ctx = zmq.Context()
    server_public, server_secret = zmq.curve_keypair()
    rep = ctx.socket(zmq.REP)
    rep.curve_secretkey, rep.curve_publickey, rep.curve_server = server_secret, server_public, True
    port = rep.bind_to_random_port("tcp://127.0.0.1")
    stopping = threading.Event()

    def serve():
        poller = zmq.Poller()
        poller.register(rep, zmq.POLLIN)
        while not stopping.is_set():
            if poller.poll(50):
                msg = rep.recv(copy=False)
                rep.send(REPLY if msg.bytes == REQUEST else msg, copy=False)

    server = threading.Thread(target=serve)
    server.start()
    public, secret = zmq.curve_keypair()
    req = ctx.socket(zmq.REQ)
    req.curve_secretkey, req.curve_publickey, req.curve_serverkey = secret, public, server_public
    req.connect(f"tcp://127.0.0.1:{port}")
    try:
        def call(body):
            req.send(body)
            return req.recv()

        assert call(REQUEST) == REPLY
        return rate(lambda: call(REQUEST)), rate(lambda: call(SMALL + b"."))
    finally:
        stopping.set()
        server.join()
        req.close(0)
        rep.close(0)
        ctx.term()


def spread(values):
    return f"{min(values):10,.1f} {statistics.median(values):10,.1f} {max(values):10,.1f}"


def main():
    import grpc
    import zmq

    print(f"python {sys.version.split()[0]}, unary calls, one caller, 64-byte request, 1 MiB reply "
          f"(and a 64-byte echo), {CASE_SECONDS} s per case, {RUNS} runs, one process over loopback")
    runs = []
    for _ in range(RUNS):
        runs.append({"MeshRpc": mesh_rates(), f"grpcio {grpc.__version__}": grpc_rates(grpc),
                     f"pyzmq {zmq.__version__} CURVE": zmq_rates(zmq)})
    names = list(runs[0])
    print(f"  {'calls/s (min median max)':<34} {'1 MiB reply':>32}   {'64-byte echo':>32}")
    for name in names:
        print(f"  {name:<34} {spread([r[name][0] for r in runs])}   {spread([r[name][1] for r in runs])}")
    grpc_name, zmq_name = names[1], names[2]
    for label, other, goal in (("grpcio", grpc_name, 2.0), ("pyzmq CURVE", zmq_name, 1.0)):
        ratios = [r["MeshRpc"][0] / r[other][0] for r in runs]
        small = [r["MeshRpc"][1] / r[other][1] for r in runs]
        verdict = "met" if statistics.median(ratios) >= goal else "MISSED"
        print(f"ratio MeshRpc / {label} calls/s, 1 MiB reply: {min(ratios):.2f} {statistics.median(ratios):.2f} "
              f"{max(ratios):.2f} (goal >= {goal:.1f}: {verdict}); 64-byte echo: {min(small):.2f} "
              f"{statistics.median(small):.2f} {max(small):.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
