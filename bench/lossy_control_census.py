"""What a receiver sends back through an impairing relay, by kind: the datagrams from the
server node (the receiver of a 16 x 1 MiB client-streaming upload, or of a node stream of
100,000 events) toward the client, beside the data going to it.

The mesh header is in clear (flags, subprotocol, event count, payload length), so a capture of
loopback tells the kinds apart: grants (0x0B00), resend requests (0x0B01), acknowledgement
ranges (0x0B03, by size), heartbeats, data. A resend request right after a grant (under 1 ms)
was sent by the grant drainer with that grant; any other by the retransmit loop. Needs root
(a packet socket on loopback) and the relay (VYX_IMPAIR_RELAY).

    lossy_control_census.py [--links fragdrop-1280-1%,fragdrop-1280] [--cases upload,stream100]
                            [--runs 1] [--seed 1]

Besides the lab's links: fragdrop-1280-jitter (delay 20 ms +- 5 ms, nothing lost: only the
jitter reorders) and fragdrop-1280-1%-steady (the 1 % link without jitter).
"""

import argparse
import collections
import json
import os
import socket
import statistics
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python", "lossy"))

import lossy_lab  # noqa: E402
from lossy_lab import Pair  # noqa: E402

MiB = 1 << 20
lossy_lab.RELAY_LINKS["fragdrop-1280-jitter"] = dict(max_datagram=1280 - 28, delay_ms=20, jitter_ms=5)
lossy_lab.RELAY_LINKS["fragdrop-1280-1%-steady"] = dict(max_datagram=1280 - 28, drop=0.01, dup=0.01, delay_ms=20)
lossy_lab.PATH_MTU["fragdrop-1280-jitter"] = 1280
lossy_lab.PATH_MTU["fragdrop-1280-1%-steady"] = 1280


def kind(data):
    if len(data) < 68 or data[0:2] != b"\x59\x56":
        return "other"
    flags, sub = data[3], struct.unpack_from("<H", data, 8)[0]
    if flags & 0x10:
        return "handshake"
    if flags & 0x20:
        return "heartbeat"
    if sub == 0:
        return "piece" if flags & 0x02 else "data"
    if sub == 0x0B03:
        return f"ranges/{(struct.unpack_from('<H', data, 64)[0] - 4 - 16) // 16}"
    return {0x0B00: "grant", 0x0B01: "nack", 0x0B02: "reset"}.get(sub, f"sub{sub:04x}")


class Census:
    """Counts the UDP datagrams to and from one port of loopback, by kind and direction."""

    def __init__(self, port):
        self.port = port
        self.s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(0x0003))
        self.s.setsockopt(socket.SOL_SOCKET, 33, 256 << 20)  # SO_RCVBUFFORCE
        self.s.bind(("lo", 0))
        self.s.settimeout(0.2)
        self.to_port, self.from_port = collections.Counter(), collections.Counter()
        self.nack_with_grant = 0
        self.stop = False
        self.t = threading.Thread(target=self.run, daemon=True)
        self.t.start()

    def run(self):
        last, last_at = None, 0.0
        while not self.stop:
            try:
                pkt, addr = self.s.recvfrom(65535)
            except socket.timeout:
                continue
            if addr[2] == socket.PACKET_OUTGOING:
                continue  # loopback shows each datagram twice
            ip = pkt[14:]
            if len(ip) < 28 or ip[9] != 17:
                continue
            ihl = (ip[0] & 15) * 4
            sport, dport = struct.unpack(">HH", ip[ihl:ihl + 4])
            k = kind(ip[ihl + 8:])
            if dport == self.port:
                self.to_port[k] += 1
            elif sport == self.port:
                now = time.monotonic()
                self.from_port[k] += 1
                if k == "nack" and last == "grant" and now - last_at < 0.001:
                    self.nack_with_grant += 1
                last, last_at = k, now

    def close(self):
        self.stop = True
        self.t.join()
        self.s.close()


def once(link, case, seed):
    pair = Pair(link, seed=seed)
    try:
        census = Census(int(pair.server.addr.rsplit(":", 1)[1]))
        t0 = time.monotonic()
        if case == "upload":
            pair.server("serve_streams")
            got = pair.client("upload_items", 300, peer=pair.server.node_id, count=16, size=MiB, deadline_ms=280000)
            assert got["equal"], got
        else:
            size = int(case.removeprefix("stream"))
            pair.server.send("stream_recv", count=100000, within=250)
            pair.client("stream_send", 260, peer=pair.server.node_id, stream_id=11, count=100000, size=size)
            got = pair.server.result(260, "stream_recv")
        took = time.monotonic() - t0
        time.sleep(0.3)
        census.close()
        return took, census
    finally:
        pair.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--links", default="fragdrop-1280-1%,fragdrop-1280")
    ap.add_argument("--cases", default="upload,stream100")
    ap.add_argument("--runs", type=int, default=1)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    print("load:", open("/proc/loadavg").read().strip())
    for link in args.links.split(","):
        for case in args.cases.split(","):
            rows = []
            for r in range(args.runs):
                took, c = once(link, case, args.seed + r)
                back, forth = sum(c.from_port.values()), sum(c.to_port.values())
                nacks = c.from_port["nack"]
                rows.append((took, forth, back))
                print(json.dumps({"link": link, "case": case, "seed": args.seed + r, "seconds": round(took, 2),
                                  "to_receiver": forth, "back": back,
                                  "back_by_kind": dict(c.from_port.most_common()),
                                  "nacks_with_a_grant": c.nack_with_grant,
                                  "nacks_of_the_loop": nacks - c.nack_with_grant}), flush=True)
            if args.runs > 1:
                for name, i in (("seconds", 0), ("to_receiver", 1), ("back", 2)):
                    v = [row[i] for row in rows]
                    print(f"  {link} {case} {name}: min {min(v):.6g} median {statistics.median(v):.6g} max {max(v):.6g}")


if __name__ == "__main__":
    main()
