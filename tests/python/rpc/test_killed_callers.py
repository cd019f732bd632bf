"""A long-running server whose callers, processes of their own, are killed (SIGKILL) in the
middle of their uploads: once the failure detector declares each caller failed, the handlers
still reading its upload end (RpcCancelledError), the service counts no handler in flight, the
server holds no more descriptors or threads than before, and it answers the next caller. Killed
sixteen at a time, as many as a service's handlers may hold blocking threads: a handler left
reading a dead caller's upload holds its thread until the handler time-out (60 s by default,
for good with none), and meanwhile the service refuses every later call as overloaded."""

import json
import os
import subprocess
import sys
import threading
import time

import pytest

import vyx

PSK = "ab" * 32
# A silent peer is declared failed after three session time-outs of a second.
QUICK = {"heartbeat_interval_ms": 200, "session_timeout_ms": 1000}
DETECTOR_BOUND = 3 * 1.0

CALLER = """
import json, sys, time
import vyx

server = json.loads(sys.argv[2])
mesh = vyx.VyxMesh("127.0.0.1:0", sys.argv[1], **json.loads(sys.argv[3]))
print(json.dumps({"addr": mesh.local_addr, "key": mesh.public_key, "id": mesh.node_id}), flush=True)
mesh.accept(server)
mesh.start()
rpc = vyx.MeshRpc(mesh)
shape = sys.argv[4]
if shape == "ping":
    rpc.call(server, "ping", b"p", {"deadline_ms": 5000})
    print("answered", flush=True)
    time.sleep(600)
if shape == "whole-upload":
    call = rpc.call_client_stream(server, "collect", {"deadline_ms": 5000})
    for _ in range(3):
        call.send(b"u" * 100)
    print(call.finish().decode(), flush=True)
    sys.exit(0)
if shape == "whole-duplex":
    call = rpc.call_duplex(server, "echo", {"deadline_ms": 5000})
    call.send(b"d" * 100)
    call.finish_sending()
    print(len(b"".join(call)), flush=True)
    sys.exit(0)
if shape == "upload":
    call = rpc.call_client_stream(server, "collect")
    call.send(b"u" * 100)
else:
    call = rpc.call_duplex(server, "echo")
    call.send(b"d" * 100)
    next(call)
time.sleep(600)
"""


class Caller:
    """A caller process the server connects to; `shape` is the call it makes at once."""

    def __init__(self, server, shape, mesh_kw=QUICK):
        self.proc = subprocess.Popen([sys.executable, "-c", CALLER, PSK, str(server.node_id), json.dumps(mesh_kw), shape],
                                     stdout=subprocess.PIPE, text=True)
        info = json.loads(self.proc.stdout.readline())
        server.connect(info["addr"], info["key"], info["id"])

    def kill(self):
        self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()


def held():
    # Without the helpers a node starts once, the first time many packets come in one batch
    # ("vyx-open", up to three), which the callers' traffic may or may not cause.
    names = thread_names()
    return len(os.listdir("/proc/self/fd")), len(names) - names.count("vyx-open")


def thread_names():
    """The names of this process's threads."""
    names = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{task}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass  # ended meanwhile
    return names


def receive_threads():
    """The process's node receive threads ("vyx-batch-recv", the name each gives itself first)."""
    return thread_names().count("vyx-batch-recv")


def start_receiving(node):
    """Starts `node` and waits for its receive thread: a task of its runtime starts that thread
    (and makes its wake-up descriptor) after start() returns, which on a loaded machine can be
    later than a count taken next."""
    before = receive_threads()
    node.start()
    deadline = time.monotonic() + 10
    while receive_threads() <= before:
        assert time.monotonic() < deadline, "the node's receive thread did not start"
        time.sleep(0.001)


def handlers_in_flight(rpc):
    return {s.service: s.handler_in_flight for s in rpc.metrics_snapshot().services}


@pytest.mark.parametrize("shape, service", [("upload", "collect"), ("duplex", "echo")])
def test_handlers_of_killed_callers_end_once_the_callers_are_declared_failed(shape, service):
    server = vyx.VyxMesh("127.0.0.1:0", PSK, **QUICK)
    rpc = vyx.MeshRpc(server)
    running, ended = threading.Semaphore(0), []

    def collect(stream):
        running.release()
        try:
            return str(sum(len(c) for c in stream)).encode()
        except vyx.RpcCancelledError as e:
            ended.append((time.monotonic(), str(e)))
            raise

    def echo(stream, sink):
        running.release()
        try:
            for chunk in stream:
                sink.send(chunk)
        except vyx.RpcCancelledError as e:
            ended.append((time.monotonic(), str(e)))
            raise

    # The default handler time-out: a call past it ends, but not the Python handler's wait.
    handles = [rpc.serve_client_stream("collect", collect), rpc.serve_duplex("echo", echo)]
    start_receiving(server)
    try:
        before = held()
        callers = [Caller(server, shape) for _ in range(16)]
        for _ in callers:
            assert running.acquire(timeout=15), "a call never reached its handler"
        assert handlers_in_flight(rpc)[service] == 16
        killed = time.monotonic()
        for c in callers:
            c.kill()
        deadline = killed + DETECTOR_BOUND + 3
        while handlers_in_flight(rpc)[service] and time.monotonic() < deadline:
            time.sleep(0.05)
        assert handlers_in_flight(rpc)[service] == 0, "handlers of dead callers still run"
        assert len(ended) == 16, ended
        assert all(at - killed < DETECTOR_BOUND + 2 for at, _ in ended), [at - killed for at, _ in ended]
        assert all("request stream ended before the caller finished it" in text for _, text in ended)

        # Descriptors and the blocking pool's threads, once the threads' keep-alive (10 s) passed:
        # on a loaded machine one descriptor was still open at the moment the handlers ended.
        settle = time.monotonic() + 15
        while (held()[0] > before[0] or held()[1] > before[1]) and time.monotonic() < settle:
            time.sleep(0.2)
        assert held()[0] <= before[0] and held()[1] <= before[1], (before, held())

        fresh = subprocess.Popen([sys.executable, "-c", CALLER, PSK, str(server.node_id), json.dumps(QUICK),
                                  "whole-" + shape], stdout=subprocess.PIPE, text=True)
        info = json.loads(fresh.stdout.readline())
        server.connect(info["addr"], info["key"], info["id"])
        assert fresh.stdout.readline().strip() == {"upload": "300", "duplex": "100"}[shape]
        assert fresh.wait(10) == 0
        fresh.stdout.close()
    finally:
        for h in handles:
            h.close()
        server.shutdown()


def test_sessions_of_killed_callers_go_while_new_callers_keep_coming():
    # Declared failed after 0.9 s of silence, dropped after 9 s (thirty session time-outs).
    fast = {"heartbeat_interval_ms": 100, "session_timeout_ms": 300}
    eviction = 30 * 0.3
    server = vyx.VyxMesh("127.0.0.1:0", PSK, **fast)
    rpc = vyx.MeshRpc(server)
    handle = rpc.serve("ping", lambda r: b"pong")
    server.start()
    try:
        killed = []
        started = time.monotonic()
        # A caller every second or so, each answered and then killed, for longer than the bound:
        # the server's sends to every peer as callers come and go must not keep the dead ones.
        while time.monotonic() - started < eviction + 8:
            c = Caller(server, "ping", fast)
            assert c.proc.stdout.readline().strip() == "answered"
            c.kill()
            killed.append(time.monotonic())
            time.sleep(0.5)
        recent = sum(1 for at in killed if time.monotonic() - at < eviction + 2)
        assert server.peer_count() <= recent, (server.peer_count(), recent, len(killed))
    finally:
        handle.close()
        server.shutdown()
