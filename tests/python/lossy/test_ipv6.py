"""Two node processes over IPv6 paths (the shared scenarios run over these links too, from
test_scenarios.IPV6): a stream of 1 KiB events over veth pairs at 1,500 and at 1,280 bytes, a
path that narrows while a blob flows (the link itself, and a hop beyond a router, which answers
with ICMPv6 "packet too big"), and a node bound to :: that an IPv4 and an IPv6 peer reach at once."""

import os
import re
import shutil
import subprocess
import tempfile
import threading

import pytest

import lossy_lab
from conftest import needs_link
from lossy_lab import Pair, Peer, RoutedLink


def later(seconds, what):
    t = threading.Timer(seconds, what)
    t.start()
    return t


def ip6_counters(ns):
    """The namespace's IPv6 counters (/proc/net/snmp6) by name."""
    out = lossy_lab._run(["ip", "netns", "exec", ns, "cat", "/proc/net/snmp6"])
    return {row.split()[0]: int(row.split()[1]) for row in out.splitlines() if row.strip()}


@pytest.mark.parametrize("link", ["veth6-1500", "veth6-1500-1%", "veth6-1500-3%", "veth6-1280", "veth6-1280-1%",
                                  "veth6-1280-3%"])
def test_a_stream_of_100000_events_of_1_kib_arrives_once(link, pair):
    count = 100_000
    pair.client.send("stream_recv", count=count, within=120)
    pair.server("stream_send", 130, peer=pair.client.node_id, stream_id=12, count=count, size=1024)
    got = pair.client.result(130, "stream_recv")
    assert got["unique"] == count and got["duplicates"] == 0, f"{got}; {pair.impairment()}"
    print(f"{link}: {count} events of 1 KiB in {got['seconds']:.2f} s, {got['out_of_order']} behind a later one")


def routed_pair(far_mtu=1500, loss=0.0):
    if not lossy_lab.have_namespaces():
        pytest.skip("network namespaces need root")
    return Pair(f"routed6-{far_mtu}", link=RoutedLink(far_mtu=far_mtu, loss=loss, held=True))


def fetch_across(pair, change, size=64 << 20):
    """A blob of `size` fetched from server to client, `change` made 50 ms in: what arrived."""
    held = pair.server("blob_hold", 60, size=size, seed=7)
    pair.client.send("blob_fetch", holder=pair.server.node_id, ref=held["ref"])
    timer = later(0.05, change)
    try:
        got = pair.client.result(120, "blob_fetch")
    finally:
        timer.cancel()
    assert got["seconds"] > 0.05, f"the fetch ended before the change: {got}"
    assert got["sha256"] == held["sha256"], f"{got}; {pair.impairment()}"
    return got


@pytest.mark.parametrize("loss", [0.0, 0.01], ids=["clean", "1%"])
def test_a_blob_goes_on_when_a_hop_beyond_a_router_narrows_to_1280(loss):
    """The far link narrows mid-fetch; the holder learns it from the router's "packet too big"
    alone. Its session then fits its packets to the 1,280-byte path: they cross whole, instead
    of each as two fragments its own kernel cut (which a path that drops fragments loses, and
    which any loss hits twice as often). A few fragment while the packets already held go out."""
    pair = routed_pair(1500, loss)
    try:
        before = ip6_counters(pair.veth.a)
        got = fetch_across(pair, lambda: pair.veth.set_far_mtu(1280))
        after = ip6_counters(pair.veth.a)
        assert pair.veth.too_big_sent() > 0, "the router sent no packet-too-big: the path never narrowed"
        fragmented = after["Ip6FragOKs"] - before["Ip6FragOKs"]
        datagrams = (64 << 20) // 1232
        # Before the fit nearly every datagram after the change went as fragments (35,000-45,000).
        # Those sent before the report was read still do: as many as the holder had built at the
        # old size then, more the faster the fetch runs (up to about 3,000 seen).
        assert fragmented < datagrams // 10, f"{fragmented} datagrams fragmented by the sender; {got}"
        print(f"loss {loss}: 64 MiB in {got['seconds']:.2f} s, {fragmented} datagrams fragmented")
    finally:
        pair.close()


def test_a_session_across_a_narrow_hop_fits_its_packets_to_it():
    """The far link is 1,280 from the start: the holder's first large packets meet the router's
    "packet too big". The fetch is whole, and the holder's datagrams cross unfragmented but for
    the few sent before the report was read (before, every one went as two fragments)."""
    pair = routed_pair(1280)
    try:
        assert pair.handshake_s < 1, f"handshake took {pair.handshake_s:.2f} s"
        held = pair.server("blob_hold", 60, size=64 << 20, seed=9)
        before = ip6_counters(pair.veth.a)
        got = pair.client("blob_fetch", 120, holder=pair.server.node_id, ref=held["ref"])
        after = ip6_counters(pair.veth.a)
        assert got["sha256"] == held["sha256"], f"{got}; {pair.impairment()}"
        assert pair.veth.too_big_sent() > 0
        fragmented = after["Ip6FragOKs"] - before["Ip6FragOKs"]
        datagrams = (64 << 20) // 1232
        print(f"64 MiB in {got['seconds']:.2f} s, {fragmented} datagrams fragmented")
        assert fragmented < datagrams // 10, f"{fragmented} of about {datagrams} datagrams fragmented by the sender"
    finally:
        pair.close()


class MessagesSent:
    """The messages process `pid` hands to the kernel in batches while in use: sendmmsg calls
    traced (strace), each counting what it returned."""

    def __init__(self, pid):
        self.out = tempfile.NamedTemporaryFile(prefix="vyx-sendmmsg-", suffix=".txt", delete=False).name
        self.proc = subprocess.Popen(["strace", "-f", "-qq", "-e", "trace=sendmmsg", "-e", "signal=none",
                                      "-e", "verbose=none", "-s", "0", "-o", self.out, "-p", str(pid)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
        with open(self.out) as f:
            text = f.read()
        os.unlink(self.out)
        return sum(int(n) for n in re.findall(r"sendmmsg\(.*\)\s+=\s+(\d+)", text))


def messages_of_a_fetch(pair, size, seed):
    """One fetch of a blob of `size` from server to client: the messages the holder handed to
    the kernel meanwhile."""
    held = pair.server("blob_hold", 60, size=size, seed=seed)
    traced = MessagesSent(pair.server.proc.pid)
    try:
        got = pair.client("blob_fetch", 120, holder=pair.server.node_id, ref=held["ref"])
    finally:
        messages = traced.stop()
    assert got["sha256"] == held["sha256"], f"{got}; {pair.impairment()}"
    assert messages > 0, "no batched send was traced"
    return messages


def test_the_first_fetch_across_a_narrow_hop_goes_in_batches_as_later_ones_do():
    """The holder's first packets meet the router's "packet too big" and its session fits its
    packets to the 1,280-byte path. The chunks it is already serving cut what is left of them
    to the new packets, so their slices go as full, equal datagrams, many to a segmented
    message, as those of the next fetch of the same size do. Before, the chunks begun before
    the report kept slices of the wider path: each went as a full piece and a short one, and a
    short datagram ends a segmented run, so the first fetch went about two datagrams a message
    (some 30 in the second) and took some 20 times the messages."""
    if not shutil.which("strace"):
        pytest.skip("strace counts the holder's messages")
    pair = routed_pair(1280)
    try:
        first = messages_of_a_fetch(pair, 32 << 20, 11)
        second = messages_of_a_fetch(pair, 32 << 20, 12)
        assert pair.veth.too_big_sent() > 0, "the router sent no packet-too-big: the path never narrowed"
        print(f"messages of 32 MiB: first fetch {first}, second {second}")
        assert first < 2 * second, f"the first fetch took {first} messages, the next {second}"
    finally:
        pair.close()


@pytest.mark.parametrize("link", ["veth6-1500", "veth6-1500-1%"])
def test_a_blob_and_a_stream_go_on_when_the_link_narrows_to_1280(link, pair):
    got = fetch_across(pair, lambda: pair.veth.set_mtu(1280), size=192 << 20)
    print(f"{link}: 192 MiB in {got['seconds']:.2f} s across the change")
    pair.veth.set_mtu(1500)
    count = 20_000
    pair.client.send("stream_recv", count=count, within=60)
    pair.server.send("stream_send", peer=pair.client.node_id, stream_id=13, count=count, size=1024)
    timer = later(0.05, lambda: pair.veth.set_mtu(1280))
    try:
        pair.server.result(70, "stream_send")
        got = pair.client.result(70, "stream_recv")
    finally:
        timer.cancel()
    assert got["unique"] == count and got["duplicates"] == 0, f"{got}; {pair.impairment()}"


@pytest.mark.short
def test_a_node_bound_to_the_ipv6_wildcard_serves_an_ipv4_and_an_ipv6_peer_at_once():
    """The IPv4 peer reaches it at 127.0.0.1 (it sees the peer at a mapped address), the IPv6
    one at ::1; both streams and calls at once, each answered on its own session."""
    hub = Peer(None, "[::]:0", "hub")
    peers = []
    try:
        port = hub.addr.rsplit(":", 1)[1]
        for name, bind, dial in (("v4", "127.0.0.1:0", f"127.0.0.1:{port}"), ("v6", "[::1]:0", f"[::1]:{port}")):
            p = Peer(None, bind, name)
            peers.append(p)
            hub.send("accept", peer=p.node_id)
            p("connect", addr=dial, key=hub.key, peer=hub.node_id)
            hub.result(30, "accept")
        hub("start")
        for p in peers:
            p("start")
        assert hub("peer_count") == 2
        hub("serve")
        count = 20_000
        hub.send("stream_recv", count=2 * count, within=60)
        for i, p in enumerate(peers):
            p.send("stream_send", peer=hub.node_id, stream_id=30 + i, count=count, size=1024, base=i * count)
        for p in peers:
            p.result(70, "stream_send")
        got = hub.result(70, "stream_recv")
        assert got["unique"] == 2 * count and got["duplicates"] == 0, got
        for p in peers:
            p.send("unary", peer=hub.node_id, count=500, threads=4, deadline_ms=5000)
        for p in peers:
            calls = p.result(60, "unary")
            assert calls["ok"] == 500, f"{p.name}: {calls}"
    finally:
        for p in peers + [hub]:
            p.close()
