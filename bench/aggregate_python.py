"""Capability aggregation from Python, three rounds, each figure as min / median / max.

`VyxMesh.capability_aggregate` grouping 10,000 staged capability entries (eight tags each) by
the value of hardware.gpu.vendor and counting them, beside a plain Python loop over the same
tag lists doing the same count (split each tag at its first "=", keep the values of that key,
each entry counted once per value). Without a matcher the count comes from the fold's tag
index; with a matcher (here one every tagged entry passes) the call walks every tag of every
entry, which is the figure for queries the index cannot answer. All are timed over the same
number of passes in one process."""

import json
import statistics
import subprocess
import time

import vyx

ENTRIES = 10_000
PASSES = 20
ROUNDS = 3
VENDORS = ["nvidia", "amd", "intel", "apple"]


def tag_lists():
    out = []
    for i in range(ENTRIES):
        out.append([
            f"hardware.gpu.vendor={VENDORS[i % len(VENDORS)]}",
            f"hardware.memory_gb={8 << (i % 5)}",
            f"hardware.cpu_cores={4 + i % 60}",
            "hardware.gpu",
            f"software.os={'linux' if i % 3 else 'darwin'}",
            f"software.runtime.python=3.{i % 13}",
            f"software.model.0.id=model-{i % 17}",
            f"region:eu-{i % 4}",
        ])
    return out


def python_count(lists):
    counts = {}
    for tags in lists:
        names = set()
        for t in tags:
            key, sep, value = t.partition("=")
            if sep and key == "hardware.gpu.vendor":
                names.add(value)
        for name in names:
            counts[name] = counts.get(name, 0) + 1
    return [{"bucket": b, "value": counts[b]} for b in sorted(counts)]


def rate(fn):
    start = time.perf_counter()
    for _ in range(PASSES):
        fn()
    return PASSES / (time.perf_counter() - start)


def main():
    lists = tag_lists()
    node = vyx.VyxMesh("127.0.0.1:0", "ab" * 32)
    for i, tags in enumerate(lists):
        node._test_inject_synthetic_peer_with_tags(i + 1, tags)
    group_by = json.dumps({"kind": "tag_value", "axis": "hardware", "key": "gpu.vendor"})
    count = json.dumps({"kind": "count"})

    everything = json.dumps({"kind": "prefix", "value": ""})

    def ours():
        return node.capability_aggregate(None, group_by, count)

    def walked():
        return node.capability_aggregate(everything, group_by, count)

    def theirs():
        return python_count(lists)

    assert ours() == theirs() == walked(), (ours(), theirs())
    ours_rates, walk_rates, theirs_rates, ratios, walk_ratios = [], [], [], [], []
    for _ in range(ROUNDS):
        a = rate(ours)
        w = rate(walked)
        b = rate(theirs)
        ours_rates.append(a)
        walk_rates.append(w)
        theirs_rates.append(b)
        ratios.append(a / b)
        walk_ratios.append(w / b)
    node.shutdown()

    def line(name, values, unit, digits):
        print(f"{name:<56} min {min(values):>9.{digits}f}  median {statistics.median(values):>9.{digits}f}  "
              f"max {max(values):>9.{digits}f} {unit}")

    print(f"bench_aggregate_python: {ENTRIES} entries, {PASSES} passes per round, {ROUNDS} rounds")
    line("VyxMesh.capability_aggregate (tag_value, count)", ours_rates, "passes/s", 1)
    line("  the same with a matcher (walks every entry)", walk_rates, "passes/s", 1)
    line("plain Python loop over the same tag lists", theirs_rates, "passes/s", 1)
    line("ratio capability_aggregate / Python loop (goal >= 20x)", ratios, "x", 2)
    line("ratio walking capability_aggregate / Python loop", walk_ratios, "x", 2)
    print("uptime:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
