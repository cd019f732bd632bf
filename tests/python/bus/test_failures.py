"""Failures reach the caller: flush as a delivery barrier against a private redis-server that is
killed, paused and restarted, losses and unconfirmed batches in the flush's error, polls of a
dead server, events the server cannot take, and values that are not JSON. Every figure of
what was stored comes from the server itself (XLEN)."""

import math
import os
import subprocess
import sys
import time

import pytest

import vyx
from conftest import flushes, wait_for

SHARDS = 4


def open_bus(server, prefix, **kwargs):
    return vyx.Vyx(num_shards=SHARDS, redis_url=server.url, redis_prefix=prefix, **kwargs)


def test_flush_returns_once_every_event_is_stored(private_redis, stream_prefix):
    bus = open_bus(private_redis, stream_prefix)
    try:
        for start in range(0, 100_000, 10_000):
            assert bus.ingest_raw_batch([f'{{"i": {i}}}' for i in range(start, start + 10_000)]) == 10_000
        bus.flush()
        assert private_redis.stored(stream_prefix, SHARDS) == 100_000
        assert bus.stats().events_dropped == 0
    finally:
        bus.shutdown()


def test_a_killed_server_fails_every_flush_and_poll_until_it_is_back(private_redis, stream_prefix):
    bus = open_bus(private_redis, stream_prefix)
    try:
        bus.ingest_raw_batch(["before"] * 100)
        bus.flush()
        private_redis.kill()

        for i in range(1000):
            bus.ingest_raw(f'{{"i": {i}}}')  # ingest cannot know
        with pytest.raises(RuntimeError) as lost:
            bus.flush()
        s = bus.stats()
        # Each event is known lost (never sent) or unconfirmed (sent as the connection broke).
        assert s.events_dropped + s.events_unconfirmed == 1000
        text = str(lost.value)
        assert text.startswith("flush: ")
        if s.events_dropped:
            assert f"{s.events_dropped} events in " in text and "are lost (last cause: " in text

        # Nothing new was lost, but the server is still gone.
        with pytest.raises(RuntimeError, match="^flush: connection error: "):
            bus.flush()
        with pytest.raises(RuntimeError, match="^adapter error: "):
            bus.poll(10)

        private_redis.start()
        assert wait_for(lambda: flushes(bus))
        bus.ingest_raw_batch(["after"] * 500)
        bus.flush()
        assert private_redis.stored(stream_prefix, SHARDS) == 500  # the crash took the rest
    finally:
        bus.shutdown()


def test_batches_timed_out_on_a_paused_server_are_unconfirmed_not_dropped(private_redis, stream_prefix):
    bus = open_bus(private_redis, stream_prefix, redis_command_timeout_ms=300)
    try:
        private_redis.pause()
        bus.ingest_raw_batch(["x"] * 5000)
        with pytest.raises(RuntimeError) as unconfirmed:
            bus.flush()
        assert "5000 events in " in str(unconfirmed.value)
        assert "are unconfirmed" in str(unconfirmed.value)
        s = bus.stats()
        assert (s.events_unconfirmed, s.events_dropped) == (5000, 0)

        # Resumed, the server carries out what it was sent: nothing was lost.
        private_redis.resume()
        assert wait_for(lambda: private_redis.stored(stream_prefix, SHARDS) == 5000)
        bus.flush()
        assert bus.stats().events_dropped == 0
    finally:
        private_redis.resume()
        bus.shutdown()


def test_a_backlog_of_batches_to_a_paused_server_waits_out_one_command_time_out_not_one_each(private_redis, stream_prefix):
    """A batch's command time-out counts the connection's silence, not the batch's own: a batch
    sent while earlier ones wait on a server that has said nothing since waits only for the rest
    of it. Each used to wait out a time-out of its own in turn: with 50,000 small events (tens of
    batches a shard) behind a stopped server the flush ran into its 30 s flush_timeout and the
    shutdown took 5-12 s more."""
    bus = open_bus(private_redis, stream_prefix)  # the default command time-out of 1 s
    try:
        bus.ingest_raw("first")
        bus.flush()
        private_redis.pause()
        for _ in range(50_000):
            bus.ingest_raw("x")
        started = time.monotonic()
        with pytest.raises(RuntimeError) as failed:
            bus.flush()
        assert "50000 events in " in str(failed.value) and "are unconfirmed" in str(failed.value)
        bus.shutdown()
        assert time.monotonic() - started < 8
    finally:
        private_redis.resume()
        bus.shutdown()
    after = open_bus(private_redis, stream_prefix + "-after")  # the server answers again at once
    try:
        after.ingest_raw("y")
        after.flush()
    finally:
        after.shutdown()


def test_a_flush_past_its_time_out_says_how_many_events_are_not_delivered(private_redis, stream_prefix):
    bus = open_bus(private_redis, stream_prefix, redis_command_timeout_ms=3000, flush_timeout_ms=300)
    try:
        private_redis.pause()
        bus.ingest_raw_batch(["x"] * 700)
        started = time.monotonic()
        with pytest.raises(RuntimeError) as timed_out:
            bus.flush()
        assert 0.3 <= time.monotonic() - started < 2
        assert str(timed_out.value) == ("flush: fatal error: flush timed out after 300 ms (flush_timeout): "
                                        "700 events were not yet delivered to the back end")
        private_redis.resume()
        bus.flush()
        assert private_redis.stored(stream_prefix, SHARDS) == 700
    finally:
        private_redis.resume()
        bus.shutdown()


def test_an_event_larger_than_the_server_takes_is_refused_at_ingest(private_redis, stream_prefix):
    assert private_redis.command("CONFIG", "SET", "proto-max-bulk-len", "1048576") == b"+OK"
    bus = open_bus(private_redis, stream_prefix)
    try:
        limit = 1048576 - 64
        with pytest.raises(RuntimeError) as refused:
            bus.ingest_raw('"' + "x" * (limit - 1) + '"')
        assert str(refused.value) == (
            "event too large: 1048513 bytes, and the back end takes at most 1048512 bytes per event "
            "(the server's proto-max-bulk-len of 1048576 bytes, less 64 for the record)")
        bus.ingest_raw('"' + "x" * (limit - 2) + '"')
        bus.ingest_raw_batch(["1", "2", "3"])
        bus.flush()
        assert private_redis.stored(stream_prefix, SHARDS) == 4
    finally:
        bus.shutdown()


def test_an_event_whose_stored_form_is_larger_than_the_server_takes_is_refused_at_ingest(private_redis, stream_prefix):
    # Text that is not one JSON value is stored as a JSON string, every quote escaped: a
    # record twice its size. The server refuses a bulk string past its limit by closing the
    # connection, which failed every request on it and, retried, failed again each time.
    assert private_redis.command("CONFIG", "SET", "proto-max-bulk-len", "1048576") == b"+OK"
    bus = open_bus(private_redis, stream_prefix)
    try:
        limit = 1048576 - 64
        fits = (limit - 2) // 2  # quotes: two bytes each, between the string's own two
        with pytest.raises(RuntimeError) as refused:
            bus.ingest_raw('"' * (fits + 1))
        assert str(refused.value) == (
            f"event too large: {fits + 1} bytes ({2 * fits + 4} as stored), and the back end takes at most "
            f"{limit} bytes per event (the server's proto-max-bulk-len of 1048576 bytes, less 64 for the record)")
        assert bus.ingest_raw_batch(['"' * (fits + 1), "1"]) == 1
        bus.ingest_raw('"' * fits)
        bus.ingest_raw('\x01' * ((limit - 2) // 6))  # six bytes each: \u0001
        bus.flush()
        assert bus.stats().events_unconfirmed == 0
        assert private_redis.stored(stream_prefix, SHARDS) == 3
        raws = sorted((e.raw for e in bus.poll(10).events), key=len)
        assert raws == ["1", '\x01' * ((limit - 2) // 6), '"' * fits]
    finally:
        bus.shutdown()


@pytest.mark.parametrize("event", [
    {"v": math.nan},
    {"v": math.inf},
    {"v": [1, -math.inf]},
    {"v": "\ud800"},
    {"v": "a\udc00b"},
    {"\udbff": 1},
    {"v": "\ud800\ud800\udc00"},  # a high surrogate before a pair
])
def test_ingest_refuses_values_that_are_not_json(event):
    with vyx.Vyx(num_shards=1) as bus:
        with pytest.raises(ValueError):
            bus.ingest(event)
        assert bus.stats().events_ingested == 0


def test_ingest_keeps_text_that_only_looks_like_an_escape(redis, stream_prefix, poll_stored):
    with vyx.Vyx(num_shards=1, redis_url=redis.url, redis_prefix=stream_prefix) as bus:
        bus.ingest({"v": "\\ud800"})  # a backslash, then text
        bus.ingest({"v": "\U0001F600"})  # written as a surrogate pair
        assert sorted(e.parse()["v"] for e in poll_stored(bus, 2)) == ["\\ud800", "\U0001F600"]


def test_an_absurd_ring_capacity_names_the_option_and_its_limit():
    with pytest.raises(ValueError, match=r"ring_buffer_capacity must be <= 67108864 \(2\^26 slots per shard\)"):
        vyx.Vyx(ring_buffer_capacity=2 ** 40)
    with pytest.raises(ValueError, match="flush_timeout must be > 0"):
        vyx.Vyx(flush_timeout_ms=0)


def test_a_batch_and_a_page_of_large_events_slower_to_cross_than_the_command_time_out_go_through(private_redis, stream_prefix):
    # 32 events of 8 MiB in one batch: a transaction of 256 MiB, and one XRANGE reply as large,
    # which takes seconds to cross. The limit counts only silence (the server also answers each
    # command of a transaction as it reads it), so the page is read; every poll used to time
    # out, and the events could not be read with that limit at all.
    # The server's own work on such a transaction is silence too (a fraction of a second here);
    # on a loaded machine it could wait out the limit for a processor, so the test raises the
    # server's priority where it is allowed to.
    try:
        os.setpriority(os.PRIO_PROCESS, private_redis.pid, -10)
    except PermissionError:
        pass
    bus = vyx.Vyx(num_shards=1, redis_url=private_redis.url, redis_prefix=stream_prefix,
                  redis_command_timeout_ms=1000)
    try:
        payload = '"' + "x" * (8 * 1024 * 1024 - 2) + '"'
        bus.ingest_raw_batch([payload] * 32)
        bus.flush()
        assert bus.stats().events_unconfirmed == 0
        # The page ends at the 64 MiB budget: seven such events a page, the next continuing.
        page = bus.poll(100)
        assert len(page) == 7 and page.has_more
        assert all(e.raw == payload for e in page.events)
        total = len(page)
        while page.has_more:
            page = bus.poll(100, cursor=page.next_id)
            total += len(page)
        assert total == 32
        # A stopped server is still given up on after the time limit.
        private_redis.pause()
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="XRANGE timeout"):
            bus.poll(100)
        assert time.monotonic() - started < 3
    finally:
        private_redis.resume()
        bus.shutdown()


def test_an_event_past_512_mib_on_a_server_that_takes_it_reads_back(private_redis, stream_prefix):
    # A server whose proto-max-bulk-len is raised stores it, and the reply that brings it back
    # is one bulk string as large: the reader refused any past 512 MiB as malformed, so every
    # poll broke the connection and the shard never read past the event.
    assert private_redis.command("CONFIG", "SET", "proto-max-bulk-len", str(600 << 20)) == b"+OK"
    bus = vyx.Vyx(num_shards=1, redis_url=private_redis.url, redis_prefix=stream_prefix,
                  redis_command_timeout_ms=10000)
    try:
        size = (512 << 20) + 1024
        bus.ingest_raw('"' + "z" * (size - 2) + '"')
        bus.ingest_raw('{"after":1}')
        bus.flush()
        # Past the page's byte budget it comes alone, and the poll after it goes on.
        page = bus.poll(10)
        assert [len(e.raw) for e in page.events] == [size] and page.has_more
        assert page.events[0].raw[:3] == '"zz' and page.events[0].raw[-3:] == 'zz"'
        page = bus.poll(10, cursor=page.next_id)
        assert [e.raw for e in page.events] == ['{"after":1}'] and not page.has_more
    finally:
        bus.shutdown()


READER = """
import resource, sys
import vyx
bus = vyx.Vyx(num_shards=1, redis_url=sys.argv[1], redis_prefix=sys.argv[2], redis_command_timeout_ms=10000,
              redis_max_page_bytes=int(sys.argv[3]), ring_buffer_capacity=1024)
cursor, seen, pages = None, 0, 0
while True:
    page, e = bus.poll(1000, cursor=cursor), None
    for e in page.events:
        assert len(e.raw) == 4 << 20 and int(e.raw[1:7]) == seen, (seen, e.raw[:8])
        seen += 1
    pages += 1
    cursor, more = page.next_id or cursor, page.has_more
    del page, e
    if not more:
        break
bus.shutdown()
print(seen, pages, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024)
"""


def test_a_poll_of_large_events_comes_in_pages_bounded_by_bytes(private_redis, stream_prefix):
    # 48 events of 4 MiB read with poll(1000): with a budget of 16 MiB in pages of three, and
    # with one so large that the whole stream comes as one reply of 192 MiB, as every page did
    # before pages had a byte budget. Both read every event once, in order.
    bus = vyx.Vyx(num_shards=1, redis_url=private_redis.url, redis_prefix=stream_prefix,
                  redis_command_timeout_ms=10000)
    try:
        for start in range(0, 48, 16):
            bus.ingest_raw_batch(['"%06d' % i + "x" * ((4 << 20) - 8) + '"' for i in range(start, start + 16)])
            bus.flush()
        assert bus.stats().events_unconfirmed == 0
    finally:
        bus.shutdown()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    figures = {}
    for budget in (16 << 20, 1 << 40):
        out = subprocess.run([sys.executable, "-c", READER, private_redis.url, stream_prefix, str(budget)], env=env,
                             capture_output=True, text=True, timeout=600)
        assert out.returncode == 0, out.stderr
        figures[budget] = tuple(map(int, out.stdout.split()))
    (seen, pages, _), (seen_all, one, _) = figures[16 << 20], figures[1 << 40]
    assert seen == seen_all == 48 and pages >= 16 and one == 1
    # The peaks themselves (figures[...][2], in MiB) vary with which runtime thread's allocator
    # arena held each page (358 to 625 bounded, 630 to 695 unbounded, in runs here), so they
    # are not compared; bench/bus_redis_page.py measures them over a larger stream.
