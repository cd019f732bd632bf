"""MeshRpc as a handle: construction, the exception family, Cancellable, service lookup,
observer installation and the metrics snapshot of an idle node."""

import pytest

import vyx

PSK = "ab" * 32


def test_construction_takes_a_live_vyx_mesh():
    with pytest.raises(TypeError, match="mesh"):
        vyx.MeshRpc(42)
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    rpc = vyx.MeshRpc(m)
    m.shutdown()
    with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
        vyx.MeshRpc(m)
    # A handle made before the shutdown stays usable as an object.
    assert rpc.find_service_nodes("echo") == []


def test_exception_family():
    names = [
        "RpcNoRouteError",
        "RpcTimeoutError",
        "RpcServerError",
        "RpcTransportError",
        "RpcCodecError",
        "RpcAppError",
        "RpcCancelledError",
        "RpcCapabilityDeniedError",
    ]
    assert vyx.RpcError.__bases__ == (Exception,)
    assert vyx.RpcError.__module__ == "_vyx"
    for n in names:
        cls = getattr(vyx, n)
        assert cls.__bases__ == (vyx.RpcError,), n
        assert cls.__doc__, n
    assert vyx.RpcError.__doc__.startswith("Base class for all vRPC failures.")


def test_cancellable_latches():
    c = vyx.Cancellable()
    assert c.is_cancelled() is False
    assert c.cancel() is None
    c.cancel()
    assert c.is_cancelled() is True
    with pytest.raises(TypeError):
        vyx.Cancellable(1)


@pytest.fixture
def rpc():
    m = vyx.VyxMesh("127.0.0.1:0", PSK)
    yield vyx.MeshRpc(m)
    m.shutdown()


def test_observer_argument_and_empty_snapshot(rpc):
    with pytest.raises(TypeError, match="^observer must be a callable or None$"):
        rpc.set_observer(123)
    rpc.set_observer(lambda e: None)
    rpc.set_observer()
    rpc.set_observer(None)
    snap = rpc.metrics_snapshot()
    assert snap.services == []
    assert isinstance(snap.observer_dropped_total, int)
    with pytest.raises(TypeError):
        vyx.RpcMetricsSnapshot()
