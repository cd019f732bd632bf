"""A long-running server takes new callers by connecting out to nodes that `accept` (a started
node answers no direct first handshake): a caller of this process and one of its own process
are answered in every call shape. A caller that accepted but never started has no receive loop
to take an answer: its calls fail at once saying so instead of waiting out their deadline, and
are answered once it starts."""

import json
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}

# Every call shape once, each result printed as one JSON list.
CALLS = """
def calls(rpc, server):
    out = [rpc.call(server, "ping", b"p", {"deadline_ms": 5000}).decode()]
    up = rpc.call_client_stream(server, "collect", {"deadline_ms": 5000})
    for _ in range(3):
        up.send(b"u" * 100)
    out.append(up.finish().decode())
    duplex = rpc.call_duplex(server, "echo", {"deadline_ms": 5000})
    duplex.send(b"d" * 100)
    duplex.finish_sending()
    out.append(len(b"".join(duplex)))
    out.append(len(b"".join(rpc.call_streaming(server, "count", b"4", {"deadline_ms": 5000}))))
    return out
"""
exec(CALLS)

CALLER = CALLS + """
import json, sys
import vyx

server = int(sys.argv[2])
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[3]))
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(server)
mesh.start()
print(json.dumps(calls(vyx.MeshRpc(mesh), server)), flush=True)
"""

ANSWERS = ["pong", "300", 100, 4]


@pytest.fixture
def server():
    mesh = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    rpc = vyx.MeshRpc(mesh)

    def echo(stream, sink):
        for chunk in stream:
            sink.send(chunk)

    def count(request, sink):
        for _ in range(int(request)):
            sink.send(b"c")

    handles = [rpc.serve("ping", lambda request: b"pong"),
               rpc.serve_client_stream("collect", lambda stream: str(sum(len(c) for c in stream)).encode()),
               rpc.serve_duplex("echo", echo), rpc.serve_streaming("count", count)]
    mesh.start()
    yield mesh
    for h in handles:
        h.close()
    mesh.shutdown()


def connect_out(server, caller):
    """The started server connects to `caller`, which answers on a thread of its own."""
    t = threading.Thread(target=lambda: caller.accept(server.node_id))
    t.start()
    server.connect(caller.local_addr, caller.public_key, caller.node_id)
    t.join(10)
    assert not t.is_alive()


def test_callers_the_server_connects_to_are_answered_in_this_process_and_another(server):
    here = [vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK) for _ in range(3)]
    try:
        for caller in here:
            connect_out(server, caller)
            caller.start()
            assert calls(vyx.MeshRpc(caller), server.node_id) == ANSWERS
        proc = subprocess.Popen([sys.executable, "-c", CALLER, PSK, str(server.node_id), json.dumps(QUICK)],
                                stdout=subprocess.PIPE, text=True)
        info = json.loads(proc.stdout.readline())
        server.connect(info["addr"], info["key"], info["id"])
        out, _ = proc.communicate(timeout=30)
        assert proc.returncode == 0
        assert json.loads(out) == ANSWERS
        # The callers of this process are still answered after the other one came.
        assert calls(vyx.MeshRpc(here[0]), server.node_id) == ANSWERS
    finally:
        for caller in here:
            caller.shutdown()


NOT_STARTED = r"vrpc:no_route: target=0x[0-9a-f]+ reason=this node is not started: .*start\(\)"


@pytest.mark.parametrize("opts", [{"deadline_ms": 3000}, None], ids=["deadline", "no-deadline"])
def test_a_caller_not_started_is_told_so_at_once_and_answered_once_started(server, opts):
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    try:
        connect_out(server, caller)
        rpc, target = vyx.MeshRpc(caller), server.node_id
        attempts = [
            lambda: rpc.call(target, "ping", b"p", opts) if opts else rpc.call(target, "ping", b"p"),
            lambda: rpc.call_client_stream(target, "collect", opts),
            lambda: rpc.call_duplex(target, "echo", opts),
            lambda: rpc.call_streaming(target, "count", b"1", opts),
        ]
        for attempt in attempts:
            began = time.monotonic()
            with pytest.raises(vyx.RpcNoRouteError, match=NOT_STARTED):
                attempt()
            assert time.monotonic() - began < 0.5
        caller.start()
        assert calls(rpc, target) == ANSWERS
    finally:
        caller.shutdown()


def test_a_node_not_started_still_calls_itself():
    lone = vyx.VyxMesh("127.0.0.1:0", PSK)
    try:
        rpc = vyx.MeshRpc(lone)
        with rpc.serve("self", lambda request: request[::-1]):
            assert rpc.call(lone.node_id, "self", b"abc", {"deadline_ms": 3000}) == b"cba"
    finally:
        lone.shutdown()


def test_a_subscription_from_a_node_not_started_is_told_so_at_once(server):
    """A membership request waits for the publisher's acknowledgement, which only a started node's
    receive loop takes: before start it is refused at once, after it acknowledged."""
    server.register_channel("news")
    caller = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    try:
        connect_out(server, caller)
        began = time.monotonic()
        with pytest.raises(Exception, match=r"this node is not started: .*start\(\)"):
            caller.subscribe_channel(server.node_id, "news")
        assert time.monotonic() - began < 0.5
        caller.start()
        caller.subscribe_channel(server.node_id, "news")
    finally:
        caller.shutdown()
