"""VyxMesh on real loopback sockets: construction and its refusals, the lifecycle, polling and
connections between nodes of one process."""

import socket
import threading
import time

import pytest

import _vyx
import vyx

PSK = "ab" * 32
LOOP = "127.0.0.1:0"


def mesh(**kw):
    return vyx.VyxMesh(LOOP, PSK, **kw)


AUTHORITY = "a" * 64
ROOT = "b" * 64


def export(name="e", access="granted", levels=(1,)):
    return {
        "name": name,
        "access": access,
        "binding": {"subnet": {"authority_hex": AUTHORITY, "path": {"levels": list(levels)}}, "topology_epoch": 1},
    }


@pytest.mark.parametrize(
    "kw, exc, text",
    [
        ({"psk": "AB" * 31}, ValueError, "PSK must be 32 bytes (64 hex chars)"),
        ({"psk": "AB" * 33}, ValueError, "PSK must be 32 bytes (64 hex chars)"),
        ({"psk": "a" * 63}, ValueError, "invalid PSK hex: Odd number of digits"),
        ({"psk": "zz" * 32}, ValueError, "invalid PSK hex: Invalid character 'z' at position 0"),
        ({"bind_addr": "localhost:9000"}, ValueError, "invalid address: invalid socket address syntax"),
        ({"reflex_override": "x"}, ValueError, "invalid reflex_override: invalid socket address syntax"),
        ({"identity_seed": b"x" * 31}, ValueError, "identity_seed must be 32 bytes, got 31"),
        ({"subnet": []}, vyx.IdentityError, "identity: subnet: levels must have at least one entry"),
        ({"subnet": [1, 2, 3, 4, 5]}, vyx.IdentityError, "identity: subnet: levels must have at most 4 entries, got 5"),
        ({"subnet": [1, 256]}, vyx.IdentityError, "identity: subnet: level 1 value 256 exceeds u8 range"),
        ({"subnet_policy": {"rules": {}}}, TypeError, "subnet: 'rules' must be a list"),
        ({"subnet_policy": {"rules": [1]}}, TypeError, "subnet: each rule must be a dict"),
        ({"subnet_policy": {"rules": [{"level": 1}]}}, vyx.IdentityError, "identity: subnet: rule missing 'tag_prefix'"),
        (
            {"subnet_policy": {"rules": [{"tag_prefix": "gpu:", "level": 4}]}},
            vyx.IdentityError,
            "identity: subnet: rule level must be 0..=3, got 4",
        ),
        (
            {"subnet_policy": {"rules": [{"tag_prefix": "gpu:", "level": 1, "values": {"gpu": 0}}]}},
            vyx.IdentityError,
            'identity: subnet: rule value for "gpu" must be in 1..=255 (0 is reserved)',
        ),
        (
            {"subnet_policy": {"rules": [{"tag_prefix": "gpu:", "level": 1, "values": {"gpu": 300}}]}},
            vyx.IdentityError,
            "identity: subnet: rule value for gpu value 300 exceeds u8 range",
        ),
        ({"subnet_authorities": [{"authority_hex": AUTHORITY}]}, KeyError, "missing 'root_hexes'"),
        ({"subnet_exports": [{"name": "e"}]}, KeyError, "export missing 'access'"),
        ({"subnet_control_channel": "Bad Name"}, ValueError, "invalid subnet_control_channel: "),
    ],
)
def test_construction_refusals(kw, exc, text):
    args = {"bind_addr": LOOP, "psk": PSK, **kw}
    with pytest.raises(exc) as e:
        vyx.VyxMesh(**args)
    shown = e.value.args[0] if exc is KeyError else str(e.value)
    assert shown.startswith(text)


@pytest.mark.parametrize(
    "kw, kind",
    [
        ({"subnet_attachment": [1, 2, 3, 4, 5]}, "path_too_deep"),
        ({"subnet_attachment": [1, 300]}, "invalid_path_level"),
        (
            {"subnet_authorities": [{"authority_hex": AUTHORITY, "root_hexes": [ROOT], "maximum_grant_lifetime_secs": 9}] * 2},
            "duplicate_authority",
        ),
        (
            {"subnet_authorities": [{"authority_hex": AUTHORITY, "root_hexes": [], "maximum_grant_lifetime_secs": 9}]},
            "empty_authority_roots",
        ),
        (
            {"subnet_authorities": [{"authority_hex": AUTHORITY, "root_hexes": [ROOT], "maximum_grant_lifetime_secs": 0}]},
            "zero_grant_lifetime",
        ),
        ({"subnet_exports": [export(access="public")]}, "invalid_access"),
        ({"subnet_exports": [export(), export()]}, "duplicate_export_name"),
        ({"subnet_exports": [export(name="")]}, "empty_export_name"),
    ],
)
def test_subnet_provisioning_refusals(kw, kind):
    with pytest.raises(vyx.SubnetProvisionError) as e:
        mesh(**kw)
    assert str(e.value) == "subnet:" + kind
    assert e.value.kind == kind


@pytest.mark.parametrize(
    "kw, param",
    [
        ({"identity_seed": bytearray(32)}, "identity_seed"),
        ({"try_port_mapping": "yes"}, "try_port_mapping"),
        ({"subnet": "12"}, "subnet"),
        ({"num_shards": 65536}, "num_shards"),
    ],
)
def test_argument_types_name_the_parameter(kw, param):
    with pytest.raises((TypeError, OverflowError)) as e:
        mesh(**kw)
    assert any(param in note for note in getattr(e.value, "__notes__", [])) or param in str(e.value)


def test_accepted_options_build_a_node():
    with vyx.VyxMesh(
        LOOP,
        "AB" * 32,
        subnet=[10, 2],
        subnet_attachment=[],
        subnet_policy={"rules": None},
        try_port_mapping=False,
        permissive_channels=True,
        subnet_exports=[export(access="sameOrg")],
        num_shards=8,
        heartbeat_interval_ms=100,
    ) as node:
        assert node.num_shards() == 8
    assert mesh().num_shards() == 4
    # The shard queues' bound is no option of the class: tests reach it through their hooks.
    with _vyx._testing.vyx_mesh(16, LOOP, PSK, num_shards=2) as node:
        assert node.num_shards() == 2
    with pytest.raises(OverflowError, match="^argument 'inbound_queue_capacity': "):
        _vyx._testing.vyx_mesh(-1, LOOP, PSK)


def test_the_constructor_signature_is_the_eighteen_parameters():
    assert vyx.VyxMesh.__text_signature__ == (
        "(bind_addr, psk, heartbeat_interval_ms=None, session_timeout_ms=None, num_shards=None, "
        "identity_seed=None, capability_gc_interval_ms=None, require_signed_capabilities=None, subnet=None, "
        "subnet_policy=None, reflex_override=None, try_port_mapping=None, auto_direct_upgrade=None, "
        "permissive_channels=None, subnet_authorities=None, subnet_attachment=None, subnet_control_channel=None, "
        "subnet_exports=None, path_mtu=None)")
    assert vyx.VyxMesh.__doc__.startswith("A multi-peer mesh node for Python.\n")
    with pytest.raises(TypeError, match="unexpected keyword argument 'inbound_queue_capacity'"):
        mesh(inbound_queue_capacity=16)


def test_a_bind_that_fails_names_the_node():
    with pytest.raises(RuntimeError, match=r"^MeshNode: connection error: bind failed: "):
        vyx.VyxMesh("192.0.2.1:0", PSK)


def test_a_port_another_node_holds_is_refused_and_binds_again_once_it_is_free():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
        probe.bind(("127.0.0.1", 0))
        addr = "127.0.0.1:%d" % probe.getsockname()[1]
    first = vyx.VyxMesh(addr, PSK)  # a chosen port, as a node that is restarted uses
    with pytest.raises(RuntimeError, match=r"^MeshNode: connection error: bind failed: .*Address already in use"):
        vyx.VyxMesh(addr, PSK)
    first.shutdown()
    del first
    vyx.VyxMesh(addr, PSK).shutdown()


def test_accessors_and_repr():
    seed = bytes(range(32))
    a, b = mesh(identity_seed=seed), mesh(identity_seed=seed)
    try:
        assert a.entity_id == b.entity_id and len(a.entity_id) == 32
        assert a.node_id != 0 and isinstance(a.node_id, int)
        key = a.public_key
        assert len(key) == 64 and key == key.lower() and int(key, 16) >= 0
        host, port = a.local_addr.rsplit(":", 1)
        assert host == "127.0.0.1" and int(port) > 0
        assert repr(a) == f"VyxMesh(addr={a.local_addr}, peers=0, nodes=0)"
        assert a.peer_count() == 0
    finally:
        a.shutdown()
        b.shutdown()


def test_shutdown_is_final_and_idempotent():
    node = mesh()
    node.start()
    node.start()  # a second start leaves the loops as they are
    assert node.shutdown() is None
    assert node.shutdown() is None
    assert repr(node) == "VyxMesh(shutdown)"
    for touch in (
        lambda: node.node_id,
        lambda: node.public_key,
        lambda: node.entity_id,
        lambda: node.local_addr,
        node.num_shards,
        node.peer_count,
        node.start,
        lambda: node.poll(0),
        lambda: node.poll_shard(0, 1),
        lambda: node.accept(1),
        lambda: node.connect("127.0.0.1:1", "00" * 32, 1),
    ):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            touch()


def test_with_block_shuts_down_and_propagates():
    with pytest.raises(KeyError):
        with mesh() as node:
            raise KeyError("inside")
    assert repr(node) == "VyxMesh(shutdown)"


def test_polls_of_an_idle_node():
    with mesh() as node:
        node.start()
        assert node.poll(0) == []
        assert node.poll(100) == []
        assert node.poll_shard(7, 100) == []
        with pytest.raises(OverflowError):
            node.poll_shard(65536, 1)


def test_connect_argument_refusals():
    with mesh() as node:
        with pytest.raises(ValueError, match="^invalid address: invalid socket address syntax$"):
            node.connect("peer:1", "00" * 32, 1)
        with pytest.raises(ValueError, match="^invalid hex: Odd number of digits$"):
            node.connect("127.0.0.1:1", "0", 1)
        with pytest.raises(ValueError, match="^public key must be 32 bytes$"):
            node.connect("127.0.0.1:1", "", 1)
    # The address is checked before the handle: a shut-down handle still reports it.
    with pytest.raises(ValueError, match="^invalid address"):
        node.connect("peer:1", "00" * 32, 1)


def connect_pair(a, b):
    """b dials a; a answers on a thread of its own (accept waits with the lock released)."""
    answered = {}
    t = threading.Thread(target=lambda: answered.update(addr=a.accept(b.node_id)))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)
    return answered.get("addr")


def test_two_nodes_connect_on_loopback():
    with mesh() as a, mesh() as b:
        addr = connect_pair(a, b)
        assert addr == b.local_addr
        a.start()
        b.start()
        assert a.peer_count() == 1 and b.peer_count() == 1
        assert "peers=1" in repr(a)
        with pytest.raises(RuntimeError, match=r"^accept: fatal error: Veva::accept called after start\(\)"):
            a.accept(b.node_id)


def test_three_nodes_in_a_line():
    with mesh() as a, mesh() as b, mesh() as c:
        connect_pair(b, a)
        connect_pair(b, c)
        for n in (a, b, c):
            n.start()
        assert (a.peer_count(), b.peer_count(), c.peer_count()) == (1, 2, 1)


def test_a_node_accepts_several_peers_at_once():
    # A node started again takes its peers back this way: an accept for each on threads of
    # its own, the peers (started) connecting at once. Each accept reads whichever first
    # message comes; only the accept of its initiator can read it.
    for _ in range(3):
        with mesh() as b:
            peers = [mesh() for _ in range(6)]
            try:
                for p in peers:
                    p.start()
                errors = []

                def run(fn, *args):
                    try:
                        fn(*args)
                    except RuntimeError as e:
                        errors.append(str(e))

                accepts = [threading.Thread(target=run, args=(b.accept, p.node_id)) for p in peers]
                for t in accepts:
                    t.start()
                started = time.monotonic()
                connects = [threading.Thread(target=run, args=(p.connect, b.local_addr, b.public_key, b.node_id))
                            for p in reversed(peers)]
                for t in connects:
                    t.start()
                for t in connects + accepts:
                    t.join(30)
                assert errors == []
                assert time.monotonic() - started < 3.0
                b.start()
                assert b.peer_count() == 6
            finally:
                for p in peers:
                    p.shutdown()


class AnswerDropper:
    """A UDP forwarder on loopback in front of `target`: what a client sends goes on from a
    socket of its own, the answers go back to the client, and the first answer is dropped."""

    def __init__(self, target):
        host, port = target.rsplit(":", 1)
        self.target = (host, int(port))
        self.front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        for s in (self.front, self.back):
            s.bind(("127.0.0.1", 0))
            s.settimeout(0.05)
        self.addr = "127.0.0.1:%d" % self.front.getsockname()[1]
        self.client = None
        self.dropped = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            for s in (self.front, self.back):
                try:
                    data, src = s.recvfrom(65536)
                except socket.timeout:
                    continue
                if s is self.front:
                    self.client = src
                    self.back.sendto(data, self.target)
                elif self.dropped == 0:
                    self.dropped += 1
                elif self.client:
                    self.front.sendto(data, self.client)

    def close(self):
        self.stop.set()
        self.thread.join()
        self.front.close()
        self.back.close()


def test_a_lost_answer_is_recovered_when_the_responder_starts_late():
    # The responder's user starts it a while after its accept returned (setting up what it
    # serves, say) and the answer to the first message was lost: the initiator's first message
    # keeps coming, and the responder answers the one it answered once it reads its socket
    # again. A new first message it would never answer: it accepts no more.
    fast = {"heartbeat_interval_ms": 100, "session_timeout_ms": 500}
    with mesh(**fast) as a, mesh(**fast) as b:
        a.start()
        relay = AnswerDropper(b.local_addr)
        try:
            accepted = []
            late = 6.5  # past the initiator's first attempt (5 s)

            def respond():
                accepted.append(b.accept(a.node_id))
                time.sleep(late)
                b.start()

            t = threading.Thread(target=respond)
            t.start()
            t0 = time.monotonic()
            a.connect(relay.addr, b.public_key, b.node_id)
            took = time.monotonic() - t0
            t.join(10)
            assert relay.dropped == 1 and len(accepted) == 1
            assert late <= took < late + 2.5
            time.sleep(1.5)  # heartbeats that did not open under the session would part them
            assert a.peer_count() == 1 and b.peer_count() == 1
        finally:
            relay.close()


def test_accept_times_out_without_stopping_other_threads():
    with mesh() as node:
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                stop.wait(0.01)

        t = threading.Thread(target=tick)
        t.start()
        with pytest.raises(RuntimeError, match="^accept: connection error: handshake timeout$"):
            node.accept(12345)
        stop.set()
        t.join()
        assert len(ticks) > 50


def silent_peer():
    """A UDP socket on loopback that never answers: a connect to it waits for its handshake."""
    import socket

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(5)
    return s, "127.0.0.1:%d" % s.getsockname()[1]


def in_thread(call):
    """Runs call() on a thread of its own; the outcome lands in the returned dict."""
    import time

    out = {}

    def run():
        try:
            out["value"] = call()
        except Exception as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e
        out["ended"] = time.monotonic()

    t = threading.Thread(target=run)
    t.start()
    return t, out


@pytest.mark.parametrize("waiting", ["connect", "accept"])
def test_shutdown_ends_the_waits_of_other_threads(waiting):
    import time

    node = mesh()
    peer, addr = silent_peer()
    try:
        if waiting == "connect":
            t, out = in_thread(lambda: node.connect(addr, "cd" * 32, 7))
            peer.recvfrom(2048)  # the first handshake message: connect is waiting for the answer
        else:
            t, out = in_thread(lambda: node.accept(7))
            time.sleep(0.3)
        t0 = time.monotonic()
        assert node.shutdown() is None
        took = time.monotonic() - t0
        t.join(10)
        assert took < 1.5
        assert type(out.get("error")) is RuntimeError and str(out["error"]) == "MeshNode has been shut down"
        assert out["ended"] - t0 < 1.5
        assert repr(node) == "VyxMesh(shutdown)"
        assert node.shutdown() is None
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            node.node_id
    finally:
        peer.close()


class Weight:
    """A requirement weight whose conversion runs `hook` first (Python code inside a method)."""

    def __init__(self, hook):
        self.hook = hook

    def __float__(self):
        self.hook()
        return 0.5


def test_shutdown_from_inside_a_method_of_the_handle_is_refused():
    node = mesh()
    seen = []

    def hook():
        with pytest.raises(RuntimeError) as e:
            node.shutdown()
        seen.append(str(e.value))

    assert node.find_best_node({"prefer_more_memory": Weight(hook)}) is None
    assert seen == ["Already borrowed"]
    assert node.num_shards() == 4  # untouched
    node.shutdown()
    assert repr(node) == "VyxMesh(shutdown)"


def test_shutdown_keeps_its_bound_behind_a_method_that_does_not_wait():
    import time

    node = mesh()
    entered = threading.Event()

    def slow():
        entered.set()
        time.sleep(3.5)

    t, out = in_thread(lambda: node.find_best_node({"prefer_more_memory": Weight(slow)}))
    entered.wait(5)
    t0 = time.monotonic()
    assert node.shutdown() is None
    took = time.monotonic() - t0
    assert 1.5 < took < 3.2  # the 2 s drain bound, then the node's own shutdown
    assert repr(node) == "VyxMesh(shutdown)"
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        node.peer_count()
    t.join(10)
    assert out == {"value": None, "ended": out["ended"]}  # the method inside finished on its own


@pytest.fixture
def pair():
    a, b = mesh(), mesh()
    connect_pair(a, b)
    a.start()
    b.start()
    yield a, b
    a.shutdown()
    b.shutdown()


def poll_until(node, count, limit=100, timeout=5.0):
    import time

    got = []
    deadline = time.monotonic() + timeout
    while len(got) < count and time.monotonic() < deadline:
        got += node.poll(limit)
        time.sleep(0.005)
    return got


def test_stream_events_reach_the_peer_with_their_bytes(pair):
    a, b = pair
    stream = b.open_stream(a.node_id, 7)
    assert repr(stream) == f"VyxStream(peer_node_id={a.node_id:#x}, stream_id=0x7)"
    assert (stream.peer_node_id, stream.stream_id) == (a.node_id, 7)
    assert b.shard_for_stream(7) == 3
    b.send_on_stream(stream, [])  # nothing to send
    b.send_on_stream(stream, [b"hello", b"\xff\xfe", b"x" * 8104])
    events = poll_until(a, 3)
    assert [e.raw_bytes for e in events] == [b"hello", b"\xff\xfe", b"x" * 8104]
    assert [e.raw for e in events][:2] == ["hello", ""]  # not UTF-8: raw is empty, the bytes stay
    assert {e.shard_id for e in events} == {3}
    assert a.poll_shard(3, 10) == []  # polled events are gone
    stats = b.stream_stats(a.node_id, 7)
    assert stats.tx_window == 65536 and stats.active is True and stats.tx_seq >= 1


def test_many_events_through_retrying_sends(pair):
    a, b = pair
    stream = b.open_stream(a.node_id, 1, reliability="reliable", window_bytes=16384, fairness_weight=0)
    payloads = [b"%05d" % i + b"." * 200 for i in range(400)]
    # The consumer polls while the sender sends: a reliable sender runs at most one window
    # ahead of it.
    got = []
    consumer = threading.Thread(target=lambda: got.extend(poll_until(a, 401, limit=1000, timeout=20.0)))
    consumer.start()
    for i in range(0, 400, 50):
        b.send_blocking(stream, payloads[i : i + 50])
    b.send_with_retry(stream, [b"last"], max_retries=100)
    consumer.join()
    assert [e.raw_bytes for e in got] == payloads + [b"last"]


def test_stream_refusals(pair):
    a, b = pair
    with pytest.raises(RuntimeError) as e:
        b.open_stream(0x3039, 1)
    assert str(e.value) == "open_stream: connection error: open_stream: no session for peer 0x3039"
    with pytest.raises(ValueError) as e:
        b.open_stream(a.node_id, 1, reliability="Reliable")
    assert str(e.value) == 'unknown reliability mode "Reliable"; expected "fire_and_forget" or "reliable"'
    for kw in ({"window_bytes": None}, {"fairness_weight": None}):
        with pytest.raises(TypeError):
            b.open_stream(a.node_id, 1, **kw)
    assert vyx.VyxMesh.open_stream.__text_signature__ == (
        "($self, peer_node_id, stream_id, reliability=None, window_bytes=65536, fairness_weight=1)")
    with pytest.raises(OverflowError):
        b.open_stream(a.node_id, 1, fairness_weight=256)
    stream = b.open_stream(a.node_id, 2, window_bytes=0)
    with pytest.raises(TypeError):
        b.send_on_stream(stream, [b"ok", "text"])
    with pytest.raises(TypeError):
        b.send_on_stream(stream, b"bytes, not a list")
    # An event past what pieces carry is refused in the call by every send, before anything is sent.
    too_big = b"x" * (8 * 1024 * 1024 + 1)
    for send in (b.send_on_stream, b.send_with_retry, b.send_blocking):
        name = send.__name__
        with pytest.raises(ValueError, match=f"^{name}: payload of 8388609 bytes exceeds the 8388608-byte limit of a message in pieces$"):
            send(stream, [b"ok", too_big])
    b.close_stream(a.node_id, 2)
    b.close_stream(a.node_id, 2)
    b.close_stream(0x3039, 2)
    assert b.stream_stats(a.node_id, 2) is None
    with pytest.raises(vyx.NotConnectedError, match="^stream not connected$"):
        b.send_on_stream(stream, [b"late"])
    b.shutdown()
    assert repr(stream).startswith("VyxStream(")  # the handle outlives its node
    for call in (
        lambda: b.open_stream(a.node_id, 3),
        lambda: b.close_stream(a.node_id, 3),
        lambda: b.stream_stats(a.node_id, 3),
        lambda: b.send_on_stream(stream, []),
        lambda: b.send_with_retry(stream, []),
        lambda: b.send_blocking(stream, []),
        lambda: b.shard_for_stream(1),
    ):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            call()


@pytest.mark.parametrize("handle", ["VyxMesh", "AsyncVyxMesh"])
def test_a_start_beside_a_waiting_accept_is_refused_and_a_later_one_starts(handle):
    # A start while an accept waits spawns nothing: reporting success would leave a node that
    # receives nothing until someone starts it again.
    import time

    a, b = mesh(), mesh()
    start = a.start if handle == "VyxMesh" else vyx.AsyncVyxMesh(a).start
    t, out = in_thread(lambda: a.accept(b.node_id))
    time.sleep(0.2)
    with pytest.raises(RuntimeError, match="^start: an accept is still waiting for its handshake; start the node "
                                           "once every accept has returned$"):
        start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)
    assert out["value"] == b.local_addr
    start()
    b.start()
    b.send_blocking(b.open_stream(a.node_id, 1), [b"started"])
    got = []
    deadline = time.monotonic() + 5
    while not got and time.monotonic() < deadline:
        got = a.poll(10)
        time.sleep(0.01)
    assert [e.raw_bytes for e in got] == [b"started"]
    b.shutdown()
    a.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        start()
