"""Serving from Python: registration refusals and the ServeHandle's lifecycle."""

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
