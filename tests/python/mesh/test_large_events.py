"""Events past one packet from Python: every send form carries them in pieces to a peer that
takes pieces (every node here does), bytes equal, once and in their place among small events;
past the limit of a message in pieces the call refuses before anything leaves."""

import asyncio
import os
import time

import pytest

import vyx
from mesh_helpers import connect_pair, mesh

LIMIT = 8 * 1024 * 1024
SIZES = [8 * 1024 + 1, 64 * 1024, 1024 * 1024, LIMIT]


@pytest.fixture(scope="module")
def pair():
    """b sends to a on streams and pushes; a publishes on "big", which b subscribed to."""
    a, b = mesh(), mesh()
    connect_pair(a, b)
    a.start()
    b.start()
    a.register_channel("big")
    b.subscribe_channel(a.node_id, "big")
    yield a, b
    a.shutdown()
    b.shutdown()


def received(node, count, timeout=20.0):
    """Exactly `count` events: waits for them, then a moment longer for any copy."""
    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += node.poll(16)
        time.sleep(0.002)
    time.sleep(0.05)
    got += node.poll(16)
    assert all(e.dedup_id is None for e in got)  # only the Redis stream back end stores one
    return [e.raw_bytes for e in got]


def mixed(size):
    """Small events around two large ones: the large ones must take their places."""
    big = [os.urandom(size), os.urandom(size)]
    return [b"s0", big[0], b"s1", b"s2", big[1], b"s3"]


def on_stream(send, reliability):
    def run(a, b, events, stream_id):
        stream = b.open_stream(a.node_id, stream_id, reliability=reliability)
        send(b, stream, events)
        return a
    return run


def on_async_stream(a, b, events, stream_id):
    async def main():
        stream = vyx.AsyncVyxMesh(b).open_stream(a.node_id, stream_id, reliability="reliable")
        await stream.send(events)
    asyncio.run(main())
    return a


def by_push(a, b, events, _):
    # A push carries text: the event's hex digits, cut to its size.
    for e in events:
        b.push_to(a.local_addr, e.hex()[: len(e)])
    return a


def by_publish(a, b, events, _):
    # A publish does not wait for a member's credit: one right behind a large event can find the
    # window still full and report the member backpressured, with nothing sent. It is sent again,
    # as a publisher would.
    for e in events:
        deadline = time.monotonic() + 20
        while True:
            try:
                report = a.publish("big", e, reliability="reliable")
                break
            except vyx.ChannelError as err:
                if "backpressured" not in str(err) or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)
        assert report == {"attempted": 1, "delivered": 1, "errors": []}
    return b


FORMS = {
    "send_on_stream-reliable": on_stream(lambda b, s, ev: b.send_on_stream(s, ev), "reliable"),
    "send_on_stream-fire_and_forget": on_stream(lambda b, s, ev: b.send_on_stream(s, ev), "fire_and_forget"),
    "send_blocking": on_stream(lambda b, s, ev: b.send_blocking(s, ev), "reliable"),
    "send_with_retry": on_stream(lambda b, s, ev: b.send_with_retry(s, ev), "fire_and_forget"),
    "async-send": on_async_stream,
    "push_to": by_push,
    "publish": by_publish,
}


def expected(form, events):
    return [e.hex()[: len(e)].encode() for e in events] if form == "push_to" else events


@pytest.mark.parametrize("size", SIZES, ids=lambda n: str(n))
@pytest.mark.parametrize("form", list(FORMS))
def test_large_events_arrive_whole_once_and_in_order(pair, form, size):
    a, b = pair
    events = mixed(size)
    receiver = FORMS[form](a, b, events, 100 + list(FORMS).index(form))
    assert received(receiver, len(events)) == expected(form, events)


@pytest.mark.parametrize("form", list(FORMS))
def test_an_event_past_the_limit_is_refused_in_the_call_and_nothing_leaves(pair, form):
    a, b = pair
    with pytest.raises(ValueError, match="payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces$"):
        FORMS[form](a, b, [b"x" * (LIMIT + 1)] if form in ("push_to", "publish") else [b"before", b"x" * (LIMIT + 1)],
                    200 + list(FORMS).index(form))
    assert received(a, 0, 0.1) == [] and received(b, 0, 0.1) == []
