"""A console and a supervisor driven from the handlers of a node's services: a handler's thread
belongs to the node's runtime, but it may wait, on the console's and the supervisor's runtimes
as on the node's own."""

import json
import os
import sys
import threading
import time

import pytest
import vyx

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from server_process import ServerProcess  # noqa: E402

PSK = "d3" * 32


class Quiet:
    name = "served"

    def process(self, event):
        return []


@pytest.fixture
def linked():
    """A node serving and a node calling it: the server, its MeshRpc and the caller's."""
    server, caller = vyx.VyxMesh("127.0.0.1:0", PSK), vyx.VyxMesh("127.0.0.1:0", PSK)
    try:
        t = threading.Thread(target=server.accept, args=(caller.node_id,))
        t.start()
        caller.connect(server.local_addr, server.public_key, server.node_id)
        t.join(10)
        server.start()
        caller.start()
        yield server, vyx.MeshRpc(server), vyx.MeshRpc(caller)
    finally:
        caller.shutdown()
        server.shutdown()


def test_admin_commands_log_streams_controls_and_shutdowns_from_service_handlers(linked):
    sdk = vyx.ZiveVoDaemonSdk.start({"this_node": 7, "tick_interval_ms": 10})
    deck = vyx.DeckClient.from_zivevo(sdk, vyx.OperatorIdentity.generate(), {"snapshot_poll_interval_ms": 5})
    handle = sdk.register_daemon(Quiet(), vyx.Identity.generate())
    handle.publish_log("info", "x" * 70_000)  # a line past one packet
    server, srv, rpc = linked

    def log_line(req, sink):
        sink.send(json.dumps(next(deck.subscribe_logs())).encode())

    served = [
        srv.serve("cordon", lambda req: json.dumps(deck.admin.cordon(7)).encode()),
        srv.serve("control", lambda req: repr(handle.next_control(timeout_ms=10)).encode()),
        srv.serve_streaming("log", log_line),
        srv.serve("graceful", lambda req: handle.graceful_shutdown(0) or b"gone"),
        srv.serve("shutdown", lambda req: deck.close() or sdk.shutdown() or b"down"),
    ]
    opts = {"deadline_ms": 10_000}
    # Each used to fail with RuntimeError: the wait was refused on any runtime's thread.
    assert json.loads(rpc.call(server.node_id, "cordon", b"", opts))["event_kind"] == "cordon"
    assert rpc.call(server.node_id, "control", b"", opts) == b"None"
    [line] = list(rpc.call_streaming(server.node_id, "log", b"", opts))
    assert json.loads(line)["message"] == "x" * 70_000
    assert rpc.call(server.node_id, "graceful", b"", opts) == b"gone"
    assert rpc.call(server.node_id, "shutdown", b"", opts) == b"down"
    for s in served:
        s.close()


def test_handlers_serving_quiet_streams_end_when_their_callers_leave(linked):
    """A summary or record stream of a quiet node yields nothing for a long time, so a handler
    that serves one learns of its caller's departure only from the stream: its wait ends with
    RpcCancelledError once the call has ended. Such handlers used to wait for ever, each on one
    of the service's 16 places, until the service refused every caller as overloaded."""
    deck = vyx.DeckClient(bytes(32), {"this_node": 7, "tick_interval_ms": 10}, {"snapshot_poll_interval_ms": 5})
    server, srv, rpc = linked
    ended, lock = [], threading.Lock()
    try:
        def serving(open_stream):
            def handler(req, sink):
                try:
                    sink.send(b"open")
                    for item in open_stream():
                        sink.send(json.dumps(item).encode())
                except vyx.RpcCancelledError as e:
                    with lock:
                        ended.append(str(e))
            return handler

        served = [srv.serve_streaming("summaries", serving(deck.status_summary_stream)),
                  srv.serve_streaming("logs", serving(deck.subscribe_logs))]
        for i in range(40):
            stream = rpc.call_streaming(server.node_id, ("summaries", "logs")[i % 2], b"", {"deadline_ms": 10_000})
            assert next(stream) == b"open"
            stream.close()
            left = time.monotonic()
            while len(ended) <= i and time.monotonic() - left < 2:
                time.sleep(0.005)
            assert len(ended) == i + 1, "the handler of call %d goes on" % i
        assert all(e.startswith("vrpc:cancelled") for e in ended), ended[0]
        for s in served:
            s.close()
    finally:
        deck.close()


# A caller in a process of its own, which reads a served stream until it is killed.
CALLER = """
import json, sys
import vyx

mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1])
"""
READ = """
server = int(sys.stdin.readline())
for item in vyx.MeshRpc(mesh).call_streaming(server, "logs", b"", {"deadline_ms": 600_000}):
    print(item.decode(), flush=True)
"""


def test_a_handler_forwarding_a_stream_ends_soon_after_its_callers_process_is_killed():
    """Killed, the caller sends nothing more, not even its leaving: the handler's wait ends at
    the server's verdict on the caller (its closed port answers the next packet), not at the
    call's ten-minute deadline."""
    deck = vyx.DeckClient(bytes(32), {"this_node": 7, "tick_interval_ms": 10}, {"snapshot_poll_interval_ms": 5})
    server = vyx.VyxMesh("127.0.0.1:0", PSK)
    server.start()
    ended = []

    def logs(req, sink):
        sink.send(b"open")
        try:
            for line in deck.subscribe_logs({"min_level": "error"}):
                sink.send(json.dumps(line).encode())
        except vyx.RpcCancelledError as e:
            ended.append((time.monotonic(), str(e)))

    served = vyx.MeshRpc(server).serve_streaming("logs", logs)
    caller = None
    try:
        caller = ServerProcess(server, CALLER, PSK, after=READ)
        caller.say(str(server.node_id))
        assert caller.proc.stdout.readline().strip() == "open"
        caller.kill()
        killed = time.monotonic()
        while not ended and time.monotonic() - killed < 20:
            time.sleep(0.01)
        assert ended, "the handler still waits"
        assert ended[0][1].startswith("vrpc:cancelled") and ended[0][0] - killed < 5.0, ended
    finally:
        if caller is not None:
            caller.close()
        served.close()
        server.shutdown()
        deck.close()
