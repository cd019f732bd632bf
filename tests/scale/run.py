#!/usr/bin/env python3
"""A mesh of many nodes, each in its own network namespace, hosted a few per process: how
discovery converges and forgets, what announcements cost per node in steady state, whether
calls reach random providers, and what an idle node costs.

    run.py --nodes 200 [--topology random|line] [--per-process 4] [--steady 60] [--out file.json]

Prints the figures and, with --out, writes them as JSON. Needs root (namespaces, NAT rules)."""

import argparse
import json
import os
import random
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import lab  # noqa: E402

PSK = "5c" * 32
TARGET_TAG = "software.scale.target"


class Done(Exception):
    """Ends the measurements early (a phase left out)."""


def log(*a):
    print(*a, file=sys.stderr, flush=True)


class Workers:
    def __init__(self, the_lab, per_process, env):
        self.procs, self.nodes = [], []  # nodes: dicts with worker, local, node_id, addr, key, kind
        n = len(the_lab.hosts)
        for start in range(0, n, per_process):
            idx = list(range(start, min(n, start + per_process)))
            config = {"psk": PSK, "nodes": [{"ns": the_lab.hosts[i], "bind": the_lab.bind_address(i)} for i in idx]}
            p = subprocess.Popen([sys.executable, os.path.join(HERE, "worker.py"), json.dumps(config)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
            self.procs.append((p, idx))
        for w, (p, idx) in enumerate(self.procs):
            hello = json.loads(p.stdout.readline())
            for local, (i, info) in enumerate(zip(idx, hello["nodes"])):
                info.update(worker=w, local=local, index=i, kind=the_lab.kinds[i], public_ip=the_lab.public_ips[i])
                self.nodes.append(info)

    def each(self, commands):
        """commands: {worker: [cmd, ...]}; sends them all, then reads every answer."""
        for w, cmds in commands.items():
            p = self.procs[w][0]
            for c in cmds:
                p.stdin.write(json.dumps(c) + "\n")
            p.stdin.flush()
        out = {}
        for w, cmds in commands.items():
            p = self.procs[w][0]
            out[w] = [json.loads(p.stdout.readline()) for _ in cmds]
            for c, r in zip(cmds, out[w]):
                if not r.get("ok"):
                    raise RuntimeError(f"worker {w} {c['op']}: {r.get('error')}")
        return out

    def all(self, cmd):
        return self.each({w: [dict(cmd)] for w in range(len(self.procs))})

    def close(self):
        for p, _ in self.procs:
            try:
                p.stdin.write(json.dumps({"op": "exit"}) + "\n")
                p.stdin.flush()
            except (BrokenPipeError, ValueError):
                pass
        for p, _ in self.procs:
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()


def random_edges(kinds, degree, rng):
    """About `degree` links per node: a node behind a NAT dials open nodes only; open nodes
    pair among themselves. Returns (dialer, acceptor) pairs."""
    n = len(kinds)
    open_nodes = [i for i in range(n) if kinds[i] == lab.OPEN]
    edges = set()
    deg = [0] * n
    for i in range(n):
        if kinds[i] != lab.OPEN:
            for j in rng.sample(open_nodes, min(degree, len(open_nodes))):
                edges.add((i, j))
                deg[i] += 1
                deg[j] += 1
    # open nodes: a ring first (connected), then random chords up to the degree
    ring = open_nodes[:]
    rng.shuffle(ring)
    for a, b in zip(ring, ring[1:] + ring[:1]):
        if a != b and (a, b) not in edges and (b, a) not in edges:
            edges.add((min(a, b), max(a, b)))
            deg[a] += 1
            deg[b] += 1
    tries = 0
    while tries < 20 * n:
        tries += 1
        a, b = rng.sample(open_nodes, 2)
        if deg[a] >= degree or deg[b] >= degree or (a, b) in edges or (b, a) in edges:
            continue
        edges.add((min(a, b), max(a, b)))
        deg[a] += 1
        deg[b] += 1
    return sorted(edges)


def line_edges(n):
    return [(i, i + 1) for i in range(n - 1)]


def count_texts(texts):
    out = {}
    for t in texts:
        t = t[:100]
        out[t] = out.get(t, 0) + 1
    return out


def percentile(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(q * len(s)))]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=32)
    ap.add_argument("--topology", choices=["random", "line"], default="random")
    ap.add_argument("--degree", type=int, default=4)
    ap.add_argument("--cone", type=float, default=0.25)
    ap.add_argument("--symmetric", type=float, default=0.10)
    ap.add_argument("--per-process", type=int, default=4)
    ap.add_argument("--steady", type=float, default=60.0, help="seconds of steady state measured")
    ap.add_argument("--converge-limit", type=float, default=60.0)
    # a departed node's announcement lives out its time-to-live (twice the 150 s re-announce
    # interval) and the fold's expiry sweep then drops it
    ap.add_argument("--forget-limit", type=float, default=360.0)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--out")
    ap.add_argument("--check", action="store_true",
                    help="exit 1 unless every link is made, discovery converges within 30 s, the departed node "
                         "is forgotten (when measured), calls succeed at least --min-call-success of the "
                         "time and an idle node costs under 1%% of a core")
    ap.add_argument("--min-call-success", type=float, default=0.85)
    ap.add_argument("--call-rounds", type=int, default=1,
                    help="rounds of calls, each from every node to a random provider")
    args = ap.parse_args()
    if os.geteuid() != 0:
        log("scale: needs root for network namespaces; skipped")
        sys.exit(77)
    rng = random.Random(args.seed)

    n = args.nodes
    kinds = [lab.OPEN] * n
    if args.topology == "random":
        order = list(range(n))
        rng.shuffle(order)
        n_cone, n_sym = int(n * args.cone), int(n * args.symmetric)
        for i in order[:n_cone]:
            kinds[i] = lab.CONE
        for i in order[n_cone:n_cone + n_sym]:
            kinds[i] = lab.SYMMETRIC
    t0 = time.monotonic()
    the_lab = lab.Lab(kinds)
    lab.ensure_cleanup_on_signals(the_lab)
    env = dict(os.environ)
    workers = None
    figures = {"nodes": n, "topology": args.topology, "kinds": {k: kinds.count(k) for k in set(kinds)}}
    try:
        workers = Workers(the_lab, args.per_process, env)
        nodes = workers.nodes
        figures["setup_s"] = round(time.monotonic() - t0, 2)
        edges = random_edges(kinds, args.degree, rng) if args.topology == "random" else line_edges(n)
        figures["links"] = len(edges)
        # A node answers one handshake at a time: links go in rounds in which no node has two,
        # each round accepting first, then dialling, then waiting for both ends.
        pending, link_errors, rounds = list(edges), [], 0
        while pending:
            busy, this_round, rest = set(), [], []
            for d, a in pending:
                if d in busy or a in busy:
                    rest.append((d, a))
                else:
                    busy |= {d, a}
                    this_round.append((d, a))
            pending, rounds = rest, rounds + 1
            accepts, dials = {}, {}
            for d, a in this_round:
                na, nd = nodes[a], nodes[d]
                accepts.setdefault(na["worker"], []).append({"op": "accept", "node": na["local"], "peers": [nd["node_id"]]})
                port = na["addr"].rsplit(":", 1)[1]
                dials.setdefault(nd["worker"], []).append(
                    {"op": "connect", "node": nd["local"], "peers": [[f"{na['public_ip']}:{port}", na["key"], na["node_id"]]]})
            workers.each(accepts)
            dialed = workers.each(dials)
            failed = workers.each({w: [{"op": "wait_accepts"}] for w in accepts})
            link_errors += [e for rs in dialed.values() for r in rs for e in r["errors"]]
            link_errors += [f for rs in failed.values() for r in rs for f in r["failed"]]
        figures["link_rounds"] = rounds
        figures["link_errors"] = len(link_errors)
        if link_errors:
            log("link errors:", link_errors[:5])
        workers.all({"op": "start"})
        figures["linked_s"] = round(time.monotonic() - t0, 2)

        neighbours = {}
        for d, a in edges:
            neighbours.setdefault(d, []).append(a)
            neighbours.setdefault(a, []).append(d)
        reflex = {}
        for i, nd in enumerate(nodes):
            if nd["kind"] == lab.OPEN:
                cmd = {"op": "reflex", "node": nd["local"], "override": f"{nd['public_ip']}:{nd['addr'].rsplit(':', 1)[1]}"}
            else:
                cmd = {"op": "reflex", "node": nd["local"]}
            reflex.setdefault(nd["worker"], []).append(cmd)
        classified = workers.each(reflex)
        figures["nat_classes"] = count_texts(f"{nd['kind']}:{r['nat']}" for w, rs in classified.items()
                                             for nd, r in zip([x for x in nodes if x["worker"] == w], rs))
        log("NAT classes:", figures["nat_classes"])

        holders = sorted(rng.sample(range(n), 5))
        holder_ids = sorted(nodes[i]["node_id"] for i in holders)
        tags = {}
        for i, nd in enumerate(nodes):
            t = [f"hardware.cpu_cores={4 + i % 60}", f"hardware.memory_gb={8 << (i % 4)}", "hardware.gpu",
                 f"software.os={'linux' if i % 3 else 'darwin'}", f"software.runtime.python=3.{i % 13}"]
            t += [f"software.scale.f{k}={(i * 7 + k) % 11}" for k in range(15 if i in holders else 15)]
            if i in holders:
                t[-1] = TARGET_TAG
            tags.setdefault(nd["worker"], {})[nd["local"]] = t
        workers.each({w: [{"op": "serve"}, {"op": "announce", "tags": t}] for w, t in tags.items()})
        announced = time.monotonic()

        def everyone_sees(expected, alive):
            found = workers.all({"op": "find", "tag": TARGET_TAG})
            ok = 0
            for w, rs in found.items():
                for local, ids in rs[0]["found"].items():
                    if (w, int(local)) in alive:
                        ok += sorted(ids) == expected
            return ok

        alive = {(nd["worker"], nd["local"]) for nd in nodes}
        converged = None
        while time.monotonic() - announced < args.converge_limit:
            seen = everyone_sees(holder_ids, alive)
            if seen == len(alive):
                converged = time.monotonic() - announced
                break
            time.sleep(0.25)
        figures["converge_s"] = None if converged is None else round(converged, 2)
        figures["converged_nodes"] = seen
        log(f"discovery: {seen}/{len(alive)} nodes see the 5 holders"
            + (f" after {converged:.2f} s" if converged is not None else f" (not within {args.converge_limit} s)"))

        # steady state
        before = workers.all({"op": "counters"})
        tb = time.monotonic()
        time.sleep(args.steady)
        after = workers.all({"op": "counters"})
        dt = time.monotonic() - tb
        per_node_bytes, per_node_pkts, cpu, rss, fds, threads = [], [], [], [], [], []
        for w in before:
            b, a = before[w][0], after[w][0]
            count = len(a["nodes"])
            for i in a["nodes"]:
                x, y = b["nodes"][i], a["nodes"][i]
                per_node_bytes.append((y["rx_bytes"] + y["tx_bytes"] - x["rx_bytes"] - x["tx_bytes"]) * 60 / dt)
                per_node_pkts.append((y["rx_packets"] + y["tx_packets"] - x["rx_packets"] - x["tx_packets"]) * 60 / dt)
            cpu.append((a["process"]["cpu_s"] - b["process"]["cpu_s"]) / dt / count * 100)
            rss.append(a["process"]["rss_kb"] / count)
            fds.append(a["process"]["fds"])
            threads.append(a["process"]["threads"])
        figures["steady"] = {
            "seconds": round(dt, 1),
            "bytes_per_node_min": {"median": round(statistics.median(per_node_bytes)), "max": round(max(per_node_bytes))},
            "datagrams_per_node_min": {"median": round(statistics.median(per_node_pkts)), "max": round(max(per_node_pkts))},
            "cpu_percent_per_node": {"median": round(statistics.median(cpu), 3), "max": round(max(cpu), 3)},
            "rss_kb_per_node": round(statistics.median(rss)),
            "fds_per_process": max(fds), "threads_per_process": max(threads),
            "nodes_per_process": args.per_process,
        }
        sizes = workers.all({"op": "fold_sizes"})
        fold = [s for rs in sizes.values() for s in rs[0]["sizes"].values()]
        figures["fold_entries"] = {"min": min(fold), "max": max(fold)}
        log("steady:", json.dumps(figures["steady"]), "fold", figures["fold_entries"])

        # each round, one call from every node to a random provider
        kind_of = {nd["node_id"]: nd["kind"] for nd in nodes}
        tc = time.monotonic()
        results = []
        for _ in range(args.call_rounds):
            plans = {}
            for i, nd in enumerate(nodes):
                j = rng.choice([k for k in range(n) if k != i])
                plans.setdefault(nd["worker"], []).append([nd["local"], nodes[j]["node_id"], nodes[j]["key"]])
            done = workers.each({w: [{"op": "calls", "plan": p, "timeout_ms": 10000}] for w, p in plans.items()})
            for w, rs in done.items():
                for r in rs[0]["results"]:
                    # the caller's place, for the failure table
                    caller = next(nd for nd in nodes if nd["worker"] == w and nd["local"] == r["node"])
                    r["node"], r["caller"] = caller["kind"], caller["node_id"]
                    results.append(r)
        ok = [r for r in results if r["ok"]]
        lat = [r["call_s"] * 1000 for r in ok]
        errors = {}
        for r in results:
            if not r["ok"]:
                errors[r.get("error", "?")[:120]] = errors.get(r.get("error", "?")[:120], 0) + 1
        figures["calls"] = {"total": len(results), "ok": len(ok), "success_rate": round(len(ok) / len(results), 4),
                            "p50_ms": percentile(lat, 0.5), "p99_ms": percentile(lat, 0.99),
                            "session_errors": sum(1 for r in results if "session_error" in r),
                            "session_error_kinds": count_texts(r["session_error"] for r in results if "session_error" in r),
                            "failed_by_kind": count_texts(f"{r['node']}->{kind_of[r['target']]}"
                                                          for r in results if not r["ok"]),
                            "errors": errors, "seconds": round(time.monotonic() - tc, 1),
                            "failures": [{k: r.get(k) for k in ("node", "caller", "target", "session_error", "error")}
                                         for r in results if not r["ok"]][:20]}
        log("calls:", json.dumps(figures["calls"])[:600])

        if args.forget_limit <= 0:
            raise Done
        # one holder leaves
        gone = holders[0]
        g = nodes[gone]
        workers.each({g["worker"]: [{"op": "leave", "node": g["local"]}]})
        alive.discard((g["worker"], g["local"]))
        left = time.monotonic()
        rest = sorted(nodes[i]["node_id"] for i in holders[1:])
        forgotten = None
        while time.monotonic() - left < args.forget_limit:
            seen = everyone_sees(rest, alive)
            if seen == len(alive):
                forgotten = time.monotonic() - left
                break
            time.sleep(0.5)
        figures["forget_s"] = None if forgotten is None else round(forgotten, 2)
        log(f"departure: {seen}/{len(alive)} nodes forgot it"
            + (f" after {forgotten:.2f} s" if forgotten is not None else f" (not within {args.forget_limit} s)"))
    except Done:
        pass
    finally:
        if workers:
            workers.close()
        the_lab.close()
    figures["wall_s"] = round(time.monotonic() - t0, 1)
    figures["uptime"] = subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip()
    print(json.dumps(figures, indent=2))
    if args.out:
        with open(args.out, "w") as f:
            json.dump(figures, f, indent=2)
    if args.check:
        failures = []
        if figures.get("converge_s") is None or figures["converge_s"] > 30:
            failures.append(f"discovery converged in {figures.get('converge_s')} s (goal 30 s)")
        if args.forget_limit > 0 and figures.get("forget_s") is None:
            failures.append(f"the departed node was not forgotten within {args.forget_limit} s")
        # The goal is 0.99; the check guards the level reached so far (docs/scale.md).
        if figures.get("calls", {}).get("success_rate", 0) < args.min_call_success:
            failures.append(f"calls succeeded {figures.get('calls', {}).get('success_rate')} "
                            f"(at least {args.min_call_success} checked, goal 0.99)")
        if figures.get("steady", {}).get("cpu_percent_per_node", {}).get("median", 100) >= 1.0:
            failures.append("an idle node costs 1% of a core or more")
        if figures.get("link_errors"):
            failures.append(f"{figures['link_errors']} links failed")
        for f in failures:
            log("scale check failed:", f)
        sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
