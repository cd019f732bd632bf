"""Serving from Python: registration refusals and the ServeHandle's lifecycle."""

import time

import pytest

import vyx

PSK = "ab" * 32


@pytest.fixture
def rpc():
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    yield vyx.MeshRpc(m)
    m.shutdown()


def test_serve_refusals_and_handle_lifecycle(rpc):
    h = rpc.serve("echo", lambda req: req)
    with pytest.raises(vyx.RpcError) as e:
        rpc.serve_streaming("echo", lambda req, sink: None)
    assert type(e.value) is vyx.RpcError
    assert str(e.value) == "serve failed: already serving service `echo` on this node"
    assert h.is_closed() is False
    assert h.close() is None and h.close() is None
    assert h.is_closed() is True
    with pytest.raises(ValueError), rpc.serve("echo", lambda req: req) as again:
        assert again.is_closed() is False
        raise ValueError("propagates")
    assert again.is_closed() is True
    dropped = rpc.serve_duplex("echo", lambda s, k: None)
    del dropped  # the last reference unregisters the service
    rpc.serve_client_stream("echo", 42, handler_timeout_ms=0).close()


@pytest.mark.parametrize(
    "kw, exc, name",
    [
        ({"service": 5, "handler": len}, TypeError, "service"),
        ({"service": "s", "handler": len, "handler_timeout_ms": -1}, OverflowError, "handler_timeout_ms"),
        ({"service": "s", "handler": len, "handler_timeout_ms": "1"}, TypeError, "handler_timeout_ms"),
    ],
)
def test_serve_argument_refusals(rpc, kw, exc, name):
    with pytest.raises(exc, match=name):
        rpc.serve(**kw)


def test_invalid_service_name(rpc):
    with pytest.raises(vyx.RpcError, match="^serve failed: invalid service name: "):
        rpc.serve("bad name*", len)


def test_a_closed_service_refuses_its_callers_at_once_and_keeps_their_frames_out_of_poll(pair):
    # Before, a call to a closed service (its reply channel still subscribed) waited out its
    # deadline (RpcTimeoutError), or for ever without one, and its REQUEST and CANCEL frames came
    # out of the server program's poll() as events.
    (caller, called), (server, served) = pair

    def gen(req, sink):
        sink.send(req)

    def collect(stream):
        return b"".join(stream)

    def echo(stream, sink):
        for chunk in stream:
            sink.send(chunk)

    def upload(body, opts):
        call = called.call_client_stream(server.node_id, "collect", opts)
        call.send(body)
        return call.finish()

    def duplex(body, opts):
        call = called.call_duplex(server.node_id, "echo", opts)
        call.send(body)
        call.finish_sending()
        return b"".join(call)

    shapes = {
        "unary": (lambda: served.serve("unary", lambda r: r),
                  lambda body, opts: called.call(server.node_id, "unary", body, opts)),
        "server-streaming": (lambda: served.serve_streaming("gen", gen),
                             lambda body, opts: b"".join(called.call_streaming(server.node_id, "gen", body, opts))),
        "client-streaming": (lambda: served.serve_client_stream("collect", collect), upload),
        "duplex": (lambda: served.serve_duplex("echo", echo), duplex),
    }
    for name, (serve, call) in shapes.items():
        handle = serve()
        assert call(b"x", {"deadline_ms": 5000}) == b"x", name
        handle.close()
        started = time.monotonic()
        with pytest.raises(vyx.RpcServerError, match="status=0x0004 message=service closed: request refused"):
            call(b"y", {"deadline_ms": 20000})
        assert time.monotonic() - started < 1.5, name
        again = serve()
        assert call(b"z", {"deadline_ms": 5000}) == b"z", name
        again.close()
    time.sleep(0.2)
    assert server.poll(100) == []
