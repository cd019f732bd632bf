"""Retried hand-offs and the de-duplication ids readers see: a private redis-server paused
(SIGSTOP) under a producer whose batches time out, with and without max_dispatch_retries; every
copy the server ends up holding carries its event's dedup_id, so a reader that filters on it
sees each ingested event once, also across a producer process killed while it retries and
started again."""

import collections
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import vyx
from conftest import wait_for

SHARDS = 2


def open_bus(server, prefix, **kwargs):
    return vyx.Vyx(num_shards=SHARDS, redis_url=server.url, redis_prefix=prefix, redis_command_timeout_ms=300,
                   **kwargs)


def read_all(bus):
    """Every event the streams hold, paging through them with the cursor."""
    events, cursor = [], None
    while True:
        page = bus.poll(1000, cursor=cursor)
        events += page.events
        if not page.has_more:
            return events
        cursor = page.next_id


def test_polled_events_carry_the_id_written_with_them(redis, stream_prefix, poll_stored):
    bus = vyx.Vyx(num_shards=SHARDS, redis_url=redis.url, redis_prefix=stream_prefix)
    try:
        bus.ingest_raw_batch([json.dumps({"n": n}) for n in range(10)])
        events = poll_stored(bus, 10).events
        assert len(events) == 10
        ids = [e.dedup_id for e in events]
        assert len(set(ids)) == 10
        # The producer's nonce, the shard, the batch's first sequence number, the index in it.
        nonces = set()
        for e in events:
            m = re.fullmatch(r"([0-9a-f]+):(\d+):(\d+):(\d+)", e.dedup_id)
            assert m, e.dedup_id
            assert int(m.group(2)) == e.shard_id
            nonces.add(m.group(1))
        assert len(nonces) == 1
        # Entries written by another producer without the field read back as None.
        assert redis.command("XADD", f"{stream_prefix}:shard:0", "*", "d",
                             '{"r":{"n":99},"t":1,"s":0}').startswith(b"$")
        assert [e.dedup_id for e in read_all(bus) if e.parse() == {"n": 99}] == [None]
    finally:
        bus.shutdown()


@pytest.mark.parametrize("value, error", [(-1, OverflowError), (1 << 32, OverflowError), ("3", TypeError),
                                          (1.0, TypeError)])
def test_max_dispatch_retries_is_an_unsigned_32_bit_count(value, error):
    with pytest.raises(error) as refused:
        vyx.Vyx(num_shards=1, max_dispatch_retries=value)
    assert refused.value.__notes__ == ["while processing 'max_dispatch_retries'"]


def test_retries_outlast_a_short_pause_and_readers_drop_the_copies(private_redis, stream_prefix):
    bus = open_bus(private_redis, stream_prefix, max_dispatch_retries=8)
    sent = [json.dumps({"n": n}) for n in range(2000)]
    resume = threading.Timer(1.0, private_redis.resume)
    try:
        private_redis.pause()
        resume.start()
        bus.ingest_raw_batch(sent)
        # Every batch was taken by a later attempt: nothing is reported unconfirmed.
        bus.flush()
        s = bus.stats()
        assert (s.events_unconfirmed, s.events_dropped) == (0, 0)
        # The attempts that timed out were carried out by the server once it ran again, so it
        # may hold copies; each copy carries its event's id.
        events = read_all(bus)
        assert len(events) >= len(sent)
        dedup = vyx.RedisStreamDedup()
        once = [e.raw for e in events if not dedup.is_duplicate(e.dedup_id)]
        assert sorted(once) == sorted(sent)
    finally:
        resume.cancel()
        private_redis.resume()
        bus.shutdown()


@pytest.mark.parametrize("retries", [0, 5])
def test_retries_carry_batches_over_a_server_restart(private_redis, stream_prefix, retries):
    bus = vyx.Vyx(num_shards=SHARDS, redis_url=private_redis.url, redis_prefix=stream_prefix,
                  max_dispatch_retries=retries)
    restart = threading.Timer(1.0, private_redis.start)
    try:
        private_redis.kill()
        restart.start()
        bus.ingest_raw_batch(["1"] * 1000)
        if retries:
            # Written once the server is back: with no connection nothing was sent before.
            bus.flush()
            assert private_redis.stored(stream_prefix, SHARDS) == 1000
        else:
            # Known lost once the bus has seen the connection close; a batch written in the
            # moment before it has (the write itself failing) is counted unconfirmed instead.
            with pytest.raises(RuntimeError, match="1000 events in .* are (lost|unconfirmed)"):
                bus.flush()
            stats = bus.stats()
            assert stats.events_dropped + stats.events_unconfirmed == 1000
    finally:
        restart.join()
        bus.shutdown()


@pytest.mark.parametrize("retries", [0, 2])
def test_a_batch_past_its_last_retry_is_unconfirmed_and_written_at_most_once_per_attempt(
        private_redis, stream_prefix, retries):
    bus = open_bus(private_redis, stream_prefix, max_dispatch_retries=retries)
    try:
        private_redis.pause()
        bus.ingest_raw_batch(["1"] * 500)
        with pytest.raises(RuntimeError, match="500 events in .* are unconfirmed"):
            bus.flush()
        assert bus.stats().events_unconfirmed == 500
        private_redis.resume()
        assert wait_for(lambda: len(read_all(bus)) >= 500)
        bus.flush()
        copies = collections.Counter(e.dedup_id for e in read_all(bus))
        assert len(copies) == 500
        assert max(copies.values()) <= retries + 1
    finally:
        private_redis.resume()
        bus.shutdown()


PRODUCER = """
import sys, vyx
url, prefix, tag = sys.argv[1:]
bus = vyx.Vyx(num_shards=2, redis_url=url, redis_prefix=prefix, redis_command_timeout_ms=300,
              max_dispatch_retries=3)
print("ready", flush=True)
sys.stdin.readline()
bus.ingest_raw_batch(['{"from": "%s", "n": %d}' % (tag, n) for n in range(300)])
print("ingested", flush=True)
bus.flush()
print("flushed", flush=True)
"""


@pytest.mark.parametrize("resumed_first", [False, True], ids=["killed_while_stopped", "killed_after_resume"])
def test_a_producer_killed_while_retrying_and_started_again_leaves_no_duplicates_past_the_ids(
        private_redis, stream_prefix, resumed_first):
    def producer(tag):
        return subprocess.Popen([sys.executable, "-c", PRODUCER, private_redis.url, stream_prefix, tag],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=dict(os.environ))

    # The first producer's batches time out on the stopped server and are being handed over
    # again when it is killed.
    first = producer("first")
    try:
        assert first.stdout.readline().strip() == "ready"
        private_redis.pause()
        first.stdin.write("go\n")
        first.stdin.flush()
        assert first.stdout.readline().strip() == "ingested"
        time.sleep(0.8)
        if resumed_first:  # the attempts waiting at the server are carried out as it dies
            private_redis.resume()
            time.sleep(0.05)
        first.send_signal(signal.SIGKILL)
        first.wait()
    finally:
        if first.poll() is None:
            first.kill()
            first.wait()
        first.stdin.close()
        first.stdout.close()
        private_redis.resume()
    second = producer("second")
    out, _ = second.communicate("go\n", timeout=60)
    assert out.split() == ["ready", "ingested", "flushed"]

    bus = vyx.Vyx(num_shards=2, redis_url=private_redis.url, redis_prefix=stream_prefix)
    try:
        events = read_all(bus)
    finally:
        bus.shutdown()
    copies = collections.Counter(e.dedup_id for e in events)
    # Every attempt the server took was carried out once: at most four copies of an event.
    assert max(copies.values()) <= 4
    dedup = vyx.RedisStreamDedup()
    once = [e.parse() for e in events if not dedup.is_duplicate(e.dedup_id)]
    by_producer = collections.defaultdict(list)
    for event in once:
        by_producer[event["from"]].append(event["n"])
    # The restarted producer's events are all there, once: none was taken for a repeat of the
    # killed one's (a new process draws a new nonce). Of the killed one's, whatever the server
    # took is there once.
    assert sorted(by_producer["second"]) == list(range(300))
    assert len(set(by_producer["first"])) == len(by_producer["first"])
    nonces = {by: {e.dedup_id.split(":")[0] for e in events if e.parse()["from"] == by} for by in by_producer}
    assert len(nonces["second"]) == 1 and not nonces["second"] & nonces.get("first", set())
