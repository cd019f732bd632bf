"""The bus result classes: read-only copies with fixed text forms, no constructors, and
independent iteration."""

import pytest

import vyx


@pytest.fixture
def page(redis, stream_prefix, poll_stored):
    bus = vyx.Vyx(num_shards=1, redis_url=redis.url, redis_prefix=stream_prefix)
    bus.ingest_raw_batch(['{"a": 1}', "[1, 2]", '"text"'])
    assert len(poll_stored(bus, 3)) == 3
    first = bus.poll(2)
    yield first
    bus.shutdown()


def test_an_empty_page():
    with vyx.Vyx(num_shards=1) as bus:
        empty = bus.poll(10)
    assert len(empty) == 0
    assert list(empty) == [] and empty.events == []
    assert (empty.next_id, empty.has_more, empty.skipped) == (None, False, [])
    assert repr(empty) == "PollResponse(events=[...0], next_id=None, has_more=false)"


def test_a_page_with_a_cursor_and_more_to_come(page):
    assert len(page) == 2 and page.has_more is True
    cursor = page.next_id
    assert isinstance(cursor, str) and cursor
    assert repr(page) == f'PollResponse(events=[...2], next_id=Some("{cursor}"), has_more=true)'


def test_stored_events(page):
    first, second = page.events
    assert first.parse() == {"a": 1}
    assert second.parse() == [1, 2]
    # Each parse builds a new object.
    assert first.parse() is not first.parse()
    assert repr(first) == f"StoredEvent(id='{first.id}', shard_id=0, insertion_ts={first.insertion_ts})"
    assert first.insertion_ts < second.insertion_ts
    assert vyx.StoredEvent.parse.__text_signature__ == "($self)"


def test_iteration_works_on_copies(page):
    events = page.events
    events.clear()
    assert len(page.events) == 2  # a new list on every read
    one, other = iter(page), iter(page)
    assert iter(one) is one
    assert [e.raw for e in one] == ['{"a": 1}', "[1, 2]"]
    with pytest.raises(StopIteration):
        next(one)
    with pytest.raises(StopIteration):
        next(one)  # it stays at the end
    assert next(other).raw == '{"a": 1}'
    assert len(page) == 2


def test_results_are_read_only_and_cannot_be_constructed(page):
    event = page.events[0]
    for obj, attr in [(event, "raw"), (event, "id"), (page, "has_more"), (page, "events")]:
        with pytest.raises(AttributeError):
            setattr(obj, attr, None)
    for cls in (vyx.IngestResult, vyx.StoredEvent, vyx.PollResponse, vyx.Stats, vyx.VyxKeypair):
        with pytest.raises(TypeError):
            cls()


def test_ingest_result_and_stats_text_forms():
    with vyx.Vyx(num_shards=1) as bus:
        r = bus.ingest_raw("{}")
        assert repr(r) == f"IngestResult(shard_id={r.shard_id}, timestamp={r.timestamp})"
        s = bus.stats()
        assert repr(s) == (f"Stats(events_ingested={s.events_ingested}, events_dropped={s.events_dropped}, "
                           f"batches_dispatched={s.batches_dispatched}, events_unconfirmed={s.events_unconfirmed})")
        with pytest.raises(AttributeError):
            s.events_ingested = 5


def test_docstrings():
    assert vyx.IngestResult.__doc__ == "Result of an ingestion operation."
    assert vyx.StoredEvent.__doc__ == "A stored event returned from polling."
    assert vyx.PollResponse.__doc__ == "Poll response containing events and cursor."
    assert vyx.Stats.__doc__ == "Ingestion statistics."
    assert vyx.Stats.batches_dispatched.__doc__.splitlines() == [
        "Batches handed to the adapter. The direct observer for",
        "dispatch progress, and the only counter that moves under the",
        "default `drop_oldest` mode \u2014 where the producer always",
        "succeeds and `events_dropped` never increments.",
    ]
