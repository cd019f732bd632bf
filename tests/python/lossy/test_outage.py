"""A path that carries nothing for a few seconds while a session is busy (a cable pulled, a
Wi-Fi roam, a tunnel re-keying), shorter than the session time-out: what was in flight is held
and resent until the path carries again, and the stream, the calls and the fetch go on."""

import threading
import time

import pytest

from lossy_lab import Pair


@pytest.fixture
def pair(request):
    p = Pair("relay-clean")
    request.addfinalizer(p.close)
    return p


def outage(pair, start, seconds):
    """Cuts the path `start` s from now, for `seconds`."""
    def run():
        time.sleep(start)
        pair.relay.cut(True)
        time.sleep(seconds)
        pair.relay.cut(False)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t


def cut_on_the_way_to_the_client(pair):
    """The datagrams the outage took from the server's side (the stream's and the replies')."""
    return pair.relay.counts_now()["to_client"]["cut"] > 0


@pytest.mark.short
@pytest.mark.parametrize("seconds", [4, 8])
def test_a_stream_goes_on_across_an_outage_with_nothing_lost(pair, seconds):
    """Held packets used to be given up 5 s after they were first sent, at a time-out that came
    before any resend after the path was back: the stream resumed past them and 46 events of
    300,000 were gone, the sender told nothing. And the outage was taken for a path that drops
    large datagrams: held packets that had arrived (their acknowledgements lost) went again cut
    in parts of new numbers, and 7-13 events came twice."""
    count = 300_000
    pair.client.send("stream_recv", count=count, within=90)
    pair.server.send("stream_send", peer=pair.client.node_id, stream_id=41, count=count, size=1024, batch=16)
    t = outage(pair, 0.05, seconds)
    sent = pair.server.result(100, "stream_send")
    got = pair.client.result(100, "stream_recv")
    t.join()
    assert sent["seconds"] > seconds, f"the stream ended before the path came back: {sent}"
    assert got["unique"] == count and got["duplicates"] == 0, f"{got}; {pair.impairment()}"
    assert cut_on_the_way_to_the_client(pair), pair.impairment()


def test_calls_and_a_blob_fetch_go_on_across_an_outage(pair):
    pair.server("serve")
    held = pair.server("blob_hold", 60, size=64 << 20, seed=9)
    pair.client.send("blob_fetch", holder=pair.server.node_id, ref=held["ref"])
    t = outage(pair, 0.05, 4)
    got = pair.client.result(120, "blob_fetch")
    t.join()
    assert got["sha256"] == held["sha256"] and got["seconds"] > 4, got
    # Calls sent into the outage wait for the path and are answered once it is back.
    pair.client.send("unary", peer=pair.server.node_id, count=400, threads=8, deadline_ms=15000)
    t = outage(pair, 0.0, 4)
    calls = pair.client.result(60, "unary")
    t.join()
    assert calls["ok"] == 400 and not calls["errors"], calls
    assert calls["seconds"] > 4, f"the calls ended before the outage: {calls}"
