"""Where the time of a blob fetch between two node processes goes, off loopback: a 64 MiB fetch
over a veth pair (MTU 9,000 by default, no loss) with a packet trace of the fetcher's interface.

The mesh header is in clear (stream id, sequence, flags, subprotocol), so the trace tells apart
the chunk requests (subprotocol 0x1100), the reply streams (one transfer stream id per chunk),
their data packets, the packets sent again (a (stream, sequence) seen twice), the packets of
the fetcher going back (acknowledgements, credit), and the idle gaps of the link. Needs root.

    lossy_blob_trace.py [--mtu 9000] [--loss 0] [--size-mib 64] [--bound 300]

--loss is a fraction (0.01 drops 1 %), applied to what crosses the pair: a batch sent with
segmentation crosses as one packet, so a drop takes its datagrams together.
"""

import argparse
import collections
import os
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "lossy"))

from lossy_lab import Peer, VethLink, connect  # noqa: E402

SNIFF = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM, socket.htons(0x0003))  # both directions
s.bind(("eth0", 0x0003)); s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 << 20)
out = open(sys.argv[1], "wb"); print("ready", flush=True); SEG = int(sys.argv[2])
while True:
    data, addr = s.recvfrom(65536)
    if addr[1] != 0x0800 or len(data) < 28 + 68 or data[9] != 17:
        continue
    ihl = (data[0] & 15) * 4
    # A batch sent with segmentation crosses the veth pair as one packet of up to 64 KiB:
    # every datagram of it, SEG bytes of UDP payload each (the last one shorter), is recorded.
    now = time.monotonic()
    seg = SEG if len(data) > ihl + 8 + SEG else len(data) - ihl - 8
    for at in range(ihl + 8, len(data), seg):
        v = data[at:at + 68]
        if v[:2] != b"\x59\x56":
            break
        out.write(struct.pack("<dBHBHQQ", now, addr[2] == 4, min(seg, len(data) - at) + ihl + 8, v[3],
                              int.from_bytes(v[8:10], "little"), int.from_bytes(v[32:40], "little"),
                              int.from_bytes(v[40:48], "little")))
    out.flush()
"""
REC = struct.Struct("<dBHBHQQ")
TRANSFER_BIT = 1 << 61


def analyse(path, started, ended):
    recs = []
    with open(path, "rb") as f:
        data = f.read()
    for off in range(0, len(data) - REC.size + 1, REC.size):
        recs.append(REC.unpack_from(data, off))
    recs = [r for r in recs if started - 0.5 <= r[0] <= ended + 0.5]
    inbound = [r for r in recs if not r[1]]
    outbound = [r for r in recs if r[1]]
    requests = [r for r in outbound if r[4] == 0x1100]
    replies = collections.defaultdict(list)
    for r in inbound:
        if r[5] & TRANSFER_BIT:
            replies[r[5]].append(r)
    seen, resent = set(), 0
    for sid, rs in replies.items():
        for r in rs:
            key = (sid, r[6])
            resent += key in seen
            seen.add(key)
    times = sorted(r[0] for r in recs)
    gaps = [b - a for a, b in zip(times, times[1:])]
    stalls = [g for g in gaps if g >= 0.05]
    print(f"fetch {ended - started:.1f} s; packets in {len(inbound)}, out {len(outbound)}")
    print(f"chunk requests sent (subprotocol 0x1100): {len(requests)}; reply streams: {len(replies)}")
    sizes = collections.Counter(r[2] for r in inbound if r[5] & TRANSFER_BIT)
    print(f"reply data packets: {sum(len(v) for v in replies.values())}, sent again: {resent}; "
          f"commonest sizes {sizes.most_common(3)}")
    out_kinds = collections.Counter((r[4], bool(r[5] & TRANSFER_BIT), r[2]) for r in outbound)
    print(f"fetcher's packets by (subprotocol, on a transfer stream, size): {out_kinds.most_common(6)}")
    print(f"gaps >= 50 ms: {len(stalls)}, {sum(stalls):.1f} s in all; >= 200 ms: "
          f"{sum(1 for g in gaps if g >= 0.2)}; longest {max(gaps) if gaps else 0:.3f} s")
    per_stream = []
    for sid, rs in sorted(replies.items(), key=lambda kv: kv[1][0][0]):
        t = [r[0] for r in rs]
        burst = collections.Counter(int((x - t[0]) / 0.1) for x in t)
        per_stream.append((len(rs), t[-1] - t[0], max(burst.values())))
    for i, (n, span, peak) in enumerate(per_stream[:20]):
        print(f"  reply stream {i}: {n} packets over {span:.2f} s, at most {peak} in one 100 ms")
    # The tail: when each reply stream ended (from the first reply packet), and how far the
    # streams still open were when half of them had ended.
    if replies:
        first = min(rs[0][0] for rs in replies.values())
        ends = sorted((rs[-1][0] - first, sid) for sid, rs in replies.items())
        half = ends[len(ends) // 2 - 1][0]
        print("  streams ended at (ms): " + " ".join(f"{1000 * t:.0f}" for t, _ in ends))
        left = []
        for t, sid in ends[len(ends) // 2:]:
            rs = replies[sid]
            taken = len({r[6] for r in rs if r[0] - first <= half})
            left.append(f"{100 * taken / len({r[6] for r in rs}):.0f}%")
        print(f"  at {1000 * half:.0f} ms, when half had ended, the others had: " + " ".join(left))
        # Reply data per 5 ms (MB/s), beside the streams still open then.
        bins = collections.Counter()
        for rs in replies.values():
            for r in rs:
                bins[int((r[0] - first) / 0.005)] += r[2]
        line = []
        for b in range(max(bins) + 1):
            t = b * 0.005
            open_streams = sum(1 for rs in replies.values() if rs[0][0] - first <= t + 0.005 and rs[-1][0] - first >= t)
            line.append(f"{bins[b] / 0.005 / 1e6:.0f}({open_streams})")
        print("  MB/s per 5 ms (streams open): " + " ".join(line))
    # The start, from the fetch call: when the chunk requests left, when each reply stream's first
    # packet came, what came per millisecond, and the fetcher's packets back in that time.
    if requests and replies:
        t0 = started
        req = sorted(r[0] for r in requests)
        firsts = sorted(rs[0][0] for rs in replies.values())
        print(f"  start (ms from the call): requests {1000 * (req[0] - t0):.2f}..{1000 * (req[-1] - t0):.2f}; "
              f"first reply packets {1000 * (firsts[0] - t0):.2f}..{1000 * (firsts[-1] - t0):.2f}")
        print("  per stream, its request -> its first reply packet (ms): " + " ".join(
            f"{1000 * (f - q):.2f}" for q, f in zip(req, firsts)))
        ms = collections.Counter()
        back = collections.Counter()
        for r in recs:
            b = int((r[0] - firsts[0]) / 0.001)
            if 0 <= b < 20:
                if r[1]:
                    back[b] += 1
                elif r[5] & TRANSFER_BIT:
                    ms[b] += r[2]
        print("  first 20 ms, MB/s per 1 ms (fetcher packets back): " + " ".join(
            f"{ms[b] / 0.001 / 1e6:.0f}({back[b]})" for b in range(20)))
    # Packets in flight: reply data packets arrived between two packets of the fetcher.
    flights, run = [], 0
    for r in recs:
        if r[1]:
            if run:
                flights.append(run)
            run = 0
        elif r[5] & TRANSFER_BIT:
            run += 1
    # Who waits: after each idle gap, which side spoke first, and how long the holder took to
    # answer the fetcher's last packet before it.
    after_out, react, last_out = collections.Counter(), [], None
    for prev, r in zip(recs, recs[1:]):
        if prev[1]:
            last_out = prev[0]
        if r[0] - prev[0] >= 0.05:
            after_out["gap ended by the fetcher" if r[1] else "gap ended by the holder"] += 1
            after_out["gap began after a fetcher packet" if prev[1] else "gap began after a holder packet"] += 1
        if not r[1] and prev[1]:
            react.append(r[0] - prev[0])
    react.sort()
    if react:
        print(f"idle gaps: {dict(after_out)}; holder's answer to a fetcher packet: median "
              f"{1000 * react[len(react) // 2]:.1f} ms, p90 {1000 * react[int(.9 * len(react))]:.1f} ms")
    if flights:
        flights.sort()
        print(f"reply packets between two fetcher packets: median {flights[len(flights) // 2]}, "
              f"max {flights[-1]}, count {len(flights)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--mtu", type=int, default=9000)
    ap.add_argument("--loss", type=float, default=0.0)
    ap.add_argument("--size-mib", type=int, default=64)
    ap.add_argument("--bound", type=float, default=300)
    args = ap.parse_args()
    link = VethLink(mtu=args.mtu, loss=args.loss)
    trace = f"/tmp/vyx-blob-trace-{os.getpid()}.bin"
    sniffer = server = client = None
    try:
        server = Peer(link.a, "10.90.0.1:0", "holder")
        client = Peer(link.b, "10.90.0.2:0", "fetcher")
        connect(server, client)
        held = server("blob_hold", 120, size=args.size_mib << 20, seed=3)
        sniffer = subprocess.Popen(["ip", "netns", "exec", link.b, sys.executable, "-c", SNIFF, trace, str(args.mtu - 28)],
                                   stdout=subprocess.PIPE, text=True)
        assert sniffer.stdout.readline().strip() == "ready"
        started = time.monotonic()
        try:
            got = client("blob_fetch", args.bound, holder=server.node_id, ref=held["ref"])
            print(f"fetched {got['bytes']} bytes, equal: {got['sha256'] == held['sha256']}, "
                  f"{got['bytes'] / 1e6 / got['seconds']:.2f} MB/s")
        except AssertionError as e:
            print(f"fetch failed: {str(e).splitlines()[0]}")
        ended = time.monotonic()
        time.sleep(0.5)
        analyse(trace, started, ended)
    finally:
        if sniffer:
            sniffer.kill()
            sniffer.wait()
        for p in (client, server):
            if p:
                p.close()
        link.close()
        if os.path.exists(trace):
            os.unlink(trace)


if __name__ == "__main__":
    main()
