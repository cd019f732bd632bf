"""The pin store from Python, three rounds, each figure as min / median / max.

1. Approval transactions per second on a store of 50 records: `PinStore.approve` in a loop,
   sequential `await AsyncPinStore.approve`, and beside them a plain Python loop doing the same
   transaction on the same file: open the lock file, flock, read, parse, change, write the
   temporary file, fsync, rename, close. Approvals of a new id alternate with rejections of the
   one before, so every transaction changes the store and rewrites the file.
2. Watcher latency: a second process approves or rejects an id every so often; the time from
   its rename to the `PinChange` arriving through `AsyncPinWatcher`, p50 and p99, beside the
   120 ms quiet period every burst waits out.
"""

import asyncio
import fcntl
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import vyx

RECORDS = 50
TRANSACTIONS = 400
SAMPLES = 50
ROUNDS = 3
QUIET_MS = 120.0


def seeded(path):
    store = vyx.PinStore(path)
    for i in range(RECORDS):
        store.request(f"seed/{i}")
    return store


def ours_sync(path):
    store = seeded(path)
    start = time.perf_counter()
    for i in range(TRANSACTIONS):
        store.approve(f"bench/{i}") if i % 2 == 0 else store.reject(f"bench/{i - 1}")
    return TRANSACTIONS / (time.perf_counter() - start)


def ours_async(path):
    seeded(path)
    store = vyx.AsyncPinStore(path)

    async def run():
        start = time.perf_counter()
        for i in range(TRANSACTIONS):
            await (store.approve(f"bench/{i}") if i % 2 == 0 else store.reject(f"bench/{i - 1}"))
        return TRANSACTIONS / (time.perf_counter() - start)
    return asyncio.run(run())


def python_loop(path):
    seeded(path)
    lock_path = path + ".lock"
    tmp = os.path.splitext(path)[0] + f".tmp.{os.getpid()}"

    def transaction(cap, approve):
        with open(lock_path, "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            try:
                with open(path) as f:
                    data = json.load(f)
            except FileNotFoundError:
                data = {}
            pins = {p["cap_id"]: p["state"] for p in data.get("pins", [])}
            if approve:
                pins[cap] = "approved"
            else:
                pins.pop(cap, None)
            text = json.dumps({"pins": [{"cap_id": k, "state": v} for k, v in sorted(pins.items())]}, indent=2)
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
            try:
                os.write(fd, text.encode())
                os.fsync(fd)
            finally:
                os.close(fd)
            os.rename(tmp, path)

    start = time.perf_counter()
    for i in range(TRANSACTIONS):
        transaction(f"bench/{i}" if i % 2 == 0 else f"bench/{i - 1}", i % 2 == 0)
    return TRANSACTIONS / (time.perf_counter() - start)


PEER = """
import sys, time, vyx
store = vyx.PinStore(sys.argv[1])
print("ready", flush=True)
for line in sys.stdin:
    verb, cap = line.split()
    getattr(store, verb)(cap)
    print(time.monotonic(), flush=True)
"""


def watch_latency(path):
    """Sorted latencies in ms from the peer's write to the change's arrival."""
    seeded(path)
    peer = subprocess.Popen([sys.executable, "-c", PEER, path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True)
    assert peer.stdout.readline() == "ready\n"

    async def run():
        watcher = await vyx.AsyncPinStore(path).watch()
        out = []
        for i in range(SAMPLES):
            peer.stdin.write(("approve" if i % 2 == 0 else "reject") + " watched/cap\n")
            peer.stdin.flush()
            change = await watcher.__anext__()
            arrived = time.monotonic()
            written = float(await asyncio.get_running_loop().run_in_executor(None, peer.stdout.readline))
            assert change.added or change.removed
            out.append((arrived - written) * 1000.0)
            await asyncio.sleep(0.02)  # apart from the previous burst
        return sorted(out)
    try:
        return asyncio.run(run())
    finally:
        peer.stdin.close()
        peer.wait(10)


def percentile(values, q):
    return values[min(len(values) - 1, int(round(q * (len(values) - 1))))]


def spread(values, unit, digits=1):
    return f"min {min(values):.{digits}f} / median {statistics.median(values):.{digits}f} / max {max(values):.{digits}f} {unit}"


def main():
    rounds = {"sync": [], "async": [], "loop": [], "p50": [], "p99": []}
    with tempfile.TemporaryDirectory(prefix="vyx-bench-pins-") as d:
        for r in range(ROUNDS):
            for name, fn in (("sync", ours_sync), ("async", ours_async), ("loop", python_loop)):
                path = os.path.join(d, f"{name}-{r}", "mcp-pins.json")
                rounds[name].append(fn(path))
            lat = watch_latency(os.path.join(d, f"watch-{r}", "mcp-pins.json"))
            rounds["p50"].append(percentile(lat, 0.50))
            rounds["p99"].append(percentile(lat, 0.99))
    print(f"machine: {os.uname().nodename}, {os.cpu_count()} processors, load {os.getloadavg()}")
    print(f"approve, PinStore:           {spread(rounds['sync'], 'tx/s', 0)}")
    print(f"approve, AsyncPinStore:      {spread(rounds['async'], 'tx/s', 0)}")
    print(f"approve, Python flock loop:  {spread(rounds['loop'], 'tx/s', 0)}")
    print(f"watch latency p50:           {spread(rounds['p50'], 'ms')}")
    print(f"watch latency p99:           {spread(rounds['p99'], 'ms')}  (quiet period {QUIET_MS:.0f} ms)")
    ratios = [s / l for s, l in zip(rounds["sync"], rounds["loop"])]
    aratios = [s / l for s, l in zip(rounds["async"], rounds["loop"])]
    print(f"ratio approve PinStore over Python loop: {statistics.median(ratios):.2f} ({spread(ratios, '', 2)})")
    print(f"ratio approve AsyncPinStore over Python loop: {statistics.median(aratios):.2f} ({spread(aratios, '', 2)})")
    p99 = [p / QUIET_MS for p in rounds["p99"]]
    print(f"ratio watch p99 over quiet period: {statistics.median(p99):.2f} ({spread(p99, '', 2)})")


if __name__ == "__main__":
    main()
