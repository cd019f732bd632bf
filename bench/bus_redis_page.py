"""Pages read from the Redis back end, three rounds, each figure as min / median / max.

1. Large events: 200 events of 8 MiB written by one process, then read by a fresh one with
   poll(1000) until the stream is drained; the reader's peak resident size (ru_maxrss), the
   time to drain and the page sizes. Every event is checked to come once, in order.
2. Small events: 1,000 events of 100 bytes; one poll(1000) from the start of the stream, timed
   over 300 polls in one process (median per poll).

A private redis-server is started by the tests' fixture program (build/tests/vyx_redis_fixture).
Run pinned, e.g. `taskset -c 10-12 python3 bench/bus_redis_page.py` (`... small` for the
second figure alone)."""

import os
import resource
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "python", "bus"))

ROUNDS = 3
LARGE = 8 * 1024 * 1024
LARGE_COUNT = 200


def large_payload(i):
    head = '"%06d' % i
    return head + "x" * (LARGE - len(head) - 1) + '"'


def writer(url, prefix):
    import vyx
    bus = vyx.Vyx(num_shards=1, redis_url=url, redis_prefix=prefix, redis_command_timeout_ms=10000,
                  flush_timeout_ms=120000)
    for start in range(0, LARGE_COUNT, 20):
        bus.ingest_raw_batch([large_payload(i) for i in range(start, start + 20)])
        bus.flush()
    assert bus.stats().events_unconfirmed == 0
    bus.shutdown()


def reader(url, prefix):
    import vyx
    bus = vyx.Vyx(num_shards=1, redis_url=url, redis_prefix=prefix, redis_command_timeout_ms=10000)
    cursor = None
    seen = 0
    pages = []
    started = time.monotonic()
    while True:
        page = bus.poll(1000, cursor=cursor)
        e = None
        for e in page.events:
            assert len(e.raw) == LARGE and e.raw[1:7] == "%06d" % seen, (seen, e.raw[:10])
            seen += 1
        pages.append(len(page))
        cursor = page.next_id or cursor
        more = page.has_more
        del page, e
        if not more:
            break
    elapsed = time.monotonic() - started
    assert seen == LARGE_COUNT, seen
    rss = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print("%f %f %s" % (rss, elapsed, ",".join(str(p) for p in pages if p)))
    bus.shutdown()


def small(url, prefix):
    import vyx
    bus = vyx.Vyx(num_shards=1, redis_url=url, redis_prefix=prefix)
    payload = '{"v":"' + "y" * (100 - 8) + '"}'
    bus.ingest_raw_batch([payload] * 1000)
    bus.flush()
    assert len(bus.poll(1000)) == 1000
    times = []
    for _ in range(300):
        t = time.perf_counter()
        page = bus.poll(1000)
        times.append(time.perf_counter() - t)
        assert len(page) == 1000
    bus.shutdown()
    return statistics.median(times) * 1e6


def line(name, values, unit):
    print("%-44s %10.1f / %10.1f / %10.1f %s" % (name, min(values), statistics.median(values), max(values), unit))


def main():
    if len(sys.argv) > 2:
        {"writer": writer, "reader": reader}[sys.argv[1]](sys.argv[2], sys.argv[3])
        return
    from conftest import RedisServer
    print("load average %.2f %.2f %.2f" % os.getloadavg())
    if sys.argv[1:] == ["small"]:  # the small-event figure alone
        server = RedisServer()
        try:
            line("1000 x 100 B: one poll(1000)", [small(server.url, "small%d" % r) for r in range(ROUNDS)], "us")
        finally:
            server.stop()
        print("load average %.2f %.2f %.2f" % os.getloadavg())
        return
    rss, drain, small_us = [], [], []
    env = dict(os.environ)
    for r in range(ROUNDS):
        server = RedisServer()
        try:
            prefix = "page%d" % r
            subprocess.run([sys.executable, __file__, "writer", server.url, prefix], check=True, env=env)
            out = subprocess.run([sys.executable, __file__, "reader", server.url, prefix], check=True,
                                 capture_output=True, text=True, env=env).stdout.split()
            rss.append(float(out[0]))
            drain.append(float(out[1]))
            print("round %d: pages %s" % (r, out[2]))
            small_us.append(small(server.url, "small%d" % r))
        finally:
            server.stop()
    line("200 x 8 MiB, poll(1000): reader peak RSS", rss, "MiB")
    line("200 x 8 MiB, poll(1000): drain time", drain, "s")
    line("1000 x 100 B: one poll(1000)", small_us, "us")
    print("load average %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
