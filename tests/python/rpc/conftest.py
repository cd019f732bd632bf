"""Two mesh nodes of this process, connected over loopback and started: `pair` yields
(caller, server) as (VyxMesh, MeshRpc) tuples; `caller` is one started node alone, as
(VyxMesh, MeshRpc), for servers in processes of their own."""

import threading

import pytest

import vyx

PSK = "ab" * 32


def connect(a, b):
    """b dials a; a answers on a thread of its own."""
    t = threading.Thread(target=lambda: a.accept(b.node_id))
    t.start()
    b.connect(a.local_addr, a.public_key, a.node_id)
    t.join(10)


@pytest.fixture
def pair():
    server, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    connect(server, caller)
    server.start()
    caller.start()
    yield (caller, vyx.MeshRpc(caller)), (server, vyx.MeshRpc(server))
    caller.shutdown()
    server.shutdown()

@pytest.fixture
def caller():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK)
    mesh.start()
    yield mesh, vyx.MeshRpc(mesh)
    mesh.shutdown()
