"""A reliable stream paces its sender to the program that polls it: a slow consumer slows the
sender down and loses nothing; a fire-and-forget stream still drops what its queue cannot hold."""

import asyncio
import struct
import threading
import time

import pytest
import vyx

from mesh_helpers import connect_pair, mesh, poll_until

STREAM = 5


@pytest.fixture
def pair():
    a, b = mesh(), mesh()
    connect_pair(a, b)
    a.start()
    b.start()
    yield a, b
    a.shutdown()
    b.shutdown()


def numbered(n, size):
    pad = b"." * (size - 8)
    return [struct.pack("<Q", i) + pad for i in range(n)]


class Sender:
    """Sends the events in lists of `batch` with send_blocking on a thread of its own."""

    def __init__(self, node, stream, events, batch=500):
        self.error = None
        self.done = threading.Event()

        def run():
            try:
                for i in range(0, len(events), batch):
                    node.send_blocking(stream, events[i : i + batch])
            except Exception as e:  # noqa: BLE001 - the test looks at it
                self.error = e
            self.done.set()

        self.thread = threading.Thread(target=run)
        self.thread.start()

    def join(self, timeout):
        self.thread.join(timeout)
        assert not self.thread.is_alive(), "the sender is still blocked"


def consume(node, shard, until, limit=100, pause=0.002, quiet=1.0, stop_when=None):
    """Polls `limit` events at a time with a pause after each poll (a consumer slower than its
    sender) until `until` events were taken, or nothing came for `quiet` seconds."""
    got = []
    last = time.monotonic()
    while len(got) < until and time.monotonic() - last < quiet:
        events = node.poll_shard(shard, limit)
        if events:
            got += [struct.unpack_from("<Q", e.raw_bytes)[0] for e in events]
            last = time.monotonic()
            if stop_when and stop_when(got):
                break
        time.sleep(pause)
    return got


@pytest.mark.parametrize("count,size", [(600_000, 100), (200_000, 1024)])
def test_a_slow_consumer_of_a_reliable_stream_gets_every_event_once_in_order(pair, count, size):
    a, b = pair
    stream = b.open_stream(a.node_id, STREAM, reliability="reliable")
    sender = Sender(b, stream, numbered(count, size))
    got = consume(a, a.shard_for_stream(STREAM), count, quiet=5.0)
    sender.join(10)
    assert sender.error is None
    assert len(got) == count and got == list(range(count))
    assert a.poll_shard(a.shard_for_stream(STREAM), 10) == []


def test_a_fire_and_forget_stream_still_drops_what_its_queue_cannot_hold(pair):
    a, b = pair
    count = 300_000
    stream = b.open_stream(a.node_id, STREAM)
    sender = Sender(b, stream, numbered(count, 100))
    sender.join(60)
    got = consume(a, a.shard_for_stream(STREAM), count, limit=10_000, pause=0)
    assert sender.error is None
    # The queue held its 65,536 events and dropped the rest; what came is in order.
    assert 65_536 <= len(got) < count and got == sorted(got)


def test_a_sender_waits_while_its_consumer_pauses_and_resumes_after(pair):
    a, b = pair
    count = 50_000
    shard = a.shard_for_stream(STREAM)
    stream = b.open_stream(a.node_id, STREAM, reliability="reliable")
    sender = Sender(b, stream, numbered(count, 100))
    first = consume(a, shard, count, limit=1000, stop_when=lambda got: len(got) >= 5_000)
    time.sleep(3)  # the consumer stops; the sender is held at one window
    assert not sender.done.is_set()
    held = b.stream_stats(a.node_id, STREAM)
    assert held.tx_credit_remaining < 8192  # no room for another packet
    rest = consume(a, shard, count - len(first), limit=1000)
    sender.join(10)
    assert sender.error is None
    assert first + rest == list(range(count))


def test_closing_the_stream_ends_a_send_blocked_on_credit(pair):
    a, b = pair
    stream = b.open_stream(a.node_id, STREAM, reliability="reliable")
    sender = Sender(b, stream, numbered(20_000, 100))  # far more than one window; nobody polls
    time.sleep(1)
    assert not sender.done.is_set()
    began = time.monotonic()
    b.close_stream(a.node_id, STREAM)
    sender.join(10)
    assert time.monotonic() - began < 5
    assert isinstance(sender.error, vyx.NotConnectedError)


def test_shutting_the_sender_down_ends_a_send_blocked_on_credit(pair):
    a, b = pair
    stream = b.open_stream(a.node_id, STREAM, reliability="reliable")
    sender = Sender(b, stream, numbered(20_000, 100))  # nobody polls: the send waits for credit
    time.sleep(1)
    assert not sender.done.is_set()
    began = time.monotonic()
    b.shutdown()
    sender.join(10)
    assert time.monotonic() - began < 5
    assert isinstance(sender.error, RuntimeError)
    assert "shut down" in str(sender.error)


@pytest.mark.parametrize("events", [[b"x" * 100] * 200, [b"x" * 2006] * 6],
                         ids=["many small events", "events that fill a packet past the window"])
def test_a_list_whose_first_packet_outgrows_the_window_waits_its_back_offs_and_stops_when_cancelled(pair, events):
    # With a window smaller than the list's first packet the packet can never take its credit.
    # Before, each wait between tries found the window's worth there and returned at once, so
    # send_blocking spun at full speed for good (five seconds of processor in five seconds), its
    # tries uncounted, and a cancel never reached it: the cancelled send went on spinning.
    a, b = pair
    stream = vyx.AsyncVyxMesh(a).open_stream(b.node_id, 13, reliability="reliable", window_bytes=4096)

    async def main():
        used = time.process_time()
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(stream.send_blocking(events), 0.5)
        assert time.process_time() - used < 0.3
        before = a.stream_stats(b.node_id, 13).backpressure_events
        await asyncio.sleep(0.5)
        assert a.stream_stats(b.node_id, 13).backpressure_events == before  # the cancelled send stopped
        await stream.send_blocking([b"x" * 2006])  # a packet inside the window still goes

    asyncio.run(main())
    assert [e.raw_bytes for e in poll_until(b, 1)] == [b"x" * 2006]
