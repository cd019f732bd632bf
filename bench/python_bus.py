"""The bus from Python.

1. Vyx.ingest_raw throughput into the no-op back end, beside a plain Python loop that appends
   the same strings to a list: the cost of the bus's fast path as a Python program sees it.
2. Writing into a private redis-server: Vyx.ingest_raw of every event then one flush (the
   delivery barrier), beside redis-py pipelines (one MULTI/EXEC of 1000 XADD each) writing
   entries of the same fields and sizes. One round of each to warm up, then five runs of
   each, alternating; the medians are compared and the spread of each side is shown.
"""

import os
import shutil
import statistics
import sys
import time

import vyx

EVENTS = 1_000_000
ROUNDS = 3
REDIS_EVENTS = 400_000
REDIS_RUNS = 5
REDIS_SHARDS = 4
PIPELINE = 1000


def best_rate(run, events):
    """Events per second of the fastest of ROUNDS runs."""
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        run(events)
        best = min(best, time.perf_counter() - started)
    return len(events) / best


def ingest_figures(events):
    def append_loop(texts):
        sink = []
        append = sink.append
        for t in texts:
            append(t)

    with vyx.Vyx(num_shards=4) as bus:
        def ingest_loop(texts):
            ingest = bus.ingest_raw
            for t in texts:
                ingest(t)

        ingest_rate = best_rate(ingest_loop, events)
        bus.flush()
        stats = bus.stats()
    append_rate = best_rate(append_loop, events)

    print(f"python {sys.version.split()[0]}, {EVENTS} events of ~{len(events[EVENTS // 2])} bytes, best of {ROUNDS}")
    print(f"Vyx.ingest_raw      {ingest_rate:14,.0f} events/s")
    print(f"list.append loop    {append_rate:14,.0f} events/s")
    print(f"ratio (ingest_raw / append)  {ingest_rate / append_rate:.3f}")
    print(f"bus counters: {stats}")


def private_redis():
    """The tests' private redis-server (a Unix socket of its own, no persistence), run by the
    fixture program of this build directory."""
    build = os.environ.get("VYX_BUILD_DIR")
    if build and "VYX_REDIS_FIXTURE" not in os.environ:
        os.environ["VYX_REDIS_FIXTURE"] = os.path.join(build, "tests", "vyx_redis_fixture")
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "bus"))
    from conftest import RedisServer

    return RedisServer()


def vyx_write_rate(server, events):
    """Events per second from the first ingest until the flush confirms every event written."""
    with vyx.Vyx(num_shards=REDIS_SHARDS, redis_url=server.url, redis_prefix="pybench") as bus:
        ingest = bus.ingest_raw
        started = time.perf_counter()
        for t in events:
            ingest(t)
        bus.flush()
        took = time.perf_counter() - started
        stats = bus.stats()
    if stats.events_dropped or stats.events_ingested != len(events):
        raise RuntimeError(f"the bus did not write every event: {stats}")
    return len(events) / took


def redis_py_write_rate(client, events, nonce):
    """Events per second of redis-py pipelines: one transaction of PIPELINE XADD per execute,
    each entry a record and a de-duplication id shaped like the bus's own."""
    started = time.perf_counter()
    for start in range(0, len(events), PIPELINE):
        pipe = client.pipeline(transaction=True)
        for i in range(start, min(start + PIPELINE, len(events))):
            shard = i % REDIS_SHARDS
            record = '{"r":%s,"t":%d,"s":%d}' % (events[i], 1_000_000_000 + i, shard)
            pipe.xadd(f"redispy:shard:{shard}", {"d": record, "dedup_id": f"{nonce}:{shard}:{start}:{i - start}"})
        pipe.execute()
    return len(events) / (time.perf_counter() - started)


def spread(rates):
    """Half the range, as a fraction of the median: the +/- spread of the runs."""
    return (max(rates) - min(rates)) / 2 / statistics.median(rates)


def redis_figures(events):
    try:
        import redis
    except ImportError:
        print("redis-py (python3-redis) is not installed: Redis figures skipped")
        return
    if shutil.which("redis-server") is None:
        print("redis-server is not installed: Redis figures skipped")
        return
    server = private_redis()
    try:
        client = redis.Redis(unix_socket_path=server.socket_path)
        # One round of each first, not counted: the server's memory and both clients' first
        # connections are set up there, not in the first measured run.
        for measure in (lambda: vyx_write_rate(server, events),
                        lambda: redis_py_write_rate(client, events, "1f2e3d4c5b6a7980")):
            client.flushall()
            measure()
        ours, theirs = [], []
        for run in range(REDIS_RUNS):
            client.flushall()
            ours.append(vyx_write_rate(server, events))
            client.flushall()
            theirs.append(redis_py_write_rate(client, events, "1f2e3d4c5b6a7980"))
        client.close()
    finally:
        server.stop()

    def line(name, rates):
        print(f"{name:<28}{statistics.median(rates):12,.0f} events/s median of {REDIS_RUNS} "
              f"(min {min(rates):,.0f}, max {max(rates):,.0f}, spread +/-{100 * spread(rates):.0f}%)")
        print(f"{'':<28}runs: " + ", ".join(f"{r:,.0f}" for r in rates))

    print(f"redis: {REDIS_EVENTS} events of ~{len(events[0])} bytes into a private server, {REDIS_SHARDS} streams")
    line("Vyx ingest_raw + flush", ours)
    line("redis-py pipelines", theirs)
    print(f"ratio (Vyx / redis-py, medians)  {statistics.median(ours) / statistics.median(theirs):.2f}")
    print("goals: Vyx >= 2.00x redis-py, spread under +/-25% over 5 runs")


def main():
    events = [f'{{"seq": {i}, "kind": "click", "user": "u{i % 1000}"}}' for i in range(EVENTS)]
    ingest_figures(events)
    redis_figures(events[:REDIS_EVENTS])


if __name__ == "__main__":
    main()
