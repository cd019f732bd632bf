"""vyx beside TCP baselines over the same impaired links (docs/real-networks.md).

Each link is a veth pair between two network namespaces (MTU 1,500 or 9,000, or 1,280) whose
namespaces drop a share of the IP packets they receive with nftables `numgen random`: TCP and UDP
meet the same loss. The "veth6-" links carry IPv6 (fd90::1 and fd90::2) and are otherwise the
same, so that each IPv6 figure stands beside the IPv4 one of its MTU and loss. Over each link, three runs of each case, and the figures as min/median/max:

- a 64 MiB blob fetch between two node processes, beside python3 -m http.server and curl
  fetching the same bytes (MB/s; ratio vyx / curl);
- a reliable stream of 100,000 events of 100 B and of 1 KiB, beside pyzmq PUSH/PULL over TCP
  sending the same messages (events/s at the receiver; ratio vyx / zmq);
- 2,000 unary calls of 64 B from 8 threads with a 5 s deadline, beside grpcio on raw bytes
  (p50 and p99 in ms, a failed call counted with the time it took; ratio vyx / grpcio, and how
  many calls failed).

The drops start before a baseline connects, and once a vyx session is up (the figures are of
the transfers; the lossy tier checks handshakes under loss). A vyx case that fails, or
outlives its bound, is reported as failed with the reason, and its remaining runs are skipped.
The load average is printed beside every case. Needs root.

    lossy_figures.py [--links veth1500,veth1500-1%,...] [--cases blob,stream,unary] [--runs 3]
                     [--sizes 100,1024] [--json out.json]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "lossy"))

import lossy_lab  # noqa: E402
from lossy_lab import Peer, VethLink, connect, host_port  # noqa: E402

LINKS = {"veth1500": (1500, 0.0), "veth1500-1%": (1500, 0.01), "veth1500-3%": (1500, 0.03), "veth1500-10%": (1500, 0.10),
         "veth9000": (9000, 0.0), "veth9000-1%": (9000, 0.01), "veth9000-3%": (9000, 0.03),
         # a 20 Mbit/s line each way (tc tbf, a 64 KiB queue), and one whose client end sends at 1 Mbit/s
         "veth1500-20mbit": (1500, 0.0, 20, 0), "veth1500-20mbit-up1": (1500, 0.0, 20, 1),
         "veth1280": (1280, 0.0), "veth1280-1%": (1280, 0.01)}
# The same links over IPv6.
LINKS.update({"veth6-" + name[4:]: shape for name, shape in list(LINKS.items())})
BLOB = 64 << 20
BLOB_BOUND = 150
EVENTS = 100_000
CALLS = 2000

ZMQ_PULL = r"""
import sys, time, zmq
n = int(sys.argv[1]); ctx = zmq.Context(); s = ctx.socket(zmq.PULL); s.setsockopt(zmq.RCVHWM, 0)
s.setsockopt(zmq.IPV6, 1)
s.bind(sys.argv[2]); print("ready", flush=True)
s.recv(); t0 = time.monotonic()
for _ in range(n - 1): s.recv()
print(time.monotonic() - t0, flush=True)
"""
ZMQ_PUSH = r"""
import sys, zmq
n, size = int(sys.argv[1]), int(sys.argv[2]); ctx = zmq.Context(); s = ctx.socket(zmq.PUSH)
s.setsockopt(zmq.SNDHWM, 0); s.setsockopt(zmq.IPV6, 1); s.connect(sys.argv[3]); body = b"\x5a" * size
for _ in range(n): s.send(body)
s.close(linger=-1); ctx.term()
"""
GRPC_SERVER = r"""
import sys, grpc
from concurrent import futures
h = grpc.method_handlers_generic_handler("b", {"echo": grpc.unary_unary_rpc_method_handler(lambda r, c: r)})
srv = grpc.server(futures.ThreadPoolExecutor(8)); srv.add_generic_rpc_handlers((h,))
srv.add_insecure_port(sys.argv[1]); srv.start(); print("ready", flush=True); sys.stdin.read(); srv.stop(0)
"""
GRPC_CLIENT = r"""
import json, sys, time, threading, grpc
from concurrent.futures import ThreadPoolExecutor
ch = grpc.insecure_channel(sys.argv[1]); grpc.channel_ready_future(ch).result(timeout=30)
call = ch.unary_unary("/b/echo"); n = int(sys.argv[2]); lat = []; errs = [0]; lock = threading.Lock()
def one(i):
    t0 = time.monotonic()
    try:
        call(b"\x11" * 64, timeout=5)
    except grpc.RpcError:
        with lock: errs[0] += 1
    with lock: lat.append(time.monotonic() - t0)  # a failed call counts with the time it took
t0 = time.monotonic()
with ThreadPoolExecutor(8) as p: list(p.map(one, range(n)))
lat.sort()
print(json.dumps({"ok": len(lat) - errs[0], "failed": errs[0], "seconds": time.monotonic() - t0,
                  "p50_ms": 1000 * lat[len(lat) // 2], "p99_ms": 1000 * lat[min(len(lat) - 1, int(.99 * len(lat)))]}))
"""


def load():
    return os.getloadavg()[0]


def in_ns(ns, args, **kw):
    return subprocess.Popen(["ip", "netns", "exec", ns] + args, **kw)


def summary(values):
    values = [v for v in values if v is not None]
    if not values:
        return None
    return {"min": min(values), "median": statistics.median(values), "max": max(values)}


def vyx_pair(link):
    """Two connected node processes; the link drops from the session on (what is measured), as it
    drops for the baselines from their connection on."""
    link.clear()
    server = Peer(link.a, link.bind(link.a), "server")
    client = Peer(link.b, link.bind(link.b), "client")
    connect(server, client)
    link.impair()
    return server, client


class Case:
    """Runs of one case: each run gives a dict of figures or raises; the first failure ends it."""

    def __init__(self, name, runs):
        self.name, self.runs, self.results, self.failed, self.loads = name, runs, [], None, []

    def run(self, fn):
        for _ in range(self.runs):
            self.loads.append(load())
            try:
                self.results.append(fn())
            except Exception as e:  # reported beside the figures
                self.failed = str(e).splitlines()[0][:200]
                break
        return self

    def figure(self, key):
        return summary([r.get(key) for r in self.results])

    def report(self):
        keys = sorted({k for r in self.results for k in r})
        # every run's figures beside their summaries, for pooling the runs of several invocations
        return {"runs": len(self.results), "failed": self.failed, "load": summary(self.loads),
                **{k: self.figure(k) for k in keys}, "each": self.results}


def blob_cases(link, runs):
    data_seed = 3
    server, client = vyx_pair(link)
    try:
        held = server("blob_hold", 120, size=BLOB, seed=data_seed)

        def vyx_once():
            got = client("blob_fetch", BLOB_BOUND, holder=server.node_id, ref=held["ref"])
            if got["sha256"] != held["sha256"]:
                raise AssertionError("fetched bytes differ")
            return {"MBps": BLOB / 1e6 / got["seconds"], "seconds": got["seconds"]}
        vyx_case = Case("blob vyx", runs).run(vyx_once)
    finally:
        server.close()
        client.close()
    root = f"/tmp/vyx-lossy-http-{os.getpid()}"
    os.makedirs(root, exist_ok=True)
    import random
    with open(os.path.join(root, "blob"), "wb") as f:
        f.write(random.Random(data_seed).randbytes(BLOB))
    http = in_ns(link.a, [sys.executable, "-m", "http.server", "8080", "--bind", link.ips[link.a], "--directory", root],
                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(1.0)

        def curl_once():
            t0 = time.monotonic()
            p = subprocess.run(["ip", "netns", "exec", link.b, "curl", "-sf", "-o", "/dev/null", "--max-time", "600",
                                "-w", "%{size_download}", f"http://{host_port(link.ips[link.a], 8080)}/blob"], capture_output=True, text=True)
            dt = time.monotonic() - t0
            if p.returncode != 0 or int(float(p.stdout or 0)) != BLOB:
                raise RuntimeError(f"curl failed: rc {p.returncode} {p.stderr.strip()}")
            return {"MBps": BLOB / 1e6 / dt, "seconds": dt}
        curl_case = Case("blob curl", runs).run(curl_once)
    finally:
        http.terminate()
        http.wait()
        os.unlink(os.path.join(root, "blob"))
        os.rmdir(root)
    return [vyx_case, curl_case]


def stream_cases(link, runs, size):
    def vyx_once():
        server, client = vyx_pair(link)
        try:
            client.send("stream_recv", count=EVENTS, within=120)
            server("stream_send", 130, peer=client.node_id, stream_id=11, count=EVENTS, size=size)
            got = client.result(130, "stream_recv")
            if got["unique"] != EVENTS:
                raise AssertionError(f"{got['unique']} of {EVENTS} events arrived")
            return {"events_per_s": EVENTS / got["span_s"]}  # first event to last, as for zmq
        finally:
            server.close()
            client.close()

    def zmq_once():
        at = f"tcp://{host_port(link.ips[link.a], 5555)}"
        pull = in_ns(link.a, [sys.executable, "-c", ZMQ_PULL, str(EVENTS), at],
                     stdout=subprocess.PIPE, text=True)
        try:
            assert pull.stdout.readline().strip() == "ready"
            push = in_ns(link.b, [sys.executable, "-c", ZMQ_PUSH, str(EVENTS), str(size), at])
            out, _ = pull.communicate(timeout=300)
            push.wait(60)
            return {"events_per_s": EVENTS / float(out.strip())}
        finally:
            if pull.poll() is None:
                pull.kill()
                pull.wait()

    return [Case(f"stream {size} B vyx", runs).run(vyx_once), Case(f"stream {size} B zmq", runs).run(zmq_once)]


def unary_cases(link, runs):
    def vyx_once():
        server, client = vyx_pair(link)
        try:
            server("serve")
            got = client("unary", 300, peer=server.node_id, count=CALLS, threads=8, deadline_ms=5000)
            return {"p50_ms": got["p50_ms"], "p99_ms": got["p99_all_ms"], "p99_ok_ms": got["p99_ms"],
                    "calls_failed": CALLS - got["ok"],
                    "seconds": got["seconds"]}
        finally:
            server.close()
            client.close()

    def grpc_once():
        at = host_port(link.ips[link.a], 50051)
        srv = in_ns(link.a, [sys.executable, "-c", GRPC_SERVER, at], stdin=subprocess.PIPE,
                    stdout=subprocess.PIPE, text=True)
        try:
            assert srv.stdout.readline().strip() == "ready"
            p = subprocess.run(["ip", "netns", "exec", link.b, sys.executable, "-c", GRPC_CLIENT, at,
                                str(CALLS)], capture_output=True, text=True, timeout=600)
            got = json.loads(p.stdout)
            return {"p50_ms": got["p50_ms"], "p99_ms": got["p99_ms"], "calls_failed": got["failed"], "seconds": got["seconds"]}
        finally:
            srv.stdin.close()
            srv.wait(10)

    return [Case("unary vyx", runs).run(vyx_once), Case("unary grpcio", runs).run(grpc_once)]


def ratio(a, b, key, invert=False):
    fa, fb = a.figure(key), b.figure(key)
    if a.failed or not fa or not fb:
        return None
    return (fb["median"] / fa["median"]) if invert else (fa["median"] / fb["median"])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", default="veth1500,veth1500-1%,veth1500-3%,veth9000,veth9000-3%")
    ap.add_argument("--cases", default="blob,stream,unary")
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--sizes", default="100,1024", help="event sizes of the stream case")
    ap.add_argument("--json")
    args = ap.parse_args()
    if not lossy_lab.have_namespaces():
        sys.exit("lossy_figures: network namespaces need root")
    out = {}
    for name in args.links.split(","):
        mtu, loss, rate, up = (LINKS[name] + (0, 0))[:4]
        # dropping (and shaping) from the start: the baselines meet it there
        link = VethLink(mtu=mtu, loss=loss, rate_mbit=rate, up_mbit=up, ipv6=name.startswith("veth6-"))
        try:
            cases = []
            if "blob" in args.cases:
                cases.append(("blob MB/s (vyx / curl)", "MBps", False, blob_cases(link, args.runs)))
            if "stream" in args.cases:
                for size in (int(x) for x in args.sizes.split(",")):
                    cases.append((f"stream {size} B events/s (vyx / zmq)", "events_per_s", False,
                                  stream_cases(link, args.runs, size)))
            if "unary" in args.cases:
                cs = unary_cases(link, args.runs)
                cases.append(("unary p50 ms (vyx / grpcio)", "p50_ms", False, cs))
                cases.append(("unary p99 ms (vyx / grpcio)", "p99_ms", False, cs))
        finally:
            link.close()
        out[name] = {}
        for title, key, invert, (a, b) in cases:
            r = ratio(a, b, key, invert)
            out[name][title] = {"vyx": a.report(), "baseline": b.report(), "ratio": r}
            fa, fb = a.figure(key), b.figure(key)

            def fmt(f, c):
                if c.failed and not f:
                    return f"failed: {c.failed}"
                s = f"{f['min']:.4g}/{f['median']:.4g}/{f['max']:.4g}" if f else "-"
                return s + (f" (then failed: {c.failed})" if c.failed else "")
            print(f"{name:14} {title:38} vyx {fmt(fa, a):40} base {fmt(fb, b):28} ratio "
                  f"{'-' if r is None else f'{r:.3f}'}  load {a.report()['load']['median']:.1f}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(out, f, indent=1)


if __name__ == "__main__":
    main()
