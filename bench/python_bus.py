"""Vyx.ingest_raw throughput from Python, beside a plain Python loop that appends the same
strings to a list: the cost of the bus's fast path as a Python program sees it."""

import sys
import time

import vyx

EVENTS = 1_000_000
ROUNDS = 3


def best_rate(run, events):
    """Events per second of the fastest of ROUNDS runs."""
    best = float("inf")
    for _ in range(ROUNDS):
        started = time.perf_counter()
        run(events)
        best = min(best, time.perf_counter() - started)
    return len(events) / best


def main():
    events = [f'{{"seq": {i}, "kind": "click", "user": "u{i % 1000}"}}' for i in range(EVENTS)]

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


if __name__ == "__main__":
    main()
