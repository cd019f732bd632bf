"""The first program a new vyx user runs (`make demo`): an event bus fed from several threads,
polled back with a filter, and its statistics.

Polls read events back through the bus's back end. The default back end keeps nothing, so when
`redis-server` is installed the demo starts a private one on a Unix socket in a temporary
directory (no external server, nothing left behind) and the bus writes to Redis streams.
"""

import os
import shutil
import socket
import subprocess
import tempfile
import threading
import time

import vyx

PRODUCERS = 4
EVENTS_PER_PRODUCER = 2500


def start_private_redis(directory):
    """A redis-server listening on a Unix socket only; None when it is not installed."""
    if shutil.which("redis-server") is None:
        return None, None
    path = os.path.join(directory, "redis.sock")
    process = subprocess.Popen(
        ["redis-server", "--port", "0", "--unixsocket", path, "--save", "", "--appendonly", "no",
         "--dir", directory],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(path)
                return process, f"unix://{path}"
        except OSError:
            time.sleep(0.02)
    process.terminate()
    return None, None


def produce(bus, producer):
    kinds = ("click", "view", "purchase")
    for i in range(EVENTS_PER_PRODUCER):
        kind = kinds[i % len(kinds)]
        if i % 2:
            bus.ingest({"producer": producer, "seq": i, "kind": kind})
        else:
            bus.ingest_raw(f'{{"producer": {producer}, "seq": {i}, "kind": "{kind}"}}')


def read_all(bus, event_filter):
    """Every stored event that matches the filter, page by page, in insertion order."""
    events, cursor = [], None
    while True:
        page = bus.poll(1000, cursor=cursor, filter=event_filter, ordering="insertion_ts")
        events.extend(page.events)
        if not page.has_more:
            return events
        cursor = page.next_id


def main():
    print(f"vyx {vyx.__version__}")
    directory = tempfile.mkdtemp(prefix="vyx-demo-")
    redis, url = start_private_redis(directory)
    try:
        options = dict(num_shards=4)
        if url:
            options.update(redis_url=url, redis_prefix="quickstart")
            print("back end: a private redis-server on a Unix socket")
        else:
            print("back end: none (install redis-server to see polls return events)")

        with vyx.Vyx(**options) as bus:
            print(f"bus: {bus!r} with {bus.num_shards()} shards")
            started = time.perf_counter()
            threads = [threading.Thread(target=produce, args=(bus, p)) for p in range(PRODUCERS)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            elapsed = time.perf_counter() - started
            total = PRODUCERS * EVENTS_PER_PRODUCER
            print(f"ingested {total} events from {PRODUCERS} threads in {elapsed * 1000:.1f} ms")

            # A delivery barrier: when it returns, every event above is stored by the back end
            # (it raises, saying what is missing, when that cannot be done in time).
            bus.flush()
            purchases = read_all(bus, '{"path": "kind", "value": "purchase"}')
            print(f"polled {len(purchases)} purchase events back with a filter")
            for event in purchases[:3]:
                print(f"  {event!r}: {event.parse()}")

            print(bus.stats())
        print(f"after the with block: {bus!r}")
    finally:
        if redis is not None:
            redis.terminate()
            redis.wait()
        shutil.rmtree(directory, ignore_errors=True)


if __name__ == "__main__":
    main()
