"""Vyx methods: ingest, poll, flush, stats, shutdown and the context manager, on the default
back end and on a private redis-server where polls return what was ingested."""

import json
import time
import threading

import pytest

import vyx

SHUT_DOWN = "EventBus has been shut down"


@pytest.fixture
def bus():
    b = vyx.Vyx(num_shards=2, ring_buffer_capacity=1024)
    yield b
    b.shutdown()


@pytest.fixture
def stored(redis, stream_prefix):
    """A bus whose events come back from polls."""
    b = vyx.Vyx(num_shards=2, redis_url=redis.url, redis_prefix=stream_prefix)
    yield b
    b.shutdown()


def test_a_fresh_bus_reports_zero_counters(bus):
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped, s.batches_dispatched) == (0, 0, 0)
    assert bus.num_shards() == 2


def test_ingest_paths_count_what_they_accept(bus):
    r = bus.ingest_raw('{"a": 1}')
    assert isinstance(r, vyx.IngestResult) and r.shard_id < 2 and r.timestamp > 0
    assert bus.ingest_raw("not json at all").shard_id < 2
    assert bus.ingest({"b": [1, 2]}).shard_id < 2
    assert bus.ingest_raw(json="{}").shard_id < 2
    assert bus.ingest_raw_batch(["1", "2", "3"]) == 3
    assert bus.ingest_raw_batch(("4",)) == 1
    assert bus.ingest_raw_batch([]) == 0
    bus.flush()
    s = bus.stats()
    assert s.events_ingested == 8
    assert s.batches_dispatched >= 1


@pytest.mark.parametrize("call,param", [
    (lambda b: b.ingest_raw(5), "json"),
    (lambda b: b.ingest([1]), "event"),
    (lambda b: b.ingest_raw_batch("abc"), "events"),
    (lambda b: b.ingest_raw_batch(["a", 1]), "events"),
    (lambda b: b.ingest_raw_batch(5), "events"),
    (lambda b: b.poll("10"), "limit"),
    (lambda b: b.poll(1, cursor=5), "cursor"),
    (lambda b: b.poll(1, filter=b"{}"), "filter"),
    (lambda b: b.poll(1, ordering=0), "ordering"),
])
def test_wrong_types_are_refused_before_the_bus_is_touched(bus, call, param):
    with pytest.raises(TypeError) as info:
        call(bus)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert bus.stats().events_ingested == 0


@pytest.mark.parametrize("call,param", [
    (lambda b: b.ingest_raw("\ud800"), "json"),
    (lambda b: b.ingest_raw_batch(["ok", "\udfff"]), "events"),
    (lambda b: b.poll(1, cursor="\ud800"), "cursor"),
])
def test_text_that_cannot_be_utf8_keeps_the_interpreters_own_error(bus, call, param):
    # A str holding a lone surrogate has no UTF-8 form: the interpreter's UnicodeEncodeError
    # comes through as it is, with the note.
    with pytest.raises(UnicodeEncodeError) as info:
        call(bus)
    assert "surrogates not allowed" in str(info.value)
    assert info.value.__notes__ == [f"while processing '{param}'"]
    assert bus.stats().events_ingested == 0


def test_poll_limit_out_of_range(bus):
    with pytest.raises(OverflowError) as info:
        bus.poll(-1)
    assert info.value.__notes__ == ["while processing 'limit'"]
    with pytest.raises(TypeError, match="missing required argument 'limit'"):
        bus.poll()


def test_json_dumps_failure_propagates_and_ingests_nothing(bus):
    with pytest.raises(TypeError, match="not JSON serializable"):
        bus.ingest({"a": {1, 2}})
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped) == (0, 0)


@pytest.mark.parametrize("kwargs,message", [
    (dict(filter="{}"), "data did not match any variant of untagged enum Filter"),
    (dict(filter='{"path": "a", "value": 1} x'), "trailing characters at line 1 column 27"),
    (dict(filter=""), "EOF while parsing a value at line 1 column 0"),
    (dict(ordering="Insertion_ts"), "Invalid ordering: Insertion_ts. Use 'none' or 'insertion_ts'"),
    (dict(ordering=""), "Invalid ordering: . Use 'none' or 'insertion_ts'"),
    # A bad filter together with a bad ordering reports the filter.
    (dict(filter="{", ordering="x"), "EOF while parsing an object at line 1 column 1"),
])
def test_poll_refuses_bad_filters_and_orderings(bus, kwargs, message):
    with pytest.raises(ValueError) as info:
        bus.poll(10, **kwargs)
    assert str(info.value) == message


def test_poll_failures_are_runtime_errors(bus):
    # An empty cursor is a cursor, not an absent one: the poll decides it is invalid.
    with pytest.raises(RuntimeError, match="^invalid cursor: "):
        bus.poll(10, cursor="")
    with pytest.raises(RuntimeError, match="^invalid cursor: "):
        bus.poll(10, cursor="zz")


def test_poll_with_limit_zero_ignores_the_cursor(bus):
    page = bus.poll(0, cursor="garbage")
    assert (len(page), page.next_id, page.has_more) == (0, None, False)


@pytest.mark.parametrize("mode", ["drop_newest", "fail_producer"])
def test_a_full_ring_refuses_under_refusing_modes(mode, private_redis):
    bus = vyx.Vyx(num_shards=1, ring_buffer_capacity=1024, backpressure_mode=mode,
                  redis_url=private_redis.url, redis_command_timeout_ms=60000)
    # A back end that does not answer: the batches queue up, then the ring fills and stays full.
    private_redis.pause()
    try:
        for _ in range(200):
            accepted = bus.ingest_raw_batch(["x"] * 4096)
            assert accepted <= 4096
            try:
                bus.ingest_raw("y")
            except RuntimeError as e:
                assert str(e) == "backpressure: ring buffer full"
                break
        else:
            pytest.fail("the ring never stayed full")
        assert bus.stats().events_dropped > 0
    finally:
        private_redis.resume()
        bus.shutdown()


def test_drop_oldest_always_accepts():
    bus = vyx.Vyx(num_shards=1, ring_buffer_capacity=1024, backpressure_mode="drop_oldest")
    try:
        for _ in range(20):
            assert bus.ingest_raw_batch(["x"] * 4096) == 4096
            bus.ingest_raw("y")
    finally:
        bus.shutdown()


def test_after_shutdown_every_method_refuses():
    bus = vyx.Vyx(num_shards=1)
    assert bus.shutdown() is None
    assert bus.shutdown() is None
    assert repr(bus) == "Vyx(shutdown)"
    for call in (lambda: bus.ingest_raw("{}"), lambda: bus.ingest({}), lambda: bus.ingest_raw_batch([]),
                 lambda: bus.poll(1), lambda: bus.flush(), lambda: bus.stats(), lambda: bus.num_shards(),
                 # The bus is looked at before the filter is read.
                 lambda: bus.poll(1, filter="{")):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == SHUT_DOWN
    assert bus.__enter__() is bus


@pytest.mark.parametrize("op", ["poll", "flush"])
def test_shutdown_is_not_kept_out_by_threads_calling_in_a_loop(op):
    # Two threads whose calls overlap always hold the bus shared: the shutdown used to wait
    # for as long as they went on.
    bus = vyx.Vyx(num_shards=2)
    stop, refused = threading.Event(), []

    def loop():
        try:
            while not stop.is_set():
                bus.poll(10) if op == "poll" else bus.flush()
        except RuntimeError as e:
            refused.append(str(e))

    threads = [threading.Thread(target=loop) for _ in range(3)]
    for t in threads:
        t.start()
    time.sleep(0.1)
    closer = threading.Thread(target=bus.shutdown)
    closer.start()
    closer.join(5)
    shut_in_time = not closer.is_alive()
    stop.set()
    for t in threads + [closer]:
        t.join(5)
    assert shut_in_time
    assert refused == [SHUT_DOWN] * 3


def test_with_block_shuts_the_bus_down():
    with vyx.Vyx(num_shards=1) as bus:
        bus.ingest_raw("{}")
        assert repr(bus) == "Vyx(active)"
    assert repr(bus) == "Vyx(shutdown)"

    with pytest.raises(KeyError):
        with vyx.Vyx(num_shards=1) as other:
            raise KeyError("inside")
    assert repr(other) == "Vyx(shutdown)"


def test_exit_checks_its_first_argument(bus):
    with pytest.raises(TypeError) as info:
        bus.__exit__(1)
    assert info.value.__notes__ == ["while processing '_exc_type'"]
    assert repr(bus) == "Vyx(active)"
    assert bus.__exit__(ValueError, ValueError("x"), None) is False
    assert repr(bus) == "Vyx(shutdown)"


def test_threads_share_one_bus(bus):
    def produce():
        for i in range(500):
            bus.ingest_raw(f'{{"i": {i}}}')

    threads = [threading.Thread(target=produce) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    bus.flush()
    assert bus.stats().events_ingested == 2000


def test_method_signatures_and_docstrings():
    assert vyx.Vyx.ingest_raw.__text_signature__ == "($self, json)"
    assert vyx.Vyx.poll.__text_signature__ == "($self, limit, cursor=None, filter=None, ordering=None)"
    assert vyx.Vyx.__exit__.__text_signature__ == "($self, _exc_type=None, _exc_val=None, _exc_tb=None)"
    assert vyx.Vyx.flush.__doc__.startswith("Flush pending batches to the adapter.")
    assert vyx.Vyx.ingest_raw_batch.__doc__.startswith("Ingest multiple raw JSON strings in a batch.")


# ---- with a back end that keeps the events ---------------------------------------------------

def test_poll_returns_what_was_ingested(stored, poll_stored):
    texts = ['{"kind": "a", "n": 1}', "plain words", '{"kind":"b"}', "[1, 2]"]
    for t in texts:
        stored.ingest_raw(t)
    stored.ingest({"kind": "a", "n": 2})

    page = poll_stored(stored, 5)
    assert len(page) == 5 and page.has_more is False
    raws = sorted(e.raw for e in page.events)
    # ingest_raw stores the text exactly; ingest stores json.dumps of the dict.
    assert raws == sorted(texts + [json.dumps({"kind": "a", "n": 2})])
    for e in page:
        assert e.shard_id < 2 and e.insertion_ts > 0 and e.id

    only_a = stored.poll(100, filter='{"path": "kind", "value": "a"}')
    assert sorted(e.parse()["n"] for e in only_a) == [1, 2]

    ordered = stored.poll(100, ordering="insertion_ts")
    stamps = [(e.insertion_ts, e.shard_id) for e in ordered]
    assert stamps == sorted(stamps)


def test_the_cursor_pages_through_the_events(stored, poll_stored):
    assert stored.ingest_raw_batch([f'{{"i": {i}}}' for i in range(25)]) == 25
    assert len(poll_stored(stored, 25)) == 25
    seen = []
    cursor = None
    while True:
        page = stored.poll(10, cursor=cursor)
        seen += [e.parse()["i"] for e in page]
        if not page.has_more:
            break
        cursor = page.next_id
        assert isinstance(cursor, str)
    assert sorted(seen) == list(range(25))


def poll_stored_after(bus, expected):
    bus.flush()
    deadline = time.monotonic() + 5
    while True:
        events = bus.poll(10).events
        if len(events) >= expected or time.monotonic() > deadline:
            return events


def test_a_payload_that_is_not_utf8_comes_back_empty(redis, stream_prefix):
    bus = vyx.Vyx(num_shards=1, redis_url=redis.url, redis_prefix=stream_prefix)
    try:
        # Another producer wrote bytes that are not UTF-8 into the stream (Base64 of 0xff).
        record = '{"r":"/w==","t":1,"s":0,"e":"base64"}'
        assert redis.command("XADD", f"{stream_prefix}:shard:0", "*", "d", record, "dedup_id", "x:0:0:0") \
            .startswith(b"$")
        events = bus.poll(10).events
        assert [e.raw for e in events] == [""]
        with pytest.raises(json.JSONDecodeError):
            events[0].parse()
        # The bytes themselves are never lost.
        assert events[0].raw_bytes == b"\xff"
        ingested = bus.ingest_raw('{"ok": "\u00e9"}')
        assert ingested.shard_id == 0
        text = poll_stored_after(bus, 2)[-1]  # the stream is read from its start again
        assert text.raw_bytes == text.raw.encode() == '{"ok": "\u00e9"}'.encode()
    finally:
        bus.shutdown()


def test_a_poll_reports_the_foreign_entries_it_moves_past(redis, stream_prefix, poll_stored):
    bus = vyx.Vyx(num_shards=2, redis_url=redis.url, redis_prefix=stream_prefix)
    try:
        # Another program wrote to shard 1: an entry without the record field, one whose record
        # is not JSON, one whose record holds bytes that are not UTF-8.
        foreign = [("0-1", ["kind", "other"]), ("0-2", ["d", "{not json"]), ("0-3", ["d", b'{"r":1,"\xff":1}'])]
        for entry_id, fields in foreign:
            assert redis.command("XADD", f"{stream_prefix}:shard:1", entry_id, *fields).startswith(b"$")
        bus.ingest_raw('{"a": 1}')
        page = poll_stored(bus, 1, limit=10)
        assert [e.raw for e in page.events] == ['{"a": 1}']
        assert [(shard, entry_id) for shard, entry_id, _ in page.skipped] == [(1, "0-1"), (1, "0-2"), (1, "0-3")]
        reasons = [reason for _, _, reason in page.skipped]
        assert reasons[0] == "entry has no record field `d`"
        assert reasons[1].startswith("unreadable record: ") and reasons[2].startswith("unreadable record: ")
        # Reported once: the next poll goes on from past them.
        later = bus.poll(10, cursor=page.next_id)
        assert (later.events, later.skipped) == ([], [])
    finally:
        bus.shutdown()


def test_a_poll_names_the_shards_it_could_not_read_and_reads_them_later(redis, stream_prefix, poll_stored):
    bus = vyx.Vyx(num_shards=2, redis_url=redis.url, redis_prefix=stream_prefix)
    try:
        on = {}
        n = 0
        while len(on) < 2:
            on.setdefault(bus.ingest_raw(f'{{"n":{n}}}').shard_id, n)
            n += 1
        page = poll_stored(bus, n)
        assert len(page) == n and page.failed_shards == []
        # Shard 1's key turns into another kind of value: the page holds shard 0's events and
        # names shard 1, whose place in the cursor stays.
        assert redis.command("DEL", f"{stream_prefix}:shard:1") == b":1"
        assert redis.command("SET", f"{stream_prefix}:shard:1", "x") == b"+OK"
        partial = bus.poll(100)
        assert partial.failed_shards == [1]
        assert {e.shard_id for e in partial.events} == {0} and len(partial) == n - len(
            [e for e in page.events if e.shard_id == 1])
        # Every shard failing fails the poll.
        assert redis.command("SET", f"{stream_prefix}:shard:0", "x") == b"+OK"
        with pytest.raises(RuntimeError, match="WRONGTYPE"):
            bus.poll(100, cursor=partial.next_id)
        assert redis.command("DEL", f"{stream_prefix}:shard:0", f"{stream_prefix}:shard:1") == b":2"
        bus.ingest_raw('{"late":1}')
        later = poll_stored(bus, 1, cursor=partial.next_id)
        assert [e.raw for e in later.events] == ['{"late":1}'] and later.failed_shards == []
    finally:
        bus.shutdown()
