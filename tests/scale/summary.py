#!/usr/bin/env python3
"""The scale runs side by side, and a straight-line model of each per-node cost in the node
count fitted to them (least squares), evaluated at 1,000 and 10,000 nodes.

    summary.py build/scale/32.json build/scale/64.json ..."""

import json
import sys


def fit(xs, ys):
    n = len(xs)
    if n < 2:
        return ys[0] if ys else 0.0, 0.0
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    b = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx if sxx else 0.0
    return my - b * mx, b


def main():
    runs = []
    for path in sys.argv[1:]:
        with open(path) as f:
            runs.append(json.load(f))
    runs.sort(key=lambda r: r["nodes"])
    cols = ["nodes", "converge s", "forget s", "B/node/min", "dgrams/node/min", "cpu %/node", "RSS KiB/node",
            "fold", "calls ok", "p50 ms", "p99 ms"]
    print(" | ".join(cols))
    print(" | ".join("---" for _ in cols))
    for r in runs:
        s, c = r["steady"], r["calls"]
        print(" | ".join(str(v) for v in [
            r["nodes"], r.get("converge_s"), r.get("forget_s"), s["bytes_per_node_min"]["median"],
            s["datagrams_per_node_min"]["median"], s["cpu_percent_per_node"]["median"], s["rss_kb_per_node"],
            r["fold_entries"]["max"], f"{c['ok']}/{c['total']}",
            None if c["p50_ms"] is None else round(c["p50_ms"], 1),
            None if c["p99_ms"] is None else round(c["p99_ms"], 1)]))
    if len(runs) >= 2:
        first, last = runs[0], runs[-1]
        b0, b1 = (r["steady"]["bytes_per_node_min"]["median"] for r in (first, last))
        print(f"\nsteady traffic per node, {last['nodes']} over {first['nodes']} nodes: {b1 / b0:.2f}x "
              f"(node count {last['nodes'] / first['nodes']:.2f}x)")
    xs = [r["nodes"] for r in runs]
    print("\nmodel (a + b * nodes), per node:")
    for name, get in [("bytes/min", lambda r: r["steady"]["bytes_per_node_min"]["median"]),
                      ("datagrams/min", lambda r: r["steady"]["datagrams_per_node_min"]["median"]),
                      ("fold entries", lambda r: r["fold_entries"]["max"]),
                      ("RSS KiB", lambda r: r["steady"]["rss_kb_per_node"])]:
        a, b = fit(xs, [get(r) for r in runs])
        print(f"  {name:<14} a={a:.1f} b={b:.3f}  1,000 nodes: {a + b * 1000:,.0f}  10,000 nodes: {a + b * 10000:,.0f}")


if __name__ == "__main__":
    main()
