"""A 64 MiB blob fetch with unary calls beside it, through the test relay as a narrow path
(docs/real-networks.md, "An asymmetric line"): `narrow-20` (20 Mbit/s each way behind a 64 KiB
queue, 20 ms each way) and `narrow-20-up1` (the same with the fetcher's uplink at 1 Mbit/s).

Each run: two node processes over a fresh relay; the client fetches the blob the server holds
while it makes 300 unary calls of 64 B to the server (four at a time, 5 s deadline). Printed per
run: the fetch's time, the calls answered and their p50/p99, and the relay's counters (what the
fetcher sent up, what the full queues dropped); at the end min/median/max per link, with the load
average. Needs no root.

    asymmetric_fetch_python.py [--links narrow-20,narrow-20-up1] [--runs 3] [--calls 300]
"""

import argparse
import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "lossy"))

from lossy_lab import Pair  # noqa: E402

BLOB = 64 << 20


def one_run(link, calls):
    pair = Pair(link)
    try:
        pair.server("serve", 30)
        held = pair.server("blob_hold", 60, size=BLOB, seed=3)
        pair.client("background", 10, what="blob_fetch", holder=pair.server.node_id, ref=held["ref"])
        time.sleep(0.5)  # the fetch under way before the first call
        got = pair.client("unary", 200, peer=pair.server.node_id, count=calls, threads=4, deadline_ms=5000)
        fetched = pair.client("background_result", 200, within=190)
        assert fetched["sha256"] == held["sha256"], f"fetch over {link}: {fetched}"
        return {"fetch_s": fetched["seconds"], "calls_ok": got["ok"], "errors": got["errors"],
                "p50_ms": got["p50_ms"], "p99_ms": got["p99_ms"], "relay": pair.impairment()}
    finally:
        pair.close()


def spread(values):
    v = sorted(values)
    return f"{v[0]:.1f} / {statistics.median(v):.1f} / {v[-1]:.1f}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", default="narrow-20,narrow-20-up1")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--calls", type=int, default=300)
    args = ap.parse_args()
    links = args.links.split(",")
    results = {link: [] for link in links}
    for run in range(args.runs):
        for link in links:
            r = one_run(link, args.calls)
            results[link].append(r)
            with open("/proc/loadavg") as f:
                load = f.read().split()[0]
            print(f"{link} run {run + 1}: fetch {r['fetch_s']:.1f} s, calls {r['calls_ok']}/{args.calls} "
                  f"(p50 {r['p50_ms']:.0f} ms, p99 {r['p99_ms']:.0f} ms) {r['errors'] or ''}; "
                  f"relay {r['relay']}; load {load}", flush=True)
    for link in links:
        rs = results[link]
        print(f"{link}: fetch s {spread([r['fetch_s'] for r in rs])}; calls answered "
              f"{min(r['calls_ok'] for r in rs)}-{max(r['calls_ok'] for r in rs)} of {args.calls}; "
              f"p99 ms {spread([r['p99_ms'] for r in rs])}")


if __name__ == "__main__":
    main()
