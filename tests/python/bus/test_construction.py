"""Constructing a Vyx: every option, the order in which options are examined, and each
refusal with its exception, message and note."""

import os
import time

import pytest

import vyx

KEY = "11" * 32
OTHER_KEY = "22" * 32
P2P = dict(vyx_bind_addr="127.0.0.1:40001", vyx_peer_addr="127.0.0.1:40002", vyx_psk=KEY)


def native_threads():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    raise AssertionError("no thread count")


def threads_settle_to(count, within=2.0):
    deadline = time.monotonic() + within
    while native_threads() > count and time.monotonic() < deadline:
        time.sleep(0.005)
    return native_threads()


def test_defaults_start_a_bus_with_the_default_shard_count():
    bus = vyx.Vyx()
    try:
        assert bus.num_shards() == min(len(os.sched_getaffinity(0)), 65535)
        assert repr(bus) == "Vyx(active)"
    finally:
        bus.shutdown()


@pytest.mark.parametrize("kwargs", [
    dict(num_shards=2, ring_buffer_capacity=2048),
    dict(num_shards=1, backpressure_mode="drop_newest"),
    dict(num_shards=1, backpressure_mode="drop_oldest"),
    dict(num_shards=1, backpressure_mode="fail_producer"),
    dict(num_shards=None, ring_buffer_capacity=None, redis_url=None),
    # JetStream settings without its URL are converted and change nothing.
    dict(num_shards=1, jetstream_prefix="p", jetstream_replicas=3, jetstream_max_messages=-1,
         jetstream_max_bytes=-1, jetstream_connect_timeout_ms=1, jetstream_request_timeout_ms=1,
         jetstream_max_age_ms=1),
    # Point-to-point settings are ignored unless vyx_bind_addr selects that back end.
    dict(num_shards=1, vyx_psk="not hex", vyx_role="nobody", vyx_reliability="fast"),
])
def test_accepted_options(kwargs):
    bus = vyx.Vyx(**kwargs)
    if kwargs.get("num_shards"):
        assert bus.num_shards() == kwargs["num_shards"]
    bus.shutdown()


def test_positional_arguments_follow_the_table():
    bus = vyx.Vyx(3, 1024, "drop_newest")
    assert bus.num_shards() == 3
    bus.shutdown()


def test_redis_options(redis, stream_prefix, poll_stored):
    bus = vyx.Vyx(num_shards=2, redis_url=redis.url, redis_prefix=stream_prefix, redis_pipeline_size=10,
                  redis_pool_size=4, redis_connect_timeout_ms=2500, redis_command_timeout_ms=1500,
                  redis_max_stream_len=100)
    bus.ingest_raw('{"a": 1}')
    assert len(poll_stored(bus, 1, limit=10)) == 1
    bus.shutdown()


def test_redis_wins_over_the_other_back_ends(redis, stream_prefix):
    # The JetStream URL and an unparsable point-to-point address are never looked at.
    bus = vyx.Vyx(num_shards=1, redis_url=redis.url, redis_prefix=stream_prefix,
                  jetstream_url="nats://127.0.0.1:4222", vyx_bind_addr="nonsense")
    bus.shutdown()


def refusal(exc_type, message, note=None):
    return exc_type, message, note


def p2p(**over):
    return {**P2P, **over}


REFUSALS = [
    (dict(num_shards=0), refusal(ValueError, "invalid configuration: num_shards must be > 0")),
    (dict(num_shards=65536), refusal(OverflowError, None, "num_shards")),
    (dict(num_shards=-1), refusal(OverflowError, None, "num_shards")),
    (dict(num_shards="4"), refusal(TypeError, None, "num_shards")),
    (dict(num_shards=1.0), refusal(TypeError, None, "num_shards")),
    (dict(ring_buffer_capacity=1000),
     refusal(ValueError, "invalid configuration: ring_buffer_capacity must be a power of 2")),
    (dict(ring_buffer_capacity=-1), refusal(OverflowError, None, "ring_buffer_capacity")),
    (dict(backpressure_mode="DropOldest"), refusal(ValueError, "Invalid backpressure mode: DropOldest")),
    (dict(backpressure_mode=1), refusal(TypeError, None, "backpressure_mode")),
    # The mode is examined before the back end.
    (dict(backpressure_mode="sample", jetstream_url="nats://x"),
     refusal(ValueError, "Invalid backpressure mode: sample")),
    (dict(jetstream_url="nats://x"),
     refusal(RuntimeError, "JetStream support not enabled. Rebuild with --features jetstream")),
    (dict(jetstream_url="nats://x", **P2P, vyx_role="initiator", vyx_peer_public_key=KEY),
     refusal(RuntimeError, "JetStream support not enabled. Rebuild with --features jetstream")),
    (dict(jetstream_replicas="3"), refusal(TypeError, None, "jetstream_replicas")),
    (dict(jetstream_max_bytes=2**63), refusal(OverflowError, None, "jetstream_max_bytes")),
    (dict(redis_url=5), refusal(TypeError, None, "redis_url")),
    (dict(redis_url="redis://127.0.0.1:1", redis_pipeline_size=0),
     refusal(ValueError, "invalid configuration: redis adapter: invalid configuration: redis pipeline_size must be > 0")),
    (dict(redis_url="redis://127.0.0.1:1", redis_max_page_bytes=0),
     refusal(ValueError, "invalid configuration: redis adapter: invalid configuration: redis max_page_bytes must be > 0")),
    (dict(vyx_batched_io=1), refusal(TypeError, None, "vyx_batched_io")),
    (dict(vyx_packet_pool_size=-1), refusal(OverflowError, None, "vyx_packet_pool_size")),
    (dict(vyx_bind_addr="localhost:1"),
     refusal(ValueError, "Invalid vyx_bind_addr: invalid socket address syntax")),
    (dict(vyx_bind_addr="127.0.0.1"), refusal(ValueError, "Invalid vyx_bind_addr: invalid socket address syntax")),
    (dict(vyx_bind_addr="[::1]:70000"), refusal(ValueError, "Invalid vyx_bind_addr: invalid socket address syntax")),
    (dict(vyx_bind_addr="127.0.0.1:1"), refusal(ValueError, "vyx_peer_addr is required")),
    (dict(vyx_bind_addr="[::1]:1", vyx_peer_addr="::1:2"),
     refusal(ValueError, "Invalid vyx_peer_addr: invalid socket address syntax")),
    (dict(vyx_bind_addr="127.0.0.1:1", vyx_peer_addr="[::1]:2"), refusal(ValueError, "vyx_psk is required")),
    (p2p(vyx_psk="ab" * 31), refusal(ValueError, "vyx_psk must be exactly 32 bytes")),
    (p2p(vyx_psk="ab" * 33), refusal(ValueError, "vyx_psk must be exactly 32 bytes")),
    (p2p(vyx_psk="abc"), refusal(ValueError, "Invalid vyx_psk hex: odd number of hex digits")),
    (p2p(vyx_psk="0g" + "00" * 31), refusal(ValueError, "Invalid vyx_psk hex: invalid character 'g' at position 1")),
    (p2p(), refusal(ValueError, "vyx_role is required")),
    (p2p(vyx_role="Initiator"), refusal(ValueError, "Invalid vyx_role: Initiator. Use 'initiator' or 'responder'")),
    (p2p(vyx_role="initiator"), refusal(ValueError, "vyx_peer_public_key is required for initiator")),
    (p2p(vyx_role="initiator", vyx_peer_public_key="xy" * 32),
     refusal(ValueError, "Invalid vyx_peer_public_key hex: invalid character 'x' at position 0")),
    (p2p(vyx_role="initiator", vyx_peer_public_key="00" * 16),
     refusal(ValueError, "vyx_peer_public_key must be exactly 32 bytes")),
    (p2p(vyx_role="responder"), refusal(ValueError, "vyx_secret_key is required for responder")),
    # The public key's presence is checked before the secret key is decoded.
    (p2p(vyx_role="responder", vyx_secret_key="not hex"),
     refusal(ValueError, "vyx_public_key is required for responder")),
    (p2p(vyx_role="responder", vyx_secret_key="not hex", vyx_public_key=KEY),
     refusal(ValueError, "Invalid vyx_secret_key hex: odd number of hex digits")),
    (p2p(vyx_role="responder", vyx_secret_key=KEY, vyx_public_key="00"),
     refusal(ValueError, "vyx_public_key must be exactly 32 bytes")),
    (p2p(vyx_role="responder", vyx_secret_key=KEY, vyx_public_key="zz" * 32),
     refusal(ValueError, "Invalid vyx_public_key hex: invalid character 'z' at position 0")),
    # Reliability is looked at only after every address, key and role check passed.
    (p2p(vyx_reliability="fast"), refusal(ValueError, "vyx_role is required")),
    (p2p(vyx_role="initiator", vyx_peer_public_key=KEY, vyx_reliability="Full"),
     refusal(ValueError, "Invalid vyx_reliability: Full. Use 'none', 'light', or 'full'")),
    (dict(foo=1), refusal(TypeError, "Vyx() got an unexpected keyword argument 'foo'")),
]


@pytest.mark.parametrize("kwargs,expected", REFUSALS)
def test_refusals(kwargs, expected):
    exc_type, message, note = expected
    before = native_threads()
    with pytest.raises(exc_type) as info:
        vyx.Vyx(**kwargs)
    if message is not None:
        assert str(info.value) == message
    if note is not None:
        assert info.value.__notes__ == [f"while processing '{note}'"]
    else:
        assert not hasattr(info.value, "__notes__")
    # The runtime built for the attempt is gone before the exception arrives: its threads are
    # joined. A joined thread can still be counted for a moment (the kernel wakes its joiner
    # just before it lets go of the thread), which a loaded machine stretches: so the count may
    # also fall below `before`, when one of an earlier test was still counted then.
    assert threads_settle_to(before) <= before


def test_signature_mistakes():
    with pytest.raises(TypeError, match="at most 35 positional arguments"):
        vyx.Vyx(*([None] * 36))
    with pytest.raises(TypeError, match="multiple values for argument 'num_shards'"):
        vyx.Vyx(2, num_shards=2)


def test_a_back_end_that_cannot_start_leaves_no_thread_behind(tmp_path):
    before = native_threads()
    with pytest.raises(RuntimeError):
        vyx.Vyx(num_shards=1, redis_url=f"unix://{tmp_path}/nobody.sock", redis_connect_timeout_ms=200)
    assert threads_settle_to(before) <= before


def test_point_to_point_values_are_checked_when_the_bus_starts():
    # A 5 ms heartbeat passes construction's own checks; the adapter refuses it at bus start.
    with pytest.raises(RuntimeError) as info:
        vyx.Vyx(num_shards=1, **P2P, vyx_role="responder", vyx_secret_key=KEY, vyx_public_key=OTHER_KEY,
                vyx_reliability="light", vyx_heartbeat_interval_ms=5, vyx_session_timeout_ms=1000,
                vyx_batched_io=True, vyx_packet_pool_size=16)
    text = str(info.value)
    assert "10ms minimum" in text or "point-to-point adapter is not available" in text


def test_the_inbound_hold_limit_reaches_the_adapter():
    # Below one packet's buffer it is refused when the bus builds the adapter.
    with pytest.raises(RuntimeError, match="max_inbound_bytes 8191 is below the 8192 bytes of one packet"):
        vyx.Vyx(num_shards=1, **P2P, vyx_role="responder", vyx_secret_key=KEY, vyx_public_key=OTHER_KEY,
                vyx_max_inbound_bytes=8191)
    with pytest.raises(OverflowError):
        vyx.Vyx(num_shards=1, vyx_max_inbound_bytes=-1)


def test_a_path_mtu_out_of_range_is_refused():
    with pytest.raises(RuntimeError, match="path_mtu must be 0 or 1280 to 65535"):
        vyx.Vyx(num_shards=1, **P2P, vyx_role="responder", vyx_secret_key=KEY, vyx_public_key=OTHER_KEY,
                vyx_path_mtu=1000)


def test_type_and_text_signature():
    assert vyx.Vyx.__name__ == "Vyx"
    assert vyx.Vyx.__doc__.startswith("High-performance event bus for Python.")
    signature = vyx.Vyx.__text_signature__
    assert signature.startswith("(num_shards=None, ring_buffer_capacity=None, backpressure_mode=None,")
    assert signature.endswith("vyx_packet_pool_size=None, flush_timeout_ms=None, vyx_max_inbound_bytes=None, "
                              "max_dispatch_retries=None, redis_max_page_bytes=None, vyx_path_mtu=None)")
    assert signature.count("=None") == 35


def test_docstring_lists_every_parameter_and_says_which_are_not_applied():
    args = vyx.Vyx.__doc__.split("\nArgs:\n", 1)[1].splitlines()
    described = dict(line.strip().split(": ", 1) for line in args)
    assert list(described) == [p.split("=")[0] for p in vyx.Vyx.__text_signature__[1:-1].split(", ")]
    assert described["redis_pipeline_size"].startswith("Validated only, not applied")
    assert described["redis_connect_timeout_ms"].startswith("Validated only, not applied")
    assert described["redis_pool_size"].startswith("Carried only, not applied")
    ignored = [name for name in described if name.startswith("jetstream_") and name != "jetstream_url"]
    assert len(ignored) == 7
    assert all(described[name].startswith("Accepted and ignored") for name in ignored)
