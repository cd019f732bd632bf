"""Unary calls between two nodes of one process: replies, the error classes and their texts,
application errors, deadlines, cancellation and the call options."""

import threading
import time

import pytest

import vyx


def served(rpc, service, handler, **kw):
    return rpc.serve(service, handler, **kw)


def test_echo_and_empty_bodies(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("echo", lambda req: req):
        target = server_mesh.node_id
        assert client.call(target, "echo", b"hello") == b"hello"
        assert client.call(target, "echo", b"") == b""
        assert client.call(target_node_id=target, service="echo", request=b"kw", opts={}) == b"kw"


@pytest.mark.parametrize("size", [8_000, 8_104, 9_000, 100 * 1024, 1024 * 1024, 4 * 1024 * 1024])
def test_requests_and_replies_past_one_packet_arrive_whole(pair, size):
    (_, client), (server_mesh, server) = pair
    body = bytes(range(256)) * (size // 256) + b"z" * (size % 256)
    seen = []

    def handler(req):
        seen.append(req == body)
        return req[::-1]

    with server.serve("big", handler):
        assert client.call(server_mesh.node_id, "big", body, opts={"timeout_ms": 20_000}) == body[::-1]
        assert seen == [True]  # the handler ran once, on the whole request


def test_bodies_past_the_codec_limit_are_refused_at_once(pair):
    (_, client), (server_mesh, server) = pair
    limit = 4 * 1024 * 1024
    seen = []
    with server.serve("echo", lambda req: seen.append(len(req)) or b"ok"):
        with pytest.raises(vyx.RpcCodecError) as e:
            client.call(server_mesh.node_id, "echo", b"x" * (limit + 1))
        assert str(e.value) == f"vrpc:codec_encode: length {limit + 1} exceeds limit {limit} for body"
        assert seen == []
    # A reply past the limit fails the call at once with a status naming the size and the limit.
    with server.serve("huge", lambda req: b"y" * (limit + 1)):
        started = time.monotonic()
        with pytest.raises(vyx.RpcServerError) as e:
            client.call(server_mesh.node_id, "huge", b"", opts={"timeout_ms": 20_000})
        assert time.monotonic() - started < 5
        assert f"length {limit + 1} exceeds limit {limit} for body" in str(e.value)


@pytest.mark.parametrize(
    "result, body",
    [(bytearray(b"ok"), b"ok"), ([111, 107], b"ok"), (b"\xff\xfe", b"\xff\xfe")],
)
def test_handler_results_that_convert_to_bytes(pair, result, body):
    (_, client), (server_mesh, server) = pair
    with server.serve("conv", lambda req: result):
        assert client.call(server_mesh.node_id, "conv", b"") == body


def boom(req):
    raise ValueError("boom")


def app_error(code, body):
    def h(req):
        raise vyx.RpcAppError(code, body)

    return h


@pytest.mark.parametrize(
    "handler, message",
    [
        (boom, "vrpc:server_error: status=0x0006 message=Python handler raised: ValueError: boom"),
        (lambda req: "text", "vrpc:server_error: status=0x0006 message=Python handler must return bytes: TypeError: "),
        (lambda req: None, "vrpc:server_error: status=0x0006 message=Python handler must return bytes: TypeError: "),
        (42, "vrpc:server_error: status=0x0006 message=Python handler raised: TypeError: "),
        (app_error(0x8000, b"bad"), "vrpc:server_error: status=0x8000 message=bad"),
        (app_error(7, "\u00e9"), None),  # a code below 10 is a fixed status on the wire
        (app_error(70000, b"x"), "vrpc:server_error: status=0x0006 message=Python handler raised: RpcAppError: "),
        (app_error(0x8001, 3.5), "vrpc:server_error: status=0x0006 message=Python handler raised: RpcAppError: "),
        # An application body that is no text reaches the caller unchanged; the message shows
        # its length.
        (app_error(0x8002, b"\xff\x00"), "vrpc:server_error: status=0x8002 message=<2 bytes of non-utf8 body>"),
    ],
)
def test_handler_failures_reach_the_caller_as_server_errors(pair, handler, message):
    (_, client), (server_mesh, server) = pair
    with server.serve("fails", handler):
        with pytest.raises(vyx.RpcServerError) as e:
            client.call(server_mesh.node_id, "fails", b"x")
        assert type(e.value) is vyx.RpcServerError
        assert len(e.value.args) == 1
        if message is not None:
            assert str(e.value).startswith(message), str(e.value)


def test_handler_time_out(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("slow", lambda req: time.sleep(2) or b"late", handler_timeout_ms=300):
        t0 = time.monotonic()
        with pytest.raises(vyx.RpcServerError, match="Python handler did not respond within 300 ms$"):
            client.call(server_mesh.node_id, "slow", b"")
        assert time.monotonic() - t0 < 1.8


def test_deadline_gives_a_timeout(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("slow", lambda req: time.sleep(1.5) or b"late"):
        with pytest.raises(vyx.RpcTimeoutError, match=r"^vrpc:timeout: elapsed_ms=\d+$"):
            client.call(server_mesh.node_id, "slow", b"", {"deadline_ms": 200})


def test_unknown_target_has_no_route(pair):
    (_, client), _ = pair
    with pytest.raises(vyx.RpcNoRouteError, match="^vrpc:no_route: target=0xff reason="):
        client.call(255, "echo", b"")


def test_call_service_routes_by_announcement_or_has_no_route(pair):
    (_, client), _ = pair
    assert client.find_service_nodes("nobody") == []
    with pytest.raises(vyx.RpcNoRouteError) as e:
        client.call_service("nobody", b"")
    assert "no nodes advertise `vrpc:nobody`" in str(e.value)


def test_cancellable_cancels_a_call_in_flight_and_latches(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("slow", lambda req: time.sleep(1.0) or b"late"):
        c = vyx.Cancellable()
        threading.Timer(0.2, c.cancel).start()
        t0 = time.monotonic()
        with pytest.raises(vyx.RpcCancelledError, match="^vrpc:cancelled: call cancelled by caller$"):
            client.call(server_mesh.node_id, "slow", b"", {"cancel": c})
        assert time.monotonic() - t0 < 0.9
        # Latched: every later call armed with it is cancelled at once.
        with pytest.raises(vyx.RpcCancelledError):
            client.call(server_mesh.node_id, "slow", b"", {"cancel": c})


def test_a_completed_call_leaves_its_cancellable_idle(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("echo", lambda req: req):
        c = vyx.Cancellable()
        assert client.call(server_mesh.node_id, "echo", b"a", {"cancel": c}) == b"a"
        c.cancel()  # reaches no call
        assert client.call(server_mesh.node_id, "echo", b"b") == b"b"


@pytest.mark.parametrize(
    "opts, exc, text",
    [
        ({"deadline_ms": None}, TypeError, "deadline_ms must be int: TypeError: "),
        ({"deadline_ms": -1}, TypeError, "deadline_ms must be int: OverflowError: "),
        ({"stream_window": -1}, TypeError, "stream_window must be int: OverflowError: "),
        ({"request_window_initial": "x"}, TypeError, "request_window_initial must be int: TypeError: "),
        ({"request_headers": "ab"}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
        ({"request_headers": [["a", b"1"]]}, TypeError, "request_headers must be List[Tuple[str, bytes]]: "),
        ({"cancel": 1}, TypeError, "opts['cancel'] must be a vyx.Cancellable: "),
        ({"cancel_token": 0}, ValueError, "opts['cancel_token'] == 0 is the 'no token' sentinel"),
        ({"cancel_token": -1}, TypeError, "opts['cancel_token'] must be a non-negative int: "),
        ({"cancel_token": 2**64}, TypeError, "opts['cancel_token'] must be a non-negative int: "),
        # The exclusion is checked before anything else.
        ({"cancel": vyx.Cancellable(), "cancel_token": 5, "deadline_ms": None}, ValueError,
         "opts['cancel'] and opts['cancel_token'] are mutually exclusive; pass one or the other"),
    ],
)
def test_option_refusals(pair, opts, exc, text):
    (_, client), (server_mesh, _) = pair
    with pytest.raises(exc) as e:
        client.call(server_mesh.node_id, "echo", b"", opts)
    assert type(e.value) is exc and str(e.value).startswith(text), str(e.value)


def test_accepted_options(pair):
    (_, client), (server_mesh, server) = pair
    with server.serve("echo", lambda req: req):
        for opts in (None, {}, {"cancel": None, "cancel_token": None}, {"stream_window_initial": 8, "stream_window": "x"},
                     {"request_headers": [("a", b"1"), ("a", bytearray(b"2"))]}, {"cancel_token": 12345}):
            assert client.call(server_mesh.node_id, "echo", b"ok", opts) == b"ok"


@pytest.mark.parametrize(
    "args, exc, name",
    [
        ((-1, "s", b""), OverflowError, "target_node_id"),
        ((2**64, "s", b""), OverflowError, "target_node_id"),
        (("1", "s", b""), TypeError, "target_node_id"),
        ((1, 5, b""), TypeError, "service"),
        # The request is checked before the options are looked at.
        ((1, "s", bytearray(b"x"), {"deadline_ms": None}), TypeError, "request"),
        ((1, "s", "x"), TypeError, "request"),
        ((1, "s", b"", []), TypeError, "opts"),
    ],
)
def test_argument_refusals_name_the_argument(pair, args, exc, name):
    (_, client), _ = pair
    with pytest.raises(exc, match=name):
        client.call(*args)


def test_serve_refusals_and_handle_lifecycle(pair):
    (_, client), (server_mesh, server) = pair
    h = server.serve("echo", lambda req: req)
    with pytest.raises(vyx.RpcError) as e:
        server.serve("echo", lambda req: req)
    assert type(e.value) is vyx.RpcError
    assert str(e.value) == "serve failed: already serving service `echo` on this node"
    assert h.is_closed() is False
    assert h.close() is None and h.close() is None
    assert h.is_closed() is True
    with pytest.raises(ValueError), server.serve("echo", lambda req: req) as again:
        assert again.is_closed() is False
        raise ValueError("propagates")
    assert again.is_closed() is True
    del h, again
    dropped = server.serve("echo", lambda req: b"x")
    del dropped  # the last reference unregisters the service
    server.serve("echo", lambda req: b"y").close()


def test_observer_and_metrics_after_calls(pair):
    (client_mesh, client), (server_mesh, server) = pair
    events = []
    client.set_observer(lambda e: events.append(e))
    with server.serve("b", lambda req: req), server.serve("a", boom):
        client.call(server_mesh.node_id, "b", b"12")
        with pytest.raises(vyx.RpcServerError):
            client.call(server_mesh.node_id, "a", b"")
    deadline = time.monotonic() + 5
    while len(events) < 2 and time.monotonic() < deadline:
        time.sleep(0.01)
    ok = next(e for e in events if e.method == "b")
    assert (ok.caller, ok.callee, ok.status_kind, ok.status_message, ok.direction) == (
        client_mesh.node_id, server_mesh.node_id, "ok", None, "outbound")
    assert ok.request_bytes == 2
    failed = next(e for e in events if e.method == "a")
    assert failed.status_kind == "error" and failed.status_message
    snap = client.metrics_snapshot()
    assert [s.service for s in snap.services] == ["a", "b"]
    for s in snap.services:
        assert len(s.latency_buckets) == 12 and sum(s.latency_buckets) == s.latency_count
    assert [s.errors_server for s in snap.services] == [1, 0]


def test_an_observer_that_raises_keeps_receiving(pair):
    (_, client), (server_mesh, server) = pair
    seen = []

    def observer(e):
        seen.append(e)
        raise RuntimeError("ignored")

    client.set_observer(observer)
    with server.serve("echo", lambda req: req):
        for _ in range(3):
            client.call(server_mesh.node_id, "echo", b"")
    deadline = time.monotonic() + 5
    while len(seen) < 3 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert len(seen) == 3


def test_a_sync_handler_may_call_out(pair):
    (_, client), (server_mesh, server) = pair
    (client_mesh, _) = pair[0]
    with client.serve("inner", lambda req: b"inner:" + req), server.serve(
        "outer", lambda req: server.call(client_mesh.node_id, "inner", req)
    ):
        assert client.call(server_mesh.node_id, "outer", b"x") == b"inner:x"


def test_calls_behind_a_waiting_handler_are_answered_meanwhile(pair):
    """A handler that waits holds back none of its service's other calls: not those that arrive
    just after it began (queued behind it at first), not later ones, and not a call that a
    handler makes to its own service and waits for."""
    (_, client), (server_mesh, server) = pair
    target = server_mesh.node_id
    entered, release = threading.Event(), threading.Event()

    def handler(req):
        if req == b"hold":
            entered.set()
            release.wait(10)
        elif req == b"nested":
            return b"outer:" + client.call(target, "held-lane", b"inner", {"deadline_ms": 3000})
        return req

    held = {}
    with server.serve("held-lane", handler):
        t = threading.Thread(target=lambda: held.setdefault("reply", client.call(target, "held-lane", b"hold")))
        t.start()
        assert entered.wait(5)
        bodies = [b"right-after", b"later", b"nested"]
        replies = [client.call(target, "held-lane", body, {"deadline_ms": 3000}) for body in bodies]
        assert t.is_alive(), "the held call ended before it was released"
        release.set()
        t.join(5)
    assert replies == [b"right-after", b"later", b"outer:inner"]
    assert held == {"reply": b"hold"}


def test_concurrent_callers_with_deadlines_and_cancels_all_finish(pair):
    """Four threads share one client: plain calls, calls whose deadline passes while the
    handler sleeps, and calls cancelled in flight. Every call ends with its own outcome, and
    every thread within a bound: a lost wake-up shows as a thread still running. (The slow
    handlers that outlive their calls stay well below the service's 16 blocking places.)"""
    (_, client), (server_mesh, server) = pair
    target = server_mesh.node_id
    threads_n, calls = 4, 48
    # A slow handler answers only once its caller has seen the call end (or after 5 s): on a
    # busy machine a timer 20 ms out can fire after a fixed sleep's answer came back.
    ended = {}

    def handler(req):
        if req.startswith(b"slow"):
            ended[req].wait(5)
        return req

    outcomes, errors = [], []

    def caller(n):
        try:
            for i in range(calls):
                body = b"slow-%d-%d" % (n, i)
                ended[body] = threading.Event()
                if i % 8 == 7:
                    with pytest.raises(vyx.RpcTimeoutError):
                        client.call(target, "mix", body, {"deadline_ms": 20})
                    ended[body].set()
                    outcomes.append("timeout")
                elif i % 8 == 3:
                    c = vyx.Cancellable()
                    threading.Timer(0.02, c.cancel).start()
                    with pytest.raises(vyx.RpcCancelledError):
                        client.call(target, "mix", body, {"cancel": c})
                    ended[body].set()
                    outcomes.append("cancelled")
                else:
                    body = b"%d-%d" % (n, i)
                    assert client.call(target, "mix", body) == body
                    outcomes.append("ok")
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(repr(e))

    with server.serve("mix", handler):
        threads = [threading.Thread(target=caller, args=(n,), daemon=True) for n in range(threads_n)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        assert not [t for t in threads if t.is_alive()], "a caller never returned"
    assert errors == []
    assert sorted(set(outcomes)) == ["cancelled", "ok", "timeout"]
    assert len(outcomes) == threads_n * calls
    assert outcomes.count("timeout") == outcomes.count("cancelled") == threads_n * calls // 8



def test_a_call_without_a_deadline_ends_when_its_node_shuts_down(pair):
    (caller_mesh, client), (server_mesh, server) = pair
    release = threading.Event()
    outcome = {}

    def call():
        try:
            outcome["value"] = client.call(server_mesh.node_id, "held", b"")
        except vyx.RpcError as e:
            outcome["error"] = e

    with server.serve("held", lambda req: release.wait(10) and b"late"):
        t = threading.Thread(target=call)
        t.start()
        time.sleep(0.3)  # the request is with the handler
        caller_mesh.shutdown()
        t.join(5)
        release.set()
        assert not t.is_alive(), "the call still waits after its node shut down"
        assert isinstance(outcome.get("error"), vyx.RpcTransportError), outcome
