"""1 MiB events on a reliable stream from Python beside 1 MiB unary requests, over loopback in one
process: what an event in pieces costs next to a call that carries the same bytes.

Two VyxMesh nodes of this process share an encrypted session over loopback UDP. The stream case
sends EVENTS events of 1 MiB, one per send_blocking call, while a consumer thread polls them
(with the stream's default 65,536-byte window, and with a 1 MiB window); the call case makes
MeshRpc unary calls with a 1 MiB request that a handler answers with "ok" (one caller, then
four). The whole set runs RUNS times; each run prints its figures and the load average.
"""

import os
import threading
import time

import vyx

PSK = "ab" * 32
MIB = 1 << 20
EVENTS = int(os.environ.get("VYX_BENCH_EVENTS", "200"))
RUNS = int(os.environ.get("VYX_BENCH_RUNS", "3"))


def pair():
    a, b = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)
    a.start()
    b.start()
    return a, b


def stream_rate(a, b, n, window):
    """Events of 1 MiB a second, b to a, the consumer polling as they come."""
    s = b.open_stream(a.node_id, 77 + window, reliability="reliable", window_bytes=window)
    event = os.urandom(MIB)
    got = [0]

    def consume():
        while got[0] < n:
            polled = a.poll(64)
            got[0] += len(polled)
            if not polled:
                time.sleep(0.0005)

    consumer = threading.Thread(target=consume)
    consumer.start()
    started = time.monotonic()
    for _ in range(n):
        b.send_blocking(s, [event])
    consumer.join()
    return n / (time.monotonic() - started)


def call_rate(a, b, n, callers):
    """Unary calls with a 1 MiB request a second, b to a, from `callers` threads."""
    body = os.urandom(MIB)
    rpc = vyx.MeshRpc(b)
    each = n // callers

    def calls():
        for _ in range(each):
            rpc.call(a.node_id, "sink", body, {"deadline_ms": 30000})

    threads = [threading.Thread(target=calls) for _ in range(callers)]
    started = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return each * callers / (time.monotonic() - started)


def main():
    a, b = pair()
    with vyx.MeshRpc(a).serve("sink", lambda request: b"ok"):
        call_rate(a, b, 8, 1)  # warm-up
        stream_rate(a, b, 8, 65536)
        for run in range(RUNS):
            print(f"run {run} (load {os.getloadavg()[0]:.2f}): "
                  f"stream, 64 KiB window {stream_rate(a, b, EVENTS, 65536):.1f} events/s; "
                  f"stream, 1 MiB window {stream_rate(a, b, EVENTS, MIB):.1f} events/s; "
                  f"calls, one caller {call_rate(a, b, EVENTS // 2, 1):.1f}/s; "
                  f"calls, four callers {call_rate(a, b, EVENTS, 4):.1f}/s", flush=True)
    a.shutdown()
    b.shutdown()


if __name__ == "__main__":
    main()
