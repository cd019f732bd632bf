"""What a started node does while strangers flood its port: for each kind and rate, a victim
node in its own process, the flood program in another, and a genuine peer here that connects
and makes unary calls meanwhile. Prints one JSON line a run.

  measure.py --kinds routed,random --rates 10000,0 --seconds 30 --runs 3 --cores 9,10,11
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import threading
import time

import vyx

HERE = os.path.dirname(os.path.abspath(__file__))
PSK = "5a" * 32


def flood_binary():
    return os.environ.get("VYX_FLOOD", os.path.join(HERE, "..", "..", "build", "tests", "flood", "vyx_flood"))


def start_victim(core):
    p = subprocess.Popen(["taskset", "-c", core, sys.executable, os.path.join(HERE, "victim.py"), PSK],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    hello = json.loads(p.stdout.readline())
    samples = []
    threading.Thread(target=lambda: [samples.append(json.loads(l)) for l in p.stdout], daemon=True).start()
    return p, hello, samples


def genuine(hello, calls, seconds):
    """Connect time, then unary calls (64 bytes) for `seconds`: latencies in ms, failures."""
    # Another host than the flood's (127.0.0.1), as a genuine peer on the internet is.
    node = vyx.VyxMesh("127.0.0.2:0", PSK)
    node.start()
    out = {}
    t = time.monotonic()
    try:
        node.connect(hello["addr"], hello["key"], hello["node_id"])
        out["connect_s"] = time.monotonic() - t
    except Exception as e:
        out["connect_error"] = str(e)
        out["connect_s"] = time.monotonic() - t
    rpc = vyx.MeshRpc(node)
    lat, failed = [], 0
    end = time.monotonic() + seconds
    while time.monotonic() < end and len(lat) + failed < calls:
        t = time.monotonic()
        try:
            rpc.call(hello["node_id"], "echo", b"x" * 64, {"timeout_ms": 2000})
            lat.append((time.monotonic() - t) * 1000)
        except Exception:
            failed += 1
        time.sleep(0.005)
    lat.sort()
    if lat:
        out["p50_ms"] = lat[len(lat) // 2]
        out["p99_ms"] = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    out["calls"] = len(lat)
    out["failed_calls"] = failed
    node.shutdown()
    return out


def run(kind, rate, seconds, cores):
    victim, hello, samples = start_victim(cores[0])
    host, port = hello["addr"].rsplit(":", 1)
    flood = None
    if kind != "none":
        flood = subprocess.Popen(["taskset", "-c", cores[1], flood_binary(), host, port, "%x" % hello["node_id"],
                                  hello["key"], PSK, kind, str(rate), str(seconds)],
                                 stdout=subprocess.PIPE, text=True)
        time.sleep(min(5.0, seconds / 3))  # the flood is under way before the peer connects
    g = genuine(hello, 100000, max(1.0, seconds - 6))
    sent = json.loads(flood.stdout.read()) if flood else {}
    if flood:
        flood.wait()
    time.sleep(1.5)
    victim.stdin.close()
    victim.wait()
    cpu = [b["cpu"] - a["cpu"] for a, b in zip(samples, samples[1:])]
    return {"kind": kind, "rate": rate, "sent": sent.get("sent"), "sent_rate": sent.get("rate"),
            "sent_bytes": sent.get("bytes"), "answers": sent.get("answers"), "answer_bytes": sent.get("answer_bytes"),
            "cpu_max": max(cpu) if cpu else None, "cpu_mean": statistics.mean(cpu) if cpu else None,
            "rss_kib_first": samples[0]["rss_kib"], "rss_kib_max": max(s["rss_kib"] for s in samples),
            "rss_kib_last": samples[-1]["rss_kib"], "peers_max": max(s["peers"] for s in samples),
            "peers_last": samples[-1]["peers"], **g}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--kinds", default="none,random,header,direct,routed,replay,session")
    ap.add_argument("--rates", default="10000,50000,0")
    ap.add_argument("--seconds", type=float, default=30)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--cores", default="9,10,11")
    a = ap.parse_args()
    cores = a.cores.split(",")
    for kind in a.kinds.split(","):
        for rate in (a.rates.split(",") if kind != "none" else ["0"]):
            for _ in range(a.runs):
                print(json.dumps(run(kind, int(rate), a.seconds, cores)), flush=True)


if __name__ == "__main__":
    main()
