"""A process that forks while its bus is busy. The bus's workers, its connection and its
runtime stay the parent's: in the child nothing would ever drain what it ingests, so every
method of the parent's bus is refused there, saying why, and the child's exit leaves the
parent's bus as it was. A bus the child makes for itself works."""

import subprocess
import sys

PROGRAM = """
import os, sys, threading, time
import vyx

url, prefix = "redis+unix://" + sys.argv[1], sys.argv[2]
bus = vyx.Vyx(num_shards=2, redis_url=url, redis_prefix=prefix, backpressure_mode="fail_producer")
stop = threading.Event()
ingested = [0, 0]

def produce(k):
    while not stop.is_set():  # in bursts, so that the parent's locks are often held at the fork
        for _ in range(100):
            bus.ingest_raw('{"p":%d}' % k)
            ingested[k] += 1
        time.sleep(0.001)

producers = [threading.Thread(target=produce, args=(k,), daemon=True) for k in range(2)]
for t in producers:
    t.start()
time.sleep(0.1)
for round in range(10):
    pid = os.fork()
    if pid == 0:
        outcomes = []
        for name, use in [("ingest", lambda: bus.ingest({"c": 1})), ("ingest_raw", lambda: bus.ingest_raw('{"c":1}')),
                          ("ingest_raw_batch", lambda: bus.ingest_raw_batch(['{"c":1}'])),
                          ("poll", lambda: bus.poll(10)), ("flush", bus.flush), ("shutdown", bus.shutdown)]:
            try:
                use()
                outcomes.append(name + ": accepted")
            except RuntimeError as e:
                if "fork()" not in str(e):
                    outcomes.append(name + ": " + str(e))
        own = vyx.Vyx(num_shards=1, redis_url=url, redis_prefix=prefix + "-child%d" % round)
        own.ingest_raw('{"own":1}')
        own.flush()
        own_polled = len(own.poll(10))
        own.shutdown()
        if outcomes or own_polled != 1:
            print("CHILD", round, outcomes, own_polled, flush=True)
            os._exit(1)
        sys.exit(0)  # an ordinary exit: the parent's bus is released with the interpreter
    started = time.monotonic()
    _, status = os.waitpid(pid, 0)
    assert status == 0, ("child", round, status)
    assert time.monotonic() - started < 20, ("child exit took", time.monotonic() - started)
stop.set()
for t in producers:
    t.join()
bus.flush()
stats = bus.stats()
assert stats.events_ingested == sum(ingested), (stats, ingested)
print("PARENT", sum(ingested), flush=True)
bus.shutdown()
"""


def test_a_forked_child_is_refused_the_parents_bus_and_the_parent_stores_everything(private_redis, stream_prefix):
    run = subprocess.run([sys.executable, "-c", PROGRAM, private_redis.socket_path, stream_prefix],
                         capture_output=True, text=True, timeout=240)
    assert run.returncode == 0, run.stdout + run.stderr[-2000:]
    ingested = int(run.stdout.split("PARENT", 1)[1])
    assert private_redis.stored(stream_prefix, 2) == ingested
    for round in range(10):
        assert private_redis.stored(f"{stream_prefix}-child{round}", 1) == 1
