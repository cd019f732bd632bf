"""Channels between real nodes on loopback: registration, membership at the publisher, the
publish fan-out and its report, pushes to a direct peer, and every refusal of those methods."""

import threading
import time

import pytest

import vyx
from mesh_helpers import Ticker, connect_pair, mesh, poll_until

# bytes that are not UTF-8, and the largest event one packet carries
NOT_UTF8 = b"\xff\xfe\x00"
MAX_EVENT = 8104
MAX_PIECED = 8 * 1024 * 1024


@pytest.fixture
def pub_sub():
    """a publishes, b subscribes (b dialled a); both started."""
    a, b = mesh(), mesh()
    connect_pair(a, b)
    a.start()
    b.start()
    yield a, b
    a.shutdown()
    b.shutdown()


def test_subscribe_publish_receive_and_leave(pub_sub):
    a, b = pub_sub
    a.register_channel("news/eu")
    assert b.subscribe_channel(a.node_id, "news/eu") is None
    report = a.publish("news/eu", b"hello")
    assert report == {"attempted": 1, "delivered": 1, "errors": []}
    assert list(report) == ["attempted", "delivered", "errors"]
    # Every size up to one packet's limit arrives intact, bytes that are not UTF-8 included.
    for payload in (b"", NOT_UTF8, b"x" * MAX_EVENT):
        assert a.publish("news/eu", payload, reliability="reliable", on_failure="collect", max_inflight=0)["delivered"] == 1
    events = poll_until(b, 4)
    assert [e.raw_bytes for e in events] == [b"hello", b"", NOT_UTF8, b"x" * MAX_EVENT]
    assert events[2].raw == ""  # the text form is empty; the bytes stay in raw_bytes
    b.unsubscribe_channel(a.node_id, "news/eu")
    b.unsubscribe_channel(a.node_id, "news/eu")  # idempotent at the publisher
    b.unsubscribe_channel(a.node_id, "never-joined")
    assert a.publish("news/eu", b"after")["attempted"] == 0


def test_registration_replaces_the_whole_configuration(pub_sub):
    a, b = pub_sub
    a.register_channel("locked", require_token=False, token_roots=[])  # roots given: tokens required
    with pytest.raises(vyx.ChannelAuthError) as e:
        b.subscribe_channel(a.node_id, "locked")
    assert str(e.value) == "channel: unauthorized"
    with pytest.raises(vyx.ChannelAuthError):
        b.subscribe_channel(a.node_id, "locked", token=bytes(range(169)))  # read as is; the publisher refuses
    a.register_channel("locked")  # no keywords: back to an open channel
    b.subscribe_channel(a.node_id, "locked")
    # A refused registration leaves the earlier configuration in place.
    with pytest.raises(vyx.ChannelError):
        a.register_channel("locked", token_roots=[bytes(32), bytes(31)])
    b.subscribe_channel(a.node_id, "locked")


def test_a_channel_without_configuration_is_refused_by_the_publisher(pub_sub):
    a, b = pub_sub
    with pytest.raises(vyx.ChannelError) as e:
        b.subscribe_channel(a.node_id, "unconfigured")
    assert str(e.value) == "channel: unknown channel"
    assert not isinstance(e.value, vyx.ChannelAuthError)


def test_publish_acl_refusal(pub_sub):
    a, b = pub_sub
    a.register_channel("gpu-only", publish_caps={"require_tags": ["hardware.gpu"]})
    with pytest.raises(vyx.ChannelError) as e:
        a.publish("gpu-only", b"x")
    assert str(e.value) == "channel: connection error: channel: publish denied by channel ACL"
    # Once the node announces the tag the filter asks for, its publishes pass.
    b.subscribe_channel(a.node_id, "gpu-only")
    a.announce_capabilities({"tags": ["hardware.gpu"]})
    assert a.publish("gpu-only", b"x")["delivered"] == 1
    assert [e.raw_bytes for e in poll_until(b, 1)] == [b"x"]


@pytest.mark.parametrize(
    "kw, text",
    [
        ({"name": "Bad"}, "channel: invalid name: "),
        ({"visibility": "Global"}, 'channel: invalid visibility "Global" (expected subnet-local | parent-visible | exported | global)'),
        ({"token_roots": [bytes(32), b"\x01" * 31]}, "channel: token_roots entry must be 32 bytes, got 31"),
    ],
)
def test_register_channel_refusals(kw, text):
    node = mesh()
    node.shutdown()  # registration touches only the handle's registry
    args = {"name": "ok", **kw}
    with pytest.raises(vyx.ChannelError) as e:
        node.register_channel(args.pop("name"), **args)
    assert str(e.value).startswith(text) and (text.endswith(": ") or str(e.value) == text)


def test_register_channel_arguments():
    with mesh() as node:
        node.register_channel("all", visibility="subnet-local", reliable=True, priority=255, max_rate_pps=0,
                              token_roots=[bytes(32)], subscribe_caps={"min_memory_gb": 8})
        for kw, exc, param in [
            ({"publish_caps": [1]}, TypeError, "publish_caps"),
            ({"priority": 256}, OverflowError, "priority"),
            ({"token_roots": b"x" * 32}, TypeError, "token_roots"),
            ({"reliable": 1}, TypeError, "reliable"),
        ]:
            with pytest.raises(exc, match=f"^argument '{param}': "):
                node.register_channel("all", **kw)
        with pytest.raises(TypeError):
            node.register_channel("all", "global")  # the settings are keyword-only


def test_membership_refusals():
    with mesh() as node:
        with pytest.raises(vyx.ChannelError) as e:
            node.subscribe_channel(0x3039, "news")
        assert str(e.value) == "channel: connection error: no session to publisher 0x3039"
        with pytest.raises(vyx.ChannelError, match="^channel: invalid name: "):
            node.subscribe_channel(0x3039, "News")
        # The name is checked before the token, the token before anything is sent.
        with pytest.raises(vyx.ChannelError, match="^channel: invalid name: "):
            node.subscribe_channel(0x3039, "News", token=b"")
        for token in (b"", bytes(168), bytes(170)):
            with pytest.raises(vyx.TokenError) as e:
                node.subscribe_channel(0x3039, "news", token=token)
            assert str(e.value) == "token: invalid_format"
        with pytest.raises(TypeError):
            node.subscribe_channel(0x3039, "news", token=bytearray(169))
        with pytest.raises(OverflowError):
            node.subscribe_channel(-1, "news")
    for call in (lambda: node.subscribe_channel(1, "News"), lambda: node.unsubscribe_channel(1, "News")):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


def test_a_silent_publisher_times_out_with_the_interpreter_lock_released():
    # The publisher has a session but never runs its receive loop, so no acknowledgement comes.
    with mesh() as a, mesh() as b:
        connect_pair(a, b)
        b.start()
        a.register_channel("quiet")
        with Ticker() as t, pytest.raises(vyx.ChannelError) as e:
            b.subscribe_channel(a.node_id, "quiet")
        assert str(e.value) == "channel: connection error: membership ack timeout (5s) for channel quiet"
        assert t.ticks > 100  # other threads ran during the five seconds


def test_publish_refusals(pub_sub):
    a, _ = pub_sub
    a.register_channel("news")
    for kw, text in [
        ({"reliability": "Reliable"}, 'channel: invalid reliability "Reliable"'),
        ({"on_failure": "never"}, 'channel: invalid on_failure "never"'),
    ]:
        with pytest.raises(vyx.ChannelError) as e:
            a.publish("news", b"x", **kw)
        assert str(e.value) == text
    with pytest.raises(vyx.ChannelError, match="^channel: invalid name: "):
        a.publish("News", b"x", reliability="Reliable")  # the name first
    with pytest.raises(ValueError) as e:
        a.publish("news", b"x" * (MAX_PIECED + 1))
    assert str(e.value) == "publish: payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces"
    for kw, exc in [
        ({"payload": bytearray(b"x")}, TypeError),
        ({"payload": "text"}, TypeError),
        ({"payload": b"x", "max_inflight": -1}, OverflowError),
        ({"payload": b"x", "max_inflight": 2**32}, OverflowError),
    ]:
        with pytest.raises(exc):
            a.publish("news", **kw)
    with pytest.raises(TypeError):
        a.publish("news", b"x", "reliable")  # the settings are keyword-only
    assert a.publish("empty-roster", b"x") == {"attempted": 0, "delivered": 0, "errors": []}
    a.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        a.publish("News", b"x")


def test_push_to_a_direct_peer(pub_sub):
    a, b = pub_sub
    assert b.push_to(a.local_addr, '{"n": 1}') is True
    assert b.push_to(a.local_addr, "") is True
    time.sleep(0.2)
    assert a.poll_shard(65535, 10) == []  # the highest shard id is its own shard, not shard 0
    events = poll_until(a, 2)
    assert [(e.raw, e.shard_id) for e in events] == [('{"n": 1}', 0), ("", 0)]
    with pytest.raises(ValueError) as e:
        b.push_to(a.local_addr, "x" * (MAX_PIECED + 1))
    assert str(e.value) == "push_to: payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces"
    # An address of no peer is sent what one packet carries.
    with pytest.raises(ValueError) as e:
        b.push_to("127.0.0.1:1", "x" * 20000)
    assert str(e.value) == "push_to: payload of 20000 bytes exceeds the 8104-byte limit of one packet"
    with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
        b.push_to("localhost:1", "{}")
    with pytest.raises(RuntimeError) as e:
        b.push_to("127.0.0.1:1", "{}")
    assert str(e.value) == "send: connection error: unknown peer"
    b.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        b.push_to("localhost:1", "{}")


def test_pushes_on_a_reliable_stream_are_held_until_acknowledged(pub_sub):
    """On a stream 0 opened reliable, each push is held for resend: once the window is full of
    pushes nobody acknowledges (the peer gone), the next is refused for back-pressure."""
    a, b = pub_sub
    b.open_stream(a.node_id, 0, reliability="reliable")
    to_a = a.local_addr
    assert b.push_to(to_a, '{"n": 1}') is True
    assert [e.raw for e in poll_until(a, 1)] == ['{"n": 1}']
    a.shutdown()
    with pytest.raises(vyx.BackpressureError, match="^send: publish: stream 0x0 backpressured$"):
        for _ in range(1000):
            b.push_to(to_a, "{}")


def test_a_permissive_publisher_serves_unconfigured_channels():
    with mesh(permissive_channels=True) as a, mesh() as b:
        connect_pair(a, b)
        a.start()
        b.start()
        a.register_channel("closed", require_token=True)  # stored, never consulted
        b.subscribe_channel(a.node_id, "closed")
        b.subscribe_channel(a.node_id, "anything")
        assert a.publish("anything", b"open")["delivered"] == 1
        assert [e.raw_bytes for e in poll_until(b, 1)] == [b"open"]


def test_publisher_refusals_by_reason(pub_sub):
    a, b = pub_sub
    # Unknown channels prove nothing about the subscriber: never throttled for them.
    for i in range(20):
        with pytest.raises(vyx.ChannelError, match="^channel: unknown channel$"):
            b.subscribe_channel(a.node_id, f"missing-{i}")
    # Each failed authorisation counts; past 16 the publisher throttles the subscriber.
    a.register_channel("locked", require_token=False, token_roots=[])
    for i in range(16):
        with pytest.raises(vyx.ChannelAuthError):
            b.subscribe_channel(a.node_id, "locked")
    with pytest.raises(vyx.ChannelError) as e:
        b.subscribe_channel(a.node_id, "missing-16")
    assert str(e.value) == "channel: rate limited"


def test_a_subscriber_holds_at_most_1024_channels(pub_sub):
    a, b = pub_sub
    for i in range(1025):
        a.register_channel(f"c/{i}")
    for i in range(1024):
        b.subscribe_channel(a.node_id, f"c/{i}")
    with pytest.raises(vyx.ChannelError) as e:
        b.subscribe_channel(a.node_id, "c/1024")
    assert str(e.value) == "channel: too many channels"
    b.subscribe_channel(a.node_id, "c/0")  # a channel it holds is still accepted


def test_threads_publish_on_one_handle_at_once(pub_sub):
    a, b = pub_sub
    a.register_channel("fan")
    b.subscribe_channel(a.node_id, "fan")
    reports = []

    def publish(payload):
        # A reliable publish that finds the stream's window full says so at once; on a busy
        # machine the acknowledgements of the other threads' packets can be late.
        deadline = time.monotonic() + 10
        while True:
            try:
                return a.publish("fan", payload, reliability="reliable")
            except vyx.ChannelError as e:
                if "backpressured" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.005)

    def publish_many(t):
        for i in range(25):
            reports.append(publish(b"%d.%d" % (t, i)))

    threads = [threading.Thread(target=publish_many, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert len(reports) == 100 and all(r["delivered"] == 1 for r in reports)
    got = sorted(e.raw_bytes for e in poll_until(b, 100, limit=1000))
    assert got == sorted(b"%d.%d" % (t, i) for t in range(4) for i in range(25))


def test_a_member_that_stops_polling_holds_a_bounded_number_of_large_events(pub_sub):
    """Events of 1 MiB published to a member whose program does not poll: once it holds a few
    (its queue's free flow ends at 8 MiB, then the stream's window bounds the rest) the publisher
    is refused as backpressured, instead of the member being sent all of them; once it polls it
    has each whole, and the publisher goes on."""
    a, b = pub_sub
    a.register_channel("big/slow")
    b.subscribe_channel(a.node_id, "big/slow")
    events = [bytes([i]) * (1 << 20) for i in range(100)]

    def publish_patiently(event, patience):
        give_up = time.monotonic() + patience
        while True:
            try:
                return a.publish("big/slow", event, reliability="reliable")["delivered"] == 1
            except vyx.ChannelError as e:
                if "backpressured" not in str(e) or time.monotonic() > give_up:
                    return False
                time.sleep(0.02)

    went = 0
    while went < len(events) and publish_patiently(events[went], 1.0):
        went += 1
    assert 8 <= went <= 40, f"{went} events of 1 MiB went to a member that does not poll"
    got = poll_until(b, went, timeout=10)
    assert [e.raw_bytes for e in got] == events[:went]
    assert publish_patiently(events[went], 5.0)
