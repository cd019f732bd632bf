"""Many node processes sending large messages to one node at once, on loopback or each through
an impairing relay of its own (vyx_impair_relay): more in pieces at once than the receiver holds
(256 MiB). For each case, every message must arrive whole and once, or its sender's call fail
saying why; the figures are the time until the last arrived (or was answered) and the
receiver's peak RSS, sampled every 100 ms and its high-water mark.

- stream:  each sender sends COUNT reliable events of 8 MiB, one send_blocking call after another;
- streams: each sender sends them at once, each on a stream of its own (a thread each);
- publish: each sender publishes them, one after another, on a channel of its own that the
  receiver is a member of;
- call:    each sender makes CALLS unary calls of 4 MiB requests at once (a thread each) to a
  handler of the receiver, with DEADLINE ms;
- blob:    the receiver fetches a blob of COUNT * 8 MiB from every sender at once.

    fan_in_python.py [--cases stream,streams,publish,call,blob] [--links direct,relay-1%]
                     [--senders 12] [--count 4] [--calls 8] [--deadline-ms 60000] [--runs 3]

Three runs of each case by default; min / median / max and the load average are printed.
"""

import argparse
import hashlib
import json
import os
import select
import statistics
import subprocess
import sys
import threading
import time
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
LOSSY = os.path.join(HERE, "..", "tests", "python", "lossy")
sys.path.insert(0, LOSSY)

PSK = "6c" * 32
MiB = 1 << 20
EVENT = 8 * MiB
REQUEST = 4 * MiB - 64  # a call body is at most 4 MiB with its frame


def event(sender, i, size):
    """Event i of `sender`: both numbers, then bytes that follow from them."""
    body = (hashlib.sha256(f"{sender}:{i}".encode()).digest() * (size // 32 + 1))[: size - 16]
    return sender.to_bytes(8, "big") + i.to_bytes(8, "big") + body


def check(raw):
    s, i = int.from_bytes(raw[:8], "big"), int.from_bytes(raw[8:16], "big")
    return s, i, raw == event(s, i, len(raw))


# -- one node, driven by JSON lines on stdin ------------------------------------------------------


class Node:
    def __init__(self):
        import vyx
        self.vyx = vyx
        self.mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
        self.served = {}
        self.lock = threading.Lock()
        self.blobs = None

    def op_accept(self, peer):
        return self.mesh.accept(peer)

    def op_connect(self, addr, key, peer):
        self.mesh.connect(addr, key, peer)

    def op_start(self):
        self.mesh.start()

    def op_register(self, channel):
        self.mesh.register_channel(channel)

    def op_subscribe(self, peer, channel):
        self.mesh.subscribe_channel(peer, channel)

    def op_receive(self, want, within, quiet=30):
        """Polls until `want` distinct events came, or none new for `quiet` s, or `within` s."""
        seen, copies, damaged = {}, 0, 0
        start = last_new = time.monotonic()
        done_at = None
        while time.monotonic() - start < within and time.monotonic() - last_new < quiet:
            got = self.mesh.poll(64)
            for e in got:
                s, i, ok = check(e.raw_bytes)
                if not ok:
                    damaged += 1
                elif (s, i) in seen:
                    copies += 1
                else:
                    seen[(s, i)] = True
                    last_new = time.monotonic()
            if len(seen) >= want:
                done_at = done_at or time.monotonic()
                if time.monotonic() - done_at > 1.0:  # a moment for any copy
                    break
            if not got:
                time.sleep(0.002)
        return {"arrived": [list(k) for k in seen], "copies": copies, "damaged": damaged,
                "seconds": (done_at or time.monotonic()) - start}

    def op_serve(self):
        self.rpc = self.vyx.MeshRpc(self.mesh)

        def handler(req):
            s, i, ok = check(req)
            with self.lock:
                self.served[(s, i)] = self.served.get((s, i), 0) + 1
            return b"ok" if ok else b"damaged"

        self.handle = self.rpc.serve("big", handler)

    def op_served(self):
        with self.lock:
            return [[s, i, n] for (s, i), n in self.served.items()]

    def op_send(self, case, peer, me, count, size, channel=None, deadline_ms=60000):
        """`count` messages of sender `me`; the outcome of each ("ok" or the error)."""
        vyx = self.vyx
        out, seconds = [None] * count, [0.0] * count
        streams = {}
        if case == "stream":
            one_stream = self.mesh.open_stream(peer, 1, "reliable")
            streams = {i: one_stream for i in range(count)}
        elif case == "streams":
            streams = {i: self.mesh.open_stream(peer, 1 + i, "reliable") for i in range(count)}
        elif case == "call":
            rpc = vyx.MeshRpc(self.mesh)

        def one(i):
            t0 = time.monotonic()
            e = event(me, i, size)
            try:
                if case in ("stream", "streams"):
                    self.mesh.send_blocking(streams[i], [e])
                    out[i] = "ok"
                elif case == "publish":
                    while True:  # a member whose window is full is tried again, as a publisher would
                        try:
                            r = self.mesh.publish(channel, e, reliability="reliable")
                            break
                        except vyx.ChannelError as err:
                            if "backpressured" not in str(err) or time.monotonic() - t0 > 60:
                                raise
                            time.sleep(0.01)
                    out[i] = "ok" if r["delivered"] == 1 else json.dumps(r, default=str)
                else:
                    r = rpc.call(peer, "big", e, {"deadline_ms": deadline_ms})
                    out[i] = "ok" if r == b"ok" else f"answered {r[:20]!r}"
            except Exception as err:
                out[i] = f"{type(err).__name__}: {err}"
            seconds[i] = time.monotonic() - t0

        if case in ("streams", "call"):
            threads = [threading.Thread(target=one, args=(i,)) for i in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
        else:
            for i in range(count):
                one(i)
        return {"outcomes": out, "seconds": seconds}

    def blob_node(self):
        if self.blobs is None:
            import node_peer
            nd = node_peer.Node.__new__(node_peer.Node)
            nd.mesh, nd.store, nd.blob_dir = self.mesh, None, None
            nd.blob_store()
            self.blobs = nd
        return self.blobs

    def op_blob_hold(self, size, seed):
        return self.blob_node().op_blob_hold(size, seed)

    def op_blob_fetch_all(self, holders):
        """The blob of every holder, fetched at once (a thread each): its outcome and seconds."""
        nd = self.blob_node()
        out = [None] * len(holders)

        def one(i):
            h, t0 = holders[i], time.monotonic()
            try:
                r = nd.op_blob_fetch(h["node"], h["ref"])
                out[i] = ["ok" if r["sha256"] == h["sha256"] else "damaged", time.monotonic() - t0]
            except Exception as e:
                out[i] = [f"{type(e).__name__}: {e}", time.monotonic() - t0]

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(holders))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        return out


def serve_node():
    node = Node()
    print(json.dumps({"value": {"node_id": node.mesh.node_id, "addr": node.mesh.local_addr,
                                "key": node.mesh.public_key, "pid": os.getpid()}}), flush=True)
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        try:
            print(json.dumps({"value": getattr(node, "op_" + op)(**cmd)}), flush=True)
        except Exception as e:
            print(json.dumps({"error": f"{type(e).__name__}: {e}", "trace": traceback.format_exc()}), flush=True)
    node.mesh.shutdown()


# -- the driver ------------------------------------------------------------------------------------


class Proc:
    def __init__(self, name):
        self.name = name
        self.proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "node"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        info = self.result(30)
        self.node_id, self.addr, self.key, self.pid = info["node_id"], info["addr"], info["key"], info["pid"]

    def send(self, op, **kw):
        self.proc.stdin.write(json.dumps({"op": op, **kw}) + "\n")
        self.proc.stdin.flush()

    def result(self, bound):
        ready, _, _ = select.select([self.proc.stdout], [], [], bound)
        if not ready:
            raise TimeoutError(f"{self.name}: no answer within {bound} s")
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer:
            raise RuntimeError(f"{self.name}: {answer['error']}\n{answer.get('trace')}")
        return answer["value"]

    def __call__(self, op, bound=60, **kw):
        self.send(op, **kw)
        return self.result(bound)

    def close(self):
        try:
            self.proc.stdin.close()
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as f:
        fields = dict(line.split(":", 1) for line in f)
    return int(fields["VmRSS"].split()[0]) // 1024, int(fields["VmHWM"].split()[0]) // 1024


def run_case(case, link, senders_n, count, calls, deadline_ms):
    from lossy_lab import RELAY_LINKS, Relay
    recv = Proc("receiver")
    senders = [Proc(f"sender{i}") for i in range(senders_n)]
    relays = []
    try:
        for i, s in enumerate(senders):
            dial = recv.addr
            if link != "direct":
                relays.append(Relay(recv.addr, seed=1 + i, held=True, **RELAY_LINKS[link]))
                dial = f"127.0.0.1:{relays[-1].port}"
            recv.send("accept", peer=s.node_id)
            s("connect", addr=dial, key=recv.key, peer=recv.node_id)
            recv.result(30)
        recv("start")
        for i, s in enumerate(senders):
            s("start")
            if case == "publish":
                s("register", channel=f"big{i}")
        if case == "publish":
            for i, s in enumerate(senders):
                recv("subscribe", peer=s.node_id, channel=f"big{i}")
        if case == "call":
            recv("serve")
        holders = []
        if case == "blob":
            for i, s in enumerate(senders):
                h = s("blob_hold", size=count * EVENT, seed=i + 1)
                holders.append({"node": s.node_id, "ref": h["ref"], "sha256": h["sha256"]})
        for r in relays:
            r.impair()
        peak = [rss_mib(recv.pid)[0]]
        stop = threading.Event()

        def watch():
            while not stop.wait(0.1):
                try:
                    peak[0] = max(peak[0], rss_mib(recv.pid)[0])
                except (OSError, KeyError):
                    pass

        threading.Thread(target=watch, daemon=True).start()
        t0 = time.monotonic()
        n = calls if case == "call" else count
        if case == "blob":
            fetched = recv("blob_fetch_all", 900, holders=holders)
            seconds = time.monotonic() - t0
            failed = [f for f, _ in fetched if f != "ok"]
            faults = []
        else:
            if case != "call":
                recv.send("receive", want=senders_n * n, within=600)
            for i, s in enumerate(senders):
                s.send("send", case=case, peer=recv.node_id, me=i, count=n, size=REQUEST if case == "call" else EVENT,
                       channel=f"big{i}", deadline_ms=deadline_ms)
            outs = [s.result(900) for s in senders]
            if case == "call":
                seconds = time.monotonic() - t0
                arrived = {(s, i) for s, i, _ in recv("served")}
            else:
                got = recv.result(900)
                seconds = got["seconds"]
                arrived = {tuple(k) for k in got["arrived"]}
                if got["copies"] or got["damaged"]:
                    raise AssertionError(f"{got['copies']} copies, {got['damaged']} damaged")
            failed = [o for out in outs for o in out["outcomes"] if o != "ok"]
            faults = [f"sender {i} message {j}: reported ok, never arrived" for i, out in enumerate(outs)
                      for j, o in enumerate(out["outcomes"]) if o == "ok" and (i, j) not in arrived]
        stop.set()
        # The datagrams that carried a sender's data through its relay, resends and the rest
        # with them, per 8 MiB of it: about 1,040 in packets of the path's full size, about 7,400
        # in packets of the floor (1,232 bytes).
        per_8_mib = None
        if relays:
            sent_mib = n * (REQUEST if case == "call" else EVENT) / MiB
            per_8_mib = max(round(r.counts_now()["to_target"]["received"] / sent_mib * 8) for r in relays)
        return {"seconds": seconds, "rss_peak_mib": max(peak[0], rss_mib(recv.pid)[1]), "failed": failed,
                "faults": faults, "datagrams_per_8_mib": per_8_mib}
    finally:
        for p in senders + [recv]:
            p.close()
        for r in relays:
            r.close()


def main():
    if sys.argv[1:] == ["node"]:
        return serve_node()
    ap = argparse.ArgumentParser()
    ap.add_argument("--cases", default="stream,streams,publish,call,blob")
    ap.add_argument("--links", default="direct,relay-1%")
    ap.add_argument("--senders", type=int, default=12)
    ap.add_argument("--count", type=int, default=4)
    ap.add_argument("--calls", type=int, default=8)
    ap.add_argument("--deadline-ms", type=int, default=60000)
    ap.add_argument("--runs", type=int, default=3)
    args = ap.parse_args()
    for link in args.links.split(","):
        for case in args.cases.split(","):
            total = args.senders * (args.calls * REQUEST if case == "call" else args.count * EVENT) / MiB
            runs = [run_case(case, link, args.senders, args.count, args.calls, args.deadline_ms) for _ in range(args.runs)]
            secs = sorted(r["seconds"] for r in runs)
            rss = sorted(r["rss_peak_mib"] for r in runs)
            kinds = sorted({f[:100] for r in runs for f in r["failed"]})
            faults = [f for r in runs for f in r["faults"]]
            per_8_mib = [r["datagrams_per_8_mib"] for r in runs if r["datagrams_per_8_mib"] is not None]
            print(f"{link} {case}: {args.senders} senders, {total:.0f} MiB; s {secs[0]:.2f} / {statistics.median(secs):.2f} / "
                  f"{secs[-1]:.2f}; peak RSS MiB {rss[0]} / {statistics.median(rss):.0f} / {rss[-1]}; "
                  f"failed {[len(r['failed']) for r in runs]} {kinds}; faults {faults[:3]}; "
                  + (f"datagrams per 8 MiB, most of a sender's {per_8_mib}; " if per_8_mib else "") +
                  f"load {open('/proc/loadavg').read().split()[:3]}", flush=True)


if __name__ == "__main__":
    main()
