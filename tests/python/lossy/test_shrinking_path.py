"""A path whose MTU shrinks while a session carries traffic: a veth link lowered from 9,000 to
1,500 bytes (the sender's kernel then refuses larger datagrams as too long), and a relay that
starts dropping every datagram over 1,472 bytes without a word (a tunnel come up on the way, a
router that drops fragments). A stream of 1-8 KiB events and a blob fetch go on across the
change with nothing lost."""

import threading
import time

import pytest

from conftest import needs_link
from lossy_lab import Pair

SIZES = [1024 * k for k in range(1, 8)] + [8000]  # up to the largest event of one packet


def shrink(pair):
    if pair.veth:
        pair.veth.set_mtu(1500)
    else:
        pair.relay.set_cap(1500 - 28)


def shrunk(pair):
    """What shows the change reached the traffic: datagrams the relay dropped as oversize."""
    if pair.relay:
        c = pair.relay.counts_now()
        return c["to_target"]["oversize"] + c["to_client"]["oversize"] > 0
    return True


@pytest.fixture(params=["veth9000", "relay-clean"])
def pair(request):
    needs_link(request.param)
    p = Pair(request.param)
    request.addfinalizer(p.close)
    return p


def later(seconds, what):
    t = threading.Timer(seconds, what)
    t.start()
    return t


def stream_across_the_change(pair, count, stream_id, change_at):
    """A stream of `count` events of SIZES, the path shrunk `change_at` s in: what arrived."""
    pair.client.send("stream_recv", count=count, within=90)
    pair.server.send("stream_send", peer=pair.client.node_id, stream_id=stream_id, count=count, size=0, sizes=SIZES,
                     batch=16)
    timer = later(change_at, lambda: shrink(pair))
    try:
        sent = pair.server.result(100, "stream_send")
        got = pair.client.result(100, "stream_recv")
    finally:
        timer.cancel()
    assert sent["seconds"] > change_at, f"the stream ended before the change: {sent}"
    assert got["unique"] == count and got["duplicates"] == 0, f"{got}; {pair.impairment()}"
    return got


def test_a_stream_of_1_to_8_kib_events_goes_on_across_the_change(pair):
    got = stream_across_the_change(pair, 60_000, 21, 0.2)
    # A bus stream's reliable mode hands packets on as they arrive, so its order is reported,
    # not required; the call below checks the order of a stream that promises it.
    print(f"{pair.name}: {got['out_of_order']} events arrived behind a later one")
    assert shrunk(pair), pair.impairment()


def test_a_streaming_call_keeps_its_order_across_the_change(pair):
    """Call frames of a reliable stream reach their handler in the order they were sent, also
    those of packets cut on their resend. On the veth link the first chunks after the change are
    refused by the sender's kernel as too long: they keep their place in the stream and go
    again cut, with no gap the handler would wait on."""
    pair.server("serve")
    timer = later(0.01, lambda: shrink(pair))
    try:
        got = pair.client("server_stream", 70, peer=pair.server.node_id, chunks=1000, size=6000, deadline_ms=60000)
    finally:
        timer.cancel()
    assert got["chunks"] == 1000 and got["in_order"], f"{got}; {pair.impairment()}"
    assert shrunk(pair), pair.impairment()


def test_a_blob_fetch_goes_on_across_the_change(pair):
    # On the jumbo link 64 MiB can arrive within the 50 ms before the change: send more there.
    held = pair.server("blob_hold", 60, size=(192 if pair.veth else 64) << 20, seed=7)
    pair.client.send("blob_fetch", holder=pair.server.node_id, ref=held["ref"])
    timer = later(0.05, lambda: shrink(pair))
    try:
        got = pair.client.result(120, "blob_fetch")
    finally:
        timer.cancel()
    assert got["seconds"] > 0.05, f"the fetch ended before the change: {got}"
    assert got["sha256"] == held["sha256"], f"{got}; {pair.impairment()}"
    assert shrunk(pair), pair.impairment()


def test_a_stream_on_a_slow_path_goes_on_across_the_change():
    """On a path with a round trip of half a second a held packet's time-outs double from an
    RTO of over 500 ms: its fourth, which brings the fall on a faster path, would come after the
    packet is given up. The last try before giving a large packet up brings the fall instead."""
    pair = Pair("relay-slow")
    try:
        stream_across_the_change(pair, 200, 22, 1.0)
        assert shrunk(pair), pair.impairment()
    finally:
        pair.close()
