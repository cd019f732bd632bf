"""Agent task hand-off from Python beside a plain vRPC echo, between two VyxMesh nodes of one
process over loopback.

submit_task hands a task to the other node's serve_a2a executor (whose coroutine returns at
once) and task_status is asked until the record reads "completed": the whole hand-off, from
the call to the result reference, as the submitter sees it. MeshRpc.call of an echo service
with a 64-byte body is the baseline: one round trip. Median of ROUNDS each after a warm-up.
"""

import json
import statistics
import threading
import time

import vyx

PSK = "5a" * 32
ROUNDS = 300
WARMUP = 30


def connect(a, b):
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


def median_of(fn):
    for _ in range(WARMUP):
        fn()
    samples = []
    for _ in range(ROUNDS):
        t = time.perf_counter()
        fn()
        samples.append(time.perf_counter() - t)
    return statistics.median(samples)


def main():
    submitter, executor = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(executor, submitter)
    submitter.start()
    executor.start()

    async def work(task_id, prompt, context_refs, tags):
        return "blob:" + task_id

    handle = executor.serve_a2a(work)
    client, server = vyx.MeshRpc(submitter), vyx.MeshRpc(executor)
    echo = server.serve("bench.echo", lambda req: req)
    body = b"\x2a" * 64

    def hand_off():
        task_id = submitter.submit_task(executor.node_id, "bench")
        while True:
            record = submitter.task_status(executor.node_id, task_id)
            if json.loads(record)["state"]["state"] == "completed":
                return

    def round_trip():
        client.call(executor.node_id, "bench.echo", body, {"deadline_ms": 5000})

    task = median_of(hand_off)
    call = median_of(round_trip)
    print("agent task hand-off from Python, median of %d" % ROUNDS)
    print("  submit_task to \"completed\"      %8.1f us" % (task * 1e6))
    print("  MeshRpc.call echo (64 B)        %8.1f us" % (call * 1e6))
    print("  ratio hand-off/call             %8.2f (goal <= 3.00)" % (task / call))
    echo.close()
    handle.stop()
    submitter.shutdown()
    executor.shutdown()


if __name__ == "__main__":
    main()
