"""Two built trees' 64 MiB blob fetches over one impaired link, alternated in rounds, and the
difference between them taken round by round (docs/real-networks.md).

On a machine that others share, the figures of one tree drift by more between two minutes than
most changes move them: three runs of each tree, one after the other, tell nothing below some
60 MB/s at 1 % loss. Here each round fetches `--runs` times with each tree (a node pair of its
own, the link made afresh), the order of the trees swapped every round, and what is reported
beside each tree's figures (min/median/max over every fetch) is the mean of the per-round
differences of the medians, with its standard error: both trees met the same minute of load.

A tree is a worktree with its build (build/python) and its tests/python/lossy; the fetching and
holding node processes are that tree's. Needs root.

    lossy_blob_pairs.py --old /path/to/tree [--new /path/to/tree] [--link veth1500-1%]
                        [--rounds 10] [--runs 5] [--json out.json]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BLOB = 64 << 20
BOUND = 150


def one(tree, link_name, runs):
    """Child mode: `runs` fetches with `tree`'s nodes; prints their MB/s as a JSON list."""
    sys.path.insert(0, os.path.join(tree, "tests", "python", "lossy"))
    sys.path.insert(0, HERE)
    import lossy_lab
    from lossy_figures import LINKS, vyx_pair
    mtu, loss = LINKS[link_name][:2]
    link = lossy_lab.VethLink(mtu=mtu, loss=loss)
    try:
        server, client = vyx_pair(link)
        try:
            held = server("blob_hold", 120, size=BLOB, seed=3)
            out = []
            for _ in range(runs):
                got = client("blob_fetch", BOUND, holder=server.node_id, ref=held["ref"])
                if got["sha256"] != held["sha256"]:
                    raise AssertionError("fetched bytes differ")
                out.append(BLOB / 1e6 / got["seconds"])
        finally:
            server.close()
            client.close()
    finally:
        link.close()
    print(json.dumps(out), flush=True)


def fetches(tree, link, runs):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(tree, "build", "python"), os.path.join(tree, "python")]))
    p = subprocess.run([sys.executable, os.path.abspath(__file__), "--one", tree, "--link", link, "--runs", str(runs)],
                       cwd=tree, env=env, capture_output=True, text=True, timeout=BOUND * runs + 120)
    if p.returncode != 0:
        raise RuntimeError(f"{tree}: {p.stderr.strip().splitlines()[-1] if p.stderr.strip() else p.returncode}")
    return json.loads(p.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--one")
    ap.add_argument("--old")
    ap.add_argument("--new", default=os.path.dirname(HERE))
    ap.add_argument("--link", default="veth1500-1%")
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--json")
    args = ap.parse_args()
    if args.one:
        return one(args.one, args.link, args.runs)
    if not args.old:
        ap.error("--old names the tree to compare with")
    trees = {"old": os.path.abspath(args.old), "new": os.path.abspath(args.new)}
    each = {"old": [], "new": []}
    diffs = []
    for r in range(args.rounds):
        order = ["old", "new"] if r % 2 == 0 else ["new", "old"]
        got = {name: fetches(trees[name], args.link, args.runs) for name in order}
        for name in order:
            each[name].append(got[name])
        diffs.append(statistics.median(got["new"]) - statistics.median(got["old"]))
        print(f"round {r + 1}: old median {statistics.median(got['old']):.0f}, new {statistics.median(got['new']):.0f} MB/s"
              f"  load {os.getloadavg()[0]:.1f}", flush=True)
    out = {"link": args.link, "trees": trees, "rounds": args.rounds, "runs": args.runs}
    for name in ("old", "new"):
        values = [v for rnd in each[name] for v in rnd]
        out[name] = {"min": min(values), "median": statistics.median(values), "max": max(values), "each": each[name]}
        print(f"{name}: MB/s {out[name]['min']:.0f}/{out[name]['median']:.0f}/{out[name]['max']:.0f} "
              f"over {len(values)} fetches  ({trees[name]})")
    se = statistics.stdev(diffs) / len(diffs) ** 0.5 if len(diffs) > 1 else None
    out["new_minus_old"] = {"mean": statistics.mean(diffs), "stderr": se, "each": diffs}
    print(f"new - old, per round: {statistics.mean(diffs):+.1f} MB/s" + (f" +- {se:.1f}" if se is not None else ""))
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
